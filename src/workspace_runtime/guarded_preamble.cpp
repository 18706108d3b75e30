/*
 * Opens a mutating command: takes the guard, lets the caller finish its own interrupted work, has
 * the configuration files judged, and only then reads the manifest and checks it. The first
 * failing step ends the entry with its error. On success the root, the guard and the manifest
 * leave together as one value.
 */
#include "workspace_runtime/guarded_preamble.hpp"

#include "workspace/member_path.hpp"
#include "workspace_runtime/conf_gate.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::guarded_preamble {

Result<void> refuse_members_out_of_reach(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                         const artifact::ManifestArtifact& manifest) {
    for (const artifact::ManifestMember& member : manifest.members) {
        // An inactive member passes unchecked, whatever its path.
        if (!member.active) continue;
        // Only success or failure matters here; the resolved directory is dropped.
        if (auto inside = workspace::member_directory(fs, root, member.path); !inside) {
            return fail(std::move(inside).error().with_member(member.id, member.path));
        }
    }
    return {};
}

Result<GuardedWorkspace> enter_guarded_workspace(const operation::OperationServices& services,
                                                 const std::filesystem::path& start,
                                                 const protocol::messages::RequestMeta& meta,
                                                 merge::runtime::mutation_guard::WorkspaceMutationKind kind,
                                                 bool dry_run, const BeforeGate& before_gate) {
    auto guarded = QOV_TRY(
        merge::runtime::mutation_guard::guarded_workspace_root_for_request_in(services, start, meta, kind, dry_run));
    if (before_gate && guarded.guard && !dry_run) QOV_TRY(before_gate(guarded.root));
    QOV_TRY(workspace_bootstrap::conf_gate::assert_conf_unmodified_for(
        *services.fs, *services.git, guarded.root, kind, workspace_bootstrap::conf_gate::reconcile_authority(guarded.guard, dry_run)));
    // Read after the gate, so a manifest that the gate refuses is not parsed here.
    auto manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, guarded.root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, meta.workspace));
    QOV_TRY(refuse_members_out_of_reach(*services.fs, guarded.root, manifest));
    // The guard moves out with the result and lives as long as the caller keeps it; on each
    // earlier return it is destroyed with the local.
    return GuardedWorkspace{std::move(guarded.root), std::move(guarded.guard), std::move(manifest)};
}

}  // namespace qov_core::workspace_ops::guarded_preamble
