#pragma once

// What branch, stash and materialize to a branch share about one repository before they touch
// it: the manifest entry of a member by its exact id, and the check made before a repository's
// branch is switched.

#include <filesystem>
#include <string_view>

#include "artifact/manifest.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::branch_switch {

// The member with exactly this id, active or not; MemberNotFound "member not found" otherwise.
Result<std::reference_wrapper<const artifact::ManifestMember>> manifest_member(
    const artifact::ManifestArtifact& manifest, std::string_view id);

// Refuses a repository in the middle of a merge, rebase or other Git operation, and a dirty one
// unless HEAD already is at the target commit (the switch then moves no file). `status` is the
// repository's status taken just before. Refusals carry the member context of the target.
Result<void> preflight_branch_switch(const git::GitRepository& git, const std::filesystem::path& repository,
                                     std::string_view target_id, std::string_view member_path,
                                     std::string_view target_commit, const git::GitStatus& status);

}  // namespace qov_core::workspace_ops::branch_switch
