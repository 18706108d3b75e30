#pragma once

// What one exact observation found, bound to the record and to the request that asked for it, and
// what the engine does next. An observer hands its finding (`ExactObservationFact`) to
// `BoundExactObservation::issue`, which names the one physical action the finding speaks about;
// the resolver (resolve.hpp) checks that the request, the observation and the command's last
// execution attempt belong together and to the current record, and turns the fact into exactly one
// `ObservationResolution`. The authority to run an action (`BoundPhysicalAction`) comes only from
// the resolver and becomes, once run, the bound record of the attempt (`BoundExecutionAttempt`).

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatcher.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/transition.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

// A resolution is written in the authority's words: its tokens, payloads, bindings and keys.
using namespace authority;

inline constexpr std::string_view execute_step = "execute";
inline constexpr std::string_view execute_authorized = "authorized";
inline constexpr std::string_view execute_attempted = "attempted";
inline constexpr std::string_view observe_classified = "classified";

// ------------------------------------------------------------------ execution authority

class BoundExecutionAttempt;

// The authority to run one physical action, bound with (the key's observation owner, "execute",
// "authorized"). Issued by the not-started resolution only.
class BoundPhysicalAction {
  public:
    static Result<BoundPhysicalAction> issue(const StoredV1Record& stored, PhysicalActionKey key);

    // The action to run while the binding still matches the record; "physical action authority is
    // stale" otherwise.
    Result<PhysicalActionKind> authorize(const StoredV1Record& stored) const;
    // The attempt against the record the action was authorised against (before the reload that
    // follows the execution); the same refusal when the binding no longer matches it.
    Result<BoundExecutionAttempt> record_attempt(const StoredV1Record& stored, ExecutionDiagnostic diagnostic) &&;

    const PhysicalActionKey& key() const { return bound_.value(); }

  private:
    explicit BoundPhysicalAction(BoundValue<PhysicalActionKey> bound) : bound_(std::move(bound)) {}
    BoundValue<PhysicalActionKey> bound_;
};

// An executed action with what it reported, bound with (owner, "execute", "attempted"). The loop
// keeps the latest one of its command for the next resolution; it never outlives the command.
class BoundExecutionAttempt {
  public:
    bool matches(const StoredV1Record& stored) const;

    const PhysicalActionKey& key() const { return bound_.value().key; }
    const ExecutionDiagnostic& diagnostic() const { return bound_.value().diagnostic; }

  private:
    friend class BoundPhysicalAction;
    explicit BoundExecutionAttempt(BoundValue<ExecutionAttemptPayload> bound) : bound_(std::move(bound)) {}
    BoundValue<ExecutionAttemptPayload> bound_;
};

// ------------------------------------------------------------------ facts

// The expected physical action has not started, by action family.
struct NotStartedObservation {
    struct Participant {
        std::string member_id;
        model::common::PendingMergeAction action;
    };
    struct Publication {
        PublicationActionAuthority authority;  // bound by the publication observer
    };
    struct Preservation {
        journal::PendingPreservationActionV1 action;
        VerifiedPreservationCursorPrefix prefix;
    };
    struct Rollback {
        journal::PendingRollbackActionV1 action;
    };
    struct Archive {};

    std::variant<Participant, Publication, Preservation, Rollback, Archive> value;
};

// What a participant observation proved done, in the fact order 0 to 4.
struct ParticipantFact {
    struct Outcome {
        VerifiedParticipantOutcome outcome;
    };
    struct OutcomeWithRollback {
        VerifiedParticipantOutcome outcome;
        PreparedRollbackEntry entry;
    };
    struct OutcomeWithPreservation {
        VerifiedParticipantOutcome outcome;
        PreparedPreservationEntry entry;
    };
    struct PreparedAction {
        PreparedParticipantAction token;
    };
    struct PreparationFailed {
        PreparationFailure token;
    };
    std::variant<Outcome, OutcomeWithRollback, OutcomeWithPreservation, PreparedAction, PreparationFailed> value;
};

// What the publication observation proved done, in the fact order 0 to 9.
struct PublicationFact {
    struct Decision {
        BoundPublicationDecision token;  // its payload is the decision
    };
    struct ValidationBegins {};
    struct MigratedResults {
        VerifiedResults token;  // its payload: whether a publication is required
    };
    struct Candidate {
        PreparedCandidate token;
    };
    struct EvidenceIntent {
        PreparedEvidenceIntent token;
    };
    struct EvidenceResult {
        VerifiedEvidenceResult token;
    };
    struct PublicationIntent {
        PreparedPublicationIntent token;
    };
    struct CandidatePublished {
        VerifiedCandidatePublicationCompletion token;
    };
    struct Verified {
        VerifiedPublicationCompletion token;  // the publication use
    };
    struct OperationComplete {
        VerifiedPublicationCompletion token;  // the operation use
    };
    std::variant<Decision, ValidationBegins, MigratedResults, Candidate, EvidenceIntent, EvidenceResult,
                 PublicationIntent, CandidatePublished, Verified, OperationComplete>
        value;
};

// A preservation step n (0 to 10) with its token: the first ten are the preservation transitions in
// their order, the eleventh begins rollback once preservation is exhausted.
struct PreservationStepFact {
    std::variant<PreparedBackupRefIntent, VerifiedBackupRef, PreparedStashIntent, VerifiedStashPhase,
                 VerifiedStashCompletion, PreparedRefResetIntent, VerifiedRefResetPhase, VerifiedRefResetCompletion,
                 PreparedArtifactNoop, PreparedResetNoop, PreparedRollbackEntry>
        value;
};

