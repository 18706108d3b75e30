// The not-started resolution: which recorded journal state allows which physical action for each
// observation kind (one row per kind and action family), the attempt rules of one command, and
// the no-progress guard for each diagnostic and action family.

#include <gtest/gtest.h>

#include "resolve_fixtures.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace not_started_test {

using namespace resolve_fixtures;
using a::PublicationPhysicalAction;
using merge::model::lifecycle::PublicationStep;
using Pending = journal::PendingPreservationActionV1;
using Rollback = journal::PendingRollbackActionV1;

// The step at which the evidence commit is the allowed publication write and the candidate writes
// are not yet.
Record committing() {
    Record r = fx::valid_record("candidate");
    r.publication->step = PublicationStep::CommittingEvidence;
    return r;
}
Record publishing() {
    // Starts from the committing record, so the two differ only in the step and the composition
    // commit. Rows that allow a write in one and refuse it in the other therefore depend on these
    // two fields alone.
    Record r = committing();
    r.publication->step = PublicationStep::PublishingCandidate;
    r.publication->composition_commit = std::string(40, 'd');
    return r;
}
Record stash_at(journal::PreservationStashPhaseV1 phase) {
    Record r = fx::valid_record("preserving");
    // Only the phase changes; owner and other stash data stay as the fixture has them. The fixture
    // must hold a stash as its pending step, or std::get throws.
    std::get<Pending::Stash>(r.pending_preservation->value).phase = phase;
    return r;
}
Record backup_ref() {
    Record r = fx::valid_record("preserving");
    // Replaces the fixture's stash as a whole. A backup ref carries no phase, so it has no
    // completed form, and the match table needs just one row for it.
    r.pending_preservation = Pending{Pending::BackupRef{journal::PreservationOwnerV1::participant("mem_app"),
                                                        "refs/qov/merge/mrg_01/mem_app/head", fx::app_result}};
    return r;
}
Record reset_at(journal::PreservationRefResetPhaseV1 phase) {
    Record r = fx::valid_record("preserving");
    // Owner, branch and phase are set and the other members keep their defaults, which is enough
    // here because the action under test is copied from this same record.
    Pending::ResetAttachedRef reset;
    reset.owner = journal::PreservationOwnerV1::participant("mem_app");
    reset.branch = "main";
    reset.phase = phase;
    r.pending_preservation = Pending{reset};
    return r;
}
Record evidence_rollback(journal::EvidenceRollbackStepV1 step) {
    // The rolling_back fixture comes with a rollback of its own, which is replaced here so that
    // the record waits at the given evidence step.
    Record r = fx::valid_record("rolling_back");
    r.pending_rollback = Rollback{Rollback::PublicationEvidence{step}};
    return r;
}
Record root_metadata_rollback(journal::RootMetadataRollbackStepV1 step) {
    Record r = fx::valid_record("rolling_back");
    r.pending_rollback = Rollback{Rollback::SelectedRootMetadata{step}};
    return r;
}
// Dereferences the optional, so the record must have a pending preservation. A row about a record
// without one takes its action from another record for that reason.
PhysicalActionKind preservation_of(const Record& r) { return {PhysicalActionKind::Preservation{*r.pending_preservation}}; }
// The same precondition holds for the pending rollback, also for the recovery_required fixture,
// which the last match row passes in.
PhysicalActionKind rollback_of(const Record& r) { return {PhysicalActionKind::Rollback{*r.pending_rollback}}; }
PhysicalActionKind rollback(Rollback action) { return {PhysicalActionKind::Rollback{std::move(action)}}; }

// One row of the match table. The record is built first and the action is then derived from it, so
// a row can offer the recorded step itself, a changed copy, or a step taken from a different
// record.
struct MatchCase {
    // Becomes part of the test name, so it must be unique within its table and made of characters
    // that GoogleTest accepts there.
    std::string name;
    // A factory and not a record, so a fixture is built when its test runs and no test can alter
    // the record of another.
    std::function<Record()> record;
    ObservationKind kind;
    std::function<PhysicalActionKind(const Record&)> action;
    bool allowed;
};

