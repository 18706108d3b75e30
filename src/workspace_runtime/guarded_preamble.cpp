#include "workspace_runtime/guarded_preamble.hpp"

#include "workspace_runtime/conf_gate.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::guarded_preamble {

Result<GuardedWorkspace> enter_guarded_workspace(const operation_context::OperationServices& services,
                                                 const std::filesystem::path& start,
                                                 const protocol::messages::RequestMeta& meta,
                                                 merge::runtime::mutation_guard::WorkspaceMutationKind kind,
                                                 bool dry_run) {
    auto guarded = QOV_TRY(
        merge::runtime::mutation_guard::guarded_workspace_root_for_request_in(services, start, meta, kind, dry_run));
    QOV_TRY(workspace_bootstrap::conf_gate::assert_conf_unmodified_for(
        *services.fs, *services.git, guarded.root, kind, workspace_bootstrap::conf_gate::reconcile_authority(guarded.guard, dry_run)));
    auto manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, guarded.root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, meta.workspace));
    return GuardedWorkspace{std::move(guarded.root), std::move(guarded.guard), std::move(manifest)};
}

}  // namespace qov_core::workspace_ops::guarded_preamble
