// The participant transitions: each succeeds from a valid record and is refused, with the
// reducer's one text, when exactly one of its preconditions or its tokens is broken.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_participant.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace participant_reducer_test {

using namespace transition_records;
namespace transition = merge::v1_lifecycle::transition;
namespace reduce = transition::reduce;
using merge_lifecycle_test::in_memory;
using qov_core::ErrorCode;
using transition::V1Transition;

// The one text that refused cases must give, whether the participant row, the operation state or a
// token is at fault.
const std::string mismatch = "v1 transition predecessor or authority mismatch";

// One row of a test table. `make` returns a participant transition and leaves it to run to wrap it
// for the reducer.
struct Case {
    std::string name;
    Record source;
    std::function<transition::ParticipantTransition(const StoredV1Record&)> make;
    std::string refusal;  // empty: the transition succeeds
    std::function<void(const Record& next)> check = {};
};

// Applies each case to a fresh in-memory record. A failed ASSERT_* returns from here and skips the
// remaining cases of the table, with the trace naming the one that failed.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = in_memory(c.source);
        V1Transition transition{c.make(stored)};
        // Taken while `transition` still holds its value; the next line moves it into the reducer.
        const auto kind = transition.kind();
        const auto result = reduce::apply(stored, std::move(transition), kind);
        if (c.refusal.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            if (c.check) c.check(result->record.record());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
            EXPECT_EQ(result.error().message, c.refusal);
        }
    }
}

// The member is named both in the token's slot and in its payload, next to the row the participant
// is to end up with. `step` is open so that a case can present a token made for another step.
authority::VerifiedParticipantOutcome outcome(const StoredV1Record& s, ParticipantRow row, std::string member = "mem_app",
                                              std::string step = "participant_outcome") {
    return token<authority::VerifiedParticipantOutcome>(s, member, step, "completed", {member, std::move(row)});
}

// Checks the operation and mem_app together, since several transitions change one and must leave
// the other alone.
auto state_is(OperationState state, ParticipantState app) {
    return [=](const Record& next) {
        EXPECT_EQ(next.state, state);
        EXPECT_EQ(next.participants.at("mem_app").state, app);
    };
}

// Preparing installs a pending action, and recording an outcome replaces that row with a settled
// one. Both act on one participant and leave the operation state as it is.
TEST(ParticipantReducer, PrepareAndRecordOutcome) {
    // executing() is executing_idle() after preparation, so its mem_app row serves as the payload
    // and as the row expected afterwards.
    const ParticipantRow pending_row = executing().participants.at("mem_app");
    // Each default is the valid choice, and a refused case overrides just one of them: the member,
    // the status or the row.
    const auto prepare = [pending_row](std::string member = "mem_app", std::string status = "prepared",
                                       std::optional<ParticipantRow> row = {}) {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::PrepareParticipant{token<authority::PreparedParticipantAction>(
                s, member, "prepare_participant", status, {member, row.value_or(pending_row)})};
        };
    };
    const auto record = [](std::optional<ParticipantRow> row = {}, std::string step = "participant_outcome") {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::RecordOutcome{outcome(s, row.value_or(app_fast_forwarded()), "mem_app", step)};
        };
    };
    // Settled by its state but still carrying the action, which is a contradiction that an outcome
    // must not bring in.
    ParticipantRow still_pending = app_fast_forwarded();
    still_pending.pending_action = pending_row.pending_action;
    // Has no pending action, so it cannot be prepared, and is Failed, so it cannot be recorded as
    // an outcome. The table uses it for both.
    ParticipantRow failed = pending_row;
    failed.pending_action.reset();
    failed.state = ParticipantState::Failed;
    // With halted_two_causes one cause is left after mem_app settles, so the record may stay
    // halted. With halted_with_pending the outcome would remove the last cause and leave a halt
    // without a reason, so it is refused here; the next test takes that record on through
    // ResumeHaltedOutcome.
    run({
        {"prepare", executing_idle(), prepare(), "",
         [&](const Record& next) { EXPECT_EQ(next.participants.at("mem_app"), pending_row); }},
        {"prepare_while_another_pending", executing(), prepare(), mismatch},
        {"prepare_token_status", executing_idle(), prepare("mem_app", "completed"), mismatch},
        {"prepare_unknown_member", executing_idle(), prepare("mem_nope"), mismatch},
        {"prepare_settled_row", with(executing_idle(), [](Record& r) { r.participants.at("mem_app") = app_fast_forwarded(); }),
         prepare(), mismatch},
        {"prepare_payload_without_action", executing_idle(), prepare("mem_app", "prepared", failed), mismatch},
        {"prepare_from_halted", with(executing_idle(), [](Record& r) { r.state = OperationState::Halted; }), prepare(),
         mismatch},
        {"record_outcome", executing(), record(), "", state_is(OperationState::Executing, ParticipantState::FastForwarded)},
        {"record_outcome_halted_keeps_cause", halted_two_causes(), record(), "",
         state_is(OperationState::Halted, ParticipantState::FastForwarded)},
        {"record_outcome_halted_removes_last_cause", halted_with_pending(), record(), mismatch},
        {"record_outcome_still_pending", executing(), record(still_pending), mismatch},
        {"record_outcome_failed_row", executing(), record(failed), mismatch},
        {"record_outcome_without_action", executing_idle(), record(), mismatch},
        {"record_outcome_token_step", executing(), record(std::nullopt, "prepare_participant"), mismatch},
        {"record_outcome_from_awaiting", with(executing(), [](Record& r) { r.state = OperationState::AwaitingResolution; }),
         record(), mismatch},
    });
}