std::vector<MatchCase> match_cases() {
    const auto app_pending = [](const Record& r) { return participant_pending(r, "mem_app"); };
    // The inner lambda outlives this call, so it captures the action by value; a reference to the
    // parameter would dangle.
    const auto pub = [](PublicationPhysicalAction p) { return [p](const Record&) { return publication(p); }; };
    const auto arch = [](const Record&) { return archive(); };
    using E = journal::EvidenceRollbackStepV1;
    using M = journal::RootMetadataRollbackStepV1;
    using S = journal::PreservationStashPhaseV1;
    using R = journal::PreservationRefResetPhaseV1;
    // The rows pair an allowed action with near misses that differ in one respect, such as the
    // step, the member or a missing part of the record. A new action family needs both sorts,
    // since an allowed row alone would also pass if the check accepted everything.
    return {
        // ParticipantAction: the member's own recorded action, field by field.
        {"ParticipantOwnPending", executing, action_kind("mem_app"), app_pending, true},
        {"ParticipantOtherMember", executing, action_kind("@root"), app_pending, false},
        {"ParticipantWithoutPending", executing_idle, action_kind("mem_app"),
         [](const Record&) { return participant_pending(executing(), "mem_app"); }, false},
        {"ParticipantChangedAction", executing, action_kind("mem_app"),
         [](const Record& r) {
             // Starts from the recorded action and adds one character to the commit message, so
             // member and kind still agree. The refusal shows that the comparison covers the
             // action's contents and not just its owner.
             auto action = participant_pending(r, "mem_app");
             std::get<PhysicalActionKind::Participant>(action.value).action.commit_message += "!";
             return action;
         },
         false},
        {"ParticipantKindWithPublicationAction", executing, action_kind("mem_app"), pub(PublicationPhysicalAction::WriteLock), false},
        // Publication: evidence commit before evidence, candidate writes after.
        {"EvidenceCommitWhileCommitting", committing, kind_of(K::Publication), pub(PublicationPhysicalAction::EvidenceCommit), true},
        {"EvidenceCommitAfterEvidence", publishing, kind_of(K::Publication), pub(PublicationPhysicalAction::EvidenceCommit), false},
        {"StageIndexBeforeEvidence", committing, kind_of(K::Publication), pub(PublicationPhysicalAction::StageIndex), false},
        {"StageIndexWhilePublishing", publishing, kind_of(K::Publication), pub(PublicationPhysicalAction::StageIndex), true},
        {"WriteMarkerWhilePublishing", publishing, kind_of(K::Publication), pub(PublicationPhysicalAction::WriteMarker), true},
        {"PublicationWithoutCandidate",
         [] {
             // The step is right for a lock write, so only the absent candidate can be the cause
             // of the refusal.
             Record r = publishing();
             r.publication->candidate.reset();
             return r;
         },
         kind_of(K::Publication), pub(PublicationPhysicalAction::WriteLock), false},
        {"PublicationWithoutAcceptance",
         [] {
             // Step and action would agree here, as in the row EvidenceCommitWhileCommitting; only
             // the missing acceptance makes the difference.
             Record r = committing();
             r.accepted_workspace.reset();
             return r;
         },
         kind_of(K::Publication), pub(PublicationPhysicalAction::EvidenceCommit), false},
        {"PublicationKindWithArchiveAction", publishing, kind_of(K::Publication), arch, false},
        // PreservationCursor: the recorded step until its phases are done.
        {"BackupRefAlways", backup_ref, kind_of(K::PreservationCursor), preservation_of, true},
        {"StashInPhase", [] { return stash_at(S::CreateStash); }, kind_of(K::PreservationCursor), preservation_of, true},
        {"StashComplete", [] { return stash_at(S::Complete); }, kind_of(K::PreservationCursor), preservation_of, false},
        {"ResetInPhase", [] { return reset_at(R::ResetRef); }, kind_of(K::PreservationCursor), preservation_of, true},
        {"ResetComplete", [] { return reset_at(R::Complete); }, kind_of(K::PreservationCursor), preservation_of, false},
        {"StashOtherPhase", [] { return stash_at(S::CreateStash); }, kind_of(K::PreservationCursor),
         [](const Record&) { return preservation_of(stash_at(S::WriteBundle)); }, false},
        {"PreservationWithoutPending", executing, kind_of(K::PreservationCursor),
         [](const Record&) { return preservation_of(stash_at(S::CreateStash)); }, false},
        // RollbackCursor: the recorded step of the same kind, not complete.
        {"EvidenceRollbackAtStep", [] { return evidence_rollback(E::Boundary); }, kind_of(K::RollbackCursor), rollback_of, true},
        {"EvidenceRollbackOtherStep", [] { return evidence_rollback(E::Boundary); }, kind_of(K::RollbackCursor),
         [](const Record&) { return rollback(Rollback{Rollback::PublicationEvidence{E::Lock}}); }, false},
        {"EvidenceRollbackComplete", [] { return evidence_rollback(E::Complete); }, kind_of(K::RollbackCursor), rollback_of, false},
        {"RootMetadataAtStep", [] { return root_metadata_rollback(M::Manifest); }, kind_of(K::RollbackCursor), rollback_of, true},
        {"RootMetadataComplete", [] { return root_metadata_rollback(M::Complete); }, kind_of(K::RollbackCursor), rollback_of, false},
        {"ParticipantRollbackSame", [] { return fx::valid_record("rolling_back"); }, kind_of(K::RollbackCursor), rollback_of, true},
        {"ParticipantRollbackOtherTerminalState", [] { return fx::valid_record("rolling_back"); }, kind_of(K::RollbackCursor),
         [](const Record&) {
             // Written out by hand instead of copied from the record. Being a participant rollback
             // is not enough; it has to equal the recorded one.
             return rollback(Rollback{Rollback::Participant{"@root", journal::ParticipantRollbackKindV1::ResetIntegrated,
                                                            ParticipantState::Aborted}});
         },
         false},
        {"RollbackOfAnotherKind", [] { return evidence_rollback(E::Boundary); }, kind_of(K::RollbackCursor),
         [](const Record&) { return rollback(Rollback{Rollback::SelectedRootMetadata{M::Manifest}}); }, false},
        // Archive: a terminal record only.
        {"ArchiveCompleted", [] { return fx::valid_record("completed"); }, kind_of(K::Archive), arch, true},
        {"ArchiveAborted", [] { return fx::valid_record("aborted"); }, kind_of(K::Archive), arch, true},
        {"ArchiveExecuting", executing, kind_of(K::Archive), arch, false},
        // Every other kind authorises nothing.
        {"PreparationKind", executing, prep("mem_app"), app_pending, false},
        {"ParticipantsCompleteKind", executing, kind_of(K::ParticipantsComplete), arch, false},
        {"RecoveryKind", [] { return fx::valid_record("recovery_required"); }, kind_of(K::Recovery), rollback_of, false},
    };
}

