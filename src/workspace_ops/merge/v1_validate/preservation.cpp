/*
 * Checks the preservation evidence of a record and then the preservation step it has in flight.
 * The hand-off is tested against the state first, then the rows of each owner, and the pending
 * step last, because its rules compare it with the hand-off and with rows already known to be well
 * formed. The small lookups for anchor, single row, backup target and root hand-off are shared by
 * all the step rules, so a change in one of them shifts what several steps accept. An owner is
 * either a participant or the publication root, and the root's rows are found through whichever of
 * the two stands for it.
 */
#include "workspace_ops/merge/v1_validate/preservation.hpp"

#include <fmt/format.h>

#include "git/preservation.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_ops/merge/v1_validate/publication.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::preservation {

namespace {

using Record = MergeOperationRecordV1;
using lifecycle::OperationState;
using Pending = v1::journal::PendingPreservationActionV1;
using Handoff = v1::journal::PreservationPublicationHandoffV1;
using StashPhase = v1::journal::PreservationStashPhaseV1;
using ResetPhase = v1::journal::PreservationRefResetPhaseV1;
using Origin = v1::journal::RecoveryOriginStateV1;
using merge::model::common::MergeParticipantRecord;

constexpr std::string_view root_target = qov_core::model::root_member_id;

qov_core::model::ModelError refusal(const Record& record, std::string_view detail) {
    return qov_core::model::ModelError(
        ErrorCode::PreservationEvidenceMismatch,
        fmt::format("merge record '{}' preservation evidence is invalid: {}", record.merge_id, detail));
}

Result<void> no_unique_owner(const Record& record) {
    return fail(refusal(record, "preservation evidence has no unique owner or action step"));
}

Result<void> not_exact(const Record& record) { return fail(preservation_exactness_error(record)); }

// Null both for the publication root and for a member the record does not hold; the pointer
// reaches into the record and lives no longer than it.
const MergeParticipantRecord* participant_of(const Record& record, const Owner& owner) {
    const auto* p = std::get_if<Owner::Participant>(&owner.value);
    if (!p) return nullptr;
    const auto found = record.participants.find(p->member_id);
    return found == record.participants.end() ? nullptr : &found->second;
}

// Null means the owner has no place to keep rows, while an empty list means it has recorded
// nothing yet.
const std::vector<Evidence>* rows_of(const Record& record, const Owner& owner) {
    if (std::holds_alternative<Owner::PublicationRoot>(owner.value))
        return record.publication ? &record.publication->root_preservation : nullptr;
    const MergeParticipantRecord* participant = participant_of(record, owner);
    return participant ? &participant->preservation : nullptr;
}

// A participant owner exists; the publication root stands apart from a root participant and
// needs a candidate to have published.
bool owner_resolves(const Record& record, const Owner& owner) {
    if (std::holds_alternative<Owner::Participant>(owner.value)) return participant_of(record, owner) != nullptr;
    return !record.participants.contains(std::string(root_target)) && record.publication &&
           record.publication->candidate;
}

std::string expected_backup_ref(const Record& record, const Owner& owner) {
    return v1::journal::backup_ref_name(record.merge_id, owner);
}

std::string expected_stash_id(const Record& record) { return v1::journal::preservation_stash_id(record.merge_id); }

// A missing id counts as malformed, so callers that allow absence test for it themselves.
bool is_oid(const std::optional<std::string>& text) { return text && common::is_object_id(*text); }

// Whether the hand-off the record holds is the one its state allows.
bool handoff_fits_state(const Record& record) {
    // The origin is passed only when there is a recovery context, since the state alone does not
    // say what a recovering merge was doing.
    const std::optional<Origin> origin =
        record.recovery_context ? std::optional<Origin>(record.recovery_context->origin_state) : std::nullopt;
    const auto rule = v1::journal::journal_presence(record.state, origin).handoff;
    const auto& handoff = record.preservation_publication_handoff;
    if (!v1::journal::presence_holds(rule, handoff.has_value())) return false;
    // Absence passes here because the presence rule has just agreed to it.
    return !handoff || publication::preservation_handoff_is_compatible(record, *handoff);
}

// The step is legal only before its result is recorded: a row that already names the backup or
// marks a no-op refuses it. The target is checked for form and not against the anchor, since a
// branch may have moved on; the reset step later leads from the backup back to the anchor.
Result<void> validate_backup_step(const Record& record, const Pending::BackupRef& step) {
    if (owner_anchor(record, step.owner) && owner_resolves(record, step.owner) &&
        step.name == expected_backup_ref(record, step.owner) && common::is_object_id(step.target_commit) &&
        !recorded_backup_target(record, step.owner) && !has_noop_marker(record, step.owner))
        return {};
    return no_unique_owner(record);
}

Result<void> validate_stash_step(const Record& record, const Pending::Stash& step) {
    // Several rows would look like none here, but validate_v1_preservation has refused them before
    // it reaches the pending step.
    const Evidence* row = owner_evidence(record, step.owner);
    const bool ids_set = step.stash_id == expected_stash_id(record) && step.stash_object_id.has_value();
    const bool no_ids = !step.stash_id && !step.stash_object_id;
    const bool row_without_stash = !row || (!row->stash_id && !row->stash_object_id);
    // The row keeps the object id as text, the step as a typed value, so the hex digits are
    // compared. Two absent ids also match, but each phase using this also asks for ids_set, so in
    // effect both sides must hold the same id.
    const bool row_matches = row && row->stash_id == step.stash_id &&
                             ((!row->stash_object_id && !step.stash_object_id) ||
                              (row->stash_object_id && step.stash_object_id &&
                               *row->stash_object_id == step.stash_object_id->digest_hex));
    const bool handoff = step.root_publication_handoff.has_value();
    bool phase_holds = false;
    switch (step.phase) {
        case StashPhase::NormalizeParent:
        case StashPhase::NormalizeMarker:
        case StashPhase::NormalizeLock:
        // Until the stash exists neither the step nor the row may name one. Normalizing further
        // needs the root's hand-off, so a plain member starts at CreateStash.
        case StashPhase::NormalizeIndex: phase_holds = no_ids && row_without_stash && handoff; break;
        case StashPhase::CreateStash: phase_holds = no_ids && row_without_stash; break;
        case StashPhase::RestoreIndex:
        case StashPhase::RestoreLock:
        case StashPhase::RestoreParent:
        // From here on the stash exists, and step and row must agree on it. Restoring is the
        // counterpart of normalizing and needs the hand-off too, while WriteBundle and Complete
        // also run for plain members.
        case StashPhase::RestoreMarker: phase_holds = ids_set && row_matches && handoff; break;
        case StashPhase::WriteBundle:
        case StashPhase::Complete: phase_holds = ids_set && row_matches; break;
    }
    const auto anchor = owner_anchor(record, step.owner);
    const auto backup = recorded_backup_target(record, step.owner);
    // The head is the recorded backup when there is one, else the anchor: with anchor A and backup
    // B the step must name B. The hand-offs are compared as optionals, so a member step that
    // carries one is refused, as is a root step that lacks the one the record holds.
    const bool exact = phase_holds && anchor && owner_resolves(record, step.owner) &&
                       !has_noop_marker(record, step.owner) && step.head_commit == (backup ? *backup : *anchor) &&
                       step.message == git::preservation::stash_message(record.merge_id) &&
                       common::is_object_id(step.head_commit) && common::is_sha256(step.preimage_sha256) &&
                       step.root_publication_handoff == expected_root_handoff(record, step.owner);
    if (exact) return {};
    return not_exact(record);
}

Result<void> validate_reset_step(const Record& record, const Pending::ResetAttachedRef& step) {
    const auto anchor = owner_anchor(record, step.owner);
    // Each rule below can only clear this flag, so one failure anywhere is enough to refuse the
    // step.
    bool exact = anchor.has_value();
    if (exact && std::holds_alternative<Owner::Participant>(step.owner.value)) {
        const MergeParticipantRecord* participant = participant_of(record, step.owner);
        exact = participant && step.branch == participant->target_branch;
    } else if (exact) {
        // The publication root has no participant row to take a branch from, so its branch comes
        // from the candidate.
        exact = !record.participants.contains(std::string(root_target)) && record.publication &&
                record.publication->candidate && step.branch == record.publication->candidate->root_branch;
    }
    const auto backup = recorded_backup_target(record, step.owner);
    // The reset leads from the backup to the anchor: with backup B and anchor A, expected_commit
    // is B and restore_commit is A. The order of the tests matters, because `exact` vouches for
    // the anchor and `backup` is tested before it is read.
    exact = exact && backup && step.expected_commit == *backup && step.restore_commit == *anchor &&
            step.root_publication_handoff == expected_root_handoff(record, step.owner);
    // Only resetting the ref itself and finishing run without the root's hand-off.
    if (step.phase != ResetPhase::ResetRef && step.phase != ResetPhase::Complete)
        exact = exact && step.root_publication_handoff.has_value();
    // A recorded reset_commit means the reset has happened, so it cannot be pending as well.
    if (const Evidence* row = owner_evidence(record, step.owner)) exact = exact && !row->reset_commit;
    if (exact) return {};
    return not_exact(record);
}

}  // namespace