// These transitions do two things in one step: settle or abandon mem_app's action, then resume,
// roll back or preserve. The rollback or preservation entry therefore has to be built for the
// record as it stands after the first half.
TEST(ParticipantReducer, HaltedOutcomesAndAbandonedActions) {
    // The record a halted outcome anticipates: the source with mem_app's row settled.
    const auto settled = [](Record r) {
        // Works on a by-value copy, so the stored record that the tokens are made from is not
        // changed.
        r.participants.at("mem_app") = app_fast_forwarded();
        return r;
    };
    const auto abandoned = [](Record r) {
        // Drops the action and nothing else; the row otherwise stays as it was before the
        // abandoned attempt.
        r.participants.at("mem_app").pending_action.reset();
        return r;
    };
    const auto resume = [](const StoredV1Record& s) -> transition::ParticipantTransition {
        return transition::ResumeHaltedOutcome{outcome(s, app_fast_forwarded())};
    };
    // With `anticipate` false the entry is built for the source, where mem_app is still pending.
    // The outcome token is still good then, so the refusal comes from the entry alone.
    const auto outcome_rollback = [&](bool from_preserving, bool anticipate = true) {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::HaltedOutcomeRollback{outcome(s, app_fast_forwarded()),
                                                     rollback_entry(s, anticipate ? settled(s.record) : s.record,
                                                                    from_preserving)};
        };
    };
    const auto outcome_preservation = [&](bool anticipate = true, EntryParts parts = {}) {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::HaltedOutcomePreservation{
                outcome(s, app_fast_forwarded()), preservation_entry(s, anticipate ? settled(s.record) : s.record, parts)};
        };
    };
    // Certifies that the prepared action never began, which is what allows it to be dropped
    // without an outcome. The payload is just the member's name.
    const auto not_started = [](const StoredV1Record& s, std::string status = "not_started") {
        return token<authority::VerifiedParticipantNotStarted>(s, "mem_app", "participant_action", status, "mem_app");
    };
    // Same scheme as outcome_rollback, but the anticipated record has the action removed instead
    // of a settled row.
    const auto abandon_rollback = [&](bool from_preserving, bool anticipate = true, std::string status = "not_started") {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::AbandonRollback{
                not_started(s, status), rollback_entry(s, anticipate ? abandoned(s.record) : s.record, from_preserving)};
        };
    };
    const auto abandon_preservation = [&](bool anticipate = true, EntryParts parts = {}) {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::AbandonPreservation{
                not_started(s), preservation_entry(s, anticipate ? abandoned(s.record) : s.record, parts)};
        };
    };
    // Spoils one lane inside the entry, leaving the outcome or not-started token valid.
    const EntryParts wrong_preflight{.preflight_lane = "@publication"};
    const auto preserving = [](const Record& next) {
        EXPECT_EQ(next.state, OperationState::Preserving);
        EXPECT_TRUE(next.preservation_publication_handoff.has_value());
    };
    // The halted cases need a halted source and the abandon cases an executing one with an action
    // pending. `from_preserving` is refused throughout, since neither source is preserving.
    // "resume_halted_cause_remains" mirrors the earlier table: where a second cause is left,
    // execution must not resume.
    run({
        {"resume_halted", halted_with_pending(), resume, "",
         [](const Record& next) {
             EXPECT_EQ(next.state, OperationState::Executing);
             // The error was part of why the operation halted, so it has to go when the outcome
             // settles the row.
             EXPECT_FALSE(next.participants.at("mem_app").error.has_value());
         }},
        {"resume_halted_cause_remains", halted_two_causes(), resume, mismatch},
        {"resume_from_executing", executing(), resume, mismatch},
        {"halted_outcome_rollback", halted_with_pending(), outcome_rollback(false), "",
         state_is(OperationState::RollingBack, ParticipantState::FastForwarded)},
        {"halted_outcome_rollback_after_preservation", halted_with_pending(), outcome_rollback(true), mismatch},
        {"halted_outcome_rollback_source_model", halted_with_pending(), outcome_rollback(false, false), mismatch},
        {"halted_outcome_rollback_from_executing", executing(), outcome_rollback(false), mismatch},
        {"halted_outcome_preservation", halted_with_pending(), outcome_preservation(), "", preserving},
        {"halted_outcome_preservation_source_model", halted_with_pending(), outcome_preservation(false), mismatch},
        {"halted_outcome_preservation_preflight", halted_with_pending(), outcome_preservation(true, wrong_preflight), mismatch},
        {"abandon_rollback", executing(), abandon_rollback(false), "",
         [](const Record& next) {
             EXPECT_EQ(next.state, OperationState::RollingBack);
             EXPECT_FALSE(next.participants.at("mem_app").pending_action.has_value());
         }},
        {"abandon_rollback_after_preservation", executing(), abandon_rollback(true), mismatch},
        {"abandon_rollback_source_model", executing(), abandon_rollback(false, false), mismatch},
        {"abandon_rollback_token_status", executing(), abandon_rollback(false, true, "completed"), mismatch},
        {"abandon_rollback_nothing_pending", executing_idle(), abandon_rollback(false), mismatch},
        {"abandon_rollback_from_awaiting", with(executing(), [](Record& r) { r.state = OperationState::AwaitingResolution; }),
         abandon_rollback(false), mismatch},
        {"abandon_preservation", executing(), abandon_preservation(), "", preserving},
        {"abandon_preservation_source_model", executing(), abandon_preservation(false), mismatch},
        {"abandon_preservation_preflight", executing(), abandon_preservation(true, wrong_preflight), mismatch},
    });
}