// A rollback step, in the fact order 0 to 9: the first eight are the journal transitions in their
// order.
struct RollbackFact {
    std::variant<PreparedParticipantRollback, VerifiedParticipantRollback, PreparedEvidenceRollback,
                 VerifiedEvidenceRollbackStep, VerifiedEvidenceRollbackCompletion, PreparedRootMetadataRollback,
                 VerifiedRootMetadataRollbackStep, VerifiedRootMetadataRollbackCompletion, VerifiedNoMutationAbort,
                 VerifiedRollbackExhausted>
        value;
};

struct ArchiveCompletion {};

// The step the dispatcher expects is exactly done; one arm per observation family.
struct CompletedObservation {
    std::variant<ParticipantFact, VerifiedParticipants, PreparedAcceptedWorkspace, PublicationFact,
                 PreparedPreservationEntry, PreparedRollbackEntry, PreservationStepFact, RollbackFact,
                 VerifiedRecoveryOrigin, ArchiveCompletion>
        value;
};

// The arms of CompletedObservation by number.
enum class CompletedArm : std::uint8_t {
    Participant = 0,
    ParticipantsComplete = 1,
    Acceptance = 2,
    Publication = 3,
    PreservationEntry = 4,
    RollbackEntry = 5,
    PreservationStep = 6,
    RollbackStep = 7,
    Recovery = 8,
    Archive = 9,
};

// The pending preservation step at its exact durable position: the step's token, the recorded
// action it belongs to, and the owner's proven prefix.
struct PreservationObservation {
    PreservationStepFact step;
    journal::PendingPreservationActionV1 pending;
    VerifiedPreservationCursorPrefix prefix;
};

struct ExactObservationFact {
    // A participant whose pending action has not started, seen while the command aborts or preserves.
    struct Entry {
        std::variant<std::monostate, PreparedRollbackEntry, PreparedPreservationEntry> entry;
        VerifiedParticipantNotStarted not_started;
    };
    struct PreservationAmbiguous {
        BoundAmbiguityEvidence evidence;
        VerifiedPreservationCursorPrefix prefix;
    };
    // A drift row to record, and the error the command ends with once it is recorded.
    struct Drift {
        BoundOperationDrift drift;
        ModelError error;
    };

    std::variant<NotStartedObservation, Entry, CompletedObservation, PreservationObservation, BoundAmbiguityEvidence,
                 PreservationAmbiguous, Drift>
        value;
};

// The arms of ExactObservationFact by number.
enum class FactArm : std::uint8_t {
    NotStarted = 0,
    Entry = 1,
    Completed = 2,
    Preservation = 3,
    Ambiguous = 4,
    PreservationAmbiguous = 5,
    Drift = 6,
};

// ------------------------------------------------------------------ the bound observation

// The requested observation with the one physical action the finding speaks about; hashed as the
// mapping {request, physical}, an absent action as null.
struct ExactObservationKey {
    ObservationKey request;
    std::optional<PhysicalActionKind> physical;

    yaml::Value to_yaml() const;
    friend bool operator==(const ExactObservationKey&, const ExactObservationKey&) = default;
};

class BoundExactObservation {
  public:
    // Binds the fact to the record and the request that asked for it, with (owner, "observe",
    // "classified"). The request token must still match the record.
    static Result<BoundExactObservation> issue(const StoredV1Record& stored, const BoundObservationRequest& request,
                                               ExactObservationFact fact);

    // Asked by exactly this request (its request, kind with member and owner) and still bound to
    // the record.
    bool matches(const StoredV1Record& stored, const BoundObservationRequest& request) const;

    ExactObservationFact into_fact() && { return std::move(fact_); }

    const ExactObservationKey& key() const { return bound_.value(); }
    const ExactObservationFact& fact() const { return fact_; }

  private:
    BoundExactObservation(BoundValue<ExactObservationKey> bound, ExactObservationFact fact)
        : bound_(std::move(bound)), fact_(std::move(fact)) {}
    BoundValue<ExactObservationKey> bound_;
    ExactObservationFact fact_;
};

// The physical action a fact names for the record and the requested kind (none when it names none).
Result<std::optional<PhysicalActionKind>> physical_of(const StoredV1Record& stored, const ObservationKind& kind,
                                                      const ExactObservationFact& fact);

// ------------------------------------------------------------------ the resolution

struct ObservationResolution {
    struct Transition {
        transition::V1Transition transition;
    };
    struct Execute {
        BoundPhysicalAction action;
    };
    struct Respond {
        ResponseDisposition disposition = ResponseDisposition::StatusReport;
    };
    struct TransitionThenFail {
        transition::V1Transition transition;
        ModelError error;
    };
    std::variant<Transition, Execute, Respond, TransitionThenFail> value;

    // The Transition resolution of a transition of any family; `op` and `part` for the operation
    // and participant families.
    template <class Family>
    static ObservationResolution of(Family t) {
        return ObservationResolution{Transition{transition::V1Transition{std::move(t)}}};
    }
    static ObservationResolution op(transition::OperationTransition t) { return of(std::move(t)); }
    static ObservationResolution part(transition::ParticipantTransition t) { return of(std::move(t)); }
};

// "observation authority does not match the checked record or request".
ModelError rejected();
Result<void> require(bool condition);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
