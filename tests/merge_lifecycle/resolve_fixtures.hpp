/*
 * Builds the values a resolution test hands on, in the order a resolution needs them: a bound
 * request, a physical action recorded as an attempt, the exact observation of what happened, and
 * the tokens that prove an outcome, an ambiguity or a preservation prefix. The helpers that issue
 * something take the stored record first and unwrap the issuer's result. Action kinds and
 * observation facts are plain values made apart from that, so a test can pair them freely, also
 * with a record or key they do not fit. The remaining helpers check what comes back: the kind of a
 * resolved transition, or a refusal by code and full message.
 */
#pragma once

// Tokens and facts for the resolver's tests: bound requests, execution attempts, outcomes and
// ambiguity evidence issued through the real issuers against a stored record, and the records a
// resolution case starts from.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/invocation.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/resolve.hpp"

namespace resolve_fixtures {

using namespace transition_records;
namespace a = authority;
namespace r = merge::v1_lifecycle::resolve;
namespace t = merge::v1_lifecycle::transition;
using a::ObservationKind;
using a::ObservationKindName;
using a::PhysicalActionKind;
using Q = a::V1LifecycleRequest;
using K = a::ObservationKindName;
using merge_lifecycle_test::in_memory;
using merge_lifecycle_test::OpenRecordFiles;
using qov_core::ErrorCode;

// The result is unwrapped here, so a test that expects the issuer to refuse a request has to call
// issue itself.
inline a::BoundObservationRequest request_for(const StoredV1Record& stored, Q request, ObservationKind kind) {
    return a::BoundObservationRequest::issue(stored, a::ObservationKey::make(request, std::move(kind))).value();
}
// Serves the kinds that their name alone determines; the two helpers below add the member the kind
// belongs to.
inline ObservationKind kind_of(K name) { return ObservationKind::of(name); }
inline ObservationKind prep(std::string member) { return ObservationKind::participant_preparation(std::move(member)); }
inline ObservationKind action_kind(std::string member) { return ObservationKind::participant_action(std::move(member)); }

inline a::ExecutionDiagnostic io_failure() { return a::ExecutionDiagnostic::failed(ErrorCode::IoError, "disk gone", "EIO"); }

// The attempt of `action` under the observation `key`, recorded against the record.
inline r::BoundExecutionAttempt attempt_of(const StoredV1Record& stored, const a::ObservationKey& key,
                                           PhysicalActionKind action, a::ExecutionDiagnostic diagnostic) {
    // The bound action is handed over as an rvalue, so one issue yields one attempt. Both steps
    // get the same stored record; a test that wants them to differ has to spell the steps out.
    auto bound = r::BoundPhysicalAction::issue(stored, {key, std::move(action)}).value();
    return std::move(bound).record_attempt(stored, std::move(diagnostic)).value();
}

// The member must exist and hold a pending action: at() throws on an unknown name, and the
// dereference has no check for an empty one.
inline PhysicalActionKind participant_pending(const Record& record, const std::string& member) {
    return {PhysicalActionKind::Participant{member, *record.participants.at(member).pending_action}};
}
inline PhysicalActionKind publication(a::PublicationPhysicalAction action) { return {PhysicalActionKind::Publication{action}}; }
inline PhysicalActionKind archive() { return {PhysicalActionKind::Archive{}}; }

// The member is given twice, as the token's lane and inside its payload, and both come from the
// one argument so that they agree.
inline a::VerifiedParticipantOutcome outcome(const StoredV1Record& stored, const std::string& member, ParticipantRow row) {
    return token<a::VerifiedParticipantOutcome>(stored, member, "participant_outcome", "completed", {member, std::move(row)});
}
// The origin is payload and is not read from the record: it stays Executing, whatever state the
// record is in, unless the test passes another.
inline a::BoundAmbiguityEvidence ambiguity(const StoredV1Record& stored,
                                           journal::RecoveryOriginStateV1 origin = journal::RecoveryOriginStateV1::Executing) {
    return token<a::BoundAmbiguityEvidence>(stored, "@operation", "enter_recovery", "ambiguous", origin);
}
inline a::VerifiedPreservationCursorPrefix prefix_for(const StoredV1Record& stored, journal::PreservationOwnerV1 owner,
                                                      a::PreservationCursorPosition position) {
    // The lane is computed in a statement of its own because the call below moves the owner into
    // the payload, and arguments are evaluated in no fixed order.
    const std::string lane = a::preservation_owner_lane(owner);
    return token<a::VerifiedPreservationCursorPrefix>(stored, lane, "preservation_cursor", "prefix_verified",
                                                      {std::move(owner), std::move(position)});
}
// The prefix the preserving fixture's pending stash (mem_app, create_stash) is authorised by.
inline a::VerifiedPreservationCursorPrefix stash_prefix(const StoredV1Record& stored) {
    return prefix_for(stored, journal::PreservationOwnerV1::participant("mem_app"),
                      {a::PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::CreateStash}});
}