// Three ways to halt on a failure, which differ in what must happen to the pending action: a
// preparation failure has none, while an owned retry or resolution failure must keep the one it
// had.
TEST(ParticipantReducer, FailureBatches) {
    // A preparation failure means that no action was installed, so the fixture's action is
    // removed. "preparation_failure_existing_action" leaves it in and is refused.
    const Record with_root = with(fx::valid_record("executing_with_root"),
                                  [](Record& r) { r.participants.at("mem_app").pending_action.reset(); });
    // Starts from the source's own row, so that state, error and perhaps the action are the only
    // differences the reducer sees.
    const auto failed_row = [](const Record& source, bool keep_action) {
        ParticipantRow row = source.participants.at("mem_app");
        if (!keep_action) row.pending_action.reset();
        row.state = ParticipantState::Failed;
        row.error = boom();
        return row;
    };
    // `later` lists the targets after mem_app that will now not be attempted. The reducer compares
    // it with the record and does not take it on trust.
    const auto preparation = [](std::vector<std::string> later, std::optional<ParticipantRow> row = {},
                                std::string step = "preparation_failure") {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::PreparationFailure{token<authority::PreparationFailure>(
                s, "mem_app", step, "verified", {"mem_app", row.value_or(ParticipantRow{}), later})};
        };
    };
    const auto retry = [](std::optional<ParticipantRow> row) {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::OwnedRetryFailure{token<authority::OwnedRetryFailure>(
                s, "mem_app", "owned_retry_failure", "verified", {"mem_app", *row, {}})};
        };
    };
    // Takes a complete row, because a resolution failure keeps the state Conflicted where
    // failed_row would set Failed.
    const auto resolution = [](ParticipantRow row) {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::OwnedResolutionFailure{token<authority::OwnedResolutionFailure>(
                s, "mem_app", "owned_resolution_failure", "verified", {"mem_app", row, {}})};
        };
    };
    const ParticipantRow prepared_failure = failed_row(with_root, false);
    ParticipantRow no_error = prepared_failure;
    no_error.error.reset();
    const Record resolving = executing_resolving();
    ParticipantRow resolution_failed = resolving.participants.at("mem_app");
    // Adding the error is the only permitted change. The two variants below go one step further,
    // by moving the state and by dropping the action, and both are refused.
    resolution_failed.error = boom();
    ParticipantRow resolution_moved = resolution_failed;
    resolution_moved.state = ParticipantState::Failed;
    ParticipantRow resolution_without_action = resolution_failed;
    resolution_without_action.pending_action.reset();
    // When mem_app fails in preparation, @root is still planned and must be listed; it then
    // becomes Unattempted. Leaving it out is refused, and so is listing it for executing_idle,
    // where it is not a later planned target. A failure of the last target passes with an empty
    // list.
    run({
        {"preparation_failure", with_root, preparation({"@root"}, prepared_failure), "",
         [](const Record& next) {
             EXPECT_EQ(next.state, OperationState::Halted);
             EXPECT_EQ(next.participants.at("mem_app").state, ParticipantState::Failed);
             // @root was never started, so it is marked as unattempted and does not share
             // mem_app's failure.
             EXPECT_EQ(next.participants.at("@root").state, ParticipantState::Unattempted);
         }},
        {"preparation_failure_last_target", executing_idle(), preparation({}, failed_row(executing_idle(), false)), "",
         state_is(OperationState::Halted, ParticipantState::Failed)},
        {"preparation_failure_omits_later", with_root, preparation({}, prepared_failure), mismatch},
        {"preparation_failure_lists_unplanned", executing_idle(), preparation({"@root"}, failed_row(executing_idle(), false)),
         mismatch},
        {"preparation_failure_without_error", with_root, preparation({"@root"}, no_error), mismatch},
        {"preparation_failure_existing_action", fx::valid_record("executing_with_root"),
         preparation({"@root"}, prepared_failure), mismatch},
        {"preparation_failure_payload_action", with_root, preparation({"@root"}, failed_row(executing(), true)), mismatch},
        {"preparation_failure_token_step", with_root, preparation({"@root"}, prepared_failure, "owned_retry_failure"),
         mismatch},
        {"owned_retry_failure", executing(), retry(failed_row(executing(), true)), "",
         state_is(OperationState::Halted, ParticipantState::Failed)},
        {"owned_retry_failure_drops_action", executing(), retry(failed_row(executing(), false)), mismatch},
        {"owned_retry_failure_without_action", executing_idle(), retry(failed_row(executing(), true)), mismatch},
        {"owned_resolution_failure", resolving, resolution(resolution_failed), "",
         state_is(OperationState::Halted, ParticipantState::Conflicted)},
        {"owned_resolution_failure_not_conflicted", resolving, resolution(resolution_moved), mismatch},
        {"owned_resolution_failure_other_action", resolving, resolution(resolution_without_action), mismatch},
    });
}

