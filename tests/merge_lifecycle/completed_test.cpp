// Completed-observation acceptance: the table of every requested kind x completion arm x request
// (one representative fact per arm), then the rules inside the accepted pairings: member checks,
// the halted outcomes, the drift cleared before acceptance, each publication, preservation and
// rollback fact.

#include <gtest/gtest.h>

#include "resolve_fixtures.hpp"

namespace completed_test {

using namespace resolve_fixtures;
using r::CompletedArm;
using r::CompletedObservation;
using journal::PendingRollbackActionV1;

constexpr int archived_response = -2;

a::PreparedRollbackEntry direct_rollback(const StoredV1Record& s) { return rollback_entry(s, s.record, false); }

// One fact of each arm, issued against the record.
CompletedObservation representative(const StoredV1Record& s, CompletedArm arm) {
    switch (arm) {
        case CompletedArm::Participant:
            return {r::ParticipantFact{r::ParticipantFact::Outcome{outcome(s, "mem_app", app_fast_forwarded())}}};
        case CompletedArm::ParticipantsComplete:
            return {token<a::VerifiedParticipants>(s, "@operation", "enter_finalizing", "executing", {})};
        case CompletedArm::Acceptance:
            return {token<a::PreparedAcceptedWorkspace>(s, "@operation", "freeze_acceptance", "prepared",
                                                        *fx::valid_record("accepted").accepted_workspace)};
        case CompletedArm::Publication:
            return {r::PublicationFact{r::PublicationFact::EvidenceResult{
                token<a::VerifiedEvidenceResult>(s, "@publication", "record_evidence", "completed", {})}}};
        case CompletedArm::PreservationEntry: return {preservation_entry(s, s.record)};
        case CompletedArm::RollbackEntry: return {direct_rollback(s)};
        case CompletedArm::PreservationStep:
            return {r::PreservationStepFact{a::PreparedBackupRefIntent::issue(
                                                a::AuthorityIssuer(s), "mem_app", "begin_backup_ref", "cursor_checked",
                                                {journal::PreservationOwnerV1::participant("mem_app"),
                                                 {a::PreservationCursorPosition::BackupRef{}}, std::nullopt, std::nullopt,
                                                 std::nullopt},
                                                stash_prefix(s))
                                                .value()}};
        case CompletedArm::RollbackStep:
            return {r::RollbackFact{token<a::PreparedParticipantRollback>(
                s, "mem_app", "begin_participant_rollback", "prepared",
                PendingRollbackActionV1{PendingRollbackActionV1::Participant{
                    "mem_app", journal::ParticipantRollbackKindV1::ResetIntegrated, ParticipantState::RolledBack}})}};
        case CompletedArm::Recovery:
            return {token<a::VerifiedRecoveryOrigin>(s, "@operation", "resume_recovery", "verified",
                                                     journal::RecoveryOriginStateV1::Executing)};
        case CompletedArm::Archive: return {r::ArchiveCompletion{}};
    }
    return {r::ArchiveCompletion{}};
}

// The table as the acceptance rules state it, for the representative facts on an executing record:
// a transition kind, the archived response, or a refusal reason.
std::variant<int, std::string> expected(K kind, CompletedArm arm, Q request) {
    const std::string other = "completed fact does not match the bound request and observation";
    switch (kind) {
        case K::ParticipantPreparation:
            if (arm == CompletedArm::Participant) return std::string("participant preparation fact does not match its member");
            return other;
        case K::ParticipantAction:
            if (arm == CompletedArm::Participant) return kinds::RecordOutcome;
            return other;
        case K::ParticipantsComplete: return arm == CompletedArm::ParticipantsComplete ? std::variant<int, std::string>(kinds::EnterFinalizing) : other;
        case K::Acceptance: return arm == CompletedArm::Acceptance ? std::variant<int, std::string>(kinds::FreezeAcceptance) : other;
        case K::Publication: return arm == CompletedArm::Publication ? std::variant<int, std::string>(kinds::RecordEvidence) : other;
        case K::PreservationEntry:
            if (arm == CompletedArm::Publication) return kinds::RecordEvidence;
            if (arm == CompletedArm::PreservationEntry && request == Q::Preserve) return kinds::BeginPreservation;
            return other;
        case K::PreservationCursor:
            return arm == CompletedArm::PreservationStep ? std::variant<int, std::string>(kinds::BeginBackupRef) : other;
        case K::RollbackEntry:
            if (arm == CompletedArm::Publication) return kinds::RecordEvidence;
            if (arm == CompletedArm::RollbackEntry && request == Q::Abort) return kinds::BeginRollback;
            return other;
        case K::RollbackCursor:
            return arm == CompletedArm::RollbackStep ? std::variant<int, std::string>(kinds::BeginParticipantRollback) : other;
        case K::Recovery: return arm == CompletedArm::Recovery ? std::variant<int, std::string>(kinds::ResumeRecovery) : other;
        case K::Archive:
            if (arm == CompletedArm::Archive && request == Q::Archive) return archived_response;
            return other;
    }
    return other;
}

ObservationKind kind_named(K name) {
    if (name == K::ParticipantPreparation) return prep("mem_app");
    if (name == K::ParticipantAction) return action_kind("mem_app");
    return kind_of(name);
}

TEST(Completed, EveryKindArmAndRequest) {
    const auto stored = in_memory(executing());
    int accepted = 0;
    for (std::size_t k = 0; k < std::size(a::ObservationKindName_yaml_words); ++k) {
        for (std::uint8_t arm = 0; arm <= static_cast<std::uint8_t>(CompletedArm::Archive); ++arm) {
            for (std::size_t q = 0; q < std::size(a::V1LifecycleRequest_yaml_words); ++q) {
                const auto kind = static_cast<K>(k);
                const auto request = static_cast<Q>(q);
                SCOPED_TRACE(testing::Message() << "kind " << k << " arm " << int(arm) << " request " << q);
                const auto result = r::completed(stored, request, kind_named(kind),
                                                 representative(stored, static_cast<CompletedArm>(arm)));
                const auto want = expected(kind, static_cast<CompletedArm>(arm), request);
                if (const auto* reason = std::get_if<std::string>(&want)) {
                    expect_dispatch_refusal(result, *reason);
                    continue;
                }
                ASSERT_TRUE(result.has_value()) << result.error().message;
                ++accepted;
                if (std::get<int>(want) == archived_response) {
                    EXPECT_EQ(std::get<r::ObservationResolution::Respond>(result->value).disposition,
                              a::ResponseDisposition::Archived);
                } else {
                    EXPECT_EQ(transition_kind(*result), std::get<int>(want));
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

// ---- participant completions

CompletedObservation prepared_action(const StoredV1Record& s, const std::string& member, ParticipantRow row) {
    return {r::ParticipantFact{r::ParticipantFact::PreparedAction{
        token<a::PreparedParticipantAction>(s, member, "prepare_participant", "prepared", {member, std::move(row)})}}};
}

TEST(Completed, PreparationFactsMustNameTheObservedMember) {
    for (const char* name : {"executing_with_root", "awaiting_resolution"}) {
        Record record = fx::valid_record(name);
        record.participants.at("mem_app").pending_action.reset();
        const auto stored = in_memory(record);
        const auto row = stored.record.participants.at("mem_app");
        expect_dispatch_refusal(r::completed(stored, Q::Continue, prep("@root"), prepared_action(stored, "mem_app", row)),
                                "participant preparation fact does not match its member");
        auto failure = token<a::PreparationFailure>(stored, "mem_app", "preparation_failure", "verified", {"mem_app", row, {}});
        expect_dispatch_refusal(r::completed(stored, Q::Continue, prep("@root"),
                                             {r::ParticipantFact{r::ParticipantFact::PreparationFailed{failure}}}),
                                "participant preparation fact does not match its member");
        const auto failed = r::completed(stored, Q::Continue, prep("mem_app"),
                                         {r::ParticipantFact{r::ParticipantFact::PreparationFailed{failure}}});
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(transition_kind(*failed), kinds::PreparationFailure);
    }
}

TEST(Completed, AConflictedPreparationWhileAwaitingResumesExecutionFirst) {
    const auto awaiting = in_memory(fx::valid_record("awaiting_resolution"));
    auto row = awaiting.record.participants.at("mem_app");
    const auto resumed = r::completed(awaiting, Q::Continue, prep("mem_app"), prepared_action(awaiting, "mem_app", row));
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(transition_kind(*resumed), kinds::ResumeExecution);
    // In executing the same fact prepares the participant.
    Record executing_conflicted = fx::valid_record("awaiting_resolution");
    executing_conflicted.state = OperationState::Executing;
    const auto stored = in_memory(executing_conflicted);
    const auto prepared = r::completed(stored, Q::Continue, prep("mem_app"), prepared_action(stored, "mem_app", row));
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(transition_kind(*prepared), kinds::PrepareParticipant);
}

TEST(Completed, ParticipantActionRules) {
    const auto executing_stored = in_memory(executing());
    const auto rollback = [&](const StoredV1Record& s) {
        return CompletedObservation{r::ParticipantFact{
            r::ParticipantFact::OutcomeWithRollback{outcome(s, "mem_app", app_fast_forwarded()), direct_rollback(s)}}};
    };
    const auto preservation = [&](const StoredV1Record& s) {
        return CompletedObservation{r::ParticipantFact{r::ParticipantFact::OutcomeWithPreservation{
            outcome(s, "mem_app", app_fast_forwarded()), preservation_entry(s, s.record)}}};
    };
    const auto plain = [&](const StoredV1Record& s, const std::string& member) {
        return CompletedObservation{r::ParticipantFact{r::ParticipantFact::Outcome{outcome(s, member, app_fast_forwarded())}}};
    };
    // Not an outcome; an outcome of another member.
    expect_dispatch_refusal(
        r::completed(executing_stored, Q::Continue, action_kind("mem_app"),
                     prepared_action(executing_stored, "mem_app", executing_stored.record.participants.at("mem_app"))),
        "participant action requires an outcome fact");
    expect_dispatch_refusal(r::completed(executing_stored, Q::Continue, action_kind("mem_app"), plain(executing_stored, "@root")),
                            stale_authority);
    // Outside halted an outcome with an entry is refused, whatever the request.
    for (const Q request : {Q::Abort, Q::Preserve, Q::Continue}) {
        expect_dispatch_refusal(r::completed(executing_stored, request, action_kind("mem_app"), rollback(executing_stored)),
                                "participant outcome entry does not match the bound request");
        expect_dispatch_refusal(r::completed(executing_stored, request, action_kind("mem_app"), preservation(executing_stored)),
                                "participant outcome entry does not match the bound request");
    }

    // Halted, with mem_app the only halt cause: forward requests resume, the others only record.
    const auto halted = in_memory(halted_with_pending());
    const auto kind_for = [&](const StoredV1Record& s, Q request, CompletedObservation fact) {
        const auto result = r::completed(s, request, action_kind("mem_app"), std::move(fact));
        return result ? transition_kind(*result) : -1;
    };
    EXPECT_EQ(kind_for(halted, Q::Continue, plain(halted, "mem_app")), kinds::ResumeHaltedOutcome);
    EXPECT_EQ(kind_for(halted, Q::ResumeStart, plain(halted, "mem_app")), kinds::ResumeHaltedOutcome);
    EXPECT_EQ(kind_for(halted, Q::Abort, plain(halted, "mem_app")), kinds::RecordOutcome);
    EXPECT_EQ(kind_for(halted, Q::Preserve, plain(halted, "mem_app")), kinds::RecordOutcome);
    EXPECT_EQ(kind_for(halted, Q::Abort, rollback(halted)), kinds::HaltedOutcomeRollback);
    EXPECT_EQ(kind_for(halted, Q::Preserve, preservation(halted)), kinds::HaltedOutcomePreservation);
    expect_dispatch_refusal(r::completed(halted, Q::Preserve, action_kind("mem_app"), rollback(halted)),
                            "participant outcome entry does not match the bound request");
    expect_dispatch_refusal(r::completed(halted, Q::Abort, action_kind("mem_app"), preservation(halted)),
                            "participant outcome entry does not match the bound request");
    // A second halt cause is retained: the forward request only records the outcome.
    const auto two = in_memory(halted_two_causes());
    EXPECT_EQ(kind_for(two, Q::Continue, plain(two, "mem_app")), kinds::RecordOutcome);
}

TEST(Completed, OutcomeRetainsHalt) {
    const auto halted = in_memory(halted_with_pending());
    EXPECT_FALSE(r::outcome_retains_halt(halted, outcome(halted, "mem_app", app_fast_forwarded())));
    auto failed = app_fast_forwarded();
    failed.state = ParticipantState::Failed;
    EXPECT_TRUE(r::outcome_retains_halt(halted, outcome(halted, "mem_app", failed)));
    auto conflicted = app_fast_forwarded();
    conflicted.state = ParticipantState::Conflicted;
    EXPECT_FALSE(r::outcome_retains_halt(halted, outcome(halted, "mem_app", conflicted)));
    conflicted.error = boom();
    EXPECT_TRUE(r::outcome_retains_halt(halted, outcome(halted, "mem_app", conflicted)));
    const auto two = in_memory(halted_two_causes());
    EXPECT_TRUE(r::outcome_retains_halt(two, outcome(two, "mem_app", app_fast_forwarded())));
}

TEST(Completed, AcceptanceClearsARecordedMetadataDriftFirst) {
    Record record = finalizing_bare();
    record.operation_drift = {{merge::model::common::OperationDriftKind::BaselineLockChanged, "lock moved"},
                              {merge::model::common::OperationDriftKind::RootCandidateMetadataInvalid, "first"},
                              {merge::model::common::OperationDriftKind::RootCandidateMetadataInvalid, "second"}};
    const auto stored = in_memory(record);
    const auto result = r::completed(stored, Q::Continue, kind_of(K::Acceptance), representative(stored, CompletedArm::Acceptance));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(transition_kind(*result), kinds::ClearOperationDrift);
    const auto& drift = std::get<t::ClearOperationDrift>(
        std::get<t::DriftTransition>(std::get<r::ObservationResolution::Transition>(result->value).transition.family));
    EXPECT_EQ(drift.token.payload().message, "first");
    EXPECT_TRUE(drift.token.matches(stored, "@operation", "clear_drift", "verified"));
}

// ---- the facts of the publication, preservation and rollback families

TEST(Completed, EachPublicationFact) {
    const auto s = in_memory(fx::valid_record("candidate"));
    using F = r::PublicationFact;
    const auto candidate = fx::valid_record("candidate").publication;
    std::vector<std::pair<F, int>> rows;
    rows.emplace_back(F{F::Decision{a::issue_publication_decision(a::AuthorityIssuer(s), true).value()}}, kinds::ClassifyRequired);
    rows.emplace_back(F{F::Decision{a::issue_publication_decision(a::AuthorityIssuer(s), false).value()}}, kinds::ClassifyNone);
    rows.emplace_back(F{F::ValidationBegins{}}, kinds::BeginResultValidation);
    rows.emplace_back(F{F::MigratedResults{a::issue_verified_results(a::AuthorityIssuer(s), true).value()}},
                      kinds::ValidatedPublicationRequired);
    rows.emplace_back(F{F::MigratedResults{a::issue_verified_results(a::AuthorityIssuer(s), false).value()}},
                      kinds::ValidatedNoPublication);
    rows.emplace_back(F{F::Candidate{token<a::PreparedCandidate>(s, "@publication", "prepare_candidate", "prepared",
                                                                 {*candidate->candidate, *candidate->candidate_marker_path,
                                                                  *candidate->candidate_lock_sha256})}},
                      kinds::PrepareCandidate);
    rows.emplace_back(F{F::EvidenceIntent{token<a::PreparedEvidenceIntent>(s, "@publication", "begin_evidence", "preflight", {})}},
                      kinds::BeginEvidence);
    rows.emplace_back(F{F::EvidenceResult{token<a::VerifiedEvidenceResult>(s, "@publication", "record_evidence", "completed", {})}},
                      kinds::RecordEvidence);
    rows.emplace_back(F{F::PublicationIntent{token<a::PreparedPublicationIntent>(s, "@publication", "begin_candidate_publication",
                                                                                 "preflight", {})}},
                      kinds::BeginCandidatePublication);
    rows.emplace_back(F{F::CandidatePublished{token<a::VerifiedCandidatePublicationCompletion>(
                          s, "@publication", "candidate_publication", "completed", {})}},
                      kinds::CandidatePublished);
    rows.emplace_back(F{F::Verified{token<a::VerifiedPublicationCompletion>(s, "@publication", "publication", "verified", {})}},
                      kinds::PublicationVerified);
    rows.emplace_back(F{F::OperationComplete{token<a::VerifiedPublicationCompletion>(s, "@operation", "publication_complete",
                                                                                     "verified", {})}},
                      kinds::CompletePublication);
    for (auto& [fact, want] : rows) {
        SCOPED_TRACE(want);
        const auto result = r::completed(s, Q::Continue, kind_of(K::Publication), {std::move(fact)});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(transition_kind(*result), want);
    }
    // Entries take only the recorded evidence of a publication.
    for (const K entry : {K::PreservationEntry, K::RollbackEntry}) {
        expect_dispatch_refusal(r::completed(s, Q::Abort, kind_of(entry), {F{F::ValidationBegins{}}}),
                                "completed fact does not match the bound request and observation");
    }
}

TEST(Completed, EachPreservationStepAndStepTenBeginsRollback) {
    const auto s = in_memory(fx::valid_record("preserving"));
    const auto payload = a::PreservationPayload{journal::PreservationOwnerV1::participant("mem_app"),
                                                {a::PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::CreateStash}},
                                                std::nullopt, std::nullopt, std::nullopt};
    const auto step = [&]<class Token>(std::type_identity<Token>) {
        return r::PreservationStepFact{Token::issue(a::AuthorityIssuer(s), "mem_app", "x", "y", payload, stash_prefix(s)).value()};
    };
    std::vector<r::PreservationStepFact> steps{
        step(std::type_identity<a::PreparedBackupRefIntent>{}),   step(std::type_identity<a::VerifiedBackupRef>{}),
        step(std::type_identity<a::PreparedStashIntent>{}),       step(std::type_identity<a::VerifiedStashPhase>{}),
        step(std::type_identity<a::VerifiedStashCompletion>{}),   step(std::type_identity<a::PreparedRefResetIntent>{}),
        step(std::type_identity<a::VerifiedRefResetPhase>{}),     step(std::type_identity<a::VerifiedRefResetCompletion>{}),
        step(std::type_identity<a::PreparedArtifactNoop>{}),      step(std::type_identity<a::PreparedResetNoop>{}),
        r::PreservationStepFact{rollback_entry(s, s.record, true)}};
    for (std::size_t n = 0; n < steps.size(); ++n) {
        SCOPED_TRACE(n);
        const auto result = r::completed(s, Q::Preserve, kind_of(K::PreservationCursor), {std::move(steps[n])});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(transition_kind(*result), n == 10 ? kinds::BeginRollback : kinds::BeginBackupRef + static_cast<int>(n));
    }
}

TEST(Completed, EachRollbackFact) {
    const auto s = in_memory(fx::valid_record("rolling_back"));
    const auto action = *s.record.pending_rollback;
    const auto participant = a::ParticipantActionPayload{"@root", s.record.participants.at("@root")};
    std::vector<r::RollbackFact> facts{
        {token<a::PreparedParticipantRollback>(s, "@root", "x", "y", action)},
        {token<a::VerifiedParticipantRollback>(s, "@root", "x", "y", participant)},
        {token<a::PreparedEvidenceRollback>(s, "@publication", "x", "y", action)},
        {token<a::VerifiedEvidenceRollbackStep>(s, "@publication", "x", "y", action)},
        {token<a::VerifiedEvidenceRollbackCompletion>(s, "@publication", "x", "y", {})},
        {token<a::PreparedRootMetadataRollback>(s, "@root", "x", "y", action)},
        {token<a::VerifiedRootMetadataRollbackStep>(s, "@root", "x", "y", action)},
        {token<a::VerifiedRootMetadataRollbackCompletion>(s, "@root", "x", "y", {})},
        {token<a::VerifiedNoMutationAbort>(s, "mem_app", "x", "y", "mem_app")},
        {token<a::VerifiedRollbackExhausted>(s, "@operation", "x", "y", {})},
    };
    const std::vector<int> want{43, 44, 45, 46, 47, 48, 49, 50, kinds::RecordNoMutationAbort, kinds::ExhaustRollback};
    for (std::size_t n = 0; n < facts.size(); ++n) {
        SCOPED_TRACE(n);
        const auto result = r::completed(s, Q::Abort, kind_of(K::RollbackCursor), {std::move(facts[n])});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(transition_kind(*result), want[n]);
    }
}

}  // namespace completed_test
