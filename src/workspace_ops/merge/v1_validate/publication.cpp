/*
 * Checks the publication block of a record against the candidate it holds, its publication step
 * and the state of the merge. validate_v1_publication first settles whether a candidate may exist
 * at all, then asks composition_shape whether the evidence commit is absent, complete or
 * inconsistent, and lastly applies the rules of the state, which mostly concern whether that
 * evidence may be rolled back. Expected hashes are computed again from the candidate's own text,
 * so the recorded rows are never taken at their word.
 */
#include "workspace_ops/merge/v1_validate/publication.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::publication {

namespace {

using Record = MergeOperationRecordV1;
using merge::acceptance::digest;
using merge::model::common::PublicationProgress;
using lifecycle::OperationState;
using Step = lifecycle::PublicationStep;

Result<void> candidate_integrity_error(const Record& record) {
    return fail(common::finding(record, ErrorCode::CandidateIntegrityMismatch, "candidate integrity check failed",
                                "candidate cross-field identity or hash validation failed"));
}

// Gives the bare error, unlike its neighbours, because functions with different result types fail
// with it.
qov_core::model::ModelError evidence_drift(const Record& record) {
    return common::finding(record, ErrorCode::RecordedEvidenceDrift, "recorded evidence changed",
                           "recorded composition commit, tree, parent, message, files, or hashes changed");
}

Result<void> unexpected_evidence(const Record& record) {
    return fail(common::finding(record, ErrorCode::UnexpectedPublicationEvidence, "has unexpected publication evidence",
                                "no-publication completion contains candidate, composition, hash, or published-prefix "
                                "evidence"));
}

Result<void> terminal_error(const Record& record) {
    return fail(common::finding(record, ErrorCode::TerminalEvidenceMismatch, "terminal evidence is invalid",
                                "completed record is not published or no-publication-complete"));
}

Result<void> terminal_rollback_error(const Record& record) {
    return fail(common::finding(record, ErrorCode::TerminalRollbackMismatch, "terminal rollback evidence is invalid",
                                "aborted record retains an incomplete or contradictory rollback action"));
}

// Does not look at the step, the candidate or preservation_prefix; validate_v1_publication and
// candidate_free_block_allowed test those themselves.
bool is_empty(const PublicationProgress& p) {
    return !p.candidate_lock_sha256 && !p.candidate_marker_path && !p.root_merge_commit && !p.composition_commit &&
           !p.composition_tree && p.candidate_hashes.empty() && p.root_preservation.empty() && !p.evidence_rolled_back;
}

// Whether a record without a candidate may hold this publication block.
bool candidate_free_block_allowed(const PublicationProgress& p, bool required) {
    if (!is_empty(p)) return false;
    switch (p.step) {
        case Step::NotStarted:
        case Step::ValidatingResults: return true;
        // Preparing makes sense only when a publication is due, and finishing without a candidate
        // only when none is. A required publication at Complete with no candidate is therefore
        // refused.
        case Step::PreparingCandidate: return required;
        case Step::Complete: return !required;
        default: return false;
    }
}

// Whether the composition's completeness fits the step of a record with a candidate.
bool shape_fits_step(Step step, bool complete) {
    switch (step) {
        case Step::PublishingCandidate:
        case Step::VerifyingPublication:
        case Step::Complete: return complete;
        // While the candidate is being prepared no evidence commit may be recorded.
        // CommittingEvidence takes both answers, since the commit is recorded during that step,
        // and the later steps insist on it.
        case Step::PreparingCandidate: return !complete;
        case Step::CommittingEvidence: return true;
        default: return false;
    }
}

}  // namespace