// Calls the helper directly, because the list must match the planned targets after the member
// exactly: same names, same order, no repeats.
TEST(ParticipantReducer, ExactLaterPlanned) {
    Record r = fx::valid_record("executing_with_root");
    // "Later" is a matter of position in this list, so the test sets the order itself and does not
    // depend on the fixture's.
    r.selected_targets = {"mem_app", "@root"};
    EXPECT_TRUE(reduce::participant::exact_later_planned(r, "mem_app", {"@root"}));
    EXPECT_FALSE(reduce::participant::exact_later_planned(r, "mem_app", {}));                    // omits one
    EXPECT_FALSE(reduce::participant::exact_later_planned(r, "mem_app", {"@root", "@root"}));    // adds one
    EXPECT_TRUE(reduce::participant::exact_later_planned(r, "@root", {}));                       // the last target
    EXPECT_FALSE(reduce::participant::exact_later_planned(r, "mem_lib", {}));                    // not selected
    // Once @root is no longer planned, the exact answer changes from {"@root"} to the empty list,
    // though @root is still selected after mem_app.
    r.participants.at("@root").state = ParticipantState::Unattempted;
    EXPECT_FALSE(reduce::participant::exact_later_planned(r, "mem_app", {"@root"}));             // not planned
    EXPECT_TRUE(reduce::participant::exact_later_planned(r, "mem_app", {}));
    // Two later planned targets, in selection order only.
    Record three = fx::valid_record("executing_with_root");
    // mem_lib starts as a copy of mem_app's row and gets its own path and a planned state, which
    // gives mem_app two later targets.
    three.participants.emplace("mem_lib", three.participants.at("mem_app"));
    three.participants.at("mem_lib").path = "lib";
    three.participants.at("mem_lib").state = ParticipantState::Planned;
    three.selected_targets = {"mem_app", "mem_lib", "@root"};
    // The expected list follows selected_targets, so mem_lib comes before @root; the same two
    // names the other way round are refused.
    EXPECT_TRUE(reduce::participant::exact_later_planned(three, "mem_app", {"mem_lib", "@root"}));
    EXPECT_FALSE(reduce::participant::exact_later_planned(three, "mem_app", {"@root", "mem_lib"}));
}

