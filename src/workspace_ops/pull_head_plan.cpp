/*
 * Carries out the pull action decided for a member and describes it in response rows and aggregate
 * statuses. prepare_expecting freezes a merge during planning, and apply_pull_action later hands
 * it back to git with the commits it was made on. Dry-run rows and result rows share the same
 * status and message rules, so the two agree on what counts as unchanged or skipped. Several steps
 * rely on the order of the PullHeadAction alternatives, so reordering them changes behaviour here.
 */
#include "workspace_ops/pull_head_plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::pull_head_plan {

namespace msg = protocol::messages;

namespace {

// Merges several lambdas into one visitor for std::visit. A lambda naming the exact alternative is
// preferred to a generic `const auto&` one, which therefore acts as the default.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Indexed by the action's wire value.
constexpr std::array<msg::PlannedChangeKind, std::variant_size_v<PullHeadAction>> planned_kinds = {
    msg::PlannedChangeKind::none,         msg::PlannedChangeKind::none,  msg::PlannedChangeKind::none,
    msg::PlannedChangeKind::fetch,        msg::PlannedChangeKind::fast_forward, msg::PlannedChangeKind::merge,
    msg::PlannedChangeKind::none,         msg::PlannedChangeKind::rebase, msg::PlannedChangeKind::reset,
};

// Unchanged for what leaves the member as it is, skipped for a predicted conflict, else the
// given status (planned before the change, done after it).
msg::MemberStatus row_status(const PullHeadAction& action, msg::MemberStatus changing) {
    // PullFetchOnly is deliberately not in this list: it counts as a change, so its row is planned
    // in a dry run and ok afterwards.
    if (std::holds_alternative<PullLocalOnly>(action) || std::holds_alternative<PullUpToDate>(action) ||
        std::holds_alternative<PullNoFetchRemote>(action)) {
        return msg::MemberStatus::noop;
    }
    if (std::holds_alternative<PullSkippedConflict>(action)) return msg::MemberStatus::skipped;
    return changing;
}

}  // namespace

// Guards against the repository moving between the caller's decision and the preparation, by
// comparing the kind git arrives at with the kind the caller chose.
Result<git::GitPreparedMerge> prepare_expecting(const git::GitRepository& git, const std::filesystem::path& path,
                                                const std::string& branch, const std::string& local_commit,
                                                const std::string& remote_commit, PreparedKind kind,
                                                std::string_view changed) {
    auto prepared =
        QOV_TRY(git.prepare_merge_upstream_checked(path, branch, local_commit, remote_commit, std::nullopt));
    // The enum values are positions in the variant `plan`, so both must keep the same order. If a
    // fast-forward (1) was decided but the branch gained a commit meanwhile and git now prepares a
    // true merge (3), 3 != 1 and the call fails with the caller's text.
    if (prepared.plan.index() != static_cast<std::size_t>(kind)) {
        return fail(ErrorCode::MergeRecoveryRequired, std::string(changed));
    }
    return prepared;
}

msg::SyncBehavior pull_sync(const std::optional<msg::OperationPolicy>& policy) {
    // The short-circuit order keeps an absent policy or sync value from being dereferenced.
    // Folding ff_only in here means callers need to test for fast_forward only.
    if (!policy || !policy->sync || *policy->sync == msg::SyncBehavior::ff_only) return msg::SyncBehavior::fast_forward;
    return *policy->sync;
}

