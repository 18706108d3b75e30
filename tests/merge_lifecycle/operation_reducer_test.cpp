// The operation, acceptance, recovery and drift transitions: each succeeds from a valid record and
// is refused, with the reducer's one text, when exactly one of its preconditions or its token is
// broken.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace operation_reducer_test {

using namespace transition_records;
namespace transition = merge::v1_lifecycle::transition;
namespace reduce = transition::reduce;
using authority::V1LifecycleRequest;
using merge_lifecycle_test::in_memory;
using qov_core::ErrorCode;
using transition::V1Transition;

// Compared in full with the message of each refused case in the tables, so a change of wording in
// the reducer shows up here.
const std::string mismatch = "v1 transition predecessor or authority mismatch";

// One row of a test table. `make` is handed the stored record that run builds from `source`, so
// tokens are made from the same record the reducer is then given.
struct Case {
    std::string name;
    Record source;
    std::function<V1Transition(const StoredV1Record&)> make;
    std::string refusal;  // empty: the transition succeeds
    // Looked at only when the transition succeeds; left empty, run checks just the writer version
    // and the effect's kind.
    std::function<void(const Record& next)> check = {};
};

// Applies each case to its own in-memory record and compares the outcome with `refusal`. The
// ASSERT_* lines return from this function, so a case that fails one of them also ends the rest of
// its table; the trace names the case that did it.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = in_memory(c.source);
        auto transition = c.make(stored);
        // Read before the move below, which leaves `transition` in no state to be asked. The
        // reducer takes the kind as a separate argument, and the effect must report the same one.
        const auto kind = transition.kind();
        const auto result = reduce::apply(stored, std::move(transition), kind);
        if (c.refusal.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            EXPECT_EQ(result->record.record().writer_version, "1.0.12");
            EXPECT_EQ(result->effect.kind, kind);
            if (c.check) c.check(result->record.record());
        } else {
            ASSERT_FALSE(result.has_value());
            // A refusal by the reducer has this code. A refusal by the record validator has a
            // different one, so it cannot be written as a row of these tables.
            EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
            EXPECT_EQ(result.error().message, c.refusal);
        }
    }
}

V1Transition op(transition::OperationTransition t) { return {std::move(t)}; }
// For transitions that carry no token: the stored record is ignored and each call returns a fresh
// copy of `t`.
auto fixed(transition::OperationTransition t) {
    return [t](const StoredV1Record&) { return op(t); };
}
auto state_is(OperationState state) {
    return [state](const Record& next) { EXPECT_EQ(next.state, state); };
}

template <class Token>
auto operation_token(std::string step, std::string status, typename Token::payload_type payload = {}) {
    return [=](const StoredV1Record& stored) { return token<Token>(stored, "@operation", step, status, payload); };
}

