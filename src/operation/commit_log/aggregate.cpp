/*
 * Keeps one outcome per target while merged groups and degradations are observed, then derives the
 * status of the whole log from them. The observers find a target's outcome by id and change its
 * state through leave_unseen, which keeps the unseen count right. finish() is called last, on an
 * rvalue, because it gives the outcomes away.
 */
#include "operation/commit_log/aggregate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qov_core::operation::commit_log::aggregate {

CommitLogAggregateCollector::CommitLogAggregateCollector(const std::vector<CommitLogTarget>& targets, bool strict)
    : strict_(strict) {
    outcomes_.reserve(targets.size());
    for (const CommitLogTarget& target : targets) {
        // A repeated id points to its later position; the earlier outcome stays in the list but is
        // never reached again.
        index_.insert_or_assign(target.id, outcomes_.size());
        outcomes_.push_back({target, OutcomeState::Unseen});
    }
    // The index's size, not the list's: targets a, b, a make three outcomes but only two that can
    // leave Unseen.
    unseen_ = index_.size();
}

CommitLogMemberOutcome& CommitLogAggregateCollector::outcome_of(const std::string& target_id) {
    const auto found = index_.find(target_id);
    if (found == index_.end()) {
        // The merge only hands over events of the histories it was given.
        std::fputs(fmt::format("commit log aggregate: no entry found for key '{}'\n", target_id).c_str(), stderr);
        std::abort();
    }
    return outcomes_[found->second];
}

void CommitLogAggregateCollector::leave_unseen(CommitLogMemberOutcome& outcome, OutcomeState state) {
    // Only outcomes that the index reaches are ever looked up, so only they are counted.
    if (outcome.state == OutcomeState::Unseen) --unseen_;
    outcome.state = state;
}

void CommitLogAggregateCollector::observe_group(const coalesce::CommitLogGroup& group) {
    if (unseen_ == 0) return;
    for (const CommitLogEntry& entry : group.entries) {
        CommitLogMemberOutcome& outcome = outcome_of(entry.target.id);
        // A Degraded or Failed outcome is not turned back by a commit that comes later.
        if (outcome.state == OutcomeState::Unseen) leave_unseen(outcome, OutcomeState::Contributed);
    }
}

void CommitLogAggregateCollector::observe_degradation(const CommitLogDegradation& degradation) {
    degraded_ = true;
    CommitLogMemberOutcome& outcome = outcome_of(degradation.target.id);
    // Failed is final, whereas Contributed and Degraded can still be replaced by a later
    // degradation.
    if (outcome.state == OutcomeState::Failed) return;
    const auto reason = static_cast<std::uint8_t>(degradation.reason);
    leave_unseen(outcome, reason >= 2 && reason <= 5 ? OutcomeState::Degraded : OutcomeState::Failed);
}

CommitLogAggregateCollector::Finished CommitLogAggregateCollector::finish() && {
    auto any = [&](OutcomeState state) {
        return std::any_of(outcomes_.begin(), outcomes_.end(),
                           [&](const CommitLogMemberOutcome& o) { return o.state == state; });
    };
    // Targets that are only Degraded or Unseen leave the status Ok unless strict applies.
    msg::AggregateStatus status = msg::AggregateStatus::Ok;
    if (strict_ && degraded_) {
        status = msg::AggregateStatus::Failed;
    } else if (any(OutcomeState::Failed)) {
        status = any(OutcomeState::Contributed) ? msg::AggregateStatus::Partial : msg::AggregateStatus::Failed;
    }
    return Finished{std::move(outcomes_), status};
}

}  // namespace qov_core::operation::commit_log::aggregate
