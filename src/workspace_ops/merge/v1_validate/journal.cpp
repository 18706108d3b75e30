/*
 * Checks that the recovery context, the open journal entries and a pending rollback step agree
 * with the rest of the record. The recovery origin is derived again and compared with the stored
 * one; state and origin together then decide which journal entries may be open. A pending rollback
 * must be the step the cursor names before its own evidence is looked at. The first refusal ends
 * the pass, and the preservation rules run last, on a record whose open entries already fit its
 * state.
 */
#include "workspace_ops/merge/v1_validate/journal.hpp"

#include <algorithm>

#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_ops/merge/v1_validate/preservation.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::journal {

namespace {

using Record = MergeOperationRecordV1;
using merge::acceptance::digest;
using lifecycle::OperationState;
using lifecycle::ParticipantState;
using Step = lifecycle::PublicationStep;
using Cursor = v1::journal::RollbackCursor;
using Rollback = v1::journal::PendingRollbackActionV1;

constexpr std::string_view root_target = qov_core::model::root_member_id;

// Also the answer when the open journal entries do not fit the state, not just when the origin is
// wrong.
Result<void> recovery_error(const Record& record) {
    return fail(common::finding(record, ErrorCode::RecoveryEvidenceMismatch, "recovery evidence is invalid",
                                "recovery evidence does not match any legal origin"));
}

Result<void> no_unique_step(const Record& record) {
    return fail(common::finding(record, ErrorCode::RollbackEvidenceMismatch, "rollback evidence is invalid",
                                "rollback evidence has no unique owner or action step"));
}

// For an entry that is the due step but whose surrounding evidence does not add up; no_unique_step
// is for one that is out of turn or has no owner to act on.
Result<void> rollback_not_exact(const Record& record) {
    return fail(common::finding(record, ErrorCode::RollbackEvidenceMismatch, "rollback evidence is invalid",
                                "participant, evidence, or selected-root rollback result is not exact"));
}

bool selects_root(const Record& record) {
    return std::find(record.selected_targets.begin(), record.selected_targets.end(), root_target) !=
           record.selected_targets.end();
}

// Whether the publication's evidence agrees with its step far enough to resume from it.
bool publication_fits_step(const merge::model::common::PublicationProgress& p) {
    // Each case narrows what can be resumed. Without a candidate there is nothing to commit,
    // publish or verify, so those three steps are out.
    if (!p.candidate) return p.step != Step::CommittingEvidence && p.step != Step::PublishingCandidate &&
                             p.step != Step::VerifyingPublication;
    // CommittingEvidence passes with and without the composition commit, because a merge can stop
    // at that step on either side of recording it. Publishing and verifying need the commit, and
    // the steps up to preparation are too early to have one.
    if (!p.composition_commit) return p.step == Step::PreparingCandidate || p.step == Step::CommittingEvidence;
    return p.step != Step::NotStarted && p.step != Step::ValidatingResults && p.step != Step::PreparingCandidate;
}

Result<void> validate_participant_step(const Record& record, const Rollback::Participant& step) {
    const auto found = record.participants.find(step.member_id);
    // The member named by the step need not be in the record, so the lookup has to be checked
    // before the row is read.
    if (found == record.participants.end()) return no_unique_step(record);
    const auto& participant = found->second;
    switch (step.action) {
        case v1::journal::ParticipantRollbackKindV1::AbortConflict:
            // The terminal state has to match the kind of undo: a conflicted member ends as
            // Aborted, an integrated one as RolledBack. Any mixed pair leaves the switch and is
            // refused.
            if (step.terminal_state == ParticipantState::Aborted && participant.state == ParticipantState::Conflicted)
                return {};
            break;
        case v1::journal::ParticipantRollbackKindV1::ResetIntegrated:
            // Only the three states that integrate a result can be reset, and the result must be
            // recorded: a Merged row without resulting_commit is refused.
            if (step.terminal_state == ParticipantState::RolledBack &&
                (participant.state == ParticipantState::FastForwarded || participant.state == ParticipantState::Merged ||
                 participant.state == ParticipantState::Continued) &&
                participant.resulting_commit)
                return {};
            break;
    }
    return no_unique_step(record);
}

Result<void> validate_root_metadata_step(const Record& record) {
    const auto& b = record.baseline;
    // Selecting the root is not enough; it must also have its own participant row.
    const bool root = selects_root(record) && record.participants.contains(std::string(root_target));
    // The saved manifest and lock must both be present and hash to the digests stored beside them,
    // so a baseline changed on one side only is refused.
    const bool baseline_exact = b.manifest_yaml && b.lock_yaml && digest(*b.manifest_yaml) == b.manifest_sha256 &&
                                digest(*b.lock_yaml) == b.lock_sha256;
    // Evidence must be undone before the root metadata. With no publication or no candidate there
    // is none to undo, which counts as done.
    const bool evidence_undone =
        !record.publication || !record.publication->candidate || record.publication->evidence_rolled_back;
    // An accepted workspace must have taken its metadata from the selected root's result; a record
    // that has not accepted one yet passes.
    const bool metadata_from_root =
        !record.accepted_workspace ||
        std::holds_alternative<v1::acceptance::AcceptedMetadataSourceV1::SelectedRootResult>(
            record.accepted_workspace->metadata_base.source.value);
    if (root && baseline_exact && evidence_undone && metadata_from_root) return {};
    return rollback_not_exact(record);
}

Result<void> validate_evidence_step(const Record& record) {
    if (!record.publication) return no_unique_step(record);
    const auto& p = *record.publication;
    // The comparison relies on the declared order of the publication steps. Once
    // evidence_rolled_back is set this step is finished, so it cannot still be pending.
    if (p.candidate && p.composition_commit && p.composition_tree && !p.candidate_hashes.empty() &&
        p.step >= Step::CommittingEvidence && !p.evidence_rolled_back)
        return {};
    return rollback_not_exact(record);
}

Result<void> validate_pending_rollback(const Record& record, const Rollback& entry) {
    // The cursor is worked out afresh from the record, so a well-formed entry that is out of turn
    // is refused before its fields are read.
    if (!v1::journal::rollback_entry_is_due(entry, rollback_cursor(record))) return no_unique_step(record);
    if (const auto* participant = std::get_if<Rollback::Participant>(&entry.value))
        return validate_participant_step(record, *participant);
    if (std::holds_alternative<Rollback::SelectedRootMetadata>(entry.value)) return validate_root_metadata_step(record);
    return validate_evidence_step(record);
}

}  // namespace