std::optional<std::string> planned_message(const PullHeadAction& action) {
    // Each lambda spells out its return type because std::visit needs the same one from all of
    // them. Actions without a case of their own give no message.
    return std::visit(Overloaded{
                          [](const PullNoFetchRemote&) -> std::optional<std::string> {
                              return "no fetch remote configured; skipping pull";
                          },
                          [](const PullFetchOnly&) -> std::optional<std::string> {
                              return "fetched; not integrated (fetch-only)";
                          },
                          [](const PullSkippedConflict& skipped) -> std::optional<std::string> {
                              return fmt::format("skipped predicted merge conflict in: {}",
                                                 fmt::join(skipped.paths, ", "));
                          },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      action);
}

msg::MemberResponse PullHeadPlan::planned_response() const {
    auto row = member_rows::git_row(member_id, lock_row.path, row_status(action, msg::MemberStatus::planned),
                                    msg::TargetKind::Member);
    // The action's index picks the kind: PullMerge is 5 and gives merge, while PullSkippedConflict
    // is 6 and gives none, its reason being carried by the message. The commit is the one locked
    // before the pull, not the one the pull would reach.
    row.planned_change =
        msg::PlannedChange{planned_kinds[action_value(action)], lock_row.commit, std::nullopt, planned_message(action)};
    return row;
}

msg::AggregateStatus pull_aggregate_status(std::span<const PullHeadPlan> plans) {
    const auto skipped = [](const PullHeadPlan& plan) {
        return std::holds_alternative<PullSkippedConflict>(plan.action);
    };
    // Has to come before the numeric test below: a skipped conflict has value 6 and would
    // otherwise count as an acting plan.
    if (std::ranges::any_of(plans, skipped)) return msg::AggregateStatus::Partial;
    // Values 0 to 2 are local only, up to date and no fetch remote, which do nothing; fetch-only,
    // at 3, is the first that acts. Plans of values 1 and 3 together give Accepted, and an empty
    // span gives Noop.
    const auto acts = [](const PullHeadPlan& plan) { return action_value(plan.action) > 2; };
    return std::ranges::any_of(plans, acts) ? msg::AggregateStatus::Accepted : msg::AggregateStatus::Noop;
}

Result<std::vector<std::string>> execute_prepared_pull_merge(const git::GitRepository& git,
                                                             const std::filesystem::path& path,
                                                             const std::string& branch, const PullHeadSource& source,
                                                             const git::GitPreparedMerge& prepared) {
    const auto message = fmt::format("Merge {} into {}", source.remote_ref, branch);
    const auto result = QOV_TRY(git.execute_prepared_merge_upstream_checked(path, branch, source.local_commit,
                                                                           source.remote_commit, message, prepared));
    // Unlike a rebase, a prepared merge may not end in conflicts, so they become a failure and the
    // returned list is always empty. The vector return type lets apply_pull_action pass the result
    // straight on.
    if (!result.conflicts.empty()) {
        return fail(ErrorCode::MergeRecoveryRequired, "pull merge changed after its clean preflight prediction");
    }
    return std::vector<std::string>{};
}

Result<std::vector<std::string>> apply_pull_action(const git::GitRepository& git, const std::filesystem::path& path,
                                                   const PullHeadPlan& plan) {
    const auto prepared_merge = [&](const git::GitPreparedMerge& prepared) -> Result<std::vector<std::string>> {
        // The prepared merge needs the ref and commits of the source, which is optional in the
        // plan; without this check an incomplete plan would dereference an empty optional.
        if (!plan.source) return fail(ErrorCode::InternalError, "pull plan has a prepared merge but no source");
        return execute_prepared_pull_merge(git, path, plan.branch, *plan.source, prepared);
    };
    // Local-only, no-remote, fetch-only and skipped-conflict plans fall to the last lambda and
    // leave the checkout alone.
    return std::visit(
        Overloaded{
            [&](const PullRebase& rebase) -> Result<std::vector<std::string>> {
                // The one action that returns conflicted paths as a normal result, for
                // pull_result_response to report. Rebase and reset use the source inside the
                // action, not the plan's optional one.
                return QOV_TRY(git.rebase_onto(path, plan.branch, rebase.source.remote_commit)).conflicts;
            },
            [&](const PullReset& reset) -> Result<std::vector<std::string>> {
                QOV_TRY(git.reset_hard(path, plan.branch, reset.source.remote_commit));
                return std::vector<std::string>{};
            },
            [&](const PullFastForward& forward) { return prepared_merge(forward.prepared); },
            [&](const PullMerge& merge) { return prepared_merge(merge.prepared); },
            [&](const PullUpToDate& up_to_date) -> Result<std::vector<std::string>> {
                // Without a prepared merge there is nothing to check, so git is not called. With
                // one, even an up-to-date member goes through the checked execution.
                if (!up_to_date.prepared) return std::vector<std::string>{};
                return prepared_merge(*up_to_date.prepared);
            },
            [](const auto&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
        },
        plan.action);
}

msg::MemberResponse pull_result_response(const artifact::ManifestMember& member,
                                         const artifact::ResolvedMemberArtifact& new_row, const PullHeadPlan& plan,
                                         const std::vector<std::string>& conflicted) {
    // Conflicts outrank the planned action: a PullRebase row is ok with an empty list and
    // conflicted with one path or more.
    const bool conflicts = !conflicted.empty();
    auto row = member_rows::git_row(member.id, new_row.path,
                                    conflicts ? msg::MemberStatus::conflicted
                                              : row_status(plan.action, msg::MemberStatus::ok),
                                    msg::TargetKind::Member);
    // Two paths give "integration left 2 conflicted path(s); resolve and continue: a.c, b.c".
    // Without conflicts the dry run's wording is reused, and actions that have none leave the row
    // without a planned change.
    const auto message =
        conflicts ? std::optional(fmt::format("integration left {} conflicted path(s); resolve and continue: {}",
                                              conflicted.size(), fmt::join(conflicted, ", ")))
                  : planned_message(plan.action);
    if (message)
        row.planned_change = msg::PlannedChange{msg::PlannedChangeKind::none, new_row.commit, std::nullopt, message};
    // Filled in for conflicted rows as well, from the new lock row.
    row.resolved_state = preamble_records::protocol_state(member, new_row);
    // A match with the lock is claimed only when the integration finished without conflicts.
    if (!conflicts) row.lock_match = msg::LockMatchState::matches;
    return row;
}

msg::AggregateStatus pull_response_aggregate(std::span<const msg::MemberResponse> rows, bool root_changed) {
    const auto has = [&](msg::MemberStatus status) {
        return std::ranges::any_of(rows, [&](const msg::MemberResponse& row) { return row.status == status; });
    };
    // The order of these tests is the precedence: one conflicted row outweighs any number of
    // skipped or ok rows.
    if (has(msg::MemberStatus::conflicted)) return msg::AggregateStatus::Conflicted;
    if (has(msg::MemberStatus::skipped)) return msg::AggregateStatus::Partial;
    // Conflicted and skipped rows have returned above, so this finds rows that were applied or
    // only fetched. With nothing but noop rows, or no rows, root_changed alone decides between Ok
    // and Noop.
    const bool changed =
        std::ranges::any_of(rows, [](const msg::MemberResponse& row) { return row.status != msg::MemberStatus::noop; });
    if (changed || root_changed) return msg::AggregateStatus::Ok;
    return msg::AggregateStatus::Noop;
}

}  // namespace qov_core::workspace_ops::pull_head_plan
