/*
 * Compares pull plans with their repositories again and fails with MergeDrift when a recorded ref
 * or head has moved. validate_pull_barrier checks the root plan, then runs check_plan for each
 * member, which picks the comparison by the kind of action the plan holds. Plans with a prepared
 * merge go through check_prepared, the others with a source through check_source. It has to run
 * after the last planning step and before the first plan is applied.
 */
#include "workspace_ops/pull_head_barrier.hpp"

#include <fmt/format.h>

#include "operation/repository_reads.hpp"

namespace qov_core::workspace_ops::pull_head_barrier {

using namespace pull_head_plan;

namespace {

// The plan's branch is still checked out at the commit it was planned on.
Result<void> check_head(const git::GitRepository& git, const std::filesystem::path& path, const std::string& branch,
                        const std::string& expected) {
    const auto head = QOV_TRY(git.head(path));
    // Branch and object id are optional in the head state, and an empty optional is unequal to any
    // string. A branch that has lost its commits is therefore reported as drift too.
    if (head.detached || head.branch != branch || head.oid != expected) {
        return fail(ErrorCode::MergeDrift, fmt::format("target branch '{}' changed after pull preparation", branch));
    }
    return {};
}

Result<void> check_prepared(const git::GitRepository& git, const std::filesystem::path& path, const PullHeadPlan& plan,
                            const git::GitPreparedMerge& prepared) {
    // A prepared merge is meaningful only together with the two commits it was computed from, so a
    // plan lacking them is a broken plan, not drift.
    if (!plan.source) return fail(ErrorCode::InternalError, "pull plan has a prepared merge but no source");
    QOV_TRY(validate_source_ref(git, path, *plan.source));
    // The local side is not compared through check_head here; the branch and both planned commits
    // are handed to the repository's own check of the prepared merge.
    return git.validate_prepared_merge_upstream_state(path, plan.branch, plan.source->local_commit,
                                                      plan.source->remote_commit, prepared);
}

Result<void> check_source(const git::GitRepository& git, const std::filesystem::path& path, const std::string& branch,
                          const PullHeadSource& source) {
    QOV_TRY(validate_source_ref(git, path, source));
    return check_head(git, path, branch, source.local_commit);
}

Result<void> check_plan(const git::GitRepository& git, const std::filesystem::path& path, const PullHeadPlan& plan) {
    if (const auto* up_to_date = std::get_if<PullUpToDate>(&plan.action)) {
        // Even an up-to-date plan may carry a prepared merge, and that is then checked as strictly
        // as a fast-forward. Without one, the source's refs are compared directly.
        if (up_to_date->prepared) return check_prepared(git, path, plan, *up_to_date->prepared);
        if (!plan.source) return fail(ErrorCode::InternalError, "pull plan is up to date but has no source");
        return check_source(git, path, plan.branch, *plan.source);
    }
    if (const auto* forward = std::get_if<PullFastForward>(&plan.action)) {
        return check_prepared(git, path, plan, forward->prepared);
    }
    if (const auto* merge = std::get_if<PullMerge>(&plan.action))
        return check_prepared(git, path, plan, merge->prepared);
    if (const auto* rebase = std::get_if<PullRebase>(&plan.action)) {
        // Rebase and reset carry their own source inside the action, so the optional plan.source
        // is not consulted for them.
        return check_source(git, path, plan.branch, rebase->source);
    }
    if (const auto* reset = std::get_if<PullReset>(&plan.action))
        return check_source(git, path, plan.branch, reset->source);
    return {};  // nothing is applied, so nothing can have drifted under it
}

}  // namespace

Result<void> validate_source_ref(const git::GitRepository& git, const std::filesystem::path& path,
                                 const PullHeadSource& source) {
    const auto now = QOV_TRY(git.read_ref(path, source.remote_ref));
    // A tracking ref that was deleted since planning reads as an empty optional, which differs
    // from the planned commit and so counts as changed.
    if (now != source.remote_commit) {
        return fail(ErrorCode::MergeDrift,
                    fmt::format("remote-tracking ref '{}' changed after pull preparation", source.remote_ref));
    }
    return {};
}

Result<void> validate_pull_barrier(const git::GitRepository& git, const std::filesystem::path& root,
                                   const std::optional<pull_head_merge_preflight::RootMergePullPlan>& root_plan,
                                   std::span<const PullHeadPlan> plans) {
    if (root_plan) QOV_TRY(pull_head_merge_preflight::validate_root_merge_pull(git, root, *root_plan));
    // The checks only read, and nothing changes until every one of them passed, so the members are
    // read side by side; the answer is still the first failure in plan order.
    const auto check_member = [&](std::size_t i) -> Result<bool> {
        // The lambda may run for several indexes at once, so it touches just the plan at its own
        // index and shares nothing it writes to.
        const auto& plan = plans[i];
        auto checked = check_plan(git, root / plan.lock_row.path, plan);
        if (!checked) return fail(std::move(checked).error().with_member(plan.member_id, plan.lock_row.path));
        // The value carries no information; the caller discards the results and looks only at
        // failure.
        return true;
    };
    QOV_TRY(operation::read_repositories(git, plans.size(), check_member));
    return {};
}

}  // namespace qov_core::workspace_ops::pull_head_barrier
