/*
 * Decides whether one participant transition may follow the stored record and, if so, applies it
 * to the next record. apply dispatches on the transition; its handlers test the operation state,
 * match the token against source and edit the member's row in next, with record_outcome, abandon
 * and failure_batch doing the work that several transitions share. Transitions that also enter
 * rollback or preservation check a second, operation-level token between the row change and the
 * state change, so that order matters. Some checks run after next has been edited, so next is
 * usable only when a call succeeds.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_participant.hpp"

#include <algorithm>

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::participant {

namespace {

using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;

// Entry tokens for rollback and preservation are bound to this lane, whereas the participant
// tokens are matched with the member id as their lane.
constexpr std::string_view operation_lane = "@operation";

bool one_of(ParticipantState state, std::initializer_list<ParticipantState> states) {
    return std::ranges::find(states, state) != states.end();
}

// The entry token of a halted outcome or an abandoned action, checked on the next record as it
// stands after the participant's change: its digest anticipated exactly that record.
template <class Entry>
Result<void> entry_anticipates(const Entry& entry, const StoredV1Record& source, const MergeOperationRecordV1& next,
                               std::string_view step) {
    // The comparison needs next with the participant's row already changed but the operation state
    // and any handoff still untouched, so callers run this before they set next.state.
    QOV_TRY(require(entry.anticipated_model_matches(next)));
    return bound(entry, source, operation_lane, step, "preflight");
}

// Declared ahead because the failure handlers inside apply call it before its definition further
// down. The unnamed namespace reopened there is the same one, so both declarations name one
// function.
template <class Token>
Result<TransitionEffect> failure(const StoredV1Record& source, MergeOperationRecordV1& next, std::uint8_t kind,
                                 const Token& token, bool existing_action, bool owned_resolution,
                                 std::string_view step);

}  // namespace

Result<void> record_outcome(const StoredV1Record& source, MergeOperationRecordV1& next,
                            const authority::VerifiedParticipantOutcome& token, bool halted_only) {
    const auto state = source.record.state;
    // Without the flag both executing and halted merges qualify; with it an executing merge is
    // refused, which the resume, rollback and preservation variants rely on.
    QOV_TRY(require(halted_only ? state == OperationState::Halted
                                : state == OperationState::Executing || state == OperationState::Halted));
    const auto& payload = token.payload();
    // The lane is the member id from the token's own payload, so the row written below belongs to
    // the member the token was matched for.
    QOV_TRY(require(token.matches(source, payload.member_id, "participant_outcome", "completed")));
    const auto* before = QOV_TRY(participant_row(source.record, payload.member_id));
    QOV_TRY(require(before->pending_action.has_value()));
    // Failed is not accepted here, since failures go through failure_batch, which also halts the
    // merge. The token's row replaces the old one whole, so requiring it to carry no pending
    // action is what closes the action.
    QOV_TRY(require(one_of(payload.row.state, {ParticipantState::UpToDate, ParticipantState::FastForwarded,
                                               ParticipantState::Merged, ParticipantState::Conflicted,
                                               ParticipantState::Continued}) &&
                    !payload.row.pending_action));
    *QOV_TRY(participant_row(next, payload.member_id)) = payload.row;
    return {};
}

std::vector<std::string> later_planned(const MergeOperationRecordV1& record, const std::vector<std::string>& ids) {
    std::vector<std::string> planned;
    for (const auto& id : ids) {
        // An id without a participant is skipped, not refused; exact_later_planned then notices
        // it, because the filtered list no longer equals the one given.
        const auto found = record.participants.find(id);
        if (found != record.participants.end() && found->second.state == ParticipantState::Planned) planned.push_back(id);
    }
    return planned;
}

std::vector<std::string> planned_after(const MergeOperationRecordV1& record, const std::string& member_id) {
    const auto& targets = record.selected_targets;
    const auto at = std::ranges::find(targets, member_id);
    if (at == targets.end()) return {};
    // With targets a, b, c, d, where c is Planned and d is Merged, a failure of b gives just c.
    // Targets before the member are not looked at, whatever their state.
    return later_planned(record, std::vector<std::string>(std::next(at), targets.end()));
}

bool exact_later_planned(const MergeOperationRecordV1& source, const std::string& member_id,
                         const std::vector<std::string>& later) {
    // The membership test is needed because planned_after returns an empty list for an unknown
    // member, which would otherwise equal an empty later list. The vector comparison also fixes
    // the order: c, d does not match d, c.
    return std::ranges::find(source.selected_targets, member_id) != source.selected_targets.end() &&
           planned_after(source, member_id) == later;
}

Result<void> failure_batch(const StoredV1Record& source, MergeOperationRecordV1& next,
                           const authority::ParticipantFailurePayload& payload, bool existing_action,
                           bool owned_resolution) {
    QOV_TRY(require(source.record.state == OperationState::Executing));
    const auto* before = QOV_TRY(participant_row(source.record, payload.member_id));
    // The flag must agree with the source row in both directions: a preparation failure is refused
    // if an action is already open, and a retry or resolution failure is refused if none is.
    QOV_TRY(require(before->pending_action.has_value() == existing_action));
    const auto& row = payload.row;
    QOV_TRY(require(row.error.has_value()));
    if (owned_resolution) {
        // A failed resolution leaves the member Conflicted with its action intact, so the row
        // differs from a plain failure, where the state must become Failed.
        QOV_TRY(require(before->state == ParticipantState::Conflicted && row.state == ParticipantState::Conflicted &&
                        before->pending_action == row.pending_action));
    } else {
        QOV_TRY(require(row.state == ParticipantState::Failed));
        // A failed retry keeps the very action it was working on, while a failed preparation must
        // not leave one behind, since none was open before it.
        QOV_TRY(require(existing_action ? row.pending_action == before->pending_action : !row.pending_action));
    }
    // Checked against source, before any row changes, so the token's list has to cover exactly the
    // members that were still Planned when the failure happened.
    QOV_TRY(require(exact_later_planned(source.record, payload.member_id, payload.later_unattempted)));
    *QOV_TRY(participant_row(next, payload.member_id)) = row;
    // Just the state of these rows changes. PrepareParticipant accepts Unattempted, so these
    // members can be prepared again once the merge is executing.
    for (const auto& id : payload.later_unattempted) QOV_TRY(participant_row(next, id))->state = ParticipantState::Unattempted;
    next.state = OperationState::Halted;
    return {};
}

// The effect carries the unattempted members along with the failed one, because the batch changes
// all of their rows in one transition.
TransitionEffect failure_effect(std::uint8_t kind, const authority::ParticipantFailurePayload& payload) {
    return {kind, {EffectSubject::ParticipantFailure{payload.member_id, payload.later_unattempted}}};
}

Result<void> abandon(const StoredV1Record& source, MergeOperationRecordV1& next,
                     const authority::VerifiedParticipantNotStarted& token) {
    const auto state = source.record.state;
    QOV_TRY(require(state == OperationState::Executing || state == OperationState::Halted));
    const auto& member_id = token.payload();
    QOV_TRY(require(token.matches(source, member_id, "participant_action", "not_started")));
    // The row is looked up in next and edited in place. Dropping the action leaves its state and
    // other fields as they were, so a Planned member stays Planned.
    auto* row = QOV_TRY(participant_row(next, member_id));
    QOV_TRY(require(row->pending_action.has_value()));
    row->pending_action.reset();
    return {};
}

Result<TransitionEffect> apply(const StoredV1Record& source, MergeOperationRecordV1& next,
                               ParticipantTransition transition, std::uint8_t kind) {
    const auto state = source.record.state;
    // Visitor with one overload for each transition. The call operators are const yet still edit
    // next, because it is held by reference. std::visit needs an overload for every alternative,
    // so a new transition without one does not compile.
    struct Apply {
        const StoredV1Record& source;
        MergeOperationRecordV1& next;
        OperationState state;
        std::uint8_t kind;

        Result<TransitionEffect> operator()(const PrepareParticipant& t) const {
            QOV_TRY(require(state == OperationState::Executing && no_forward(source.record)));
            const auto& payload = t.token.payload();
            QOV_TRY(require(t.token.matches(source, payload.member_id, "prepare_participant", "prepared")));
            const auto* before = QOV_TRY(participant_row(source.record, payload.member_id));
            // A member may have one open action at a time, so a second prepare is refused until
            // the first is settled or dropped. Conflicted, Failed and Unattempted are accepted
            // besides Planned so that a member can be tried again; finished states such as Merged
            // are not.
            QOV_TRY(require(!before->pending_action &&
                            one_of(before->state, {ParticipantState::Planned, ParticipantState::Conflicted,
                                                   ParticipantState::Failed, ParticipantState::Unattempted})));
            // The prepared row must hold the action, because record_outcome and abandon later
            // refuse a member without one.
            QOV_TRY(require(payload.row.pending_action.has_value()));
            *QOV_TRY(participant_row(next, payload.member_id)) = payload.row;
            return TransitionEffect::participant(kind, payload.member_id);
        }
        Result<TransitionEffect> operator()(const RecordOutcome& t) const {
            // The row is written first so that the halt test below sees the settled row and not
            // the old one. The operation state stays as it was, Executing or Halted.
            QOV_TRY(record_outcome(source, next, t.outcome, false));
            // An outcome that settles the last halt cause resumes the merge: that is kind 10.
            if (state == OperationState::Halted) QOV_TRY(require(has_halt_cause(next)));
            return TransitionEffect::participant(kind, t.outcome.payload().member_id);
        }
        Result<TransitionEffect> operator()(const ResumeHaltedOutcome& t) const {
            QOV_TRY(require(state == OperationState::Halted));
            QOV_TRY(record_outcome(source, next, t.outcome, true));
            // Set before the halt test, so has_halt_cause judges the record as it will be
            // committed. If a cause remains the transition is refused and RecordOutcome is the one
            // that fits.
            next.state = OperationState::Executing;
            QOV_TRY(require(!has_halt_cause(next)));
            return TransitionEffect::participant(kind, t.outcome.payload().member_id);
        }
        Result<TransitionEffect> operator()(const HaltedOutcomeRollback& t) const {
            QOV_TRY(require(state == OperationState::Halted));
            QOV_TRY(record_outcome(source, next, t.outcome, true));
            QOV_TRY(require(!after_preservation(t.entry)));
            QOV_TRY(entry_anticipates(t.entry, source, next, "begin_rollback"));
            next.state = OperationState::RollingBack;
            return TransitionEffect::participant(kind, t.outcome.payload().member_id);
        }
        Result<TransitionEffect> operator()(const HaltedOutcomePreservation& t) const {
            QOV_TRY(require(state == OperationState::Halted));
            QOV_TRY(record_outcome(source, next, t.outcome, true));
            QOV_TRY(entry_anticipates(t.entry, source, next, "begin_preservation"));
            // The handoff comes from the entry token's publication authority and is installed only
            // after the token has been compared with next, since it changes the record being
            // compared.
            QOV_TRY(install_preservation_handoff(next, record_handoff(t.entry.entry().value().authority.publication)));
            next.state = OperationState::Preserving;
            return TransitionEffect::participant(kind, t.outcome.payload().member_id);
        }
        Result<TransitionEffect> operator()(const AbandonRollback& t) const {
            // Unlike the halted outcome variants, this can start from an executing merge as well,
            // because abandon accepts both states.
            QOV_TRY(abandon(source, next, t.not_started));
            QOV_TRY(require(!after_preservation(t.entry)));
            QOV_TRY(entry_anticipates(t.entry, source, next, "begin_rollback"));
            next.state = OperationState::RollingBack;
            return TransitionEffect::participant(kind, t.not_started.payload());
        }
        Result<TransitionEffect> operator()(const AbandonPreservation& t) const {
            QOV_TRY(abandon(source, next, t.not_started));
            // Same order as for a halted outcome: action dropped, entry token compared, handoff
            // installed, state changed last.
            QOV_TRY(entry_anticipates(t.entry, source, next, "begin_preservation"));
            QOV_TRY(install_preservation_handoff(next, record_handoff(t.entry.entry().value().authority.publication)));
            next.state = OperationState::Preserving;
            return TransitionEffect::participant(kind, t.not_started.payload());
        }
        Result<TransitionEffect> operator()(const PreparationFailure& t) const {
            // The two flags passed by these three handlers pick the row rules in failure_batch: no
            // action before or after, action kept with state Failed, or action kept with state
            // Conflicted.
            return failure(source, next, kind, t.token, false, false, "preparation_failure");
        }
        Result<TransitionEffect> operator()(const OwnedRetryFailure& t) const {
            return failure(source, next, kind, t.token, true, false, "owned_retry_failure");
        }
        Result<TransitionEffect> operator()(const OwnedResolutionFailure& t) const {
            return failure(source, next, kind, t.token, true, true, "owned_resolution_failure");
        }
        Result<TransitionEffect> operator()(const RecordNoMutationAbort& t) const {
            const auto& member_id = t.token.payload();
            QOV_TRY(require(t.token.matches(source, member_id, "record_no_mutation_abort", "cursor_verified")));
            QOV_TRY(require(state == OperationState::RollingBack));
            auto* row = QOV_TRY(participant_row(next, member_id));
            // These are the states accepted as having nothing to undo. Members in states such as
            // FastForwarded, Merged or Conflicted are refused here. On success the state alone is
            // overwritten.
            QOV_TRY(require(one_of(row->state, {ParticipantState::Planned, ParticipantState::UpToDate,
                                                ParticipantState::Failed, ParticipantState::Unattempted})));
            row->state = ParticipantState::Aborted;
            return TransitionEffect::participant(kind, member_id);
        }
    };
    return std::visit(Apply{source, next, state, kind}, transition);
}

namespace {

// A failure batch, then its token in (member id, step, "verified").
template <class Token>
Result<TransitionEffect> failure(const StoredV1Record& source, MergeOperationRecordV1& next, std::uint8_t kind,
                                 const Token& token, bool existing_action, bool owned_resolution,
                                 std::string_view step) {
    const auto& payload = token.payload();
    // The batch edits next before the token is matched, so a refused token can leave next already
    // halted; the error must end the use of that record.
    QOV_TRY(failure_batch(source, next, payload, existing_action, owned_resolution));
    QOV_TRY(require(token.matches(source, payload.member_id, step, "verified")));
    return failure_effect(kind, payload);
}

}  // namespace

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::participant