// Covers the three transitions that need no token, so what is broken in each refused case is the
// source record: its operation state, a participant row or an open rollback journal.
TEST(OperationReducer, ResumeAwaitAndHalt) {
    const Record awaiting = fx::valid_record("awaiting_resolution");
    // Only the operation state differs from the fixture, so mem_app keeps the row that
    // AwaitResolution looks for. The refused await cases start from this record and add one
    // obstacle each.
    const Record executing_conflicted = with(awaiting, [](Record& r) { r.state = OperationState::Executing; });
    // The failed row is the cause that Halt needs: the same executing_idle record without it is
    // refused in "halt_without_cause".
    const Record failed = with(executing_idle(), [](Record& r) {
        r.participants.at("mem_app").state = ParticipantState::Failed;
        r.participants.at("mem_app").error = boom();
    });
    // Takes the record by value, so the caller's copy stays as it was. It borrows the pending
    // rollback of another fixture, which alone is enough to turn an accepted resume or await into
    // a refused one.
    const auto journal_open = [](Record r) {
        r.pending_rollback = fx::valid_record("rolling_back").pending_rollback;
        return r;
    };
    // ResumeExecution is accepted from awaiting and from halted, but not from executing. In
    // "await_with_other_planned" mem_app gets the awaiting fixture's row while @root is still
    // planned, so there is work left to execute and waiting is refused.
    run({
        {"resume_from_awaiting", awaiting, fixed(transition::ResumeExecution{}), "", state_is(OperationState::Executing)},
        {"resume_from_halted", halted_with_pending(), fixed(transition::ResumeExecution{}), "",
         state_is(OperationState::Executing)},
        {"resume_from_executing", executing(), fixed(transition::ResumeExecution{}), mismatch},
        {"resume_with_journal", journal_open(awaiting), fixed(transition::ResumeExecution{}), mismatch},
        {"await", executing_conflicted, fixed(transition::AwaitResolution{}), "",
         state_is(OperationState::AwaitingResolution)},
        {"await_from_halted", with(executing_conflicted, [](Record& r) { r.state = OperationState::Halted; }),
         fixed(transition::AwaitResolution{}), mismatch},
        {"await_without_conflict", executing_idle(), fixed(transition::AwaitResolution{}), mismatch},
        {"await_with_error",
         with(executing_conflicted, [](Record& r) { r.participants.at("mem_app").error = boom(); }),
         fixed(transition::AwaitResolution{}), mismatch},
        {"await_with_pending_action",
         with(executing_conflicted,
              [](Record& r) { r.participants.at("mem_app").pending_action = executing().participants.at("mem_app").pending_action; }),
         fixed(transition::AwaitResolution{}), mismatch},
        {"await_with_other_planned",
         with(fx::valid_record("executing_with_root"),
              [&](Record& r) { r.participants.at("mem_app") = awaiting.participants.at("mem_app"); }),
         fixed(transition::AwaitResolution{}), mismatch},
        {"await_with_journal", journal_open(executing_conflicted), fixed(transition::AwaitResolution{}), mismatch},
        {"halt", failed, fixed(transition::Halt{}), "", state_is(OperationState::Halted)},
        {"halt_without_cause", executing_idle(), fixed(transition::Halt{}), mismatch},
        {"halt_from_awaiting", with(failed, [](Record& r) { r.state = OperationState::AwaitingResolution; }),
         fixed(transition::Halt{}), mismatch},
    });
}