std::optional<std::string> owner_anchor(const Record& record, const Owner& owner) {
    if (std::holds_alternative<Owner::PublicationRoot>(owner.value))
        return record.publication ? record.publication->composition_commit : std::nullopt;
    const MergeParticipantRecord* participant = participant_of(record, owner);
    if (!participant) return std::nullopt;
    // A root participant with result R and composition commit C is anchored at C; until C is
    // recorded it is anchored at R, which may itself be unset.
    if (std::get<Owner::Participant>(owner.value).member_id == root_target && record.publication &&
        record.publication->composition_commit)
        return record.publication->composition_commit;
    return participant->resulting_commit;
}

const Evidence* owner_evidence(const Record& record, const Owner& owner) {
    const std::vector<Evidence>* rows = rows_of(record, owner);
    // Two rows give null just as none does, so no caller ever picks one by position.
    return rows && rows->size() == 1 ? &rows->front() : nullptr;
}

std::optional<std::string> recorded_backup_target(const Record& record, const Owner& owner) {
    const Evidence* row = owner_evidence(record, owner);
    // A row naming another ref counts as having no backup, even if it holds a commit.
    if (row && row->backup_ref == expected_backup_ref(record, owner) && row->backup_commit) return row->backup_commit;
    return std::nullopt;
}