// Three outcomes: false when no composition is recorded, true when it is complete and matches the
// candidate, and an error for anything in between.
Result<bool> composition_shape(const Record& record, const PublicationProgress& p) {
    if (!p.composition_commit && !p.composition_tree) {
        // Hashes without a commit and tree describe nothing, so they count as drift and not as
        // absence.
        if (p.candidate_hashes.empty()) return false;
        return fail(evidence_drift(record));
    }
    // One id without the other, a malformed id, or a composition without its candidate or marker
    // path is refused. The later lines rely on this when they read the candidate and the path.
    if (!p.composition_commit || !p.composition_tree || !common::is_object_id(*p.composition_commit) ||
        !common::is_object_id(*p.composition_tree) || !p.candidate || !p.candidate_marker_path)
        return fail(evidence_drift(record));
    std::vector<std::pair<std::string, std::string>> expected{
        {std::string(artifact::lock_file), digest(p.candidate->lock_yaml)},
        {*p.candidate_marker_path, digest(p.candidate->marker_yaml)}};
    // The third row is expected only when the candidate carries conf integrity: two rows without
    // it, three with it.
    if (p.candidate->conf_integrity)
        expected.emplace_back(std::string(artifact::conf_integrity_file), digest(p.candidate->conf_integrity->yaml));
    // Only the expected rows are sorted, by the bytes of the path, so the recorded rows must
    // already be in that order.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The form of std::equal with both ends also compares lengths, so a missing or extra row fails
    // like a wrong hash.
    const bool exact = std::equal(expected.begin(), expected.end(), p.candidate_hashes.begin(), p.candidate_hashes.end(),
                                  [](const auto& want, const auto& row) {
                                      return want.first == row.path && want.second == row.sha256;
                                  });
    if (!exact) return fail(evidence_drift(record));
    return true;
}

bool preservation_handoff_is_compatible(const Record& record,
                                        const v1::journal::PreservationPublicationHandoffV1& handoff) {
    return v1::journal::handoff_fits(record.publication, handoff);
}

Result<void> validate_v1_publication(const Record& record) {
    // Stands before the publication test so that it also covers aborted records that never had a
    // publication.
    if (record.state == OperationState::Aborted && (record.pending_rollback || record.pending_preservation))
        return terminal_rollback_error(record);
    if (!record.publication) {
        // A completed merge needs a publication block even when there was nothing to publish.
        if (record.state == OperationState::Completed) return terminal_error(record);
        return {};
    }
    const PublicationProgress& p = *record.publication;
    if (p.preservation_prefix) return unexpected_evidence(record);

    const bool required = merge::acceptance::publication::publication_required_for_v1(record);
    if (p.candidate) {
        // The comparison relies on the declared order of the steps: a candidate cannot exist
        // before PreparingCandidate.
        if (!required || p.step < Step::PreparingCandidate ||
            !merge::acceptance::publication::validate_candidate_semantics_for_v1(record))
            return candidate_integrity_error(record);
        const bool complete = QOV_TRY(composition_shape(record, p));
        if (!shape_fits_step(p.step, complete)) return fail(evidence_drift(record));
    } else if (!candidate_free_block_allowed(p, required)) {
        return unexpected_evidence(record);
    }

    // Also reached without a candidate; the block was then found empty above, so the answer is
    // false.
    const bool complete = QOV_TRY(composition_shape(record, p));
    // Only a complete composition can have been rolled back.
    if (p.evidence_rolled_back && !complete) return fail(evidence_drift(record));
    switch (record.state) {
        // Evidence is undone during this state, so the flag may have either value.
        case OperationState::RollingBack: return {};
        case OperationState::Completed: {
            // Completion has two forms: a candidate published to the end with its evidence still
            // standing, or no candidate because none was required. Both also need the accepted
            // workspace.
            const bool published = p.candidate && p.step == Step::Complete && !p.evidence_rolled_back;
            const bool nothing_to_publish = !p.candidate && p.step == Step::Complete && !required;
            if (record.accepted_workspace && (published || nothing_to_publish)) return {};
            return terminal_error(record);
        }
        case OperationState::Aborted:
            // An aborted merge must have undone what it composed: with a complete composition the
            // flag has to be set, and without one it has to be clear.
            if (p.candidate && p.evidence_rolled_back != complete) return terminal_rollback_error(record);
            return {};
        case OperationState::RecoveryRequired:
            // Recovery out of a rollback keeps the freedom of RollingBack. Any other origin falls
            // through to the default, where rolled-back evidence is refused.
            if (record.recovery_context &&
                record.recovery_context->origin_state == v1::journal::RecoveryOriginStateV1::RollingBack)
                return {};
            [[fallthrough]];
        default:
            if (p.evidence_rolled_back) return fail(evidence_drift(record));
            return {};
    }
}

}  // namespace qov_core::workspace_ops::merge::v1_validate::publication
