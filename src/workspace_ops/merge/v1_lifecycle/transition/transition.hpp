/*
 * Gives each change to the merge record its own type and derives a number from where that type
 * stands in two nested variants. The outer index picks the family's base and the inner index is
 * added to it, so the order of the alternatives is part of the numbering and must not be shuffled.
 * Several transitions carry the same token type, and there the transition type alone says how the
 * token is to be used. A compile-time check ties the bases to the sizes of the variants.
 */
#pragma once

// Every change the lifecycle engine makes to the open merge record, as a typed value: eight
// families, each a variant of its transitions, each transition carrying the authority tokens that
// prove the observation or decision behind it was bound to exactly the stored record. A
// transition's kind, 0 to 54, is its family's base plus its position in the family; the footprint
// tables and the retired containers are keyed by it.

#include <array>
#include <cstdint>
#include <variant>

#include "workspace_ops/merge/v1_lifecycle/authority/dispatcher.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition {

namespace tokens = authority;

// ------------------------------------------------------------------ operation (0 to 7)

using authority::AwaitResolution;
using authority::Halt;
using authority::ResumeExecution;
struct EnterFinalizing {
    tokens::VerifiedParticipants token;
};
struct BeginPreservation {
    tokens::PreparedPreservationEntry entry;
};
struct BeginRollback {
    tokens::PreparedRollbackEntry entry;
};
// Kind 6. It carries the same token type as PublicationVerified, kind 30, so the two differ by
// family and not by their evidence.
struct CompletePublication {
    tokens::VerifiedPublicationCompletion token;
};
struct ExhaustRollback {
    tokens::VerifiedRollbackExhausted token;
};
using OperationTransition = std::variant<ResumeExecution, AwaitResolution, Halt, EnterFinalizing, BeginPreservation,
                                         BeginRollback, CompletePublication, ExhaustRollback>;

// ------------------------------------------------------------------ participant (8 to 18)

struct PrepareParticipant {
    tokens::PreparedParticipantAction token;
};
struct RecordOutcome {
    tokens::VerifiedParticipantOutcome outcome;
};
// Kind 10. The payload has the same type as that of RecordOutcome, kind 9; code that receives only
// the token cannot tell the two apart.
struct ResumeHaltedOutcome {
    tokens::VerifiedParticipantOutcome outcome;
};
// Two tokens for one rewrite: the entry must have been prepared against the record as it stands
// with this outcome already recorded, not against the stored one. Apply the outcome first, or the
// entry names the wrong predecessor.
struct HaltedOutcomeRollback {
    tokens::VerifiedParticipantOutcome outcome;
    tokens::PreparedRollbackEntry entry;
};
struct HaltedOutcomePreservation {
    tokens::VerifiedParticipantOutcome outcome;
    tokens::PreparedPreservationEntry entry;
};
// The same pairing as for a halted outcome, but here the entry starts from the record with the
// unstarted action dropped.
struct AbandonRollback {
    tokens::VerifiedParticipantNotStarted not_started;
    tokens::PreparedRollbackEntry entry;
};
struct AbandonPreservation {
    tokens::VerifiedParticipantNotStarted not_started;
    tokens::PreparedPreservationEntry entry;
};
struct PreparationFailure {
    // The qualifier is needed: inside this struct the bare name means the struct itself, which is
    // still incomplete. The two owned failures below need it for the same reason.
    tokens::PreparationFailure token;
};
struct OwnedRetryFailure {
    tokens::OwnedRetryFailure token;
};
struct OwnedResolutionFailure {
    tokens::OwnedResolutionFailure token;
};
struct RecordNoMutationAbort {
    tokens::VerifiedNoMutationAbort token;
};
using ParticipantTransition =
    std::variant<PrepareParticipant, RecordOutcome, ResumeHaltedOutcome, HaltedOutcomeRollback,
                 HaltedOutcomePreservation, AbandonRollback, AbandonPreservation, PreparationFailure,
                 OwnedRetryFailure, OwnedResolutionFailure, RecordNoMutationAbort>;

