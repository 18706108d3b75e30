/*
 * Feeds sequences of commit groups and degradations to an aggregate collector and checks the
 * overall status and the state of each target that come out. A collector is built with its list of
 * targets and a strict flag, observes events in order, and is then finished once. The order
 * matters, because a later event can worsen a target's state but not improve it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operation/commit_log/aggregate.hpp"

namespace {

using namespace qov_core::operation::commit_log;
using namespace qov_core::operation::commit_log::aggregate;
using qov_core::protocol::messages::AggregateStatus;
using Reason = DegradationReason;

const CommitLogTarget a{"a", "libs/a"};
const CommitLogTarget b{"b", "libs/b"};

// Sets the target and leaves commit id, times and message at their defaults, so the outcomes
// tested here rest on the target of a group alone.
coalesce::CommitLogGroup group_of(const CommitLogTarget& target) {
    CommitLogEntry e;
    e.target = target;
    return coalesce::finished_group({e}, coalesce::CommitLogGroup::Kind::Single);
}

// The message is the same for each degradation, which leaves the reason as the one thing that can
// change an outcome.
CommitLogDegradation degraded(const CommitLogTarget& target, Reason reason) {
    return {target, "why", std::nullopt, reason};
}

// One observed event: a group from the target, or a degradation of it.
struct Event {
    // Points at one of the constants above, which outlive the case tables.
    const CommitLogTarget* target;
    std::optional<Reason> reason;  // absent: a group
};

// RepositoryUnavailable, NotGitMember and GitFailure make a target Failed, and the other reasons
// used here make it Degraded. Without strict, Degraded leaves the status Ok, while a Failed target
// gives Partial if another target contributed and Failed if none did. With strict, an unborn head
// is enough to fail the whole.
TEST(CommitLogAggregate, StatusFromTheOutcomesOfAllTargets) {
    struct Case {
        const char* name;
        bool strict;
        std::vector<Event> events;
        AggregateStatus status;
        // Expected states in the order of the collector's targets, a and then b.
        std::vector<OutcomeState> states;
    };
    using S = OutcomeState;
    // As an example, a group from a, a group from b and then a GitFailure of a move a from
    // Contributed to Failed and leave b Contributed, which gives Partial. In the other direction
    // nothing is repaired: a group after a GitFailure leaves a Failed, and with b unseen the
    // status is Failed.
    const Case cases[] = {
        {"nothing at all", false, {}, AggregateStatus::Ok, {S::Unseen, S::Unseen}},
        {"unborn beside commits", false, {{&a, Reason::UnbornHead}, {&b, {}}}, AggregateStatus::Ok,
         {S::Degraded, S::Contributed}},
        {"every reason 2 to 5 alone", false,
         {{&a, Reason::RevisionUnresolved}, {&b, Reason::LockUnresolved}}, AggregateStatus::Ok,
         {S::Degraded, S::Degraded}},
        {"unopenable beside commits", false, {{&a, Reason::RepositoryUnavailable}, {&b, {}}},
         AggregateStatus::Partial, {S::Failed, S::Contributed}},
        {"only unopenable", false, {{&a, Reason::RepositoryUnavailable}}, AggregateStatus::Failed,
         {S::Failed, S::Unseen}},
        {"not a git member beside commits", false, {{&a, Reason::NotGitMember}, {&b, {}}}, AggregateStatus::Partial,
         {S::Failed, S::Contributed}},
        {"strict with an unborn head beside commits", true, {{&a, Reason::UnbornHead}, {&b, {}}},
         AggregateStatus::Failed, {S::Degraded, S::Contributed}},
        {"strict without degradations", true, {{&a, {}}, {&b, {}}}, AggregateStatus::Ok,
         {S::Contributed, S::Contributed}},
        {"failed stays failed", false, {{&a, Reason::RepositoryUnavailable}, {&a, Reason::UnbornHead}, {&b, {}}},
         AggregateStatus::Partial, {S::Failed, S::Contributed}},
        {"a group after a failure keeps the failure", false, {{&a, Reason::GitFailure}, {&a, {}}},
         AggregateStatus::Failed, {S::Failed, S::Unseen}},
        {"failing midway after its commits", false, {{&a, {}}, {&a, Reason::GitFailure}}, AggregateStatus::Failed,
         {S::Failed, S::Unseen}},
        {"degrading midway after its commits", false, {{&a, {}}, {&a, Reason::RevisionUnresolved}},
         AggregateStatus::Ok, {S::Degraded, S::Unseen}},
        // Once every target has left state 0 a group changes nothing, but a degradation still does.
        {"failing after every target contributed", false, {{&a, {}}, {&b, {}}, {&a, Reason::GitFailure}},
         AggregateStatus::Partial, {S::Failed, S::Contributed}},
        {"a group after every target settled", false, {{&a, Reason::UnbornHead}, {&b, {}}, {&a, {}}},
         AggregateStatus::Ok, {S::Degraded, S::Contributed}},
        {"a target degraded after its commits leaves the other unseen", false,
         {{&a, {}}, {&a, Reason::RevisionUnresolved}, {&b, {}}}, AggregateStatus::Ok, {S::Degraded, S::Contributed}},
        {"a target failed twice leaves the other unseen", false,
         {{&a, Reason::GitFailure}, {&a, Reason::RepositoryUnavailable}, {&b, {}}}, AggregateStatus::Partial,
         {S::Failed, S::Contributed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh collector for each case, since states build up inside it.
        CommitLogAggregateCollector collector({a, b}, c.strict);
        for (const Event& e : c.events) {
            if (e.reason) collector.observe_degradation(degraded(*e.target, *e.reason));
            else collector.observe_group(group_of(*e.target));
        }
        // Finishing takes the collector as an rvalue and uses it up, so nothing can be observed
        // afterwards.
        const auto finished = std::move(collector).finish();
        EXPECT_EQ(finished.status, c.status);
        // Unseen targets are reported as well, so there are two outcomes even for a case without
        // events.
        ASSERT_EQ(finished.outcomes.size(), 2u);
        EXPECT_EQ(finished.outcomes[0].target, a);
        EXPECT_EQ(finished.outcomes[0].state, c.states[0]);
        EXPECT_EQ(finished.outcomes[1].state, c.states[1]);
    }
}

// Targets are found by id, and for a repeated id the later position wins. With {a, b, a} the group
// of a is counted at index 2, while index 0 keeps its own outcome and stays Unseen.
TEST(CommitLogAggregate, ATargetIdTwiceCountsAtItsLaterPosition) {
    CommitLogAggregateCollector collector({a, b, a}, false);
    collector.observe_group(group_of(a));
    const auto finished = std::move(collector).finish();
    EXPECT_EQ(finished.outcomes[0].state, OutcomeState::Unseen);
    EXPECT_EQ(finished.outcomes[2].state, OutcomeState::Contributed);
}

// The collector knows only a, so looking up 'b' ends the process with a message naming the key.
// EXPECT_DEATH runs the statement in a child process, which leaves the test itself alive.
TEST(CommitLogAggregateDeathTest, AnUnknownTargetIsAProgrammingError) {
    CommitLogAggregateCollector collector({a}, false);
    EXPECT_DEATH(collector.observe_group(group_of(b)), "no entry found for key 'b'");
}

}  // namespace
