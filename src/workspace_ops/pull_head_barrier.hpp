#pragma once

// The one check between pull planning and the first change: every plan is compared with its
// repository once more, so that a branch or remote-tracking ref that moved since planning stops
// the whole pull while every repository is still only fetched.

#include <filesystem>
#include <optional>
#include <span>

#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace_ops/pull_head_merge_preflight.hpp"
#include "workspace_ops/pull_head_plan.hpp"

namespace qov_core::workspace_ops::pull_head_barrier {

// MergeDrift when the remote-tracking ref no longer names the commit the plan was made on.
Result<void> validate_source_ref(const git::GitRepository& git, const std::filesystem::path& path,
                                 const pull_head_plan::PullHeadSource& source);

// The root plan first, then the member plans (read side by side); the first failure in plan
// order, in its member's context.
Result<void> validate_pull_barrier(const git::GitRepository& git, const std::filesystem::path& root,
                                   const std::optional<pull_head_merge_preflight::RootMergePullPlan>& root_plan,
                                   std::span<const pull_head_plan::PullHeadPlan> plans);

}  // namespace qov_core::workspace_ops::pull_head_barrier