// ------------------------------------------------------------------ acceptance (19)

struct FreezeAcceptance {
    tokens::PreparedAcceptedWorkspace token;
};
using AcceptanceTransition = std::variant<FreezeAcceptance>;

// ------------------------------------------------------------------ publication (20 to 30)

struct ClassifyRequired {
    // ClassifyRequired and ClassifyNone both take a publication decision of this type, so the
    // choice of kind 20 or 21 has to agree with what the decision says.
    tokens::BoundPublicationDecision token;
};
struct ClassifyNone {
    tokens::BoundPublicationDecision token;
};
// The one struct defined here without a token. It still takes position 2 in its family, kind 22,
// and removing it would shift the kinds after it down by one.
struct BeginResultValidation {};
struct ValidatedPublicationRequired {
    tokens::VerifiedResults token;
};
// Shares its token type with ValidatedPublicationRequired: kinds 23 and 24 are two endings of the
// same validation.
struct ValidatedNoPublication {
    tokens::VerifiedResults token;
};
struct PrepareCandidate {
    tokens::PreparedCandidate token;
};
struct BeginEvidence {
    tokens::PreparedEvidenceIntent token;
};
struct RecordEvidence {
    tokens::VerifiedEvidenceResult token;
};
struct BeginCandidatePublication {
    tokens::PreparedPublicationIntent token;
};
// Its token type is separate from the one PublicationVerified takes, so evidence for kind 29
// cannot be passed as evidence for kind 30.
struct CandidatePublished {
    tokens::VerifiedCandidatePublicationCompletion token;
};
struct PublicationVerified {
    tokens::VerifiedPublicationCompletion token;
};
using PublicationTransition =
    std::variant<ClassifyRequired, ClassifyNone, BeginResultValidation, ValidatedPublicationRequired,
                 ValidatedNoPublication, PrepareCandidate, BeginEvidence, RecordEvidence, BeginCandidatePublication,
                 CandidatePublished, PublicationVerified>;

// ------------------------------------------------------------------ recovery (31, 32)

struct EnterRecovery {
    tokens::BoundAmbiguityEvidence token;
};
struct ResumeRecovery {
    tokens::VerifiedRecoveryOrigin token;
};
using RecoveryTransition = std::variant<EnterRecovery, ResumeRecovery>;

// ------------------------------------------------------------------ preservation (33 to 42)

struct BeginBackupRef {
    tokens::PreparedBackupRefIntent token;
};
struct FinishBackupRef {
    tokens::VerifiedBackupRef token;
};
// The stash runs over three transitions, kinds 35 to 37: a prepared intent opens it, verified
// phases advance it and a verified completion closes it. The attached ref reset, kinds 38 to 40,
// has the same shape, while the backup ref has no advance.
struct BeginStash {
    tokens::PreparedStashIntent token;
};
struct AdvanceStash {
    tokens::VerifiedStashPhase token;
};
struct FinishStash {
    tokens::VerifiedStashCompletion token;
};
struct BeginResetAttachedRef {
    tokens::PreparedRefResetIntent token;
};
struct AdvanceResetAttachedRef {
    tokens::VerifiedRefResetPhase token;
};
struct FinishResetAttachedRef {
    tokens::VerifiedRefResetCompletion token;
};
// A no-op is a single transition with a prepared token; it has no finishing partner to wait for.
struct RecordArtifactNoop {
    tokens::PreparedArtifactNoop token;
};
struct RecordResetNoop {
    tokens::PreparedResetNoop token;
};
using PreservationTransition =
    std::variant<BeginBackupRef, FinishBackupRef, BeginStash, AdvanceStash, FinishStash, BeginResetAttachedRef,
                 AdvanceResetAttachedRef, FinishResetAttachedRef, RecordArtifactNoop, RecordResetNoop>;

// ------------------------------------------------------------------ rollback journal (43 to 50)

