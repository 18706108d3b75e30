/*
 * Picks the workspace root for a recovery command from three sources, each asked only if the one
 * before gave nothing, and words the error for a merge that is not open.
 */
#include "workspace_runtime/dispatch.hpp"

#include <fmt/format.h>

#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

Result<std::filesystem::path> resolve_recovery_root(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& start,
                                                    const protocol::messages::MergeRequest& request) {
    const auto& workspace = request.meta.workspace;
    if (workspace && workspace->root) return std::filesystem::path(*workspace->root);
    // A failed search ends the lookup here with its error. Only a search that finds no open merge
    // goes on to the manifest.
    auto envelope = QOV_TRY(open_record::discover_open_envelope_before_manifest_in(fs, start));
    if (envelope) return std::move(envelope->root);
    return request_preamble::resolve_request_workspace_root(start, request.meta);
}

qov_core::model::ModelError no_open_merge(const protocol::messages::MergeRequest& request, std::string_view text) {
    // Without a merge id there is no record to point the user to, so the text stands alone.
    if (!request.merge_id) return qov_core::model::ModelError(ErrorCode::OperationNotFound, std::string(text));
    return qov_core::model::ModelError(
        ErrorCode::OperationNotFound,
        fmt::format("{}; merge '{}' is not open. Use `qov merge --status {}` to read it if it is archived", text,
                    *request.merge_id, *request.merge_id));
}

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