bool has_noop_marker(const Record& record, const Owner& owner) {
    const Evidence* row = owner_evidence(record, owner);
    // Looks only at presence; validate_markers checks the commit itself.
    return row && row->noop_commit;
}

std::optional<v1::journal::PreservationPublicationCandidateV1> expected_root_handoff(const Record& record,
                                                                                    const Owner& owner) {
    // A plain member gets no value even while the record holds a hand-off, and that is what makes
    // the equality tests refuse a member step carrying one.
    if (!owner.stands_for_root() || !record.preservation_publication_handoff) return std::nullopt;
    return record.preservation_publication_handoff->candidate_part();
}

qov_core::model::ModelError preservation_exactness_error(const Record& record) {
    return refusal(record, "preservation ref, stash, root handoff, bundle, or branch result is not exact");
}

Result<void> validate_markers(const Record& record, const Evidence& row, const std::optional<std::string>& anchor) {
    const bool stash = row.stash_id.has_value();
    if (!stash) {
        // Without a stash, a reset has to come with a no-op marker; with a stash it may stand
        // alone.
        if (row.reset_commit && !row.noop_commit) return not_exact(record);
        if (row.noop_commit) {
            // The no-op marker sits at the backup commit when the row has a backup ref, otherwise
            // at the anchor. With anchor A and backup B, noop_commit must be B, while reset_commit
            // below must be A.
            const auto& expected = row.backup_ref ? row.backup_commit : anchor;
            if (!is_oid(row.noop_commit) || row.noop_commit != expected) return not_exact(record);
        }
    } else if (row.noop_commit) {
        // A stash shows that something was set aside, which contradicts a no-op.
        return not_exact(record);
    }
    if (row.reset_commit && (!is_oid(row.reset_commit) || row.reset_commit != anchor)) return not_exact(record);
    return {};
}

Result<void> validate_owner_evidence(const Record& record, const Owner& owner, const std::vector<Evidence>& rows) {
    // An owner without rows passes even when it has no anchor; the owner rules start with the
    // first row.
    if (rows.empty()) return {};
    if (rows.size() > 1) return no_unique_owner(record);
    const auto anchor = owner_anchor(record, owner);
    if (!anchor || !owner_resolves(record, owner)) return no_unique_owner(record);
    const Evidence& row = rows.front();
    // Ref and commit come as a pair, and so do the two stash ids below: a row with backup_ref set
    // and backup_commit missing fits neither form and is refused.
    const bool backup_exact = (!row.backup_ref && !row.backup_commit) ||
                              (row.backup_ref == expected_backup_ref(record, owner) && is_oid(row.backup_commit));
    const bool stash_exact = (!row.stash_id && !row.stash_object_id) ||
                             (row.stash_id == expected_stash_id(record) && is_oid(row.stash_object_id));
    if (!backup_exact || !stash_exact) return not_exact(record);
    // A row must record at least one thing; an empty one would claim preservation without any
    // trace of it.
    if (!row.stash_id && !row.backup_ref && !row.noop_commit && !row.reset_commit) return not_exact(record);
    return validate_markers(record, row, anchor);
}

Result<void> validate_v1_preservation(const Record& record) {
    // This comes first because the pending step is later compared with the hand-off.
    if (!handoff_fits_state(record)) return not_exact(record);
    for (const auto& [key, participant] : record.participants)
        QOV_TRY(validate_owner_evidence(record, Owner::participant(key), participant.preservation));
    if (record.publication)
        QOV_TRY(validate_owner_evidence(record, Owner::publication_root(), record.publication->root_preservation));
    if (const auto root = record.participants.find(std::string(root_target));
        root != record.participants.end() && !root->second.preservation.empty() && record.publication &&
        !record.publication->root_preservation.empty())
        return no_unique_owner(record);

    if (!record.pending_preservation) return {};
    const Pending& pending = *record.pending_preservation;
    if (const auto* backup = std::get_if<Pending::BackupRef>(&pending.value)) return validate_backup_step(record, *backup);
    if (const auto* stash = std::get_if<Pending::Stash>(&pending.value)) return validate_stash_step(record, *stash);
    // std::get throws if the value holds another kind, so a new kind of step needs its own branch
    // above.
    return validate_reset_step(record, std::get<Pending::ResetAttachedRef>(pending.value));
}

}  // namespace qov_core::workspace_ops::merge::v1_validate::preservation
