/*
 * Applies one preservation transition to the next record while the merge is Preserving. The record
 * has a single pending_preservation slot: a begin step fills it, an advance step replaces it with
 * the same action one phase later, and a finish step empties it, while the two no-op steps write
 * evidence without opening it. apply reads the open action from source, compares it with the
 * token's payload and observed position through the helpers here, matches the token, and only then
 * edits next. Evidence goes through set_evidence, which can still refuse after the slot has
 * changed, so next counts only on success.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_preservation.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::preservation {

namespace {

namespace rules = model::v1::journal;
using model::common::PreservationEvidence;
using model::lifecycle::OperationState;
using Action = rules::PendingPreservationActionV1;
using Position = authority::PreservationCursorPosition;

// An owner that is not a participant gives no id. The other functions take that as the root, whose
// evidence lies in the publication block and not in a participant's row.
std::optional<std::string> owner_id(const rules::PreservationOwnerV1& owner) {
    if (const auto* participant = std::get_if<rules::PreservationOwnerV1::Participant>(&owner.value)) {
        return participant->member_id;
    }
    return std::nullopt;
}

template <class Alternative>
const Alternative* as(const std::optional<Action>& action, const rules::PreservationOwnerV1& owner) {
    // One null result covers three cases: no action, an action of another kind, and an action of
    // another owner. The pointer refers into the optional passed in, so it lasts only while that
    // optional is unchanged.
    if (!action) return nullptr;
    const auto* found = std::get_if<Alternative>(&action->value);
    return found && found->owner == owner ? found : nullptr;
}

// False also when the observed position is not a stash position, so callers need no separate check
// of its kind.
bool at_stash(const Position& position, rules::PreservationStashPhaseV1 phase) {
    const auto* stash = std::get_if<Position::Stash>(&position.value);
    return stash && stash->phase == phase;
}

bool at_reset(const Position& position, rules::PreservationRefResetPhaseV1 phase) {
    const auto* reset = std::get_if<Position::ResetAttachedRef>(&position.value);
    return reset && reset->phase == phase;
}

// What every step checks of its token: the owner's lane, the step word and the status word.
template <class Token>
Result<void> bound(const Token& token, const StoredV1Record& source, std::string_view step, std::string_view status) {
    return require(token.matches(source, authority::preservation_owner_lane(token.payload().value().owner), step, status));
}

}  // namespace

qov_core::model::ModelError rejected() {
    return qov_core::model::ModelError(ErrorCode::MergeRecoveryRequired,
                                       "v1 preservation transition predecessor or authority mismatch");
}

Result<void> require(bool condition) {
    if (condition) return {};
    return std::unexpected(rejected());
}

// The phase is left out of the comparison on purpose of use: the advance steps check it separately
// against next_stash_phase or next_reset_phase.
bool progress_matches(const Action& source, const Action& next, StepKind kind) {
    if (kind == StepKind::Stash) {
        const auto* a = std::get_if<Action::Stash>(&source.value);
        const auto* b = std::get_if<Action::Stash>(&next.value);
        if (!a || !b) return false;
        // The stash identity may change only on the step that leaves CreateStash. There, an empty
        // stash_id may become s1; in a later phase a change from s1 to s2 is refused.
        const bool created_now = a->phase == rules::PreservationStashPhaseV1::CreateStash;
        return a->owner == b->owner && a->message == b->message && a->head_commit == b->head_commit &&
               a->preimage_sha256 == b->preimage_sha256 && a->root_publication_handoff == b->root_publication_handoff &&
               (created_now || (a->stash_id == b->stash_id && a->stash_object_id == b->stash_object_id));
    }
    // A reset has no field that is filled in on the way, so everything but the phase must be
    // equal, including both commits and the handoff.
    const auto* a = std::get_if<Action::ResetAttachedRef>(&source.value);
    const auto* b = std::get_if<Action::ResetAttachedRef>(&next.value);
    return a && b && a->owner == b->owner && a->branch == b->branch && a->expected_commit == b->expected_commit &&
           a->restore_commit == b->restore_commit && a->root_publication_handoff == b->root_publication_handoff;
}

std::optional<PreservationEvidence> owner_row(const MergeOperationRecordV1& record,
                                              const rules::PreservationOwnerV1& owner) {
    const std::vector<PreservationEvidence>* rows = nullptr;
    if (const auto id = owner_id(owner)) {
        const auto found = record.participants.find(*id);
        if (found != record.participants.end()) rows = &found->second.preservation;
    } else if (record.publication) {
        rows = &record.publication->root_preservation;
    }
    // Missing participant, missing publication block, empty list and more than one row all look
    // the same to the caller. With two rows the marker check sees no prior row, but set_evidence
    // still refuses the write because the list is too long.
    if (!rows || rows->size() != 1) return std::nullopt;
    return rows->front();
}

bool marker_write_preserves_prior_row(const std::optional<PreservationEvidence>& prior, const PreservationEvidence& row) {
    // With no prior row there is no recorded backup or stash, so a marker row may not claim one.
    if (!prior) return !row.backup_ref && !row.backup_commit && !row.stash_id && !row.stash_object_id;
    // A marker may be added but not altered or removed: nothing before and c1 after passes, c1
    // before and c2 or nothing after does not. The backup and stash fields below are stricter and
    // must be equal even when empty.
    const auto kept = [](const std::optional<std::string>& before, const std::optional<std::string>& after) {
        return !before || before == after;
    };
    return prior->backup_ref == row.backup_ref && prior->backup_commit == row.backup_commit &&
           prior->stash_id == row.stash_id && prior->stash_object_id == row.stash_object_id &&
           kept(prior->noop_commit, row.noop_commit) && kept(prior->reset_commit, row.reset_commit);
}

// The row is replaced whole, with no merging of fields, so anything the new row lacks is lost. The
// reset and no-op steps therefore compare it with the prior row first.
Result<void> set_evidence(MergeOperationRecordV1& next, const rules::PreservationOwnerV1& owner, PreservationEvidence row) {
    std::vector<PreservationEvidence>* rows = nullptr;
    if (const auto id = owner_id(owner)) {
        rows = &QOV_TRY(participant_row(next, *id))->preservation;
    } else {
        // The publication block is never created here; evidence for the root needs one that
        // already exists.
        QOV_TRY(require(next.publication.has_value()));
        rows = &next.publication->root_preservation;
    }
    QOV_TRY(require(rows->size() <= 1));
    if (rows->empty()) {
        rows->push_back(std::move(row));
    } else {
        rows->front() = std::move(row);
    }
    return {};
}

Result<TransitionEffect> apply(const StoredV1Record& source, MergeOperationRecordV1& next,
                               PreservationTransition transition, std::uint8_t kind) {
    const auto& record = source.record;
    QOV_TRY(require(record.state == OperationState::Preserving));
    // Taken from source, so it still shows the action as it was open before the transition, even
    // after next's slot is replaced or emptied.
    const auto& pending = record.pending_preservation;
    using SP = rules::PreservationStashPhaseV1;
    using RP = rules::PreservationRefResetPhaseV1;
    // The payload of whichever token the transition carries.
    const auto& payload = std::visit([](const auto& t) -> const authority::PreservationPayload& {
        return t.token.payload().value();
    }, transition);
    const auto& owner = payload.owner;
    const auto& position = payload.observed_position;
    const auto& evidence = payload.evidence;
    if (const auto* t = std::get_if<BeginBackupRef>(&transition)) {
        // Begin steps need an empty slot, so one owner's action must be closed before another
        // opens. Evidence is refused because nothing has been done yet. A backup ref has no phases
        // and goes straight from begin to finish.
        QOV_TRY(require(!pending && !evidence && as<Action::BackupRef>(payload.pending, owner) &&
                        std::holds_alternative<Position::BackupRef>(position.value)));
        QOV_TRY(bound(t->token, source, "begin_backup_ref", "cursor_checked"));
        next.pending_preservation = payload.pending;
    } else if (const auto* t = std::get_if<FinishBackupRef>(&transition)) {
        // The action being closed must belong to the owner in the token, and the evidence row it
        // produced must come with it.
        QOV_TRY(require(as<Action::BackupRef>(pending, owner) &&
                        std::holds_alternative<Position::BackupRef>(position.value) && evidence.has_value()));
        QOV_TRY(bound(t->token, source, "finish_backup_ref", "completed"));
        next.pending_preservation.reset();
        QOV_TRY(set_evidence(next, owner, *evidence));
    } else if (const auto* t = std::get_if<BeginStash>(&transition)) {
        const auto* stash = as<Action::Stash>(payload.pending, owner);
        // The first phase depends on whether the action carries a root publication handoff. The
        // action must start in that phase and the cursor must have been observed there too.
        QOV_TRY(require(!pending && !evidence && stash &&
                        stash->phase == rules::first_stash_phase(stash->root_publication_handoff.has_value()) &&
                        at_stash(position, stash->phase)));
        QOV_TRY(bound(t->token, source, "begin_stash", "cursor_checked"));
        next.pending_preservation = payload.pending;
    } else if (const auto* t = std::get_if<AdvanceStash>(&transition)) {
        const auto* before = as<Action::Stash>(pending, owner);
        const auto* after = as<Action::Stash>(payload.pending, owner);
        // The observed position is that of the phase being left, not the one being entered: the
        // token attests that the old phase is completed.
        QOV_TRY(require(before && after && progress_matches(*pending, *payload.pending, StepKind::Stash) &&
                        at_stash(position, before->phase)));
        const auto following = rules::next_stash_phase(before->phase, before->root_publication_handoff.has_value());
        // No following phase means the stash is already at its end and must be finished instead.
        // Evidence is required when leaving CreateStash and refused in every other phase, so the
        // stash is recorded as soon as it exists.
        QOV_TRY(require(following && after->phase == *following &&
                        evidence.has_value() == (before->phase == SP::CreateStash)));
        QOV_TRY(bound(t->token, source, "advance_stash", "completed"));
        next.pending_preservation = payload.pending;
        if (evidence) QOV_TRY(set_evidence(next, owner, *evidence));
    } else if (const auto* t = std::get_if<FinishStash>(&transition)) {
        const auto* before = as<Action::Stash>(pending, owner);
        // Evidence is refused because the row was already written on leaving CreateStash; closing
        // just empties the slot.
        QOV_TRY(require(before && before->phase == SP::Complete && at_stash(position, SP::Complete) && !evidence));
        QOV_TRY(bound(t->token, source, "finish_stash", "completed"));
        next.pending_preservation.reset();
    } else if (const auto* t = std::get_if<BeginResetAttachedRef>(&transition)) {
        const auto* reset = as<Action::ResetAttachedRef>(payload.pending, owner);
        QOV_TRY(require(!pending && !evidence && reset &&
                        reset->phase == rules::first_reset_phase(reset->root_publication_handoff.has_value()) &&
                        at_reset(position, reset->phase)));
        QOV_TRY(bound(t->token, source, "begin_reset_attached_ref", "cursor_checked"));
        next.pending_preservation = payload.pending;
    } else if (const auto* t = std::get_if<AdvanceResetAttachedRef>(&transition)) {
        const auto* before = as<Action::ResetAttachedRef>(pending, owner);
        const auto* after = as<Action::ResetAttachedRef>(payload.pending, owner);
        QOV_TRY(require(before && after && progress_matches(*pending, *payload.pending, StepKind::Reset) &&
                        at_reset(position, before->phase)));
        const auto following = rules::next_reset_phase(before->phase, before->root_publication_handoff.has_value());
        // Resets move on one phase at a time like stashes, but no advance carries evidence; the
        // reset commit is recorded at the finish.
        QOV_TRY(require(following && after->phase == *following && !evidence));
        QOV_TRY(bound(t->token, source, "advance_reset_attached_ref", "completed"));
        next.pending_preservation = payload.pending;
    } else if (const auto* t = std::get_if<FinishResetAttachedRef>(&transition)) {
        const auto* before = as<Action::ResetAttachedRef>(pending, owner);
        // The row replaces the owner's earlier one, so it must repeat the backup and stash
        // recorded there besides naming the reset commit.
        QOV_TRY(require(before && before->phase == RP::Complete && at_reset(position, RP::Complete) && evidence &&
                        evidence->reset_commit && marker_write_preserves_prior_row(owner_row(record, owner), *evidence)));
        QOV_TRY(bound(t->token, source, "finish_reset_attached_ref", "completed"));
        next.pending_preservation.reset();
        QOV_TRY(set_evidence(next, owner, *evidence));
    } else {
        // Only the two no-op transitions are left at this point. A new alternative not handled
        // above would fall in here and make std::get throw.
        const bool artifact = std::holds_alternative<RecordArtifactNoop>(transition);
        QOV_TRY(require(!pending && !next.pending_preservation && !payload.pending && evidence.has_value()));
        // The position must already be Complete although no action was opened, and the row must
        // carry the marker that belongs to the step: noop_commit for the artifact, reset_commit
        // for the reset.
        QOV_TRY(require(artifact ? at_stash(position, SP::Complete) && evidence->noop_commit
                                 : at_reset(position, RP::Complete) && evidence->reset_commit));
        QOV_TRY(require(marker_write_preserves_prior_row(owner_row(record, owner), *evidence)));
        if (artifact) {
            QOV_TRY(bound(std::get<RecordArtifactNoop>(transition).token, source, "record_artifact_noop", "recorded"));
        } else {
            QOV_TRY(bound(std::get<RecordResetNoop>(transition).token, source, "record_reset_noop", "recorded"));
        }
        QOV_TRY(set_evidence(next, owner, *evidence));
    }
    // For the root the subject holds no member id.
    return TransitionEffect{kind, {EffectSubject::Preservation{owner_id(owner)}}};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::preservation
