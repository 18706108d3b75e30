/*
 * Decides what a command does with one exact observation of the workspace. resolve_observation
 * first proves that the request, the observation and any attempt belong to the same stored record,
 * then visits the fact and hands each arm to its handler. Not-started facts lead towards an
 * action, completed ones towards a transition, ambiguous ones towards a halt or recovery, and
 * drift is recorded and then reported as an error. Preservation facts pass an extra check, in
 * which their prefix token must agree with the pending action's owner, kind and phase. The tokens
 * and facts are moved along this path, so each is used once.
 */
#include "workspace_ops/merge/v1_lifecycle/resolve/resolve.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

namespace {

using model::lifecycle::OperationState;
using K = ObservationKindName;
using Request = V1LifecycleRequest;
namespace t = transition;

std::unexpected<ModelError> refuse(std::string_view reason) { return std::unexpected(dispatch_error(reason)); }

// The cursor position a pending preservation action stands at.
PreservationCursorPosition position_of(const journal::PendingPreservationActionV1& pending) {
    using Pending = journal::PendingPreservationActionV1;
    // The phase is part of the position, so a prefix issued at an earlier phase of the same stash
    // no longer equals the position once the journal has advanced.
    if (const auto* stash = std::get_if<Pending::Stash>(&pending.value)) {
        return {PreservationCursorPosition::Stash{stash->phase}};
    }
    if (const auto* reset = std::get_if<Pending::ResetAttachedRef>(&pending.value)) {
        return {PreservationCursorPosition::ResetAttachedRef{reset->phase}};
    }
    return {PreservationCursorPosition::BackupRef{}};
}

// Returns a reference into the pending action, so it must not outlive it. The explicit return type
// on the lambda keeps the visit from copying the owner.
const journal::PreservationOwnerV1& owner_of(const journal::PendingPreservationActionV1& pending) {
    return std::visit([](const auto& action) -> const journal::PreservationOwnerV1& { return action.owner; },
                      pending.value);
}

// Step 3: the attempt belongs to this observation and to the record.
Result<void> check_attempt(const StoredV1Record& stored, const BoundObservationRequest& request,
                           const BoundExactObservation& observation, const BoundExecutionAttempt& attempt) {
    // A not-started fact has no need of a physical action in its key, because not_started derives
    // the action itself and compares it with the attempt there. For any other fact the binding is
    // required.
    const bool not_started = std::holds_alternative<NotStartedObservation>(observation.fact().value);
    const auto& physical = observation.key().physical;
    if (!not_started && !physical) return refuse("post-attempt observation has no physical action binding");
    // The dereference of physical is reached only when the fact is not a not-started one, and the
    // check above has then proved it present. Dropping or moving that check would read an empty
    // optional.
    const bool belongs = attempt.key().observation == request.key() &&
                         (not_started || attempt.key().action == *physical) && attempt.matches(stored);
    if (!belongs) return refuse("execution attempt does not match the fresh observation");
    return {};
}

Result<ObservationResolution> entry(const StoredV1Record&, Request request, const ObservationKind& kind,
                                    ExactObservationFact::Entry fact, bool attempted) {
    // Abandonment is decided before anything runs, so an attempt made by this command rules it
    // out.
    QOV_TRY(require(!attempted && kind.name == K::ParticipantAction));
    // The type of the entry and the request must agree: a rollback entry serves only Abort and a
    // preservation entry only Preserve. Any other pairing falls through to the refusal at the end.
    if (auto* rollback = std::get_if<PreparedRollbackEntry>(&fact.entry); rollback && request == Request::Abort) {
        return ObservationResolution::part(t::AbandonRollback{std::move(fact.not_started), std::move(*rollback)});
    }
    if (auto* preservation = std::get_if<PreparedPreservationEntry>(&fact.entry);
        preservation && request == Request::Preserve) {
        return ObservationResolution::part(t::AbandonPreservation{std::move(fact.not_started), std::move(*preservation)});
    }
    return refuse("abandonment entry does not match the bound request");
}

Result<ObservationResolution> preservation(const StoredV1Record& stored, Request request,
                                           const BoundObservationRequest& observation_request,
                                           PreservationObservation fact, std::optional<BoundExecutionAttempt> attempt) {
    const ObservationKind& kind = observation_request.key().kind;
    // fact.pending is copied into the action for this comparison, so it is still whole when it is
    // moved below.
    QOV_TRY(require(kind.name == K::PreservationCursor && preservation_prefix_authorizes(stored, fact.pending, fact.prefix) &&
                    physical_matches(stored, kind, PhysicalActionKind{PhysicalActionKind::Preservation{fact.pending}})));
    // Without an attempt the fact's step is dropped and the action is bound for execution instead.
    // The step is passed to completed only after this command has run the action without a
    // failure.
    if (!attempt) {
        return not_started(stored, request, observation_request,
                           NotStartedObservation{NotStartedObservation::Preservation{std::move(fact.pending),
                                                                                     std::move(fact.prefix)}},
                           std::nullopt);
    }
    // The failure comes first even though the observation shows the goal, so a failed attempt
    // never advances the cursor.
    QOV_TRY(attempt_failure(*attempt));
    return completed(stored, request, kind, CompletedObservation{std::move(fact.step)});
}

Result<ObservationResolution> preservation_ambiguous(const StoredV1Record& stored, const ObservationKind& kind,
                                                     ExactObservationFact::PreservationAmbiguous fact,
                                                     const std::optional<BoundExecutionAttempt>& attempt) {
    QOV_TRY(require(kind.name == K::PreservationCursor));
    // This fact brings a prefix but no action of its own, so the journal's pending action is what
    // the prefix is checked against. Without one there is nothing to compare.
    if (!stored.record.pending_preservation) return std::unexpected(rejected());
    const auto& pending = *stored.record.pending_preservation;
    QOV_TRY(require(preservation_prefix_authorizes(stored, pending, fact.prefix) &&
                    physical_matches(stored, kind, PhysicalActionKind{PhysicalActionKind::Preservation{pending}})));
    // This returns an error for an attempt of either outcome, so the ambiguity below is considered
    // only when the command has run nothing yet.
    QOV_TRY(preservation_attempt_without_pending_goal(attempt));
    return ambiguous(stored, std::move(fact.evidence));
}

}  // namespace

