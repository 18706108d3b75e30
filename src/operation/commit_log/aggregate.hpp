#pragma once

// The status of a log request as a whole. A repository that cannot be read never fails the
// request by itself: its degradation travels in the output, and the collector, which sees every
// merged event in output order, decides from all targets together whether the log is Ok,
// Partial or Failed.

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "operation/commit_log/coalesce.hpp"
#include "operation/commit_log/history.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::operation::commit_log::aggregate {

namespace msg = protocol::messages;

enum class OutcomeState : std::uint8_t {
    Unseen = 0,
    Contributed = 1,  // at least one commit in an emitted group
    Degraded = 2,     // unborn HEAD, or a revision, snapshot or lock operand that does not resolve
    Failed = 3,       // not a Git member, repository unavailable, or another Git failure
};

struct CommitLogMemberOutcome {
    CommitLogTarget target;
    OutcomeState state = OutcomeState::Unseen;

    bool operator==(const CommitLogMemberOutcome&) const = default;
};

class CommitLogAggregateCollector {
public:
    struct Finished {
        std::vector<CommitLogMemberOutcome> outcomes;
        msg::AggregateStatus status;
    };

    // The targets of all opened histories, in order; of two with one id the later one counts.
    CommitLogAggregateCollector(const std::vector<CommitLogTarget>& targets, bool strict);

    // Every event names one of the targets; any other is a programming error and aborts. A group
    // is looked at only while some target is unseen, since it changes no other outcome.
    void observe_group(const coalesce::CommitLogGroup& group);
    void observe_degradation(const CommitLogDegradation& degradation);

    // Strict and degraded: Failed. Else a failed target makes the log Partial when another
    // contributed and Failed when none did; else Ok.
    Finished finish() &&;

private:
    CommitLogMemberOutcome& outcome_of(const std::string& target_id);
    void leave_unseen(CommitLogMemberOutcome& outcome, OutcomeState state);

    std::vector<CommitLogMemberOutcome> outcomes_;
    // Looked up for every entry that goes out; hashing an id costs less than comparing it down a tree.
    std::unordered_map<std::string, std::size_t> index_;
    // Outcomes that `index_` reaches and that are still unseen. Once none is, a group changes
    // nothing, and the merging thread need not read its entries, which another thread wrote.
    std::size_t unseen_ = 0;
    bool strict_;
    bool degraded_ = false;
};

}  // namespace qov_core::operation::commit_log::aggregate