// Each of these transitions carries one token. Its maker leaves the step or the status open, so
// that a case can spoil just that part and keep the record valid.
TEST(OperationReducer, FinalizeCompleteAndExhaust) {
    // The single change from executing_idle is that mem_app is settled;
    // "enter_finalizing_not_ready" uses executing_idle itself and is refused.
    const Record ready = with(executing_idle(), [](Record& r) { r.participants.at("mem_app") = app_fast_forwarded(); });
    // The status is the open part here: "executing" is accepted, while "verified", which fits
    // other tokens in this test, is not.
    const auto enter = [](std::string status) {
        return [status](const StoredV1Record& s) {
            return op(transition::EnterFinalizing{
                token<authority::VerifiedParticipants>(s, "@operation", "enter_finalizing", status, {})});
        };
    };
    // Winding only the state back from the completed fixture keeps the accepted workspace and
    // publication data that completion asks for. finalizing_bare has the state without that data
    // and is refused.
    const Record finalizing_complete =
        with(fx::valid_record("completed"), [](Record& r) { r.state = OperationState::Finalizing; });
    // Here the step is open. "publication_complete" is accepted and "publication" refused, with
    // the same status and the same record.
    const auto complete = [](std::string step) {
        return [step](const StoredV1Record& s) {
            return op(transition::CompletePublication{
                token<authority::VerifiedPublicationCompletion>(s, "@operation", step, "verified", {})});
        };
    };
    // The aborted fixture wound back one state, so no rollback work is pending. The untouched
    // rolling_back fixture, which still has a pending rollback, serves as the refused counterpart.
    const Record exhausted = with(fx::valid_record("aborted"), [](Record& r) { r.state = OperationState::RollingBack; });
    const auto exhaust = [](std::string status) {
        return [status](const StoredV1Record& s) {
            return op(transition::ExhaustRollback{
                token<authority::VerifiedRollbackExhausted>(s, "@operation", "rollback_exhausted", status, {})});
        };
    };
    // Two cases change nothing but the selection: an empty list of targets does not count as
    // ready, and neither does a list naming mem_lib, which has no participant row. Cases ending in
    // "_token_status" keep the valid record and change only the token's status.
    run({
        {"enter_finalizing", ready, enter("executing"), "", state_is(OperationState::Finalizing)},
        {"enter_finalizing_token_status", ready, enter("verified"), mismatch},
        {"enter_finalizing_not_ready", executing_idle(), enter("executing"), mismatch},
        {"enter_finalizing_no_targets", with(ready, [](Record& r) { r.selected_targets.clear(); }), enter("executing"),
         mismatch},
        {"enter_finalizing_target_without_row",
         with(ready, [](Record& r) { r.selected_targets.push_back("mem_lib"); }), enter("executing"), mismatch},
        {"enter_finalizing_from_halted", with(ready, [](Record& r) { r.state = OperationState::Halted; }),
         enter("executing"), mismatch},
        {"complete", finalizing_complete, complete("publication_complete"), "", state_is(OperationState::Completed)},
        {"complete_publication_slot", finalizing_complete, complete("publication"), mismatch},
        {"complete_without_acceptance", finalizing_bare(), complete("publication_complete"), mismatch},
        {"complete_from_executing", with(finalizing_complete, [](Record& r) { r.state = OperationState::Executing; }),
         complete("publication_complete"), mismatch},
        {"exhaust", exhausted, exhaust("cursor_verified"), "", state_is(OperationState::Aborted)},
        {"exhaust_token_status", exhausted, exhaust("verified"), mismatch},
        {"exhaust_with_pending_rollback", fx::valid_record("rolling_back"), exhaust("cursor_verified"), mismatch},
        {"exhaust_from_preserving", with(exhausted, [](Record& r) { r.state = OperationState::Preserving; }),
         exhaust("cursor_verified"), mismatch},
    });
}