// A participant that was never changed can be aborted during rollback without undoing anything.
// Only its row changes, and the operation goes on rolling back.
TEST(ParticipantReducer, RecordNoMutationAbort) {
    // Built from executing_idle so that mem_app is still planned and has no pending action.
    const Record rolling_back = with(executing_idle(), [](Record& r) { r.state = OperationState::RollingBack; });
    // A merged row means that the participant was changed, so aborting it as untouched must be
    // refused even with a valid token.
    const Record merged = with(rolling_back, [](Record& r) {
        r.participants.at("mem_app") = app_fast_forwarded();
        r.participants.at("mem_app").state = ParticipantState::Merged;
    });
    // The status must be "cursor_verified"; "verified" is refused for the same member and record.
    const auto abort = [](std::string member = "mem_app", std::string status = "cursor_verified") {
        return [=](const StoredV1Record& s) -> transition::ParticipantTransition {
            return transition::RecordNoMutationAbort{
                token<authority::VerifiedNoMutationAbort>(s, member, "record_no_mutation_abort", status, member)};
        };
    };
    run({
        {"planned_is_aborted", rolling_back, abort(), "", state_is(OperationState::RollingBack, ParticipantState::Aborted)},
        {"merged_is_refused", merged, abort(), mismatch},
        {"token_status", rolling_back, abort("mem_app", "verified"), mismatch},
        {"unknown_member", rolling_back, abort("mem_nope"), mismatch},
        {"from_halted", with(rolling_back, [](Record& r) { r.state = OperationState::Halted; }), abort(), mismatch},
    });
}

// Calls the two helpers without reduce::apply, so no operation state change, such as entering
// rollback, is mixed into the result.
TEST(ParticipantReducer, AbandonAndRecordOutcomeAsThePreviewCallsThem) {
    // The preview applies them to its own clone and keeps the operation state as it was.
    const auto stored = in_memory(executing());
    Record next = stored.record;
    ASSERT_TRUE(reduce::participant::abandon(
                    stored, next,
                    token<authority::VerifiedParticipantNotStarted>(stored, "mem_app", "participant_action",
                                                                    "not_started", "mem_app"))
                    .has_value());
    EXPECT_FALSE(next.participants.at("mem_app").pending_action.has_value());
    EXPECT_EQ(next.state, OperationState::Executing);
    // `stored` still holds the action here, so the refusal shows that the helper judges by the
    // record it is given to change and not by the stored one.
    EXPECT_FALSE(reduce::participant::abandon(
                     stored, next,
                     token<authority::VerifiedParticipantNotStarted>(stored, "mem_app", "participant_action",
                                                                     "not_started", "mem_app"))
                     .has_value())
        << "the clone no longer holds the action";

    Record settled = stored.record;
    // The last argument is false for an ordinary outcome. With true, as below, the same token is
    // refused because this record is executing and not halted.
    ASSERT_TRUE(reduce::participant::record_outcome(stored, settled, outcome(stored, app_fast_forwarded()), false).has_value());
    EXPECT_EQ(settled.participants.at("mem_app"), app_fast_forwarded());
    Record untouched = stored.record;
    const auto halted_only = reduce::participant::record_outcome(stored, untouched, outcome(stored, app_fast_forwarded()), true);
    ASSERT_FALSE(halted_only.has_value());
    EXPECT_EQ(halted_only.error().message, mismatch);
    // A refused call must leave the caller's record exactly as it was, with no half-applied
    // outcome.
    EXPECT_EQ(untouched, stored.record);
}

}  // namespace participant_reducer_test