inline r::BoundExactObservation observed(const StoredV1Record& stored, const a::BoundObservationRequest& request,
                                         r::ExactObservationFact fact) {
    return r::BoundExactObservation::issue(stored, request, std::move(fact)).value();
}

// Names the same pending action as participant_pending, so the fact and an attempt built from one
// record speak of one action; the same preconditions hold.
inline r::ExactObservationFact not_started_participant(const Record& record, const std::string& member) {
    return {r::NotStartedObservation{
        r::NotStartedObservation::Participant{member, *record.participants.at(member).pending_action}}};
}
inline r::ExactObservationFact completed_fact(r::CompletedObservation completion) { return {std::move(completion)}; }

// The transition kind a resolution commits, or -1 when it is not a transition.
inline int transition_kind(const r::ObservationResolution& resolution) {
    // Both alternatives that carry a transition answer its kind, so the number does not tell a
    // plain transition from one that then fails. Real kinds start at 0, which leaves -1 free.
    if (const auto* t = std::get_if<r::ObservationResolution::Transition>(&resolution.value)) return t->transition.kind();
    if (const auto* t = std::get_if<r::ObservationResolution::TransitionThenFail>(&resolution.value)) {
        return t->transition.kind();
    }
    return -1;
}

template <class T>
void expect_refusal(const qov_core::Result<T>& result, ErrorCode code, const std::string& message) {
    // The assertion returns before error() is read on a success, but it leaves this helper only;
    // the calling test runs on.
    ASSERT_FALSE(result.has_value()) << "expected: " << message;
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}
template <class T>
void expect_dispatch_refusal(const qov_core::Result<T>& result, const std::string& reason) {
    expect_refusal(result, ErrorCode::MergeRecoveryRequired, "v1 lifecycle dispatch rejected: " + reason);
}

inline const std::string stale_authority = "observation authority does not match the checked record or request";

// Transition kinds by name, as the families number them.
namespace kinds {
// These numbers are kept by hand and have to follow what transition.kind() returns. The ranges 34
// to 42 and 44 to 52 have no name here.
inline constexpr int ResumeExecution = 0, AwaitResolution = 1, Halt = 2, EnterFinalizing = 3, BeginPreservation = 4,
                     BeginRollback = 5, CompletePublication = 6, ExhaustRollback = 7, PrepareParticipant = 8,
                     RecordOutcome = 9, ResumeHaltedOutcome = 10, HaltedOutcomeRollback = 11,
                     HaltedOutcomePreservation = 12, AbandonRollback = 13, AbandonPreservation = 14,
                     PreparationFailure = 15, OwnedRetryFailure = 16, OwnedResolutionFailure = 17,
                     RecordNoMutationAbort = 18, FreezeAcceptance = 19, ClassifyRequired = 20, ClassifyNone = 21,
                     BeginResultValidation = 22, ValidatedPublicationRequired = 23, ValidatedNoPublication = 24,
                     PrepareCandidate = 25, BeginEvidence = 26, RecordEvidence = 27, BeginCandidatePublication = 28,
                     CandidatePublished = 29, PublicationVerified = 30, EnterRecovery = 31, ResumeRecovery = 32,
                     BeginBackupRef = 33, BeginParticipantRollback = 43, RecordOperationDrift = 53,
                     ClearOperationDrift = 54;
}

}  // namespace resolve_fixtures