Cursor rollback_cursor(const Record& record) {
    return v1::journal::rollback_cursor(record.publication, record.selected_targets, record.participants);
}

bool finalization_resume_is_unique(const Record& record) {
    // A record without a publication skips this test, and the next-action lookup alone decides.
    if (record.publication && !publication_fits_step(*record.publication)) return false;
    return merge::acceptance::publication::finalization_next_action_for_v1(record).has_value();
}

std::optional<v1::journal::RecoveryOriginStateV1> derived_origin(const Record& record) {
    return v1::journal::legal_recovery_origin({.participants = record.participants,
                                               .has_publication = record.publication.has_value(),
                                               .has_accepted_workspace = record.accepted_workspace.has_value(),
                                               .rollback_open = record.pending_rollback.has_value(),
                                               .preservation_open = record.pending_preservation.has_value(),
                                               .finalization_resumes_uniquely = finalization_resume_is_unique(record)});
}

Result<void> validate_v1_journal(const Record& record) {
    const bool recovering = record.state == OperationState::RecoveryRequired;
    // State and context go together both ways: a context outside RecoveryRequired is refused like
    // a missing one inside it. This also guarantees that the context read below exists.
    if (record.recovery_context.has_value() != recovering) return recovery_error(record);
    std::optional<v1::journal::RecoveryOriginStateV1> origin;
    if (recovering) {
        origin = record.recovery_context->origin_state;
        // When no origin is legal the derived value is empty, which never equals the stored
        // origin, so that record is refused as well.
        if (derived_origin(record) != origin) return recovery_error(record);
    }

    const auto presence = v1::journal::journal_presence(record.state, origin);
    // Two open entries are refused whatever the state allows for each of them alone.
    if ((record.pending_rollback && record.pending_preservation) ||
        !v1::journal::presence_holds(presence.pending_rollback, record.pending_rollback.has_value()) ||
        !v1::journal::presence_holds(presence.pending_preservation, record.pending_preservation.has_value()))
        return recovery_error(record);

    if (record.pending_rollback) QOV_TRY(validate_pending_rollback(record, *record.pending_rollback));
    return preservation::validate_v1_preservation(record);
}

}  // namespace qov_core::workspace_ops::merge::v1_validate::journal
