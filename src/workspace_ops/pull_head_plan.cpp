#include "workspace_ops/pull_head_plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::pull_head_plan {

namespace gen = protocol::generated;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Indexed by the action's wire value.
constexpr std::array<gen::PlannedChangeKind, std::variant_size_v<PullHeadAction>> planned_kinds = {
    gen::PlannedChangeKind::none,         gen::PlannedChangeKind::none,  gen::PlannedChangeKind::none,
    gen::PlannedChangeKind::fetch,        gen::PlannedChangeKind::fast_forward, gen::PlannedChangeKind::merge,
    gen::PlannedChangeKind::none,         gen::PlannedChangeKind::rebase, gen::PlannedChangeKind::reset,
};

// Unchanged for what leaves the member as it is, skipped for a predicted conflict, else the
// given status (planned before the change, done after it).
gen::MemberStatus row_status(const PullHeadAction& action, gen::MemberStatus changing) {
    if (std::holds_alternative<PullLocalOnly>(action) || std::holds_alternative<PullUpToDate>(action) ||
        std::holds_alternative<PullNoFetchRemote>(action)) {
        return gen::MemberStatus::noop;
    }
    if (std::holds_alternative<PullSkippedConflict>(action)) return gen::MemberStatus::skipped;
    return changing;
}

}  // namespace

Result<git::GitPreparedMerge> prepare_expecting(const git::GitRepository& git, const std::filesystem::path& path,
                                                const std::string& branch, const std::string& local_commit,
                                                const std::string& remote_commit, PreparedKind kind,
                                                std::string_view changed) {
    auto prepared =
        QOV_TRY(git.prepare_merge_upstream_checked(path, branch, local_commit, remote_commit, std::nullopt));
    if (prepared.plan.index() != static_cast<std::size_t>(kind)) {
        return fail(ErrorCode::MergeRecoveryRequired, std::string(changed));
    }
    return prepared;
}

gen::SyncBehavior pull_sync(const std::optional<gen::OperationPolicy>& policy) {
    if (!policy || !policy->sync || *policy->sync == gen::SyncBehavior::ff_only) return gen::SyncBehavior::fast_forward;
    return *policy->sync;
}

std::optional<std::string> planned_message(const PullHeadAction& action) {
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

gen::MemberResponse PullHeadPlan::planned_response() const {
    auto row = member_rows::git_row(member_id, lock_row.path, row_status(action, gen::MemberStatus::planned),
                                    gen::TargetKind::Member);
    row.planned_change =
        gen::PlannedChange{planned_kinds[action_value(action)], lock_row.commit, std::nullopt, planned_message(action)};
    return row;
}

gen::AggregateStatus pull_aggregate_status(std::span<const PullHeadPlan> plans) {
    const auto skipped = [](const PullHeadPlan& plan) {
        return std::holds_alternative<PullSkippedConflict>(plan.action);
    };
    if (std::ranges::any_of(plans, skipped)) return gen::AggregateStatus::Partial;
    const auto acts = [](const PullHeadPlan& plan) { return action_value(plan.action) > 2; };
    return std::ranges::any_of(plans, acts) ? gen::AggregateStatus::Accepted : gen::AggregateStatus::Noop;
}

Result<std::vector<std::string>> execute_prepared_pull_merge(const git::GitRepository& git,
                                                             const std::filesystem::path& path,
                                                             const std::string& branch, const PullHeadSource& source,
                                                             const git::GitPreparedMerge& prepared) {
    const auto message = fmt::format("Merge {} into {}", source.remote_ref, branch);
    const auto result = QOV_TRY(git.execute_prepared_merge_upstream_checked(path, branch, source.local_commit,
                                                                           source.remote_commit, message, prepared));
    if (!result.conflicts.empty()) {
        return fail(ErrorCode::MergeRecoveryRequired, "pull merge changed after its clean preflight prediction");
    }
    return std::vector<std::string>{};
}

Result<std::vector<std::string>> apply_pull_action(const git::GitRepository& git, const std::filesystem::path& path,
                                                   const PullHeadPlan& plan) {
    const auto prepared_merge = [&](const git::GitPreparedMerge& prepared) -> Result<std::vector<std::string>> {
        if (!plan.source) return fail(ErrorCode::InternalError, "pull plan has a prepared merge but no source");
        return execute_prepared_pull_merge(git, path, plan.branch, *plan.source, prepared);
    };
    return std::visit(
        Overloaded{
            [&](const PullRebase& rebase) -> Result<std::vector<std::string>> {
                return QOV_TRY(git.rebase_onto(path, plan.branch, rebase.source.remote_commit)).conflicts;
            },
            [&](const PullReset& reset) -> Result<std::vector<std::string>> {
                QOV_TRY(git.reset_hard(path, plan.branch, reset.source.remote_commit));
                return std::vector<std::string>{};
            },
            [&](const PullFastForward& forward) { return prepared_merge(forward.prepared); },
            [&](const PullMerge& merge) { return prepared_merge(merge.prepared); },
            [&](const PullUpToDate& up_to_date) -> Result<std::vector<std::string>> {
                if (!up_to_date.prepared) return std::vector<std::string>{};
                return prepared_merge(*up_to_date.prepared);
            },
            [](const auto&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
        },
        plan.action);
}

gen::MemberResponse pull_result_response(const artifact::ManifestMember& member,
                                         const artifact::ResolvedMemberArtifact& new_row, const PullHeadPlan& plan,
                                         const std::vector<std::string>& conflicted) {
    const bool conflicts = !conflicted.empty();
    auto row = member_rows::git_row(member.id, new_row.path,
                                    conflicts ? gen::MemberStatus::conflicted
                                              : row_status(plan.action, gen::MemberStatus::ok),
                                    gen::TargetKind::Member);
    const auto message =
        conflicts ? std::optional(fmt::format("integration left {} conflicted path(s); resolve and continue: {}",
                                              conflicted.size(), fmt::join(conflicted, ", ")))
                  : planned_message(plan.action);
    if (message)
        row.planned_change = gen::PlannedChange{gen::PlannedChangeKind::none, new_row.commit, std::nullopt, message};
    row.resolved_state = preamble_records::protocol_state(member, new_row);
    if (!conflicts) row.lock_match = gen::LockMatchState::matches;
    return row;
}

gen::AggregateStatus pull_response_aggregate(std::span<const gen::MemberResponse> rows, bool root_changed) {
    const auto has = [&](gen::MemberStatus status) {
        return std::ranges::any_of(rows, [&](const gen::MemberResponse& row) { return row.status == status; });
    };
    if (has(gen::MemberStatus::conflicted)) return gen::AggregateStatus::Conflicted;
    if (has(gen::MemberStatus::skipped)) return gen::AggregateStatus::Partial;
    const bool changed =
        std::ranges::any_of(rows, [](const gen::MemberResponse& row) { return row.status != gen::MemberStatus::noop; });
    if (changed || root_changed) return gen::AggregateStatus::Ok;
    return gen::AggregateStatus::Noop;
}

}  // namespace qov_core::workspace_ops::pull_head_plan
