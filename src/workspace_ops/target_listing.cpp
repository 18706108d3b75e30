/*
 * Turns the selected targets of a workspace into listing rows. The workspace root is resolved from
 * the request, the manifest supplies the members, and the lock, when there is one, only decides
 * which members count as materialized. The response function wraps those rows in an envelope that
 * carries no member results of its own.
 */
#include "workspace_ops/target_listing.hpp"

#include <optional>

#include "artifact/conf_paths.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "model/text.hpp"
#include "operation/operation.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::target_listing {

namespace msg = protocol::messages;

namespace {

std::string path_text(const std::filesystem::path& path) { return model::lossy_utf8(path.native()); }

// No lock, no row and a row without the flag all count as not materialized.
bool locked_materialized(const std::optional<artifact::LockArtifact>& lock, const std::string& member_id) {
    if (!lock) return false;
    const auto row = lock->members.find(member_id);
    return row != lock->members.end() && row->second.materialized.value_or(false);
}

}  // namespace

Result<std::vector<msg::MemberEntry>> target_entries(const operation::Operation& operation,
                                                     const msg::RequestMeta& meta, bool include_unmaterialized) {
    // The kind sets what an empty selection means: for Ls and Forall it is the active members, and
    // the root appears only when "@root" or "@all" asks for it.
    const msg::ActionKind kind = operation.context.action;
    const auto root = QOV_TRY(request_preamble::resolve_request_workspace_root(operation.start, meta));
    const auto& fs = operation.fs();
    const auto manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, meta.workspace));
    // A lock file that cannot even be examined means the workspace has not been resolved yet;
    // one that is there must read cleanly.
    std::optional<artifact::LockArtifact> lock;
    if (fs.metadata(root / artifact::lock_file)) lock = QOV_TRY(artifact::read_lock_in(fs, root));

    std::vector<msg::MemberEntry> entries;
    for (const auto& target : QOV_TRY(target_selection::resolve_action_targets(manifest, meta.selection, kind))) {
        if (target.is_root()) {
            // The root has no lock row to consult, so it is reported as materialized and the
            // filter below does not apply to it.
            entries.push_back(msg::MemberEntry{std::string(model::root_member_id), std::string(model::root_member_path),
                                               path_text(root), true, msg::TargetKind::Root});
            continue;
        }
        const auto& member = target.member();
        const bool materialized = locked_materialized(lock, member.id);
        // A member whose lock row says false is left out by default; with include_unmaterialized
        // it is listed with its flag false.
        if (!materialized && !include_unmaterialized) continue;
        entries.push_back(msg::MemberEntry{member.id, member.path, path_text(root / member.path), materialized,
                                           msg::TargetKind::Member});
    }
    return entries;
}

Result<msg::LsResponse> resolve_forall_targets(const operation::Operation& operation, const msg::LsRequest& request) {
    auto entries = QOV_TRY(target_entries(operation, request.meta, request.include_unmaterialized.value_or(false)));
    return msg::LsResponse{preamble_records::response_envelope(operation.context, msg::AggregateStatus::Ok, {}),
                           std::move(entries)};
}

}  // namespace qov_core::workspace_ops::target_listing