// Both transitions carry an entry built for an anticipated record. It has to agree with the source
// record, the lanes of its tokens, the publication handoff and, for a rollback, the state it
// starts from.
TEST(OperationReducer, EnterPreservationAndRollback) {
    const Record awaiting = fx::valid_record("awaiting_resolution");
    // A preservation with nothing pending any more, but with its handoff still recorded. Rollback
    // may begin from here, whereas the unchanged fixture is refused because its preservation is
    // still pending.
    const Record preserved = with(fx::valid_record("preserving"), [](Record& r) { r.pending_preservation.reset(); });
    // Without `anticipated` the entry is built for the source record itself, which is right here
    // because no participant changes on the way in. Passing executing() gives an entry for another
    // record, and the reducer refuses it.
    const auto begin_preservation = [](EntryParts parts = {}, std::optional<Record> anticipated = {}) {
        return [=](const StoredV1Record& s) {
            return op(transition::BeginPreservation{preservation_entry(s, anticipated.value_or(s.record), parts)});
        };
    };
    // `from_preserving` has to tell the truth about the source: false goes with awaiting and true
    // with preserved. The two crossed pairs are refused, although each half is accepted in its
    // proper pair.
    const auto begin_rollback = [](bool from_preserving, EntryParts parts = {}, std::optional<Record> anticipated = {}) {
        return [=](const StoredV1Record& s) {
            return op(transition::BeginRollback{rollback_entry(s, anticipated.value_or(s.record), from_preserving, parts)});
        };
    };
    // The default entry names no candidate, so the handoff written into the next record must be
    // NoCandidate.
    const auto handoff_installed = [](const Record& next) {
        EXPECT_EQ(next.state, OperationState::Preserving);
        EXPECT_EQ(next.preservation_publication_handoff,
                  journal::PreservationPublicationHandoffV1{journal::PreservationPublicationHandoffV1::NoCandidate{}});
    };
    // A handoff fact that fits neither source: awaiting refuses it for preservation, and preserved
    // refuses it for rollback because another handoff is already recorded there.
    const EntryParts candidate{.publication = {authority::PublicationHandoffFact::Candidate{}}};
    // The lane cases give one token of the entry another token's lane. A handoff that is already
    // recorded blocks both a second preservation and a direct rollback from awaiting, so it may be
    // present only when rollback follows preservation.
    run({
        {"begin_preservation", awaiting, begin_preservation(), "", handoff_installed},
        {"begin_preservation_other_model", awaiting, begin_preservation({}, executing()), mismatch},
        {"begin_preservation_preflight_lane", awaiting, begin_preservation({.preflight_lane = "@publication"}), mismatch},
        {"begin_preservation_handoff_lane", awaiting, begin_preservation({.handoff_lane = "@operation"}), mismatch},
        {"begin_preservation_handoff_recorded",
         with(awaiting, [&](Record& r) { r.preservation_publication_handoff = preserved.preservation_publication_handoff; }),
         begin_preservation(), mismatch},
        {"begin_preservation_handoff_does_not_fit", awaiting, begin_preservation(candidate), mismatch},
        {"begin_preservation_pending_action", executing(), begin_preservation(), mismatch},
        {"begin_preservation_from_preserving", preserved, begin_preservation(), mismatch},
        {"begin_rollback", awaiting, begin_rollback(false), "", state_is(OperationState::RollingBack)},
        {"begin_rollback_after_preservation", preserved, begin_rollback(true), "", state_is(OperationState::RollingBack)},
        {"begin_rollback_other_model", awaiting, begin_rollback(false, {}, executing()), mismatch},
        {"begin_rollback_flag_set_from_awaiting", awaiting, begin_rollback(true), mismatch},
        {"begin_rollback_flag_clear_from_preserving", preserved, begin_rollback(false), mismatch},
        {"begin_rollback_other_handoff", preserved, begin_rollback(true, candidate), mismatch},
        {"begin_rollback_direct_with_handoff",
         with(awaiting, [&](Record& r) { r.preservation_publication_handoff = preserved.preservation_publication_handoff; }),
         begin_rollback(false), mismatch},
        {"begin_rollback_preflight_lane", awaiting, begin_rollback(false, {.preflight_lane = "@publication"}), mismatch},
        {"begin_rollback_pending_action", executing(), begin_rollback(false), mismatch},
        {"begin_rollback_pending_preservation", fx::valid_record("preserving"), begin_rollback(true), mismatch},
        {"begin_rollback_from_completed", fx::valid_record("completed"), begin_rollback(false), mismatch},
    });
}

