#include "workspace_ops/handle_list_snapshots.hpp"

#include <utility>
#include <vector>

#include "artifact/manifest.hpp"
#include "artifact/snapshot.hpp"
#include "operation/operation.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::handle_list_snapshots {

namespace msg = protocol::messages;

Result<msg::ListSnapshotsResponse> handle_list_snapshots(const operation::Operation& operation,
                                                         const msg::ListSnapshotsRequest& request) {
    const auto root = QOV_TRY(request_preamble::resolve_request_workspace_root(operation.start, request.meta));
    const auto manifest = QOV_TRY(artifact::read_manifest_in(operation.fs(), root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    const auto snapshots = QOV_TRY(artifact::list_snapshots_in(operation.fs(), root));
    std::vector<msg::SnapshotInfo> infos;
    infos.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        infos.push_back(msg::SnapshotInfo{snapshot.snapshot_id, snapshot.created_at, snapshot.created_by.actor_id,
                                          static_cast<std::int64_t>(snapshot.members.size())});
    }
    return msg::ListSnapshotsResponse{
        preamble_records::response_envelope(operation.context, msg::AggregateStatus::Ok, {}), std::move(infos)};
}

}  // namespace qov_core::workspace_ops::handle_list_snapshots
