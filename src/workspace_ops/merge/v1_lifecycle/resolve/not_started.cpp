/*
 * Turns an observation that a step has not yet happened into either a bound action to run or an
 * answer about an attempt that changed nothing. not_started derives the action from the fact, then
 * has physical_matches check it against the stored journal through a table keyed by the requested
 * kind. When this command has already run something, the attempt decides next: the same action
 * goes to no_progress, a different one may stop the command or be passed over as history. Only
 * after those checks is a BoundPhysicalAction issued. Nothing here writes the record, so failures
 * leave as transitions or as errors.
 */
#include <algorithm>

#include "workspace_ops/merge/v1_lifecycle/resolve/resolve.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_participant.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

namespace {

using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;
using model::lifecycle::PublicationStep;
using model::v1::MergeOperationRecordV1;
using K = ObservationKindName;

// ---- which recorded journal state allows an action, by requested kind

bool participant_allowed(const MergeOperationRecordV1& record, const ObservationKind& kind,
                         const PhysicalActionKind& action) {
    // get_if yields null when the action is of another kind, so a mismatched kind is a plain no
    // rather than an exception. The member must also be the one the request named, or an action
    // for one participant could run under a request for another.
    const auto* participant = std::get_if<PhysicalActionKind::Participant>(&action.value);
    if (participant == nullptr || participant->member_id != kind.member_id) return false;
    const auto it = record.participants.find(kind.member_id);
    // Both the row and its pending action must exist before the comparison. The action is compared
    // as a whole value, so one that differs from the journal in a single field is not allowed.
    return it != record.participants.end() && it->second.pending_action && *it->second.pending_action == participant->action;
}

// The evidence commit before evidence is recorded, the four candidate writes after.
bool publication_allowed(const MergeOperationRecordV1& record, const ObservationKind&, const PhysicalActionKind& action) {
    const auto* publication = std::get_if<PhysicalActionKind::Publication>(&action.value);
    // The candidate must be recorded even for the evidence commit, so neither publication step can
    // run ahead of it.
    if (publication == nullptr || !record.accepted_workspace || !record.publication || !record.publication->candidate) {
        return false;
    }
    const auto& progress = *record.publication;
    if (publication->action == PublicationPhysicalAction::EvidenceCommit) {
        // Once composition_commit is recorded the evidence commit is no longer allowed, even if
        // the step still reads CommittingEvidence. That keeps the commit from being made twice.
        return progress.step == PublicationStep::CommittingEvidence && !progress.composition_commit;
    }
    return progress.step == PublicationStep::PublishingCandidate && progress.composition_commit.has_value();
}

// The recorded step, unless its phases are all done.
bool preservation_allowed(const MergeOperationRecordV1& record, const ObservationKind&, const PhysicalActionKind& action) {
    const auto* preservation = std::get_if<PhysicalActionKind::Preservation>(&action.value);
    // The comparison covers the phase too. If the journal holds a stash at one phase and the
    // action names the next, the answer is no until the journal itself has advanced.
    if (preservation == nullptr || !record.pending_preservation || *record.pending_preservation != preservation->action) {
        return false;
    }
    using Pending = journal::PendingPreservationActionV1;
    const auto& pending = preservation->action.value;
    if (const auto* stash = std::get_if<Pending::Stash>(&pending)) {
        return stash->phase != journal::PreservationStashPhaseV1::Complete;
    }
    if (const auto* reset = std::get_if<Pending::ResetAttachedRef>(&pending)) {
        return reset->phase != journal::PreservationRefResetPhaseV1::Complete;
    }
    // A backup ref has no phase to test here, so being the recorded pending action is enough.
    return true;
}

// The recorded rollback step of the same kind, still to do.
bool rollback_allowed(const MergeOperationRecordV1& record, const ObservationKind&, const PhysicalActionKind& action) {
    const auto* rollback = std::get_if<PhysicalActionKind::Rollback>(&action.value);
    if (rollback == nullptr || !record.pending_rollback) return false;
    using Pending = journal::PendingRollbackActionV1;
    const auto& recorded = record.pending_rollback->value;
    const auto& named = rollback->action.value;
    // The std::get calls on the named action below throw if it holds another alternative, so the
    // equal index has to be established first.
    if (recorded.index() != named.index()) return false;
    if (const auto* evidence = std::get_if<Pending::PublicationEvidence>(&recorded)) {
        const auto& asked = std::get<Pending::PublicationEvidence>(named);
        // For evidence and root metadata only the next step is compared, not the whole action. A
        // recorded Complete is refused even when the action also says Complete, since no physical
        // work is left.
        return evidence->next_step == asked.next_step && evidence->next_step != journal::EvidenceRollbackStepV1::Complete;
    }
    if (const auto* root = std::get_if<Pending::SelectedRootMetadata>(&recorded)) {
        const auto& asked = std::get<Pending::SelectedRootMetadata>(named);
        return root->next_step == asked.next_step && root->next_step != journal::RootMetadataRollbackStepV1::Complete;
    }
    // With the two other alternatives handled above, this get relies on Participant being what
    // remains. A further rollback alternative would need its own branch before this line.
    const auto& participant = std::get<Pending::Participant>(recorded);
    const auto& asked = std::get<Pending::Participant>(named);
    return participant.member_id == asked.member_id && participant.action == asked.action &&
           participant.terminal_state == asked.terminal_state;
}

// The archive action carries nothing to compare, so the record's terminal state is the whole
// condition.
bool archive_allowed(const MergeOperationRecordV1& record, const ObservationKind&, const PhysicalActionKind& action) {
    return std::holds_alternative<PhysicalActionKind::Archive>(action.value) &&
           (record.state == OperationState::Completed || record.state == OperationState::Aborted);
}

// One row ties a requested kind to its predicate. The predicates share one signature so they fit
// the table, which is why some of them leave the kind unnamed.
struct AllowedRow {
    ObservationKindName kind;
    bool (*allowed)(const MergeOperationRecordV1&, const ObservationKind&, const PhysicalActionKind&);
};
// Every other kind authorises no physical action.
constexpr AllowedRow allowed_by_kind[] = {
    {K::ParticipantAction, &participant_allowed},
    {K::Publication, &publication_allowed},
    {K::PreservationCursor, &preservation_allowed},
    {K::RollbackCursor, &rollback_allowed},
    {K::Archive, &archive_allowed},
};

// ---- the action a not-started fact names

Result<PhysicalActionKind> derive_action(const StoredV1Record& stored, NotStartedObservation observation) {
    // The call operators take their alternatives by non-const reference so that they can move the
    // contents out. This works because derive_action owns its observation by value.
    struct Visit {
        const StoredV1Record& stored;
        Result<PhysicalActionKind> operator()(NotStartedObservation::Participant& p) const {
            return PhysicalActionKind{PhysicalActionKind::Participant{std::move(p.member_id), std::move(p.action)}};
        }
        Result<PhysicalActionKind> operator()(NotStartedObservation::Publication& p) const {
            // The payload is read first because the expected status depends on which publication
            // action it names. A token issued for one action therefore does not match under the
            // status of another.
            const PublicationPhysicalAction action = p.authority.payload();
            constexpr const TokenSlot& slot = slot_of(TokenId::PublicationActionAuthority);
            QOV_TRY(require(p.authority.matches(stored, slot.lane, slot.step, publication_action_status(action))));
            return PhysicalActionKind{PhysicalActionKind::Publication{action}};
        }
        Result<PhysicalActionKind> operator()(NotStartedObservation::Preservation& p) const {
            // The prefix is checked against p.action before that action is moved into the result.
            // Swapping the two lines would check a moved-from value.
            QOV_TRY(require(preservation_prefix_authorizes(stored, p.action, p.prefix)));
            return PhysicalActionKind{PhysicalActionKind::Preservation{std::move(p.action)}};
        }
        Result<PhysicalActionKind> operator()(NotStartedObservation::Rollback& p) const {
            return PhysicalActionKind{PhysicalActionKind::Rollback{std::move(p.action)}};
        }
        Result<PhysicalActionKind> operator()(NotStartedObservation::Archive&) const {
            return PhysicalActionKind{PhysicalActionKind::Archive{}};
        }
    };
    return std::visit(Visit{stored}, observation.value);
}

// The journal actions are one at a time: an attempt of another one means the record moved under
// the command. The forward actions follow one another: an older attempt is simply history.
bool journal_action(const PhysicalActionKind& action) {
    return std::holds_alternative<PhysicalActionKind::Preservation>(action.value) ||
           std::holds_alternative<PhysicalActionKind::Rollback>(action.value);
}

// The failed participant row as the owned-failure transitions record it.
Result<ObservationResolution> participant_failure(const StoredV1Record& stored, const std::string& member_id,
                                                  const ExecutionDiagnostic::Failed& failed) {
    const auto& record = stored.record;
    const auto it = record.participants.find(member_id);
    if (it == record.participants.end()) return std::unexpected(rejected());
    // The list comes from the stored record, before the row is copied and changed, so it reflects
    // the plan as it stood when the participant failed.
    std::vector<std::string> later = transition::reduce::participant::planned_after(record, member_id);
    auto row = it->second;
    row.error = model::common::MergeRecordError{failed.code, failed.message, failed.detail};
    // A failure while resolving a conflict takes the first branch below, where the row keeps its
    // state, conflict paths and snapshot and gains only the error. Any other failure is rewritten
    // as Failed.
    const bool resolving =
        row.pending_action && row.pending_action->kind == model::common::PendingMergeActionKind::ResolveConflict;
    const AuthorityIssuer issuer(stored);
    ParticipantFailurePayload payload{member_id, std::move(row), std::move(later)};
    if (resolving) {
        auto token = QOV_TRY(OwnedResolutionFailure::issue(issuer, member_id, "owned_resolution_failure", "verified",
                                                           std::move(payload)));
        return ObservationResolution::part(transition::OwnedResolutionFailure{std::move(token)});
    }
    // The row was moved into the payload above, so the changes go through payload.row. The
    // resulting commit, merge head and conflict data are cleared because a failed row must not
    // carry results of a merge that did not take place.
    payload.row.state = ParticipantState::Failed;
    payload.row.resulting_commit.reset();
    payload.row.expected_merge_head.reset();
    payload.row.conflict_paths.clear();
    payload.row.conflict_snapshot.clear();
    auto token = QOV_TRY(OwnedRetryFailure::issue(issuer, member_id, "owned_retry_failure", "verified", std::move(payload)));
    return ObservationResolution::part(transition::OwnedRetryFailure{std::move(token)});
}

}  // namespace

