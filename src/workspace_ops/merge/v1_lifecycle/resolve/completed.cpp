/*
 * Turns a completed observation into the transition, or the response, that the merge takes next.
 * completed looks up the requested kind and the completion's arm in a table, applies the row's
 * request condition and calls its handler, which moves the authority tokens out of the observation
 * into the transition it returns. The stored record is not changed here; handlers read it only to
 * choose between transitions or to issue a token. A pairing without a row and a fact about another
 * member than the one requested are refused.
 */
#include "workspace_ops/merge/v1_lifecycle/resolve/resolve.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

namespace {

using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;
using K = ObservationKindName;
using Request = V1LifecycleRequest;
namespace t = transition;

// Being a std::unexpected, it converts to whatever Result type the caller returns.
std::unexpected<ModelError> mismatch() {
    return std::unexpected(dispatch_error("completed fact does not match the bound request and observation"));
}
// For an outcome whose accompanying entry the current state or request does not accept.
std::unexpected<ModelError> entry_mismatch() {
    return std::unexpected(dispatch_error("participant outcome entry does not match the bound request"));
}

using Handler = Result<ObservationResolution> (*)(const StoredV1Record&, Request, const ObservationKind&,
                                                  CompletedObservation&);

// ---- one handler per accepted pairing of kind and arm

Result<ObservationResolution> participant_preparation(const StoredV1Record& stored, Request, const ObservationKind& kind,
                                                      CompletedObservation& observation) {
    auto& fact = std::get<ParticipantFact>(observation.value).value;
    // The member comparison is part of the condition, so a token prepared for another participant
    // falls through to the error at the end instead of being applied.
    if (auto* prepared = std::get_if<ParticipantFact::PreparedAction>(&fact);
        prepared && prepared->token.payload().member_id == kind.member_id) {
        // A conflicted target prepared again while awaiting resolution first resumes execution;
        // the next iteration observes its preparation once more.
        if (stored.record.state == OperationState::AwaitingResolution &&
            prepared->token.payload().row.state == ParticipantState::Conflicted) {
            // The prepared token is dropped here, as ResumeExecution carries none.
            return ObservationResolution::op(t::ResumeExecution{});
        }
        return ObservationResolution::part(t::PrepareParticipant{std::move(prepared->token)});
    }
    if (auto* failed = std::get_if<ParticipantFact::PreparationFailed>(&fact);
        failed && failed->token.payload().member_id == kind.member_id) {
        return ObservationResolution::part(t::PreparationFailure{std::move(failed->token)});
    }
    return std::unexpected(dispatch_error("participant preparation fact does not match its member"));
}

// Null means the fact holds no outcome. Otherwise the pointer looks into the fact, so it must be
// read before the outcome is moved into a transition.
const VerifiedParticipantOutcome* outcome_of(const ParticipantFact& fact) {
    return std::visit(
        [](const auto& f) -> const VerifiedParticipantOutcome* {
            // Decided at compile time by whether the alternative has an outcome member, so a new
            // alternative with one is picked up without a change here.
            if constexpr (requires { f.outcome; }) {
                return &f.outcome;
            } else {
                return nullptr;
            }
        },
        fact.value);
}

Result<ObservationResolution> participant_action(const StoredV1Record& stored, Request request,
                                                 const ObservationKind& kind, CompletedObservation& observation) {
    auto& fact = std::get<ParticipantFact>(observation.value);
    const VerifiedParticipantOutcome* outcome = outcome_of(fact);
    if (outcome == nullptr) return std::unexpected(dispatch_error("participant action requires an outcome fact"));
    // Checked ahead of the state branches, so each transition below carries an outcome for the
    // member that was asked about.
    QOV_TRY(require(outcome->payload().member_id == kind.member_id));
    auto& value = fact.value;
    // Outside Halted a plain outcome is recorded and one with a rollback or preservation entry is
    // refused, whatever the request.
    if (stored.record.state != OperationState::Halted) {
        if (auto* plain = std::get_if<ParticipantFact::Outcome>(&value)) {
            return ObservationResolution::part(t::RecordOutcome{std::move(plain->outcome)});
        }
        return entry_mismatch();
    }
    if (auto* plain = std::get_if<ParticipantFact::Outcome>(&value)) {
        // ResumeStart and Continue drive the merge forward, yet they resume only when this outcome
        // removes the last halt cause. If another cause remains, the outcome is just recorded, as
        // it is for the other requests. The test has to read the outcome before either branch
        // moves it.
        const bool forward = request == Request::ResumeStart || request == Request::Continue;
        if (forward && !outcome_retains_halt(stored, plain->outcome)) {
            return ObservationResolution::part(t::ResumeHaltedOutcome{std::move(plain->outcome)});
        }
        return ObservationResolution::part(t::RecordOutcome{std::move(plain->outcome)});
    }
    // An outcome paired with an entry serves only the request the entry belongs to: a rollback
    // entry under Preserve fails this test and the next and ends in the refusal. Outcome and entry
    // travel in one transition.
    if (auto* rollback = std::get_if<ParticipantFact::OutcomeWithRollback>(&value); rollback && request == Request::Abort) {
        return ObservationResolution::part(t::HaltedOutcomeRollback{std::move(rollback->outcome), std::move(rollback->entry)});
    }
    if (auto* preservation = std::get_if<ParticipantFact::OutcomeWithPreservation>(&value);
        preservation && request == Request::Preserve) {
        return ObservationResolution::part(t::HaltedOutcomePreservation{std::move(preservation->outcome), std::move(preservation->entry)});
    }
    return entry_mismatch();
}

Result<ObservationResolution> participants_complete(const StoredV1Record&, Request, const ObservationKind&,
                                                    CompletedObservation& observation) {
    // This std::get cannot miss, since the table lets only the ParticipantsComplete arm reach the
    // handler.
    return ObservationResolution::op(t::EnterFinalizing{std::move(std::get<VerifiedParticipants>(observation.value))});
}

// A recorded invalid root-candidate metadata row is cleared before the acceptance is frozen; the
// acceptance itself is observed again on a later iteration.
Result<ObservationResolution> acceptance(const StoredV1Record& stored, Request, const ObservationKind&,
                                         CompletedObservation& observation) {
    for (const auto& row : stored.record.operation_drift) {
        if (row.kind != model::common::OperationDriftKind::RootCandidateMetadataInvalid) continue;
        // The token carries the row's own kind and message. Returning at the first match means one
        // pass clears at most one row, and the prepared acceptance in hand is discarded.
        auto token = QOV_TRY(BoundOperationDrift::issue(AuthorityIssuer(stored), "@operation", "clear_drift", "verified",
                                                        model::common::OperationDrift{row.kind, row.message}));
        return ObservationResolution::of(t::DriftTransition{t::ClearOperationDrift{std::move(token)}});
    }
    return ObservationResolution::of(t::AcceptanceTransition{t::FreezeAcceptance{std::move(std::get<PreparedAcceptedWorkspace>(observation.value))}});
}

Result<ObservationResolution> publication(const StoredV1Record&, Request, const ObservationKind&,
                                          CompletedObservation& observation) {
    // All overloads but the last yield a publication transition; completing the publication is an
    // operation transition, so that one returns a whole resolution. Every fact alternative needs
    // an overload, or the visit does not compile.
    struct Visit {
        t::PublicationTransition operator()(PublicationFact::Decision& f) const {
            // The payload must be read before the token is moved; a true one means that a
            // publication is required.
            if (f.token.payload()) return t::ClassifyRequired{std::move(f.token)};
            return t::ClassifyNone{std::move(f.token)};
        }
        t::PublicationTransition operator()(PublicationFact::ValidationBegins&) const {
            return t::BeginResultValidation{};
        }
        t::PublicationTransition operator()(PublicationFact::MigratedResults& f) const {
            if (f.token.payload()) return t::ValidatedPublicationRequired{std::move(f.token)};
            return t::ValidatedNoPublication{std::move(f.token)};
        }
        t::PublicationTransition operator()(PublicationFact::Candidate& f) const { return t::PrepareCandidate{std::move(f.token)}; }
        t::PublicationTransition operator()(PublicationFact::EvidenceIntent& f) const { return t::BeginEvidence{std::move(f.token)}; }
        t::PublicationTransition operator()(PublicationFact::EvidenceResult& f) const { return t::RecordEvidence{std::move(f.token)}; }
        t::PublicationTransition operator()(PublicationFact::PublicationIntent& f) const {
            return t::BeginCandidatePublication{std::move(f.token)};
        }
        t::PublicationTransition operator()(PublicationFact::CandidatePublished& f) const {
            return t::CandidatePublished{std::move(f.token)};
        }
        t::PublicationTransition operator()(PublicationFact::Verified& f) const {
            return t::PublicationVerified{std::move(f.token)};
        }
        ObservationResolution operator()(PublicationFact::OperationComplete& f) const {
            return ObservationResolution::op(t::CompletePublication{std::move(f.token)});
        }
    };
    return std::visit(
        [](auto& f) -> ObservationResolution {
            auto result = Visit{}(f);
            // Tells the two return types apart at compile time: a resolution passes through, a
            // transition is wrapped first.
            if constexpr (std::is_same_v<decltype(result), ObservationResolution>) {
                return result;
            } else {
                return ObservationResolution::of(std::move(result));
            }
        },
        std::get<PublicationFact>(observation.value).value);
}

// Evidence a finalizing merge had pending is recorded before the merge turns around.
Result<ObservationResolution> pending_evidence(const StoredV1Record&, Request, const ObservationKind&,
                                               CompletedObservation& observation) {
    auto& fact = std::get<PublicationFact>(observation.value).value;
    auto* evidence = std::get_if<PublicationFact::EvidenceResult>(&fact);
    // Other publication facts are refused although the table accepted their arm. The preservation
    // or rollback entry is not begun here, so it needs an observation of its own.
    if (evidence == nullptr) return mismatch();
    return ObservationResolution::of(t::PublicationTransition{t::RecordEvidence{std::move(evidence->token)}});
}

Result<ObservationResolution> begin_preservation(const StoredV1Record&, Request, const ObservationKind&,
                                                 CompletedObservation& observation) {
    return ObservationResolution::op(t::BeginPreservation{std::move(std::get<PreparedPreservationEntry>(observation.value))});
}

Result<ObservationResolution> begin_rollback(const StoredV1Record&, Request, const ObservationKind&,
                                             CompletedObservation& observation) {
    // The table admits this handler only for Abort, but preservation_step can begin rollback too,
    // under any request.
    return ObservationResolution::op(t::BeginRollback{std::move(std::get<PreparedRollbackEntry>(observation.value))});
}

// The facts of a family listed in the order of its transitions: the fact at position I becomes the
// transition at position I, carrying the fact's token.
template <class Family, class Facts, std::size_t... I>
Family by_position(Facts& facts, std::index_sequence<I...>) {
    // The fold tests each position and fills the optional at the one that matches: a fact at index
    // 3 becomes alternative 3. The zeros only give both branches of the conditional the same type.
    std::optional<Family> out;
    ((facts.index() == I
          ? (out.emplace(std::in_place_index<I>, std::variant_alternative_t<I, Family>{std::move(std::get<I>(facts))}), 0)
          : 0),
     ...);
    // Needs a fact index below the size of Family, or the optional is still empty here. The step
    // handlers ensure this by taking out the extra facts first.
    return std::move(*out);
}

template <class Family, class Facts>
ObservationResolution transition_at(Facts& facts) {
    // The sequence is sized by the family, not by the facts, so facts listed after the last
    // transition are not paired. A transition added or moved must be matched in the fact list, or
    // facts pair with the wrong transition or fail to compile.
    return ObservationResolution::of(by_position<Family>(facts, std::make_index_sequence<std::variant_size_v<Family>>{}));
}

// Step n below 10 is the preservation transition n; step 10 begins rollback.
Result<ObservationResolution> preservation_step(const StoredV1Record&, Request, const ObservationKind&,
                                                CompletedObservation& observation) {
    auto& step = std::get<PreservationStepFact>(observation.value).value;
    // Must come before transition_at, because the rollback entry lies past the last preservation
    // transition and has no partner there.
    if (auto* entry = std::get_if<PreparedRollbackEntry>(&step)) return ObservationResolution::op(t::BeginRollback{std::move(*entry)});
    return transition_at<t::PreservationTransition>(step);
}

// Facts 0 to 7 are the journal transitions; 8 records a participant aborted without mutation, 9
// ends rollback.
Result<ObservationResolution> rollback_step(const StoredV1Record&, Request, const ObservationKind&,
                                            CompletedObservation& observation) {
    auto& fact = std::get<RollbackFact>(observation.value).value;
    // This fact and the exhausted one have no journal transition, so both are taken out before the
    // mapping by position. The first concerns one participant, the second the whole operation.
    if (auto* no_mutation = std::get_if<VerifiedNoMutationAbort>(&fact)) {
        return ObservationResolution::part(t::RecordNoMutationAbort{std::move(*no_mutation)});
    }
    if (auto* exhausted = std::get_if<VerifiedRollbackExhausted>(&fact)) return ObservationResolution::op(t::ExhaustRollback{std::move(*exhausted)});
    return transition_at<t::RollbackTransition>(fact);
}

Result<ObservationResolution> resume_recovery(const StoredV1Record&, Request, const ObservationKind&,
                                              CompletedObservation& observation) {
    return ObservationResolution::of(t::RecoveryTransition{t::ResumeRecovery{std::move(std::get<VerifiedRecoveryOrigin>(observation.value))}});
}

Result<ObservationResolution> archived(const StoredV1Record&, Request, const ObservationKind&, CompletedObservation&) {
    // Archiving yields a response instead of a transition, so the observation goes unused.
    return ObservationResolution{ObservationResolution::Respond{ResponseDisposition::Archived}};
}

// The accepted pairings: requested kind, arm of the completion, the one request that may use it
// (none: any), and what it becomes. Every other pairing is refused.
struct CompletedRow {
    ObservationKindName kind;
    CompletedArm arm;
    std::optional<Request> request;
    Handler handler;
};
// No pair of kind and arm occurs twice, so a request condition can only admit or refuse, never
// pick another handler, and row order has no effect. Handlers that read their arm with std::get
// would throw if a row named the wrong one. Pending evidence is taken under any request, while the
// entries themselves demand Preserve or Abort.
constexpr CompletedRow completed_rows[] = {
    {K::ParticipantPreparation, CompletedArm::Participant, std::nullopt, &participant_preparation},
    {K::ParticipantAction, CompletedArm::Participant, std::nullopt, &participant_action},
    {K::ParticipantsComplete, CompletedArm::ParticipantsComplete, std::nullopt, &participants_complete},
    {K::Acceptance, CompletedArm::Acceptance, std::nullopt, &acceptance},
    {K::Publication, CompletedArm::Publication, std::nullopt, &publication},
    {K::PreservationEntry, CompletedArm::Publication, std::nullopt, &pending_evidence},
    {K::PreservationEntry, CompletedArm::PreservationEntry, Request::Preserve, &begin_preservation},
    {K::PreservationCursor, CompletedArm::PreservationStep, std::nullopt, &preservation_step},
    {K::RollbackEntry, CompletedArm::Publication, std::nullopt, &pending_evidence},
    {K::RollbackEntry, CompletedArm::RollbackEntry, Request::Abort, &begin_rollback},
    {K::RollbackCursor, CompletedArm::RollbackStep, std::nullopt, &rollback_step},
    {K::Recovery, CompletedArm::Recovery, std::nullopt, &resume_recovery},
    {K::Archive, CompletedArm::Archive, Request::Archive, &archived},
};

}  // namespace