// Each row becomes a test of its own, so one failing row does not hide the others.
class PhysicalMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PhysicalMatches, AllowsOnlyTheRecordedStep) {
    const auto& c = GetParam();
    // Built once and kept, so the stored record and the action come from the same value; a row
    // that expects a match relies on that.
    const Record record = c.record();
    // Compared with the expected answer in both directions, so a check that is too lax fails as
    // surely as one that is too strict.
    EXPECT_EQ(r::physical_matches(in_memory(record), c.kind, c.action(record)), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(NotStarted, PhysicalMatches, ::testing::ValuesIn(match_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the resolution

r::NotStartedObservation participant_fact(const Record& record, const std::string& member) {
    // Unwraps the shared fixture's observation to the form that not_started takes; std::get throws
    // if it holds another alternative.
    return std::get<r::NotStartedObservation>(not_started_participant(record, member).value);
}

TEST(NotStarted, AuthorisesTheRecordedActionBoundToItsObservation) {
    // The simplest path: the record has a pending action, the observer reports it as not started,
    // and no attempt was made before in this command, which is what std::nullopt says.
    const auto stored = in_memory(executing());
    const auto asked = request_for(stored, Q::Continue, action_kind("mem_app"));
    auto resolved = r::not_started(stored, Q::Continue, asked, participant_fact(stored.record, "mem_app"), std::nullopt);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    auto& execute = std::get<r::ObservationResolution::Execute>(resolved->value);
    // The key has two halves, the observation that was asked for and the action that was found.
    // Both are checked, because an authority bound to only one of them could be used for a
    // different question or a different step.
    EXPECT_EQ(execute.action.key().observation, asked.key());
    EXPECT_EQ(execute.action.key().action, participant_pending(stored.record, "mem_app"));
    // The authority hands out its action when it is given the stored record, so the caller obtains
    // the action through this call and not from the observation.
    EXPECT_EQ(execute.action.authorize(stored).value(), participant_pending(stored.record, "mem_app"));
}

TEST(NotStarted, PublicationAuthorityNamesOnlyItsOwnWrite) {
    const auto stored = in_memory(publishing());
    const auto asked = request_for(stored, Q::Continue, kind_of(K::Publication));
    // The issuer is built from the stored record, and the authorities issued below are used
    // against that same record.
    const a::AuthorityIssuer issuer(stored);
    auto write_lock = a::issue_publication_action(issuer, PublicationPhysicalAction::WriteLock).value();
    auto resolved = r::not_started(stored, Q::Continue, asked,
                                   {r::NotStartedObservation::Publication{write_lock}}, std::nullopt);
    ASSERT_TRUE(resolved.has_value());
    // The authority for one write becomes an action for that write alone, although the publishing
    // step also allows others, such as StageIndex and WriteMarker.
    EXPECT_EQ(std::get<r::ObservationResolution::Execute>(resolved->value).action.key().action,
              publication(PublicationPhysicalAction::WriteLock));
    // An authority issued for write_lock but carrying WriteMarker is not one for WriteMarker.
    auto forged = a::PublicationActionAuthority::issue(issuer, "@publication", "publication_action", "write_lock",
                                                       PublicationPhysicalAction::WriteMarker)
                      .value();
    // Issuing succeeds, or value() would throw, so the refusal comes from not_started. WriteMarker
    // is itself allowed at this step, as the match table shows, so the journal state is not the
    // cause: the label write_lock and the carried action disagree.
    expect_dispatch_refusal(r::not_started(stored, Q::Continue, asked, {r::NotStartedObservation::Publication{forged}},
                                           std::nullopt),
                            stale_authority);
}

TEST(NotStarted, RefusesWhatTheJournalDoesNotExpect) {
    // A completed stash is never authorised again, whatever the observer says.
    const auto done = in_memory(stash_at(journal::PreservationStashPhaseV1::Complete));
    // Pending action and prefix both say Complete and agree with each other, so the completed
    // phase is the one thing left to refuse.
    const auto cursor = request_for(done, Q::Preserve, kind_of(K::PreservationCursor));
    const auto prefix = prefix_for(done, journal::PreservationOwnerV1::participant("mem_app"),
                                   {a::PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::Complete}});
    expect_dispatch_refusal(
        r::not_started(done, Q::Preserve, cursor, {r::NotStartedObservation::Preservation{*done.record.pending_preservation, prefix}},
                       std::nullopt),
        stale_authority);
    // A prefix of another phase does not authorise the step.
    const auto preserving = in_memory(fx::valid_record("preserving"));
    const auto asked = request_for(preserving, Q::Preserve, kind_of(K::PreservationCursor));
    // Here the pending action is exactly the recorded one and only the prefix is off. This works
    // as long as the preserving fixture is not itself in the WriteBundle phase.
    const auto other_phase = prefix_for(preserving, journal::PreservationOwnerV1::participant("mem_app"),
                                        {a::PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::WriteBundle}});
    expect_dispatch_refusal(r::not_started(preserving, Q::Preserve, asked,
                                           {r::NotStartedObservation::Preservation{*preserving.record.pending_preservation,
                                                                                   other_phase}},
                                           std::nullopt),
                            stale_authority);
    // An abort or preserve that meets a participant action not started needs an abandonment entry.
    const auto stored = in_memory(executing());
    // The fact passed here is the one that a Continue request turns into an executable action in
    // the first test of this group. With Abort or Preserve it must not run, and the message
    // differs from the stale authority one because the action itself matches the record.
    for (const Q request : {Q::Abort, Q::Preserve}) {
        const auto abort = request_for(stored, request, action_kind("mem_app"));
        expect_dispatch_refusal(r::not_started(stored, request, abort, participant_fact(stored.record, "mem_app"), std::nullopt),
                                "abort or preserve requires a bound participant abandonment entry");
    }
}

// Step 4: an attempt of an equal action goes to the guard; of another action it is dropped for the
// forward families and refused for the journal families.
struct AttemptCase {
    // As in the match table, the name goes into the test name and has to be unique and valid
    // there.
    std::string name;
    std::function<Record()> record;
    Q request;
    ObservationKind kind;
    // Takes the stored record and not the plain one, because issuing a publication authority and
    // building a stash prefix both need it.
    std::function<r::NotStartedObservation(const StoredV1Record&)> fact;
    // The action already tried in this command, which may or may not equal the one that the fact
    // reports.
    std::function<PhysicalActionKind(const Record&)> attempted;
    // Authorised means the attempt was dropped and the action may execute. Guarded means the
    // attempt reached the no-progress guard, which refuses it here because it claimed success.
    // Refused means the attempt itself did not fit and the authority counts as stale.
    enum Expect { Authorised, Guarded, Refused } expect;
};

std::vector<AttemptCase> attempt_cases() {
    const auto app_fact = [](const StoredV1Record& s) { return participant_fact(s.record, "mem_app"); };
    const auto publication_fact = [](PublicationPhysicalAction action) {
        // Captures the action by value because the returned lambda is called long after
        // publication_fact has returned.
        return [action](const StoredV1Record& s) {
            return r::NotStartedObservation{r::NotStartedObservation::Publication{
                a::issue_publication_action(a::AuthorityIssuer(s), action).value()}};
        };
    };
    const auto stash_fact = [](const StoredV1Record& s) {
        // Pending action and prefix are read from the same record and so agree; what decides these
        // rows is the attempt.
        return r::NotStartedObservation{r::NotStartedObservation::Preservation{*s.record.pending_preservation, stash_prefix(s)}};
    };
    const auto rollback_fact = [](const StoredV1Record& s) {
        return r::NotStartedObservation{r::NotStartedObservation::Rollback{*s.record.pending_rollback}};
    };
    const auto archive_fact = [](const StoredV1Record&) { return r::NotStartedObservation{r::NotStartedObservation::Archive{}}; };
    const auto rolling_back = [] { return fx::valid_record("rolling_back"); };
    const auto preserving = [] { return fx::valid_record("preserving"); };
    const auto completed = [] { return fx::valid_record("completed"); };
    // Each family has a row with an equal attempt and one with a different attempt. For example, a
    // publication that tried WriteMarker and now observes WriteLock may go on, while a rollback
    // that tried the Lock step and now observes another is refused.
    return {
        {"ParticipantEqual", executing, Q::Continue, action_kind("mem_app"), app_fact,
         [](const Record& r) { return participant_pending(r, "mem_app"); }, AttemptCase::Guarded},
        {"ParticipantOtherActionDropped", executing, Q::Continue, action_kind("mem_app"), app_fact,
         [](const Record& r) {
             // Changes the member id and leaves the action inside as it is. The two are then
             // unequal, so a success reported for mem_lib does not count as a lack of progress for
             // mem_app.
             auto action = participant_pending(r, "mem_app");
             std::get<PhysicalActionKind::Participant>(action.value).member_id = "mem_lib";
             return action;
         },
         AttemptCase::Authorised},
        {"PublicationEqual", publishing, Q::Continue, kind_of(K::Publication), publication_fact(PublicationPhysicalAction::WriteLock),
         [](const Record&) { return publication(PublicationPhysicalAction::WriteLock); }, AttemptCase::Guarded},
        {"PublicationEarlierWriteDropped", publishing, Q::Continue, kind_of(K::Publication),
         publication_fact(PublicationPhysicalAction::WriteLock),
         [](const Record&) { return publication(PublicationPhysicalAction::WriteMarker); }, AttemptCase::Authorised},
        {"PreservationEqual", preserving, Q::Preserve, kind_of(K::PreservationCursor), stash_fact, preservation_of,
         AttemptCase::Guarded},
        {"PreservationOtherStepRefused", preserving, Q::Preserve, kind_of(K::PreservationCursor), stash_fact,
         [](const Record&) { return preservation_of(stash_at(journal::PreservationStashPhaseV1::NormalizeIndex)); },
         AttemptCase::Refused},
        {"RollbackEqual", rolling_back, Q::Abort, kind_of(K::RollbackCursor), rollback_fact, rollback_of, AttemptCase::Guarded},
        {"RollbackOtherStepRefused", rolling_back, Q::Abort, kind_of(K::RollbackCursor), rollback_fact,
         [](const Record&) { return rollback(Rollback{Rollback::PublicationEvidence{journal::EvidenceRollbackStepV1::Lock}}); },
         AttemptCase::Refused},
        {"ArchiveEqual", completed, Q::Archive, kind_of(K::Archive), archive_fact, [](const Record&) { return archive(); },
         AttemptCase::Guarded},
        {"ArchiveAfterOtherActionDropped", completed, Q::Archive, kind_of(K::Archive), archive_fact,
         [](const Record&) { return publication(PublicationPhysicalAction::StageIndex); }, AttemptCase::Authorised},
    };
}

// Runs each attempt row through the whole resolution, not through the guard alone, so the choice
// between dropping, guarding and refusing is what gets tested.
class AttemptRules : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(AttemptRules, OfThisCommand) {
    const auto& c = GetParam();
    const auto stored = in_memory(c.record());
    const auto asked = request_for(stored, c.request, c.kind);
    // The attempt carries the same observation key as the request and always reports success. The
    // action is thus the only thing that varies between an equal and an unequal row, and a guarded
    // row has one predictable message.
    auto attempt = attempt_of(stored, asked.key(), c.attempted(stored.record), a::ExecutionDiagnostic::success());
    // The attempt is moved in and must not be read afterwards; what the checks below need is in
    // the result.
    const auto resolved = r::not_started(stored, c.request, asked, c.fact(stored), std::move(attempt));
    switch (c.expect) {
        case AttemptCase::Authorised:
            // Must stay an ASSERT: the next line reads the value, which a refused result does not
            // have.
            ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
            EXPECT_TRUE(std::holds_alternative<r::ObservationResolution::Execute>(resolved->value));
            break;
        case AttemptCase::Guarded:
            // Both this case and the next are refusals, so the message is what tells them apart:
            // this one proves that the guard was reached.
            expect_dispatch_refusal(resolved, "owned action reported success without progress");
            break;
        case AttemptCase::Refused: expect_dispatch_refusal(resolved, stale_authority); break;
    }
}

INSTANTIATE_TEST_SUITE_P(NotStarted, AttemptRules, ::testing::ValuesIn(attempt_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the no-progress guard

TEST(NotStarted, SuccessWithoutProgressIsRefusedForEveryFamily) {
    // One publishing record serves all the actions, though a rollback or an archive does not
    // belong to it. The answer is the same for each, so for a reported success the guard does not
    // depend on the action fitting the record.
    const auto stored = in_memory(publishing());
    const auto key = request_for(stored, Q::Continue, kind_of(K::Publication)).key();
    for (const auto& action : {participant_pending(executing(), "mem_app"), publication(PublicationPhysicalAction::WriteLock),
                               preservation_of(fx::valid_record("preserving")), rollback_of(fx::valid_record("rolling_back")),
                               archive()}) {
        // Not started although the action claimed success: running it again could repeat without
        // end, so the guard answers with an error and not with another execution.
        expect_dispatch_refusal(r::no_progress(stored, attempt_of(stored, key, action, a::ExecutionDiagnostic::success())),
                                "owned action reported success without progress");
    }
}

TEST(NotStarted, FailedNonParticipantActionsKeepTheirCode) {
    const auto stored = in_memory(publishing());
    const auto key = request_for(stored, Q::Continue, kind_of(K::Publication)).key();
    // The preservation failure comes through word for word, while the families in the loop below
    // get a prefix in front of it. The error code is IoError in both.
    expect_refusal(r::no_progress(stored, attempt_of(stored, key, preservation_of(fx::valid_record("preserving")), io_failure())),
                   ErrorCode::IoError, "disk gone");
    // For these the text "disk gone" becomes "owned non-participant action made no progress: disk
    // gone", so the cause stays readable at the end.
    for (const auto& action : {publication(PublicationPhysicalAction::WriteLock), rollback_of(fx::valid_record("rolling_back")),
                               archive()}) {
        expect_refusal(r::no_progress(stored, attempt_of(stored, key, action, io_failure())), ErrorCode::IoError,
                       "owned non-participant action made no progress: disk gone");
    }
}

TEST(NotStarted, FailedFastForwardFailsTheParticipantAndListsTheLaterPlanned) {
    const auto stored = in_memory(fx::valid_record("executing_with_root"));
    const auto asked = request_for(stored, Q::Continue, action_kind("mem_app"));
    // The attempt equals the recorded action, so it goes to the guard, and it reports a failure.
    // For a participant that gives a transition to record and not an error, which is why the
    // result below has a value.
    auto attempt = attempt_of(stored, asked.key(), participant_pending(stored.record, "mem_app"), io_failure());
    auto resolved = r::not_started(stored, Q::Continue, asked, participant_fact(stored.record, "mem_app"), std::move(attempt));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    // An ASSERT, because the std::get calls below would throw on another kind.
    ASSERT_EQ(transition_kind(*resolved), kinds::OwnedRetryFailure);
    const auto& transition = std::get<r::ObservationResolution::Transition>(resolved->value).transition;
    // Two variants are nested here: first the participant family, then the retry failure within
    // it, which carries the token with the payload.
    const auto& token = std::get<t::OwnedRetryFailure>(std::get<t::ParticipantTransition>(transition.family)).token;
    const auto& payload = token.payload();
    // The token is tied to the stored record, the member and the name of the transition, so it
    // cannot pass for the failure of another member.
    EXPECT_TRUE(token.matches(stored, "mem_app", "owned_retry_failure", "verified"));
    EXPECT_EQ(payload.member_id, "mem_app");
    // The failure of mem_app stops the members planned after it. In this fixture that is the root
    // alone, so the list has one entry.
    EXPECT_EQ(payload.later_unattempted, std::vector<std::string>{"@root"});
    EXPECT_EQ(payload.row.state, ParticipantState::Failed);
    // Code, message and the EIO detail of the diagnostic all reach the row, and nothing is put in
    // front of the message as it is for the other families.
    EXPECT_EQ(payload.row.error, (merge::model::common::MergeRecordError{ErrorCode::IoError, "disk gone", "EIO"}));
    // The failed action stays on the row and is not cleared, so the record still tells what was
    // being tried.
    EXPECT_EQ(payload.row.pending_action, stored.record.participants.at("mem_app").pending_action);
    // A failed action has no result and is no conflict, so both fields have to be empty.
    EXPECT_FALSE(payload.row.resulting_commit);
    EXPECT_TRUE(payload.row.conflict_paths.empty());
    // The participant reducer accepts what the guard built: mem_app failed, the root unattempted.
    const auto reduced = t::reduce::apply(stored, transition, transition.kind());
    ASSERT_TRUE(reduced.has_value()) << reduced.error().message;
    // The reducer turns the entry in later_unattempted into a state: the root is now Unattempted.
    EXPECT_EQ(reduced->record.record().participants.at("@root").state, ParticipantState::Unattempted);
}

TEST(NotStarted, FailedResolutionKeepsTheConflictAndRecordsTheError) {
    // Here the pending action of mem_app resolves a conflict and is no fast-forward, so the same
    // I/O failure leads to a different transition from the one in the test above.
    const auto stored = in_memory(executing_resolving());
    const auto asked = request_for(stored, Q::Continue, action_kind("mem_app"));
    auto attempt = attempt_of(stored, asked.key(), participant_pending(stored.record, "mem_app"), io_failure());
    auto resolved = r::not_started(stored, Q::Continue, asked, participant_fact(stored.record, "mem_app"), std::move(attempt));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    ASSERT_EQ(transition_kind(*resolved), kinds::OwnedResolutionFailure);
    const auto& transition = std::get<r::ObservationResolution::Transition>(resolved->value).transition;
    const auto& payload =
        std::get<t::OwnedResolutionFailure>(std::get<t::ParticipantTransition>(transition.family)).token.payload();
    // A reference into the stored record, which stays unchanged, so it can be compared with the
    // new row after the resolution.
    const auto& before = stored.record.participants.at("mem_app");
    // Conflicted and not Failed: the conflict still exists after the failed attempt, and the paths
    // and snapshot checked next are carried over so that it can be taken up again.
    EXPECT_EQ(payload.row.state, ParticipantState::Conflicted);
    EXPECT_EQ(payload.row.conflict_paths, before.conflict_paths);
    EXPECT_EQ(payload.row.conflict_snapshot, before.conflict_snapshot);
    EXPECT_EQ(payload.row.error, (merge::model::common::MergeRecordError{ErrorCode::IoError, "disk gone", "EIO"}));
    const auto reduced = t::reduce::apply(stored, transition, transition.kind());
    ASSERT_TRUE(reduced.has_value()) << reduced.error().message;
    // The failure reaches the whole operation too: once the reducer has applied it, the record is
    // Halted.
    EXPECT_EQ(reduced->record.record().state, OperationState::Halted);
}

TEST(NotStarted, FailedActionOfAMemberWithoutARowIsRefused) {
    const auto stored = in_memory(executing());
    const auto key = request_for(stored, Q::Continue, action_kind("mem_app")).key();
    // The action is a real one with only its member renamed to mem_gone, which has no row in the
    // record. The failure diagnostic matters, because a reported success is refused earlier with a
    // message of its own and would not show this case.
    auto action = participant_pending(stored.record, "mem_app");
    std::get<PhysicalActionKind::Participant>(action.value).member_id = "mem_gone";
    expect_dispatch_refusal(r::no_progress(stored, attempt_of(stored, key, action, io_failure())), stale_authority);
}

TEST(NotStarted, AttemptFailureIsTheRecordedFailure) {
    const auto stored = in_memory(executing());
    const auto key = request_for(stored, Q::Continue, action_kind("mem_app")).key();
    // An archive does not belong to an executing record, yet it makes no difference here: the
    // answer follows from the diagnostic alone.
    EXPECT_TRUE(r::attempt_failure(attempt_of(stored, key, archive(), a::ExecutionDiagnostic::success())).has_value());
    // The message is the bare "disk gone". The prefix that an archive failure gets from
    // no_progress is added there and not in attempt_failure.
    expect_refusal(r::attempt_failure(attempt_of(stored, key, archive(), io_failure())), ErrorCode::IoError, "disk gone");
}

}  // namespace not_started_test
