// The invocation's memory: the preparation guard of next_action, observe's refusals, at most one
// execution per action, the stop after a commit, and the physical-action authority on a stale
// record.

#include <gtest/gtest.h>

#include "resolve_fixtures.hpp"

namespace invocation_test {

using namespace resolve_fixtures;
using r::V1Invocation;
using a::V1NextAction;

// Both targets planned and nothing pending, the order [mem_app, "@root"].
Record two_planned() {
    Record r = fx::valid_record("executing_with_root");
    r.participants.at("mem_app").pending_action.reset();
    return r;
}
Record conflicted(Record r, const std::string& member) {
    auto& row = r.participants.at(member);
    row.state = ParticipantState::Conflicted;
    row.expected_merge_head = row.source_commit;
    row.conflict_paths = {"src/main.c"};
    return r;
}

std::string observed_member(const V1NextAction& action) {
    const auto* observe = std::get_if<V1NextAction::Observe>(&action.value);
    return observe ? observe->request.key().kind.member_id : "<no observation>";
}
bool awaits(const V1NextAction& action) {
    const auto* t = std::get_if<V1NextAction::Transition>(&action.value);
    return t && std::holds_alternative<a::AwaitResolution>(t->transition);
}

TEST(Invocation, PreparationGuardPassesOverAConflictedTargetThisCommandPrepared) {
    V1Invocation invocation;
    const auto first = in_memory(two_planned());
    const auto asked = invocation.next_action(first, Q::Continue).value();
    ASSERT_EQ(observed_member(asked), "mem_app");
    ASSERT_TRUE(invocation.observe(first, std::get<V1NextAction::Observe>(asked.value).request).has_value());
    // mem_app came out conflicted: the following target is prepared next.
    const auto after = in_memory(conflicted(two_planned(), "mem_app"));
    EXPECT_EQ(observed_member(invocation.next_action(after, Q::Continue).value()), "@root");
    EXPECT_EQ(observed_member(invocation.next_action(after, Q::ResumeStart).value()), "@root");
    // Nothing follows: await the resolution.
    Record root_done = conflicted(two_planned(), "mem_app");
    root_done.participants.at("@root").state = ParticipantState::FastForwarded;
    root_done.participants.at("@root").resulting_commit = fx::root_result;
    EXPECT_TRUE(awaits(invocation.next_action(in_memory(root_done), Q::Continue).value()));
    // With Continue a conflicted follower not prepared yet qualifies; once prepared it does not.
    Record both = conflicted(conflicted(two_planned(), "mem_app"), "@root");
    EXPECT_EQ(observed_member(invocation.next_action(in_memory(both), Q::Continue).value()), "@root");
    EXPECT_TRUE(awaits(invocation.next_action(in_memory(both), Q::ResumeStart).value()));
    ASSERT_TRUE(invocation.observe(in_memory(both), request_for(in_memory(both), Q::Continue, prep("@root"))).has_value());
    EXPECT_TRUE(awaits(invocation.next_action(in_memory(both), Q::Continue).value()));
}

TEST(Invocation, PreparationGuardLeavesOtherDecisionsAlone) {
    V1Invocation invocation;
    const auto stored = in_memory(two_planned());
    // Not prepared in this command: the dispatcher's decision unchanged.
    EXPECT_EQ(observed_member(invocation.next_action(stored, Q::Continue).value()), "mem_app");
    ASSERT_TRUE(invocation.observe(stored, request_for(stored, Q::Continue, prep("mem_app"))).has_value());
    // Prepared but not conflicted: returned unchanged, and observe then refuses it.
    const auto again = invocation.next_action(stored, Q::Continue).value();
    EXPECT_EQ(observed_member(again), "mem_app");
    EXPECT_FALSE(invocation.observe(stored, std::get<V1NextAction::Observe>(again.value).request).has_value());
}

TEST(Invocation, ObserveRefusesARepeatedPreparationWithTheMember) {
    V1Invocation invocation;
    const auto stored = in_memory(two_planned());
    const auto prepare = request_for(stored, Q::Continue, prep("mem_app"));
    ASSERT_TRUE(invocation.observe(stored, prepare).has_value());
    const auto repeated = invocation.observe(stored, prepare);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_TRUE(repeated.error().message.ends_with(
        "v1 lifecycle dispatch rejected: participant preparation made no progress within this invocation"));
    EXPECT_EQ(repeated.error().member_id, "mem_app");
    EXPECT_EQ(repeated.error().member_path, stored.record.participants.at("mem_app").path);
    Record gone = two_planned();
    gone.participants.erase("mem_app");
    expect_dispatch_refusal(invocation.observe(in_memory(gone), prepare), "repeated preparation owner is missing");
    // Other kinds, and any preparation while awaiting resolution, pass every time.
    const auto action = request_for(stored, Q::Continue, action_kind("mem_app"));
    EXPECT_TRUE(invocation.observe(stored, action).has_value());
    EXPECT_TRUE(invocation.observe(stored, action).has_value());
    const auto awaiting = in_memory(fx::valid_record("awaiting_resolution"));
    EXPECT_TRUE(invocation.observe(awaiting, request_for(awaiting, Q::Continue, prep("mem_app"))).has_value());
    EXPECT_EQ(invocation.prepared(), std::vector<std::string>{"mem_app"});
}

TEST(Invocation, BeforeExecuteRunsEachActionOnce) {
    V1Invocation invocation;
    const auto app = participant_pending(executing(), "mem_app");
    const auto lock = publication(a::PublicationPhysicalAction::WriteLock);
    EXPECT_TRUE(invocation.before_execute(app).has_value());
    invocation.record_execution(app, a::ExecutionDiagnostic::success());
    invocation.record_execution(lock, io_failure());
    expect_dispatch_refusal(invocation.before_execute(app),
                            "owned action made no observable progress; refusing a second execution");
    expect_refusal(invocation.before_execute(lock), ErrorCode::IoError, "disk gone");
    EXPECT_TRUE(invocation.before_execute(publication(a::PublicationPhysicalAction::WriteMarker)).has_value());
}

TEST(Invocation, AfterCommit) {
    const auto stopped = [](a::ResponseDisposition d, OperationState s) { return std::optional(r::ResponsePair{d, s}); };
    // Recovery required always stops.
    EXPECT_EQ(V1Invocation{}.after_commit(in_memory(fx::valid_record("recovery_required"))),
              stopped(a::ResponseDisposition::Stopped, OperationState::RecoveryRequired));
    // Halted because a participant this command prepared failed: stop.
    Record halted = halted_with_pending();
    halted.participants.at("mem_app").pending_action.reset();
    {
        V1Invocation invocation;
        const auto before = in_memory(executing_idle());
        ASSERT_TRUE(invocation.observe(before, request_for(before, Q::Continue, prep("mem_app"))).has_value());
        EXPECT_EQ(invocation.after_commit(in_memory(halted)), stopped(a::ResponseDisposition::Stopped, OperationState::Halted));
    }
    // Halted because an action this command ran failed and is still held: stop.
    {
        V1Invocation invocation;
        invocation.record_execution(participant_pending(executing(), "mem_app"), io_failure());
        EXPECT_EQ(invocation.after_commit(in_memory(halted_with_pending())),
                  stopped(a::ResponseDisposition::Stopped, OperationState::Halted));
    }
    // Halted before the command, nothing of this command in it: go on.
    EXPECT_EQ(V1Invocation{}.after_commit(in_memory(halted_with_pending())), std::nullopt);
    // Executing or finalizing: go on.
    EXPECT_EQ(V1Invocation{}.after_commit(in_memory(executing())), std::nullopt);
    // Awaiting resolution: stop when a participant prepared here is conflicted.
    const auto awaiting = in_memory(fx::valid_record("awaiting_resolution"));
    EXPECT_EQ(V1Invocation{}.after_commit(awaiting), std::nullopt);
    V1Invocation prepared;
    const auto executing_record = in_memory(executing_idle());
    ASSERT_TRUE(prepared.observe(executing_record, request_for(executing_record, Q::Continue, prep("mem_app"))).has_value());
    EXPECT_EQ(prepared.after_commit(awaiting), stopped(a::ResponseDisposition::Stopped, OperationState::AwaitingResolution));
}

TEST(Invocation, PhysicalAuthorityOnAStaleRecord) {
    OpenRecordFiles files;
    const auto stored = files.stored(executing());
    const auto key = request_for(stored, Q::Continue, action_kind("mem_app")).key();
    const auto app = participant_pending(stored.record, "mem_app");
    auto bound = r::BoundPhysicalAction::issue(stored, {key, app}).value();
    EXPECT_EQ(bound.authorize(stored).value(), app);
    const auto rewritten = files.stored(executing_idle());
    expect_dispatch_refusal(bound.authorize(rewritten), "physical action authority is stale");
    expect_dispatch_refusal(std::move(bound).record_attempt(rewritten, a::ExecutionDiagnostic::success()),
                            "physical action authority is stale");
    // Recorded against the record it was authorised against, the attempt matches that record only.
    auto fresh = r::BoundPhysicalAction::issue(rewritten, {key, app}).value();
    const auto attempt = std::move(fresh).record_attempt(rewritten, io_failure()).value();
    EXPECT_TRUE(attempt.matches(rewritten));
    EXPECT_FALSE(attempt.matches(stored));
    EXPECT_EQ(attempt.diagnostic(), io_failure());
}

}  // namespace invocation_test