bool outcome_retains_halt(const StoredV1Record& stored, const VerifiedParticipantOutcome& outcome) {
    // Works on a copy with the one row replaced, leaving the stored record as it is. For a member
    // the record does not hold, the copy stays unchanged and the answer is whether the record has
    // a halt cause already.
    auto record = stored.record;
    const auto& payload = outcome.payload();
    if (auto it = record.participants.find(payload.member_id); it != record.participants.end()) it->second = payload.row;
    return has_halt_cause(record);
}

Result<ObservationResolution> completed(const StoredV1Record& stored, V1LifecycleRequest request,
                                        const ObservationKind& kind, CompletedObservation observation) {
    // The cast holds only while CompletedArm numbers the arms in the order of the variant's
    // alternatives; the two must change together, or facts select the wrong row.
    const auto arm = static_cast<CompletedArm>(observation.value.index());
    for (const CompletedRow& row : completed_rows) {
        if (row.kind != kind.name || row.arm != arm) continue;
        // A request that does not fit skips the row and, as the pair has no second one, ends in
        // the mismatch: a RollbackEntry completion under Preserve, for example.
        if (row.request && *row.request != request) continue;
        // The observation was taken by value, so the handler may move tokens out of it without
        // touching the caller's object.
        return row.handler(stored, request, kind, observation);
    }
    return mismatch();
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