bool preservation_prefix_authorizes(const StoredV1Record& stored, const journal::PendingPreservationActionV1& pending,
                                    const VerifiedPreservationCursorPrefix& prefix) {
    const journal::PreservationOwnerV1& owner = owner_of(pending);
    // The contents are compared before the token binding. A prefix can be validly bound to the
    // record and still stand for another owner or phase.
    if (prefix.payload().owner != owner || prefix.payload().position != position_of(pending)) return false;
    constexpr const TokenSlot& slot = slot_of(TokenId::VerifiedPreservationCursorPrefix);
    // The lane comes from the owner rather than the token slot, because each preservation owner is
    // matched in its own lane; step and status are fixed by the slot.
    return prefix.matches(stored, preservation_owner_lane(owner), slot.step, slot.status);
}

Result<void> preservation_attempt_without_pending_goal(const std::optional<BoundExecutionAttempt>& attempt) {
    if (!attempt) return {};
    QOV_TRY(attempt_failure(*attempt));
    return refuse("preservation success lacks a fresh durability-pending goal");
}

Result<ObservationResolution> ambiguous(const StoredV1Record& stored, BoundAmbiguityEvidence evidence) {
    // The evidence must belong to this record before the state is considered, so stale evidence
    // can cause neither a halt nor a recovery.
    QOV_TRY(require(evidence.matches(stored)));
    const auto& record = stored.record;
    // The lambda moves the evidence out, so it may run at most once. Each case that calls it
    // returns at once.
    const auto recovery = [&] { return ObservationResolution::of(t::RecoveryTransition{t::EnterRecovery{std::move(evidence)}}); };
    switch (record.state) {
        case OperationState::Executing:
            // With a halt cause already recorded the merge halts and the evidence is left unused;
            // otherwise an executing merge enters recovery.
            if (has_halt_cause(record)) return ObservationResolution::op(t::Halt{});
            return recovery();
        case OperationState::AwaitingResolution:
        case OperationState::Halted:
        case OperationState::Finalizing: return recovery();
        case OperationState::Preserving:
            // Preserving and rolling back can enter recovery only with a pending journal action.
            // Between steps no such owner is recorded, and the case leaves the switch for the
            // refusal.
            if (record.pending_preservation) return recovery();
            break;
        case OperationState::RollingBack:
            if (record.pending_rollback) return recovery();
            break;
        case OperationState::Completed:
        case OperationState::Aborted:
        case OperationState::RecoveryRequired: break;
    }
    return refuse("ambiguity has no representable recovery origin and persisted owner");
}

Result<ObservationResolution> resolve_observation(const StoredV1Record& stored, V1LifecycleRequest request,
                                                  BoundObservationRequest observation_request,
                                                  BoundExactObservation observation,
                                                  std::optional<BoundExecutionAttempt> attempt) {
    // The bindings are checked from the outside in: the request against the record, the
    // observation against the request, and then the attempt against both. The later checks rely on
    // the earlier ones.
    if (!observation_request.matches(stored, request)) return refuse("observation request binding is stale");
    if (!observation.matches(stored, observation_request)) return refuse("exact observation binding is stale");
    if (attempt) QOV_TRY(check_attempt(stored, observation_request, observation, *attempt));
    const ObservationKind& kind = observation_request.key().kind;
    // The visitor holds references to the parameters of this function and is used only within the
    // call. The attempt is a non-const reference so that an arm can move it on.
    struct Visit {
        const StoredV1Record& stored;
        Request request;
        const BoundObservationRequest& observation_request;
        const ObservationKind& kind;
        std::optional<BoundExecutionAttempt>& attempt;

        Result<ObservationResolution> operator()(NotStartedObservation& fact) const {
            return not_started(stored, request, observation_request, std::move(fact), std::move(attempt));
        }
        Result<ObservationResolution> operator()(ExactObservationFact::Entry& fact) const {
            return entry(stored, request, kind, std::move(fact), attempt.has_value());
        }
        Result<ObservationResolution> operator()(CompletedObservation& fact) const {
            // A failed publication whose effect is now visible stops here. Other failed attempts
            // go on to completed, because the observation and not the reported result decides.
            if (attempt) QOV_TRY(publication_failure_after_effect(*attempt));
            return completed(stored, request, kind, std::move(fact));
        }
        Result<ObservationResolution> operator()(PreservationObservation& fact) const {
            return preservation(stored, request, observation_request, std::move(fact), std::move(attempt));
        }
        Result<ObservationResolution> operator()(BoundAmbiguityEvidence& evidence) const {
            // With a preservation step pending, ambiguity must arrive as PreservationAmbiguous,
            // which carries the prefix to be checked. Plain evidence would bypass that check.
            if (kind.name == K::PreservationCursor && stored.record.pending_preservation) {
                return std::unexpected(rejected());
            }
            return ambiguous(stored, std::move(evidence));
        }
        Result<ObservationResolution> operator()(ExactObservationFact::PreservationAmbiguous& fact) const {
            return preservation_ambiguous(stored, kind, std::move(fact), attempt);
        }
        Result<ObservationResolution> operator()(ExactObservationFact::Drift& fact) const {
            // The drift is to be recorded and the command still fails, so both the transition and
            // the error travel in one result.
            return ObservationResolution{ObservationResolution::TransitionThenFail{
                t::V1Transition{t::DriftTransition{t::RecordOperationDrift{std::move(fact.drift)}}},
                std::move(fact.error)}};
        }
    };
    // The fact needs a named, non-const local because the visitor's arms take non-const references
    // and move out of them. The observation is spent after this line and must not be read again.
    auto fact = std::move(observation).into_fact();
    return std::visit(Visit{stored, request, observation_request, kind, attempt}, fact.value);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
