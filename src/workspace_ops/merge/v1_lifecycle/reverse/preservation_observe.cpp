/*
 * Answers one observation request of the preservation lane by dispatching on its kind and binding
 * the resulting fact to the record and the request. An entry is built in a fixed order: a preview
 * of the rewritten record, a visit that yields the publication hand-off, a second visit that
 * checks the workspace against that hand-off, and then the prepared entry. Both visits look at the
 * same preview, so they judge the same anticipated record. A pending participant goes through the
 * forward observer first, and its finding becomes the predecessor that the preview retires.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_observe.hpp"

#include <utility>
#include <variant>

#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/handoff.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_cursor.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_entry.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

namespace {

namespace entry = transition::reverse_entry;
namespace handoff = observe::finalization::handoff;
using authority::AuthorityIssuer;
using resolve::BoundExactObservation;
using resolve::CompletedObservation;
using resolve::ExactObservationFact;
using resolve::ParticipantFact;
using model::lifecycle::OperationState;
using Origin = model::v1::journal::RecoveryOriginStateV1;
using K = authority::ObservationKindName;
using Q = authority::V1LifecycleRequest;

std::unexpected<ModelError> recovery_refused(std::string message) {
    return std::unexpected(ModelError(ErrorCode::RecoveryEvidenceMismatch, std::move(message)));
}

std::unexpected<ModelError> another_observation() {
    return std::unexpected(
        ModelError(ErrorCode::PreservationEvidenceMismatch, "preservation lane received another observation"));
}

// Each visit is handed a permit issued for it, so building one entry asks for two: one for the
// hand-off and one for the preflight.
Result<authority::ReverseEntryInspectionPermit> permit(const StoredV1Record& stored) {
    return authority::ReverseEntryInspectionPermit::issue(AuthorityIssuer(stored), authority::EmptyPayload{});
}

// The publication hand-off the live root shows for the previewed entry, or the evidence commit
// the engine must record first.
Result<handoff::HandoffAuthority> inspect_handoff(const operation::OperationServices& services,
                                                  const StoredV1Record& stored,
                                                  const entry::PreparedReverseEntryView& view) {
    return entry::visit_reverse_entry(QOV_TRY(permit(stored)), stored, view, handoff::PublicationHandoffVisitor(services));
}

Result<authority::PreparedPreservationEntry> prepare_from_handoff(const operation::OperationServices& services,
                                                                  const StoredV1Record& stored,
                                                                  const entry::PreparedReverseEntryView& view,
                                                                  authority::VerifiedPublicationHandoff verified) {
    // The visitor holds a reference to the hand-off, so the hand-off may be moved into the entry
    // once this visit has returned and not before.
    auto preflight = QOV_TRY(
        entry::visit_reverse_entry(QOV_TRY(permit(stored)), stored, view, PreservationEntryVisitor(services, verified)));
    return rollback::prepare_preservation_entry(stored, view, std::move(verified), std::move(preflight));
}

// A record in recovery from preserving resumes only when its pending step is exactly before or
// after on an unmoved prefix.
Result<ExactObservationFact> recovery(const operation::OperationServices& services,
                                      const StoredV1Record& stored) {
    // The record's own context is tested before the live workspace: without a retained origin, or
    // with one from another lane, the pending step would be judged by rules that do not belong to
    // it.
    const auto& context = stored.record.recovery_context;
    if (!context) return recovery_refused("preserving recovery has no retained origin context");
    if (context->origin_state != Origin::Preserving) {
        return recovery_refused("preservation verifier received a different recovery origin");
    }
    // There are two ways to fail here. An error from the check is passed on with its own code,
    // while a plain false becomes the recovery refusal below.
    if (!QOV_TRY(pending_recovery_is_exact(services, stored))) {
        return recovery_refused("live preservation state is neither the exact before nor after state");
    }
    // The token attests the origin state and carries no step result. The pending action stays in
    // the record, to be observed again as an ordinary cursor.
    auto verified = QOV_TRY(authority::VerifiedRecoveryOrigin::issue(AuthorityIssuer(stored), Origin::Preserving));
    return ExactObservationFact{CompletedObservation{std::move(verified)}};
}

}  // namespace

Result<BoundExactObservation> observe(const operation::OperationServices& services,
                                      const operation::OperationContext& context, const StoredV1Record& stored,
                                      const authority::BoundObservationRequest& request) {
    const auto& key = request.key();
    // The lambda lets each arm return early with its own error and still leaves one place where a
    // fact is bound.
    auto fact = [&]() -> Result<ExactObservationFact> {
        switch (key.kind.name) {
            case K::ParticipantAction:
                // The participant and entry kinds are answered under Preserve alone, since both
                // lead to a preservation entry. The cursor and recovery arms place no condition on
                // the request here; they depend on what the record holds.
                if (key.request != Q::Preserve) return another_observation();
                return observe_preserve_participant(services, context, stored, request, key.kind.member_id);
            case K::PreservationEntry:
                if (key.request != Q::Preserve) return another_observation();
                return observe_entry(services, stored);
            case K::PreservationCursor: return observe_cursor(services, context, stored);
            case K::Recovery: return recovery(services, stored);
            default: return another_observation();
        }
    }();
    if (!fact) return std::unexpected(std::move(fact).error());
    // An unbound fact does not leave this function: the bind ties it to this record and request,
    // so that it cannot answer a later question.
    return BoundExactObservation::issue(stored, request, std::move(*fact));
}

Result<ExactObservationFact> observe_entry(const operation::OperationServices& services,
                                           const StoredV1Record& stored) {
    // ActionFree states that no pending action has to be retired, in contrast to the two
    // participant predecessors used further down.
    const auto view = QOV_TRY(entry::preview_reverse_entry(stored, Q::Preserve, entry::ActionFree{}));
    auto found = QOV_TRY(inspect_handoff(services, stored, view));
    // Evidence that must be recorded first is a successful answer, not a refusal. The engine
    // writes it, and a later observation of the entry can then find the hand-off verified.
    if (auto* evidence = std::get_if<authority::VerifiedEvidenceResult>(&found)) {
        return ExactObservationFact{CompletedObservation{
            resolve::PublicationFact{resolve::PublicationFact::EvidenceResult{std::move(*evidence)}}}};
    }
    auto prepared = QOV_TRY(
        prepare_from_handoff(services, stored, view, std::get<authority::VerifiedPublicationHandoff>(std::move(found))));
    return ExactObservationFact{CompletedObservation{std::move(prepared)}};
}

Result<ExactObservationFact> observe_preserve_participant(const operation::OperationServices& services,
                                                          const operation::OperationContext& context,
                                                          const StoredV1Record& stored,
                                                          const authority::BoundObservationRequest& request,
                                                          std::string_view member_id) {
    // Nothing ran a participant in this invocation: the abort only settles what a run left.
    auto forward = QOV_TRY(observe::forward::observe_forward(services, context, stored, request, false));
    ExactObservationFact fact = std::move(forward).into_fact();

    // Not started for this member leads to abandonment. A not-started fact of another shape, or
    // for another member, is returned as it was found, so no entry is prepared on the strength of
    // somebody else's action.
    if (const auto* not_started = std::get_if<resolve::NotStartedObservation>(&fact.value)) {
        const auto* participant = std::get_if<resolve::NotStartedObservation::Participant>(&not_started->value);
        if (participant != nullptr && participant->member_id == member_id) {
            const std::string id(member_id);
            auto abandoned = QOV_TRY(authority::VerifiedParticipantNotStarted::issue(
                AuthorityIssuer(stored), id, "participant_action", "not_started", id));
            auto prepared = QOV_TRY(prepare_participant_entry(services, stored, entry::ParticipantAbandonment{abandoned}));
            // The fact carries the entry together with the abandonment it was built on, so the
            // rewrite that starts preserving can also clear the pending participant.
            return ExactObservationFact{ExactObservationFact::Entry{std::move(prepared), std::move(abandoned)}};
        }
        return fact;
    }
    // Outside a halted merge an outcome goes back as found, with no preservation entry joined to
    // it.
    if (stored.record.state != OperationState::Halted) return fact;
    // Each pointer is null when the one before it is, so a single test at the end covers every
    // other shape of fact as well as an outcome that belongs to another member.
    const auto* completed = std::get_if<CompletedObservation>(&fact.value);
    const auto* participant = completed ? std::get_if<ParticipantFact>(&completed->value) : nullptr;
    const auto* outcome = participant ? std::get_if<ParticipantFact::Outcome>(&participant->value) : nullptr;
    if (outcome == nullptr || outcome->outcome.payload().member_id != member_id) return fact;
    auto settled = outcome->outcome;
    auto prepared = QOV_TRY(prepare_participant_entry(services, stored, entry::ParticipantOutcome{settled}));
    return ExactObservationFact{CompletedObservation{
        ParticipantFact{ParticipantFact::OutcomeWithPreservation{std::move(settled), std::move(prepared)}}}};
}

Result<authority::PreparedPreservationEntry> prepare_participant_entry(
    const operation::OperationServices& services, const StoredV1Record& stored,
    const entry::EntryPredecessor& predecessor) {
    // The predecessor goes into the preview, so the checks that follow see the record with the
    // participant already retired, not the one on disk.
    const auto view = QOV_TRY(entry::preview_reverse_entry(stored, Q::Preserve, predecessor));
    auto found = QOV_TRY(inspect_handoff(services, stored, view));
    auto* verified = std::get_if<authority::VerifiedPublicationHandoff>(&found);
    // observe_entry can return evidence as a fact of its own, but this result has room for a
    // prepared entry alone, so the same finding has to be an error here.
    if (verified == nullptr) {
        return fail(ErrorCode::PreservationEvidenceMismatch,
                    "participant preservation entry must first record publication evidence");
    }
    return prepare_from_handoff(services, stored, view, std::move(*verified));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
