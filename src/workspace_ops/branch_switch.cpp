/*
 * Finds a manifest member by id and decides from a repository's state, status and HEAD whether its
 * branch may be switched; it reads and changes nothing.
 */
#include "workspace_ops/branch_switch.hpp"

#include "workspace_ops/materialize_preflight.hpp"

namespace qov_core::workspace_ops::branch_switch {

Result<std::reference_wrapper<const artifact::ManifestMember>> manifest_member(
    const artifact::ManifestArtifact& manifest, std::string_view id) {
    // The result refers into `manifest` and must not outlive it.
    if (const auto* member = materialize_preflight::find_manifest_member(manifest, id)) return std::cref(*member);
    return fail(model::member_not_found(id, "member not found"));
}

Result<void> preflight_branch_switch(const git::GitRepository& git, const std::filesystem::path& repository,
                                     std::string_view target_id, std::string_view member_path,
                                     std::string_view target_commit, const git::GitStatus& status) {
    const auto in_context = [&](ModelError error) { return std::move(error).with_member(target_id, member_path); };
    const auto state = git.repository_state(repository);
    if (!state) return fail(in_context(state.error()));
    // Tested before the clean-tree shortcut below, so an unfinished operation refuses even without
    // changed files.
    if (*state != git::GitRepositoryState::Clean) {
        return fail(in_context(ModelError(ErrorCode::GitCommandFailed, "has an in-progress Git operation")));
    }
    if (!status.dirty) return {};
    const auto head = git.head(repository);
    if (!head) return fail(in_context(head.error()));
    // A HEAD without a commit refuses too. Dirty at a1 passes for target a1 and is refused for b2.
    if (!head->oid || *head->oid != target_commit) {
        return fail(in_context(ModelError(ErrorCode::DirtyMember, "has uncommitted changes")));
    }
    return {};
}

}  // namespace qov_core::workspace_ops::branch_switch