struct BeginParticipantRollback {
    tokens::PreparedParticipantRollback token;
};
struct FinishParticipantRollback {
    tokens::VerifiedParticipantRollback token;
};
// Evidence and root metadata rollback each have an advance between begin and finish; participant
// rollback goes from begin straight to finish.
struct BeginEvidenceRollback {
    tokens::PreparedEvidenceRollback token;
};
struct AdvanceEvidenceRollback {
    tokens::VerifiedEvidenceRollbackStep token;
};
struct FinishEvidenceRollback {
    tokens::VerifiedEvidenceRollbackCompletion token;
};
struct BeginRootMetadataRollback {
    tokens::PreparedRootMetadataRollback token;
};
struct AdvanceRootMetadataRollback {
    tokens::VerifiedRootMetadataRollbackStep token;
};
struct FinishRootMetadataRollback {
    tokens::VerifiedRootMetadataRollbackCompletion token;
};
using RollbackTransition =
    std::variant<BeginParticipantRollback, FinishParticipantRollback, BeginEvidenceRollback, AdvanceEvidenceRollback,
                 FinishEvidenceRollback, BeginRootMetadataRollback, AdvanceRootMetadataRollback,
                 FinishRootMetadataRollback>;

// ------------------------------------------------------------------ drift rows (51 to 54)

struct RecordParticipantDrift {
    tokens::BoundParticipantDrift token;
};
// Recording and clearing take the same token type, so only the kind, 51 or 52, gives the
// direction. Operation drift repeats this with 53 and 54.
struct ClearParticipantDrift {
    tokens::BoundParticipantDrift token;
};
struct RecordOperationDrift {
    tokens::BoundOperationDrift token;
};
struct ClearOperationDrift {
    tokens::BoundOperationDrift token;
};
using DriftTransition =
    std::variant<RecordParticipantDrift, ClearParticipantDrift, RecordOperationDrift, ClearOperationDrift>;

// ------------------------------------------------------------------ the transition

struct V1Transition {
    std::variant<OperationTransition, ParticipantTransition, AcceptanceTransition, PublicationTransition,
                 RecoveryTransition, PreservationTransition, RollbackTransition, DriftTransition>
        family;

    // The families' base kinds, in family order.
    static constexpr std::array<std::uint8_t, 8> family_base{0, 8, 19, 20, 31, 33, 43, 51};

    // Each family's variants fill the kinds up to the next family's base.
    static constexpr bool bases_fit() {
        // The sizes are 8, 11, 1, 11, 2, 10, 8 and 4, in the same family order as `family_base`;
        // the two arrays are read by a common index.
        constexpr std::array<std::size_t, 8> sizes{
            std::variant_size_v<OperationTransition>, std::variant_size_v<ParticipantTransition>,
            std::variant_size_v<AcceptanceTransition>, std::variant_size_v<PublicationTransition>,
            std::variant_size_v<RecoveryTransition>, std::variant_size_v<PreservationTransition>,
            std::variant_size_v<RollbackTransition>, std::variant_size_v<DriftTransition>};
        // Each base plus its size must give the next base, as in 8 + 11 = 19 and 33 + 10 = 43. The
        // last family has no successor, so its end is tested on its own: 51 + 4 = 55.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            if (family_base[i] + sizes[i] != family_base[i + 1]) return false;
        }
        return family_base[7] + sizes[7] == 55;
    }

    // The family's base plus the variant's position in it.
    std::uint8_t kind() const {
        // For AdvanceStash the family index is 5 and the position 3, which gives 33 + 3 = 36. The
        // largest sum is 54, so the narrowing cast loses nothing.
        const auto position = std::visit([](const auto& inner) { return inner.index(); }, family);
        return static_cast<std::uint8_t>(family_base[family.index()] + position);
    }
};

// Adding a transition without moving the later bases stops the build here. Swapping two
// alternatives inside a family does not, since the sizes stay the same.
static_assert(V1Transition::bases_fit(), "the transition families number the kinds 0 to 54 without a gap");

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition
