#pragma once

// The authority tokens: every fact an observer establishes reaches a reducer, the resolver or a
// reverse-entry visitor only as a typed value bound to one exact version of the open record, with
// a lane, a step word and a status word (binding.hpp). The consumer accepts a token only if it
// matches the current record in the slot the consumer expects; a mismatch is never an error here,
// the consumer refuses in its own words. A token is made only through its issuing operation and
// is dead after any commit of the record.
//
// The catalogue below is the one table of every token's slot. Tokens of one family share one
// payload type and one issuing operation, which takes the slot words from the caller; tokens whose
// slot is fixed take it from the table. The composite tokens (the two entry tokens and the ten
// preservation step tokens) join several bound values issued against the same record version and
// add the rules that tie them together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/acceptance/workspace.hpp"
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/drift_identity.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

// ------------------------------------------------------------------ the catalogue

enum class TokenId : std::uint8_t {
    BoundObservationRequest,
    BoundExactObservation,
    BoundPhysicalAction,
    BoundExecutionAttempt,
    VerifiedParticipants,
    PreparedAcceptedWorkspace,
    VerifiedPublicationCompletionOperation,
    VerifiedPublicationCompletionPublication,
    BoundPublicationDecision,
    VerifiedResults,
    PreparedCandidate,
    PreparedEvidenceIntent,
    VerifiedEvidenceResult,
    PreparedPublicationIntent,
    VerifiedCandidatePublicationCompletion,
    PublicationActionAuthority,
    VerifiedPublicationHandoff,
    VerifiedPreservationEntryPreflight,
    VerifiedRollbackEntryPreflight,
    VerifiedRollbackPrefix,
    VerifiedPreservationExhausted,
    PreparedPreservationEntry,
    PreparedRollbackEntry,
    ReverseEntryInspectionPermit,
    BoundAmbiguityEvidence,
    VerifiedRecoveryOrigin,
    RecordOperationDrift,
    ClearOperationDrift,
    RecordParticipantDrift,
    ClearParticipantDrift,
    VerifiedRollbackExhausted,
    PreparedParticipantAction,
    VerifiedParticipantOutcome,
    PreparationFailure,
    OwnedRetryFailure,
    OwnedResolutionFailure,
    VerifiedParticipantNotStarted,
    VerifiedNoMutationAbort,
    PreparedParticipantRollback,
    VerifiedParticipantRollback,
    PreparedEvidenceRollback,
    VerifiedEvidenceRollbackStep,
    VerifiedEvidenceRollbackCompletion,
    PreparedRootMetadataRollback,
    VerifiedRootMetadataRollbackStep,
    VerifiedRootMetadataRollbackCompletion,
    VerifiedPreservationCursorPrefix,
    PreparedBackupRefIntent,
    VerifiedBackupRef,
    PreparedStashIntent,
    VerifiedStashPhase,
    VerifiedStashCompletion,
    PreparedRefResetIntent,
    VerifiedRefResetPhase,
    VerifiedRefResetCompletion,
    PreparedResetNoop,
    PreparedArtifactNoop,
};

// Lanes that are not fixed texts: the member id of the participant, the owner of the observation
// key, or the lane of a preservation owner (its member id, or "@publication-root").
inline constexpr std::string_view member_lane = "<member id>";
inline constexpr std::string_view key_owner_lane = "<key owner>";
inline constexpr std::string_view owner_lane = "<owner lane>";
// A status chosen when the token is issued (see the *_status functions below).
inline constexpr std::string_view chosen_status = "";

struct TokenSlot {
    TokenId id;
    std::string_view name;
    std::string_view lane;
    std::string_view step;
    std::string_view status;

    // A fixed lane and status; whether the token has this one slot only is `single_slot`.
    constexpr bool fixed() const {
        return lane != member_lane && lane != key_owner_lane && lane != owner_lane && status != chosen_status;
    }
};

inline constexpr TokenSlot token_catalogue[] = {
    {TokenId::BoundObservationRequest, "BoundObservationRequest", key_owner_lane, "observe", "requested"},
    {TokenId::BoundExactObservation, "BoundExactObservation", key_owner_lane, "observe", "classified"},
    {TokenId::BoundPhysicalAction, "BoundPhysicalAction", key_owner_lane, "execute", "authorized"},
    {TokenId::BoundExecutionAttempt, "BoundExecutionAttempt", key_owner_lane, "execute", "attempted"},
    {TokenId::VerifiedParticipants, "VerifiedParticipants", "@operation", "enter_finalizing", "executing"},
    {TokenId::PreparedAcceptedWorkspace, "PreparedAcceptedWorkspace", "@operation", "freeze_acceptance", "prepared"},
    {TokenId::VerifiedPublicationCompletionOperation, "VerifiedPublicationCompletion", "@operation", "publication_complete", "verified"},
    {TokenId::VerifiedPublicationCompletionPublication, "VerifiedPublicationCompletion", "@publication", "publication", "verified"},
    {TokenId::BoundPublicationDecision, "BoundPublicationDecision", "@publication", "classify_publication", chosen_status},
    {TokenId::VerifiedResults, "VerifiedResults", "@publication", "validate_migrated_results", chosen_status},
    {TokenId::PreparedCandidate, "PreparedCandidate", "@publication", "prepare_candidate", "prepared"},
    {TokenId::PreparedEvidenceIntent, "PreparedEvidenceIntent", "@publication", "begin_evidence", "preflight"},
    {TokenId::VerifiedEvidenceResult, "VerifiedEvidenceResult", "@publication", "record_evidence", "completed"},
    {TokenId::PreparedPublicationIntent, "PreparedPublicationIntent", "@publication", "begin_candidate_publication", "preflight"},
    {TokenId::VerifiedCandidatePublicationCompletion, "VerifiedCandidatePublicationCompletion", "@publication", "candidate_publication", "completed"},
    {TokenId::PublicationActionAuthority, "publication action authority", "@publication", "publication_action", chosen_status},
    {TokenId::VerifiedPublicationHandoff, "VerifiedPublicationHandoff", "@publication", "handoff", "verified"},
    {TokenId::VerifiedPreservationEntryPreflight, "VerifiedPreservationEntryPreflight", "@operation", "preservation_entry_preflight", "verified"},
    {TokenId::VerifiedRollbackEntryPreflight, "VerifiedRollbackEntryPreflight", "@operation", "rollback_entry_preflight", "verified"},
    {TokenId::VerifiedRollbackPrefix, "VerifiedRollbackPrefix", "@operation", "rollback_prefix", "aggregate_verified"},
    {TokenId::VerifiedPreservationExhausted, "VerifiedPreservationExhausted", "@operation", "preservation_exhausted", "verified"},
    {TokenId::PreparedPreservationEntry, "PreparedPreservationEntry", "@operation", "begin_preservation", "preflight"},
    {TokenId::PreparedRollbackEntry, "PreparedRollbackEntry", "@operation", "begin_rollback", "preflight"},
    {TokenId::ReverseEntryInspectionPermit, "ReverseEntryInspectionPermit", "@operation", "inspect_reverse_entry", "authorized"},
    {TokenId::BoundAmbiguityEvidence, "BoundAmbiguityEvidence", "@operation", "enter_recovery", "ambiguous"},
    {TokenId::VerifiedRecoveryOrigin, "VerifiedRecoveryOrigin", "@operation", "resume_recovery", "verified"},
    {TokenId::RecordOperationDrift, "BoundOperationDrift", "@operation", "record_drift", "observed"},
    {TokenId::ClearOperationDrift, "BoundOperationDrift", "@operation", "clear_drift", "verified"},
    {TokenId::RecordParticipantDrift, "BoundParticipantDrift", member_lane, "record_drift", "observed"},
    {TokenId::ClearParticipantDrift, "BoundParticipantDrift", member_lane, "clear_drift", "verified"},
    {TokenId::VerifiedRollbackExhausted, "VerifiedRollbackExhausted", "@operation", "rollback_exhausted", "cursor_verified"},
    {TokenId::PreparedParticipantAction, "PreparedParticipantAction", member_lane, "prepare_participant", "prepared"},
    {TokenId::VerifiedParticipantOutcome, "VerifiedParticipantOutcome", member_lane, "participant_outcome", "completed"},
    {TokenId::PreparationFailure, "preparation failure", member_lane, "preparation_failure", "verified"},
    {TokenId::OwnedRetryFailure, "owned retry failure", member_lane, "owned_retry_failure", "verified"},
    {TokenId::OwnedResolutionFailure, "owned resolution failure", member_lane, "owned_resolution_failure", "verified"},
    {TokenId::VerifiedParticipantNotStarted, "VerifiedParticipantNotStarted", member_lane, "participant_action", "not_started"},
    {TokenId::VerifiedNoMutationAbort, "VerifiedNoMutationAbort", member_lane, "record_no_mutation_abort", "cursor_verified"},
    {TokenId::PreparedParticipantRollback, "PreparedParticipantRollback", member_lane, "begin_participant_rollback", "prepared"},
    {TokenId::VerifiedParticipantRollback, "VerifiedParticipantRollback", member_lane, "finish_participant_rollback", "completed"},
    {TokenId::PreparedEvidenceRollback, "PreparedEvidenceRollback", "@publication", "begin_evidence_rollback", "prepared"},
    {TokenId::VerifiedEvidenceRollbackStep, "VerifiedEvidenceRollbackStep", "@publication", "advance_evidence_rollback", chosen_status},
    {TokenId::VerifiedEvidenceRollbackCompletion, "VerifiedEvidenceRollbackCompletion", "@publication", "finish_evidence_rollback", "complete"},
    {TokenId::PreparedRootMetadataRollback, "PreparedRootMetadataRollback", "@root", "begin_root_metadata_rollback", "prepared"},
    {TokenId::VerifiedRootMetadataRollbackStep, "VerifiedRootMetadataRollbackStep", "@root", "advance_root_metadata_rollback", chosen_status},
    {TokenId::VerifiedRootMetadataRollbackCompletion, "VerifiedRootMetadataRollbackCompletion", "@root", "finish_root_metadata_rollback", "complete"},
    {TokenId::VerifiedPreservationCursorPrefix, "VerifiedPreservationCursorPrefix", owner_lane, "preservation_cursor", "prefix_verified"},
    {TokenId::PreparedBackupRefIntent, "PreparedBackupRefIntent", owner_lane, "begin_backup_ref", "cursor_checked"},
    {TokenId::VerifiedBackupRef, "VerifiedBackupRef", owner_lane, "finish_backup_ref", "completed"},
    {TokenId::PreparedStashIntent, "PreparedStashIntent", owner_lane, "begin_stash", "cursor_checked"},
    {TokenId::VerifiedStashPhase, "VerifiedStashPhase", owner_lane, "advance_stash", "completed"},
    {TokenId::VerifiedStashCompletion, "VerifiedStashCompletion", owner_lane, "finish_stash", "completed"},
    {TokenId::PreparedRefResetIntent, "PreparedRefResetIntent", owner_lane, "begin_reset_attached_ref", "cursor_checked"},
    {TokenId::VerifiedRefResetPhase, "VerifiedRefResetPhase", owner_lane, "advance_reset_attached_ref", "completed"},
    {TokenId::VerifiedRefResetCompletion, "VerifiedRefResetCompletion", owner_lane, "finish_reset_attached_ref", "completed"},
    {TokenId::PreparedResetNoop, "PreparedResetNoop", owner_lane, "record_reset_noop", "recorded"},
    {TokenId::PreparedArtifactNoop, "PreparedArtifactNoop", owner_lane, "record_artifact_noop", "recorded"},
};

constexpr const TokenSlot& slot_of(TokenId id) { return token_catalogue[static_cast<std::size_t>(id)]; }

// The token's slot is fixed and it has no other use: it may be issued and matched without words.
constexpr bool single_slot(TokenId id) {
    const TokenSlot& slot = slot_of(id);
    std::size_t uses = 0;
    for (const TokenSlot& row : token_catalogue) uses += row.name == slot.name ? 1 : 0;
    return slot.fixed() && uses == 1;
}

constexpr bool catalogue_in_order() {
    for (std::size_t i = 0; i < std::size(token_catalogue); ++i) {
        if (static_cast<std::size_t>(token_catalogue[i].id) != i) return false;
    }
    return true;
}
static_assert(catalogue_in_order(), "the token catalogue lists every token in TokenId order");

// The statuses chosen when a token is issued.
std::string_view publication_decision_status(bool required);           // "required" / "none"
std::string_view results_status(bool publication_required);            // "publication_required" / "no_publication"
std::string_view publication_action_status(PublicationPhysicalAction action);  // "evidence_commit", ...
// The sub-step just restored, as the journal writes it ("evidence_commit", "boundary", ...).
std::string_view evidence_rollback_status(journal::EvidenceRollbackStepV1 restored);
std::string_view root_metadata_rollback_status(journal::RootMetadataRollbackStepV1 restored);  // "manifest" / "lock"

// The lane of a preservation owner: its member id, or "@publication-root".
std::string preservation_owner_lane(const journal::PreservationOwnerV1& owner);

// "v1 transition authority rejected: {reason}", MergeRecoveryRequired.
ModelError authority_error(std::string_view reason);

// ------------------------------------------------------------------ single bound tokens

// Binds a payload in the catalogue slot of `id`, with `status` where the token chooses it.
template <class P>
Result<BoundValue<P>> bind_in_slot(const AuthorityIssuer& issuer, TokenId id, P payload,
                                   std::string_view status = chosen_status) {
    const TokenSlot& slot = slot_of(id);
    return issuer.bind(std::string(slot.lane), std::string(slot.step),
                       std::string(status == chosen_status ? slot.status : status), std::move(payload));
}

// One bound value whose type names its use; `Id` is its (first) catalogue row.
template <class Payload, TokenId Id>
class Token {
  public:
    using payload_type = Payload;
    static constexpr TokenId id = Id;

    // The family's issuing operation: the caller names the slot.
    static Result<Token> issue(const AuthorityIssuer& issuer, std::string lane, std::string step, std::string status,
                               Payload payload) {
        return wrap(issuer.bind(std::move(lane), std::move(step), std::move(status), std::move(payload)));
    }

    // A token whose slot the catalogue fixes.
    static Result<Token> issue(const AuthorityIssuer& issuer, Payload payload)
        requires(single_slot(Id))
    {
        return wrap(bind_in_slot(issuer, Id, std::move(payload)));
    }

    // A token whose status is chosen when it is issued (the *_status functions above).
    static Result<Token> issue_with_status(const AuthorityIssuer& issuer, std::string_view status, Payload payload)
        requires(slot_of(Id).status == chosen_status)
    {
        return wrap(bind_in_slot(issuer, Id, std::move(payload), status));
    }

    bool matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                 std::string_view status) const {
        return bound_.matches(stored, lane, step, status);
    }
    // In the catalogue's fixed slot.
    bool matches(const StoredV1Record& stored) const
        requires(single_slot(Id))
    {
        constexpr const TokenSlot& slot = slot_of(Id);
        return bound_.matches(stored, slot.lane, slot.step, slot.status);
    }

    const BoundValue<Payload>& bound() const { return bound_; }
    const Payload& payload() const { return bound_.value(); }
    Payload into_payload() && { return std::move(bound_).into_value(); }

  private:
    explicit Token(BoundValue<Payload> bound) : bound_(std::move(bound)) {}
    static Result<Token> wrap(Result<BoundValue<Payload>> bound) {
        if (!bound) return std::unexpected(std::move(bound).error());
        return Token(std::move(*bound));
    }
    BoundValue<Payload> bound_;
};

using VerifiedParticipants = Token<EmptyPayload, TokenId::VerifiedParticipants>;
using PreparedAcceptedWorkspace = Token<model::v1::acceptance::AcceptedWorkspaceV1, TokenId::PreparedAcceptedWorkspace>;
using VerifiedPublicationCompletion = Token<EmptyPayload, TokenId::VerifiedPublicationCompletionOperation>;
using BoundPublicationDecision = Token<bool, TokenId::BoundPublicationDecision>;
using VerifiedResults = Token<bool, TokenId::VerifiedResults>;
using PreparedCandidate = Token<CandidatePayload, TokenId::PreparedCandidate>;
using PreparedEvidenceIntent = Token<EmptyPayload, TokenId::PreparedEvidenceIntent>;
using VerifiedEvidenceResult = Token<EvidencePayload, TokenId::VerifiedEvidenceResult>;
using PreparedPublicationIntent = Token<EmptyPayload, TokenId::PreparedPublicationIntent>;
using VerifiedCandidatePublicationCompletion = Token<EmptyPayload, TokenId::VerifiedCandidatePublicationCompletion>;
using PublicationActionAuthority = Token<PublicationPhysicalAction, TokenId::PublicationActionAuthority>;
using VerifiedPublicationHandoff = Token<ReverseEntryAuthorityPayload, TokenId::VerifiedPublicationHandoff>;
using VerifiedPreservationEntryPreflight = Token<ReverseEntryAuthorityPayload, TokenId::VerifiedPreservationEntryPreflight>;
using VerifiedRollbackPrefix = Token<RollbackAggregatePayload, TokenId::VerifiedRollbackPrefix>;
using VerifiedPreservationExhausted = Token<EmptyPayload, TokenId::VerifiedPreservationExhausted>;
using ReverseEntryInspectionPermit = Token<EmptyPayload, TokenId::ReverseEntryInspectionPermit>;
using BoundAmbiguityEvidence = Token<journal::RecoveryOriginStateV1, TokenId::BoundAmbiguityEvidence>;
using VerifiedRecoveryOrigin = Token<journal::RecoveryOriginStateV1, TokenId::VerifiedRecoveryOrigin>;
using BoundOperationDrift = Token<model::common::OperationDrift, TokenId::RecordOperationDrift>;
using BoundParticipantDrift = Token<ParticipantDriftPayload, TokenId::RecordParticipantDrift>;
using VerifiedRollbackExhausted = Token<RollbackExhaustedPayload, TokenId::VerifiedRollbackExhausted>;
using PreparedParticipantAction = Token<ParticipantActionPayload, TokenId::PreparedParticipantAction>;
using VerifiedParticipantOutcome = Token<ParticipantActionPayload, TokenId::VerifiedParticipantOutcome>;
using PreparationFailure = Token<ParticipantFailurePayload, TokenId::PreparationFailure>;
using OwnedRetryFailure = Token<ParticipantFailurePayload, TokenId::OwnedRetryFailure>;
using OwnedResolutionFailure = Token<ParticipantFailurePayload, TokenId::OwnedResolutionFailure>;
using VerifiedParticipantNotStarted = Token<std::string, TokenId::VerifiedParticipantNotStarted>;
using VerifiedNoMutationAbort = Token<std::string, TokenId::VerifiedNoMutationAbort>;
using PreparedParticipantRollback = Token<journal::PendingRollbackActionV1, TokenId::PreparedParticipantRollback>;
using VerifiedParticipantRollback = Token<ParticipantActionPayload, TokenId::VerifiedParticipantRollback>;
using PreparedEvidenceRollback = Token<journal::PendingRollbackActionV1, TokenId::PreparedEvidenceRollback>;
using VerifiedEvidenceRollbackStep = Token<journal::PendingRollbackActionV1, TokenId::VerifiedEvidenceRollbackStep>;
using VerifiedEvidenceRollbackCompletion = Token<EmptyPayload, TokenId::VerifiedEvidenceRollbackCompletion>;
using PreparedRootMetadataRollback = Token<journal::PendingRollbackActionV1, TokenId::PreparedRootMetadataRollback>;
using VerifiedRootMetadataRollbackStep = Token<journal::PendingRollbackActionV1, TokenId::VerifiedRootMetadataRollbackStep>;
using VerifiedRootMetadataRollbackCompletion = Token<EmptyPayload, TokenId::VerifiedRootMetadataRollbackCompletion>;
using VerifiedPreservationCursorPrefix = Token<PreservationCursorPrefix, TokenId::VerifiedPreservationCursorPrefix>;

// The tokens whose status is chosen when they are issued, each from its payload or the step it
// reports.
Result<BoundPublicationDecision> issue_publication_decision(const AuthorityIssuer& issuer, bool required);
Result<VerifiedResults> issue_verified_results(const AuthorityIssuer& issuer, bool publication_required);
Result<PublicationActionAuthority> issue_publication_action(const AuthorityIssuer& issuer, PublicationPhysicalAction action);
Result<VerifiedEvidenceRollbackStep> issue_evidence_rollback_step(const AuthorityIssuer& issuer,
                                                                  journal::EvidenceRollbackStepV1 restored,
                                                                  journal::PendingRollbackActionV1 action);
Result<VerifiedRootMetadataRollbackStep> issue_root_metadata_rollback_step(const AuthorityIssuer& issuer,
                                                                           journal::RootMetadataRollbackStepV1 restored,
                                                                           journal::PendingRollbackActionV1 action);

// ------------------------------------------------------------------ composite tokens

// The interface of the tokens that join several bound values.
template <class T>
concept BoundAuthority = requires(const T& token, const StoredV1Record& stored, std::string_view word) {
    { token.matches(stored, word, word, word) } -> std::same_as<bool>;
};

// The rollback entry preflight, issued together with the rollback prefix it was verified with.
class VerifiedRollbackEntryPreflight {
  public:
    // On a binding refusal the prefix is dropped with the payload.
    static Result<VerifiedRollbackEntryPreflight> issue(const AuthorityIssuer& issuer, std::string lane, std::string step,
                                                        std::string status, ReverseEntryAuthorityPayload payload,
                                                        VerifiedRollbackPrefix prefix);

    bool matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                 std::string_view status) const {
        return bound_.matches(stored, lane, step, status);
    }

    const BoundValue<ReverseEntryAuthorityPayload>& bound() const { return bound_; }
    const ReverseEntryAuthorityPayload& payload() const { return bound_.value(); }
    const VerifiedRollbackPrefix& prefix() const { return prefix_; }

  private:
    VerifiedRollbackEntryPreflight(BoundValue<ReverseEntryAuthorityPayload> bound, VerifiedRollbackPrefix prefix)
        : bound_(std::move(bound)), prefix_(std::move(prefix)) {}
    BoundValue<ReverseEntryAuthorityPayload> bound_;
    VerifiedRollbackPrefix prefix_;
};

// The authority to enter preservation: the entry itself with the publication hand-off and the
// preservation preflight that agree with it.
class PreparedPreservationEntry {
  public:
    // The entry is bound in the catalogue's slot ("@operation", "begin_preservation", "preflight").
    static Result<PreparedPreservationEntry> issue(const AuthorityIssuer& issuer, EntryPayload entry,
                                                   VerifiedPublicationHandoff handoff,
                                                   VerifiedPreservationEntryPreflight preflight);

    // The entry in the given slot, the hand-off and the preflight in theirs, and the three
    // authority payloads equal.
    bool matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                 std::string_view status) const;
    // The reducer's candidate next record is the one the entry anticipated.
    bool anticipated_model_matches(const model::v1::MergeOperationRecordV1& candidate) const;

    const BoundValue<EntryPayload>& entry() const { return entry_; }
    const VerifiedPublicationHandoff& handoff() const { return handoff_; }
    const VerifiedPreservationEntryPreflight& preflight() const { return preflight_; }

  private:
    PreparedPreservationEntry(BoundValue<EntryPayload> entry, VerifiedPublicationHandoff handoff,
                              VerifiedPreservationEntryPreflight preflight)
        : entry_(std::move(entry)), handoff_(std::move(handoff)), preflight_(std::move(preflight)) {}
    BoundValue<EntryPayload> entry_;
    VerifiedPublicationHandoff handoff_;
    VerifiedPreservationEntryPreflight preflight_;
};

// The authority to enter rollback: the entry with the hand-off, the rollback preflight, the
// rollback prefix and, after preservation, the exhaustion of preservation.
class PreparedRollbackEntry {
  public:
    // The entry is bound in the catalogue's slot ("@operation", "begin_rollback", "preflight").
    static Result<PreparedRollbackEntry> issue(const AuthorityIssuer& issuer, EntryPayload entry,
                                               VerifiedPublicationHandoff handoff,
                                               VerifiedRollbackEntryPreflight preflight, VerifiedRollbackPrefix prefix,
                                               std::optional<VerifiedPreservationExhausted> exhaustion);

    // Every part in its slot, the three authority payloads equal, and the exhaustion present
    // exactly when the entry comes from preserving.
    bool matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                 std::string_view status) const;
    bool anticipated_model_matches(const model::v1::MergeOperationRecordV1& candidate) const;

    const BoundValue<EntryPayload>& entry() const { return entry_; }
    const VerifiedPublicationHandoff& handoff() const { return handoff_; }
    const VerifiedRollbackEntryPreflight& preflight() const { return preflight_; }
    const VerifiedRollbackPrefix& prefix() const { return prefix_; }
    const std::optional<VerifiedPreservationExhausted>& exhaustion() const { return exhaustion_; }

  private:
    PreparedRollbackEntry(BoundValue<EntryPayload> entry, VerifiedPublicationHandoff handoff,
                          VerifiedRollbackEntryPreflight preflight, VerifiedRollbackPrefix prefix,
                          std::optional<VerifiedPreservationExhausted> exhaustion)
        : entry_(std::move(entry)), handoff_(std::move(handoff)), preflight_(std::move(preflight)),
          prefix_(std::move(prefix)), exhaustion_(std::move(exhaustion)) {}
    BoundValue<EntryPayload> entry_;
    VerifiedPublicationHandoff handoff_;
    VerifiedRollbackEntryPreflight preflight_;
    VerifiedRollbackPrefix prefix_;
    std::optional<VerifiedPreservationExhausted> exhaustion_;
};

// A preservation step: its payload and the cursor prefix it was checked against, both for the
// same owner and the same cursor position.
template <TokenId Id>
class PreservationStepToken {
  public:
    static constexpr TokenId id = Id;

    static Result<PreservationStepToken> issue(const AuthorityIssuer& issuer, std::string lane, std::string step,
                                               std::string status, PreservationPayload payload,
                                               VerifiedPreservationCursorPrefix prefix) {
        auto bound = issuer.bind(std::move(lane), std::move(step), std::move(status), std::move(payload));
        if (!bound) return std::unexpected(std::move(bound).error());
        return PreservationStepToken(std::move(*bound), std::move(prefix));
    }

    bool matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                 std::string_view status) const {
        constexpr const TokenSlot& prefix_slot = slot_of(TokenId::VerifiedPreservationCursorPrefix);
        return payload_.matches(stored, lane, step, status) &&
               prefix_.matches(stored, lane, prefix_slot.step, prefix_slot.status) &&
               prefix_.payload().owner == payload_.value().owner &&
               prefix_.payload().position == payload_.value().observed_position;
    }

    const BoundValue<PreservationPayload>& payload() const { return payload_; }
    const VerifiedPreservationCursorPrefix& prefix() const { return prefix_; }

  private:
    PreservationStepToken(BoundValue<PreservationPayload> payload, VerifiedPreservationCursorPrefix prefix)
        : payload_(std::move(payload)), prefix_(std::move(prefix)) {}
    BoundValue<PreservationPayload> payload_;
    VerifiedPreservationCursorPrefix prefix_;
};

using PreparedBackupRefIntent = PreservationStepToken<TokenId::PreparedBackupRefIntent>;
using VerifiedBackupRef = PreservationStepToken<TokenId::VerifiedBackupRef>;
using PreparedStashIntent = PreservationStepToken<TokenId::PreparedStashIntent>;
using VerifiedStashPhase = PreservationStepToken<TokenId::VerifiedStashPhase>;
using VerifiedStashCompletion = PreservationStepToken<TokenId::VerifiedStashCompletion>;
using PreparedRefResetIntent = PreservationStepToken<TokenId::PreparedRefResetIntent>;
using VerifiedRefResetPhase = PreservationStepToken<TokenId::VerifiedRefResetPhase>;
using VerifiedRefResetCompletion = PreservationStepToken<TokenId::VerifiedRefResetCompletion>;
using PreparedResetNoop = PreservationStepToken<TokenId::PreparedResetNoop>;
using PreparedArtifactNoop = PreservationStepToken<TokenId::PreparedArtifactNoop>;

static_assert(BoundAuthority<PreparedPreservationEntry>);
static_assert(BoundAuthority<PreparedRollbackEntry>);
static_assert(BoundAuthority<VerifiedStashPhase>);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