// The first row with the requested kind decides. A kind without a row falls out of the loop and is
// refused, so a new kind permits no action until it is added to the table.
bool physical_matches(const StoredV1Record& stored, const ObservationKind& kind, const PhysicalActionKind& action) {
    for (const AllowedRow& row : allowed_by_kind) {
        if (row.kind == kind.name) return row.allowed(stored.record, kind, action);
    }
    return false;
}

Result<void> attempt_failure(const BoundExecutionAttempt& attempt) {
    if (const auto* failed = std::get_if<ExecutionDiagnostic::Failed>(&attempt.diagnostic().value)) {
        return fail(failed->code, failed->message);
    }
    return {};
}

Result<void> publication_failure_after_effect(const BoundExecutionAttempt& attempt) {
    // Attempts of other kinds pass even when they failed, which leaves the caller to judge them by
    // what was observed.
    if (!std::holds_alternative<PhysicalActionKind::Publication>(attempt.key().action.value)) return {};
    const auto* failed = std::get_if<ExecutionDiagnostic::Failed>(&attempt.diagnostic().value);
    if (failed == nullptr) return {};
    return fail(failed->code, "root publication action took effect but failed: " + failed->message +
                                  "; run merge continue once its cause is resolved");
}

Result<ObservationResolution> no_progress(const StoredV1Record& stored, const BoundExecutionAttempt& attempt) {
    const auto* failed = std::get_if<ExecutionDiagnostic::Failed>(&attempt.diagnostic().value);
    // The action claimed success but the observation still shows it undone. Running it again could
    // repeat forever, so the command ends with an error.
    if (failed == nullptr) return std::unexpected(dispatch_error("owned action reported success without progress"));
    const auto& action = attempt.key().action.value;
    if (const auto* participant = std::get_if<PhysicalActionKind::Participant>(&action)) {
        // A failure halts an executing merge. A merge already halted (a retry of the failure that
        // halted it, which failed again) has nothing more to record: its answer is the failure
        // itself, which says what to do, where the transition would only be refused.
        if (stored.record.state != model::lifecycle::OperationState::Executing) {
            // The row is looked up only to add the member's path to the error. If it is missing,
            // the failure is still returned, just without that context.
            const auto row = stored.record.participants.find(participant->member_id);
            ModelError error(failed->code, failed->message);
            if (row == stored.record.participants.end()) return std::unexpected(std::move(error));
            return std::unexpected(std::move(error).with_member(participant->member_id, row->second.path));
        }
        return participant_failure(stored, participant->member_id, *failed);
    }
    if (std::holds_alternative<PhysicalActionKind::Preservation>(action)) return fail(failed->code, failed->message);
    return fail(failed->code, "owned non-participant action made no progress: " + failed->message);
}