// Freezing an acceptance is a one-time step of finalizing. Entering recovery stores the state that
// was left, and resuming goes back to that state and to no other.
TEST(OperationReducer, AcceptanceAndRecovery) {
    // Taken by value, since the fixture record is a temporary that is gone after this line. The
    // makers below hold their own copies too.
    const auto accepted = *fx::valid_record("accepted").accepted_workspace;
    const auto freeze = [accepted](std::string status) {
        return [=](const StoredV1Record& s) {
            return V1Transition{transition::AcceptanceTransition{transition::FreezeAcceptance{
                token<authority::PreparedAcceptedWorkspace>(s, "@operation", "freeze_acceptance", status, accepted)}}};
        };
    };
    // The origin travels as the token's payload and must equal the source's operation state:
    // RollingBack is accepted for the rolling_back fixture, Executing is refused.
    const auto enter = [](journal::RecoveryOriginStateV1 origin, std::string status = "ambiguous") {
        return [=](const StoredV1Record& s) {
            return V1Transition{transition::RecoveryTransition{transition::EnterRecovery{
                token<authority::BoundAmbiguityEvidence>(s, "@operation", "enter_recovery", status, origin)}}};
        };
    };
    // The origin must equal the one kept in the recovery context. For the recovery_required
    // fixture that is RollingBack, so Preserving is refused even with a well-formed token.
    const auto resume = [](journal::RecoveryOriginStateV1 origin, std::string step = "resume_recovery") {
        return [=](const StoredV1Record& s) {
            return V1Transition{transition::RecoveryTransition{transition::ResumeRecovery{
                token<authority::VerifiedRecoveryOrigin>(s, "@operation", step, "verified", origin)}}};
        };
    };
    using O = journal::RecoveryOriginStateV1;
    const Record rolling_back = fx::valid_record("rolling_back");
    // finalizing_bare has neither an accepted workspace nor a publication, and the presence of
    // either one blocks the freeze. The two "without_entry" cases show that an origin of
    // RollingBack or Preserving needs its pending journal entry as well as the matching state.
    run({
        {"freeze", finalizing_bare(), freeze("prepared"), "",
         [&](const Record& next) { EXPECT_EQ(next.accepted_workspace, accepted); }},
        {"freeze_token_status", finalizing_bare(), freeze("verified"), mismatch},
        {"freeze_twice", with(finalizing_bare(), [&](Record& r) { r.accepted_workspace = accepted; }), freeze("prepared"),
         mismatch},
        {"freeze_with_publication", with(finalizing_bare(), [](Record& r) { r.publication = fx::valid_record("accepted").publication; }),
         freeze("prepared"), mismatch},
        {"freeze_from_executing", with(finalizing_bare(), [](Record& r) { r.state = OperationState::Executing; }),
         freeze("prepared"), mismatch},
        {"enter_recovery", rolling_back, enter(O::RollingBack), "",
         [](const Record& next) {
             EXPECT_EQ(next.state, OperationState::RecoveryRequired);
             // The origin has to be written down, because the operation state itself no longer
             // tells where recovery began.
             EXPECT_EQ(next.recovery_context, journal::RecoveryContextV1{O::RollingBack});
         }},
        {"enter_recovery_other_origin", rolling_back, enter(O::Executing), mismatch},
        {"enter_recovery_token_status", rolling_back, enter(O::RollingBack, "verified"), mismatch},
        {"enter_recovery_rolling_back_without_entry", with(rolling_back, [](Record& r) { r.pending_rollback.reset(); }),
         enter(O::RollingBack), mismatch},
        {"enter_recovery_preserving_without_entry",
         with(fx::valid_record("preserving"), [](Record& r) { r.pending_preservation.reset(); }), enter(O::Preserving),
         mismatch},
        {"enter_recovery_from_completed", fx::valid_record("completed"), enter(O::Finalizing), mismatch},
        {"resume_recovery", fx::valid_record("recovery_required"), resume(O::RollingBack), "",
         [](const Record& next) {
             EXPECT_EQ(next.state, OperationState::RollingBack);
             // Resuming clears the context together with the state change, so no stale origin
             // stays behind.
             EXPECT_FALSE(next.recovery_context.has_value());
         }},
        {"resume_recovery_other_origin", fx::valid_record("recovery_required"), resume(O::Preserving), mismatch},
        {"resume_recovery_token_step", fx::valid_record("recovery_required"), resume(O::RollingBack, "enter_recovery"),
         mismatch},
        {"resume_recovery_not_in_recovery", rolling_back, resume(O::RollingBack), mismatch},
    });
}

// Rows with the same live head share an identity whatever their message, because the kind is fixed
// here. Tests can therefore vary the message to tell equal rows apart.
merge::model::common::ParticipantDrift drift_row(std::string message, std::string live_head = "x") {
    merge::model::common::ParticipantDrift row;
    row.kind = merge::model::common::ParticipantDriftKind::HeadAdvanced;
    row.message = std::move(message);
    row.live_head = std::move(live_head);
    return row;
}

// Participant drift is addressed by identity plus occurrence, counted from 0 among equal rows.
// Operation drift has no occurrence: recording finds its row by kind, and clearing needs the whole
// row to match.
TEST(OperationReducer, DriftRowsByOccurrence) {
    using merge::model::common::OperationDrift;
    using merge::model::common::OperationDriftKind;
    const Record awaiting = fx::valid_record("awaiting_resolution");
    // Two equal rows (by identity) around a different one.
    const Record drifting = with(awaiting, [](Record& r) {
        // With live heads x, y, x, the identity of "first" has occurrence 0 at index 0 and
        // occurrence 1 at index 2. The row between them must be neither counted nor moved.
        r.participants.at("mem_app").drift = {drift_row("first"), drift_row("other", "y"), drift_row("second")};
    });
    // Builds a record or a clear transition, depending on `record`. An empty `step` stands for the
    // right step of that transition, and any other value replaces it to spoil the token.
    const auto participant_drift = [](bool record, std::uint64_t occurrence, std::string message,
                                      std::string member = "mem_app", std::string step = "") {
        return [=](const StoredV1Record& s) {
            const auto row = drift_row(message);
            // A list of one row yields a valid identity; the occurrence is then overwritten, so
            // that a case can also point past the rows that exist.
            authority::ParticipantDriftIdentity identity =
                authority::ParticipantDriftIdentity::of(std::vector{row}, 0);
            identity.occurrence = occurrence;
            // The member appears both in the token's slot and in its payload, so "mem_nope" is a
            // consistent token for a participant the record does not have.
            const auto token_of = [&](std::string slot_step, std::string status) {
                return token<authority::BoundParticipantDrift>(s, member, step.empty() ? slot_step : step, status,
                                                               {member, identity, row});
            };
            if (record) {
                return V1Transition{transition::DriftTransition{
                    transition::RecordParticipantDrift{token_of("record_drift", "observed")}}};
            }
            return V1Transition{
                transition::DriftTransition{transition::ClearParticipantDrift{token_of("clear_drift", "verified")}}};
        };
    };
    // Compares the whole list in order, which catches a replaced row that was moved to the end or
    // a neighbour that was dropped.
    const auto messages = [](std::vector<std::string> expected) {
        return [expected](const Record& next) {
            std::vector<std::string> got;
            for (const auto& row : next.participants.at("mem_app").drift) got.push_back(row.message);
            EXPECT_EQ(got, expected);
        };
    };
    // An empty `status` picks the right one: "observed" to record and "verified" to clear. The
    // refused status cases simply use the other transition's word.
    const auto operation_drift = [](bool record, OperationDrift row, std::string status = "") {
        return [=](const StoredV1Record& s) {
            if (record) {
                return V1Transition{transition::DriftTransition{transition::RecordOperationDrift{token<authority::BoundOperationDrift>(
                    s, "@operation", "record_drift", status.empty() ? "observed" : status, row)}}};
            }
            return V1Transition{transition::DriftTransition{transition::ClearOperationDrift{token<authority::BoundOperationDrift>(
                s, "@operation", "clear_drift", status.empty() ? "verified" : status, row)}}};
        };
    };
    const OperationDrift lock_changed{OperationDriftKind::BaselineLockChanged, "lock moved"};
    const OperationDrift manifest_changed{OperationDriftKind::BaselineManifestChanged, "manifest moved"};
    const Record with_operation_drift =
        with(awaiting, [&](Record& r) { r.operation_drift = {lock_changed, manifest_changed}; });
    const auto operation_rows = [](std::vector<OperationDrift> expected) {
        return [expected](const Record& next) { EXPECT_EQ(next.operation_drift, expected); };
    };
    // Two rows match, so recording at occurrence 1 replaces index 2, at 2 appends, and at 3 is
    // refused because it would leave a gap. Clearing needs an existing row, so 2 is already too
    // far. Recording "again" replaces the lock row in place by its kind, but clearing that kind
    // with the message "other" is refused.
    run({
        {"record_replaces_first", drifting, participant_drift(true, 0, "new"), "", messages({"new", "other", "second"})},
        {"record_replaces_second", drifting, participant_drift(true, 1, "new"), "", messages({"first", "other", "new"})},
        {"record_appends_at_count", drifting, participant_drift(true, 2, "new"), "",
         messages({"first", "other", "second", "new"})},
        {"record_beyond_count", drifting, participant_drift(true, 3, "new"), mismatch},
        {"record_unknown_member", drifting, participant_drift(true, 0, "new", "mem_nope"), mismatch},
        {"record_token_step", drifting, participant_drift(true, 0, "new", "mem_app", "clear_drift"), mismatch},
        {"clear_second", drifting, participant_drift(false, 1, "second"), "", messages({"first", "other"})},
        {"clear_first", drifting, participant_drift(false, 0, "first"), "", messages({"other", "second"})},
        {"clear_beyond_count", drifting, participant_drift(false, 2, "first"), mismatch},
        {"clear_token_step", drifting, participant_drift(false, 0, "first", "mem_app", "record_drift"), mismatch},
        {"record_operation_appends", awaiting, operation_drift(true, lock_changed), "", operation_rows({lock_changed})},
        {"record_operation_replaces_in_place", with_operation_drift,
         operation_drift(true, OperationDrift{OperationDriftKind::BaselineLockChanged, "again"}), "",
         operation_rows({{OperationDriftKind::BaselineLockChanged, "again"}, manifest_changed})},
        {"record_operation_token_status", awaiting, operation_drift(true, lock_changed, "verified"), mismatch},
        {"clear_operation", with_operation_drift, operation_drift(false, lock_changed), "", operation_rows({manifest_changed})},
        {"clear_operation_other_message", with_operation_drift,
         operation_drift(false, OperationDrift{OperationDriftKind::BaselineLockChanged, "other"}), mismatch},
        {"clear_operation_token_status", with_operation_drift, operation_drift(false, lock_changed, "observed"), mismatch},
    });
}