Result<ObservationResolution> not_started(const StoredV1Record& stored, V1LifecycleRequest request,
                                          const BoundObservationRequest& observation_request,
                                          NotStartedObservation observation,
                                          std::optional<BoundExecutionAttempt> attempt) {
    // The key is held by reference and copied into the PhysicalActionKey at the end, so
    // observation_request must stay alive throughout the call.
    const ObservationKey& asked = observation_request.key();
    auto action = QOV_TRY(derive_action(stored, std::move(observation)));
    QOV_TRY(require(physical_matches(stored, asked.kind, action)));
    // These two requests reach a participant through the Entry arm of the resolver, which brings a
    // prepared rollback or preservation. Accepting a bare not-started fact would run the forward
    // action the user asked to leave.
    if ((request == V1LifecycleRequest::Abort || request == V1LifecycleRequest::Preserve) &&
        asked.kind.name == ObservationKindName::ParticipantAction) {
        return std::unexpected(dispatch_error("abort or preserve requires a bound participant abandonment entry"));
    }
    if (attempt) {
        // The order matters: the same action is a lack of progress, whatever its kind. For a
        // different one, a failed publication is reported before the journal rule is applied. For
        // example, after a successful evidence commit the fact may name a candidate write, which
        // passes both checks and is bound below.
        if (attempt->key().action == action) return no_progress(stored, *attempt);
        QOV_TRY(publication_failure_after_effect(*attempt));
        if (journal_action(action)) return std::unexpected(rejected());
    }
    auto bound = QOV_TRY(BoundPhysicalAction::issue(stored, PhysicalActionKey{asked, std::move(action)}));
    return ObservationResolution{ObservationResolution::Execute{std::move(bound)}};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