// Kept out of the tables because run expects the reducer's own code and text, while this refusal
// comes after the reducer has accepted the transition.
TEST(OperationReducer, AnInvalidNextRecordIsTheValidatorsRefusal) {
    // Halting while mem_app is still planned with its pending action leaves a halted record with a
    // planned participant: the reducer accepts (the root failed), the validator does not.
    fx::Record other = fx::valid_record("executing_with_root");
    other.participants.at("@root").state = ParticipantState::Failed;
    other.participants.at("@root").error = boom();
    const auto stored = in_memory(other);
    // 2 is the kind of Halt, as the next test confirms; run gets the same number from kind().
    const auto result = reduce::apply(stored, op(transition::Halt{}), 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(result.error().message, "merge record 'mrg_01' is invalid: operation state does not match participant or action state");
}

// Pins kind numbers from several families, which share one numbering: 0 and 2 are operation
// transitions, 22 publication, 43 rollback and 54 drift. Adding or reordering a transition so that
// these shift makes the test fail.
TEST(OperationReducer, KindsFollowTheFamilyTable) {
    // Needed only to build the tokens. Their payloads stay empty because the transitions are never
    // applied, just asked for their kind.
    const auto stored = in_memory(executing());
    EXPECT_EQ(op(transition::ResumeExecution{}).kind(), 0);
    EXPECT_EQ(op(transition::Halt{}).kind(), 2);
    EXPECT_EQ((V1Transition{transition::PublicationTransition{transition::BeginResultValidation{}}}.kind()), 22);
    EXPECT_EQ((V1Transition{transition::DriftTransition{transition::ClearOperationDrift{
                   token<authority::BoundOperationDrift>(stored, "@operation", "clear_drift", "verified", {})}}}
                   .kind()),
              54);
    EXPECT_EQ((V1Transition{transition::RollbackTransition{transition::BeginParticipantRollback{
                   token<authority::PreparedParticipantRollback>(stored, "mem_app", "begin_participant_rollback",
                                                                 "prepared", {})}}}
                   .kind()),
              43);
}

}  // namespace operation_reducer_test
