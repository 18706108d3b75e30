/*
 * Checks a merge's publication candidate against the accepted workspace, names the next
 * finalization step, and tells from observed digests how far the publication got on disk.
 * Validation recomputes digests, parses the stored texts and compares them with what the record
 * accepted, answering a mismatch with one shared integrity error. Classification maps the lock,
 * marker and boundary digests to a prefix of the order marker, lock, boundary. A second check then
 * says whether that prefix fits the recorded step. The functions change neither the record nor the
 * disk.
 */
#include "workspace_ops/merge/acceptance/publication.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/parsed_text.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"

namespace qov_core::workspace_ops::merge::acceptance {

namespace {

using model::common::MergeParticipantRecord;
using model::v1::acceptance::AcceptedMetadataSourceV1;
using model::v1::acceptance::MemberAcceptanceV1;
namespace lifecycle = model::lifecycle;

// The root stands in the target lists under this id, next to the member ids, so a lookup by target
// must tell it apart first.
constexpr std::string_view root_target = qov_core::model::root_member_id;

bool selects(const std::vector<std::string>& targets, std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// The pointer leads into the view's own data, so it must not be used after the view is gone.
Result<const model::common::PublicationProgress*> progress_of(const publication::PublicationView& view) {
    if (!view.publication) return fail(ErrorCode::MergeRecordUnreadable, "publication progress is missing");
    return &*view.publication;
}

Result<const model::common::PublicationCandidate*> candidate_of(const model::common::PublicationProgress& progress) {
    if (!progress.candidate) return fail(ErrorCode::MergeRecordUnreadable, "publication candidate is missing");
    return &*progress.candidate;
}

}  // namespace

// Participants in other states than these three are passed over. A fast-forwarded member with
// before and resulting commit both A does not call for a publication; one that went from A to B
// does.
bool workspace::publication_required(const model::common::MergeParticipants& participants) {
    using S = lifecycle::ParticipantState;
    for (const auto& [id, p] : participants) {
        if (p.state != S::FastForwarded && p.state != S::Merged && p.state != S::Continued) continue;
        // A settled participant without a resulting commit counts as moved, so missing data leads
        // to a publication rather than to skipping it.
        if (!p.resulting_commit || *p.resulting_commit != p.before_commit) return true;
    }
    return false;
}

namespace publication {

PublicationView PublicationView::of(const Record& record) {
    // The values are matched by position, so their order is part of the contract with
    // PublicationView: swapping neighbours such as the merge and operation ids could go unnoticed.
    return {record.workspace_id, record.merge_id,   record.operation_id, record.source_ref, record.selected_targets,
            record.participants, record.baseline,   record.operation_drift, record.publication};
}

// The message names the merge but not the check that failed; the different mismatches look alike
// to the caller.
qov_core::model::ModelError integrity_refusal(std::string_view merge_id) {
    return qov_core::model::ModelError(
        ErrorCode::CandidateIntegrityMismatch,
        fmt::format("merge record '{}' candidate integrity check failed: candidate bytes or digest do not match "
                    "accepted workspace",
                    merge_id));
}

// Reads the result from the accepted workspace, not from the participant record, so that the two
// can be compared. The root's commit comes from the metadata source and a member's from its audit
// row. A root whose metadata has another source, a member that was not selected, or an unknown
// target ends in the integrity refusal.
Result<std::string> accepted_result(const Record& record, std::string_view target_id) {
    if (record.accepted_workspace) {
        const auto& accepted = *record.accepted_workspace;
        if (target_id == root_target) {
            if (const auto* source =
                    std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value))
                return source->commit;
        } else if (const auto row = accepted.member_audit.find(std::string(target_id));
                   row != accepted.member_audit.end()) {
            if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&row->second.value))
                return selected->integration.resulting_commit;
        }
    }
    return fail(integrity_refusal(record.merge_id));
}

bool marker_merge_is_exact(const Record& record, const artifact::MarkerArtifact& marker) {
    if (!marker.merge) return false;
    const auto& merge = *marker.merge;
    // The participant count is compared here, and each selected target is looked up below. With
    // distinct targets, this also rules out a marker that lists someone extra.
    if (merge.merge_id != record.merge_id || merge.operation_id != record.operation_id ||
        merge.source_ref != record.source_ref || merge.selected_targets != record.selected_targets ||
        merge.participants.size() != record.selected_targets.size())
        return false;
    for (const std::string& target : record.selected_targets) {
        const auto participant = record.participants.find(target);
        if (participant == record.participants.end()) return false;
        const auto result = accepted_result(record, target);
        if (!result) return false;
        const auto row = merge.participants.find(target);
        if (row == merge.participants.end()) return false;
        const auto kind = target == root_target ? artifact::MarkerMergeTargetKind::Root
                                                : artifact::MarkerMergeTargetKind::Member;
        // Branch and the before and source commits are held against the participant record, but
        // the resulting commit against the accepted result.
        const MergeParticipantRecord& p = participant->second;
        if (row->second.target_kind != kind || row->second.target_branch != p.target_branch ||
            row->second.before_commit != p.before_commit || row->second.source_commit != p.source_commit ||
            row->second.resulting_commit != *result)
            return false;
    }
    // Without a selected root the marker must carry no root merge commit; with one, it must carry
    // exactly the accepted root result.
    if (!selects(record.selected_targets, root_target)) return !merge.root_merge_commit;
    const auto root = accepted_result(record, root_target);
    return root && merge.root_merge_commit == *root;
}

// Runs from cheap to costly: presence, digests and progress fields first, then parsing, then the
// field-by-field comparison. Later steps rely on the earlier ones, since they dereference the
// candidate and the accepted workspace without asking again.
Result<void> validate_candidate_semantics_for_v1(const Record& record) {
    const auto refused = [&] { return fail(integrity_refusal(record.merge_id)); };
    if (!record.publication || !record.publication->candidate) return refused();
    const auto& progress = *record.publication;
    const auto& candidate = *progress.candidate;
    if (progress.candidate_lock_sha256 != digest(candidate.lock_yaml)) return refused();
    if (progress.candidate_marker_path != v1_candidate::candidate_marker_path(candidate.marker_id)) return refused();

    // Stays empty when the root is not selected, has no participant row or has no resulting commit
    // yet. The next checks treat these three cases alike.
    std::optional<std::string> root_result;
    if (selects(record.selected_targets, root_target)) {
        if (const auto root = record.participants.find(std::string(root_target)); root != record.participants.end())
            root_result = root->second.resulting_commit;
    }
    // The evidence counts as committed only when the commit, its tree, at least one candidate hash
    // and a root result are all there; a partly filled set counts as not committed.
    const bool evidence_committed = progress.composition_commit && progress.composition_tree &&
                                    !progress.candidate_hashes.empty() && root_result;
    // Works in both directions: a root merge commit without full evidence is refused, and so is
    // full evidence without a root merge commit.
    if (progress.root_merge_commit.has_value() != evidence_committed) return refused();
    if (progress.root_merge_commit && progress.root_merge_commit != root_result) return refused();
    // With no root result, the baseline lock must still be the one recorded as the merge's
    // baseline. With a root result this digest is not required, and the comparison with the
    // accepted metadata base further down covers the lock text.
    if (!root_result && digest(candidate.baseline_lock_yaml) != record.baseline.lock_sha256) return refused();
    // Each text is stored beside its digest, so recomputing shows whether either was changed
    // alone.
    if (digest(candidate.baseline_boundary_text) != candidate.baseline_boundary_sha256 ||
        digest(candidate.marker_yaml) != candidate.marker_sha256 ||
        digest(candidate.boundary_text) != candidate.boundary_sha256)
        return refused();
    if (!record.accepted_workspace || record.accepted_workspace->root.publication_branch != candidate.root_branch)
        return refused();
    const auto& accepted = *record.accepted_workspace;

    // Every rewrite of a finalizing record validates the same candidate texts again.
    const auto baseline_lock_text = parsed_text<artifact::LockArtifact>(candidate.baseline_lock_yaml);
    const auto lock_text = parsed_text<artifact::LockArtifact>(candidate.lock_yaml);
    const auto marker_text = parsed_text<artifact::MarkerArtifact>(candidate.marker_yaml);
    // These refer into shared cache entries. The three pointers above keep the entries alive even
    // when the thread's slots are reused, so they must outlive the references.
    const auto& baseline_lock = baseline_lock_text->value;
    const auto& lock = lock_text->value;
    const auto& marker = marker_text->value;
    // A text that does not parse still yields an entry, just without a value.
    if (!baseline_lock || !lock || !marker) return refused();

    if (candidate.conf_integrity) {
        // Rebuilt from the accepted manifest and the candidate lock, then compared byte for byte.
        // An error while building it is returned as it is, not turned into the integrity refusal.
        const std::string text =
            QOV_TRY(v1_candidate::conf_integrity_text(accepted.metadata_base.manifest_exact_yaml, candidate.lock_yaml));
        if (text != candidate.conf_integrity->yaml) return refused();
    }

    std::vector<std::string> committed;
    for (const std::string& target : record.selected_targets) {
        const auto participant = record.participants.find(target);
        if (participant == record.participants.end()) return refused();
        const std::string result = QOV_TRY(accepted_result(record, target));
        // A target counts as committed when its accepted result differs from its commit before the
        // merge; the order of selection is kept.
        if (result != participant->second.before_commit) committed.push_back(target);
    }
    // The root belongs to the committed targets even when it did not move or was not selected, and
    // is then put last. With a and b selected and only a moved, the list is a, then the root.
    if (!selects(committed, root_target)) committed.emplace_back(root_target);

    const std::optional<std::string> root_before = accepted.root.base.commit();
    // Lock texts are compared as bytes, so a lock with the same meaning but another layout is
    // refused. The marker is compared by its parsed fields, including the order of both target
    // lists, and its members must equal those of the candidate lock.
    const bool exact =
        candidate.baseline_lock_yaml == accepted.metadata_base.lock_exact_yaml &&
        candidate.lock_yaml == accepted.lock.exact_yaml && baseline_lock->workspace_id == record.workspace_id &&
        lock->workspace_id == record.workspace_id && marker->workspace_id == record.workspace_id &&
        marker->qov_commit_id == candidate.marker_id && !marker->origin_url_hash &&
        marker->created_at == record.created_at && marker->created_by.actor_id == candidate.actor_id &&
        marker->root.path == "." && marker->root.before_commit == root_before && marker->root.branch &&
        marker->root.branch == accepted.root.publication_branch && marker->selected_targets == record.selected_targets &&
        marker->committed_targets == committed && marker->members == lock->members &&
        marker_merge_is_exact(record, *marker);
    if (!exact) return refused();
    return {};
}

bool publication_required_for_v1(const Record& record) { return v1::any_participant_moved(record.participants); }

Result<std::string_view> finalization_next_action_for_v1(const Record& record) {
    using Step = lifecycle::PublicationStep;
    lifecycle::OperationState state = record.state;
    // A merge that fell into recovery while finalizing is treated as finalizing, so it picks up at
    // the recorded step. Recovery from another origin keeps its state and is refused below.
    if (state == lifecycle::OperationState::RecoveryRequired && record.recovery_context &&
        record.recovery_context->origin_state == model::v1::journal::RecoveryOriginStateV1::Finalizing)
        state = lifecycle::OperationState::Finalizing;
    if (state == lifecycle::OperationState::Completed) return std::string_view("archive_completed");
    if (state != lifecycle::OperationState::Finalizing)
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("merge '{}' is not ready for finalization", record.merge_id));
    // Finalizing without any progress recorded is the same as not having started.
    if (!record.publication) return std::string_view("validate_results");
    const auto& progress = *record.publication;
    switch (progress.step) {
        case Step::NotStarted:
        case Step::ValidatingResults:
            return std::string_view("validate_results");
        case Step::PreparingCandidate:
            // The step can lag behind the data: a candidate already stored is not prepared again,
            // and in the next case a recorded composition commit leads on to publishing.
            return std::string_view(progress.candidate ? "create_or_adopt_evidence" : "prepare_candidate");
        case Step::CommittingEvidence:
            return std::string_view(progress.composition_commit ? "publish_candidate" : "create_or_adopt_evidence");
        case Step::PublishingCandidate:
            return std::string_view("publish_candidate");
        case Step::VerifyingPublication:
            return std::string_view("verify_publication");
        case Step::Complete:
            // Completion without a candidate means there was nothing to publish, so there is
            // nothing to verify either.
            return std::string_view(progress.candidate ? "verify_publication" : "complete_no_publication");
    }
    // Reached when the step holds a value outside the cases above.
    return fail(ErrorCode::MergeRecoveryRequired, fmt::format("merge '{}' is not ready for finalization", record.merge_id));
}

// An observation that fits no prefix gives an empty optional inside a successful result; an error
// means that the record lacks its progress or candidate. A marker with an unexpected digest is
// neither absent nor present, so it fits none.
Result<std::optional<Prefix>> classify_candidate_publication_view(const PublicationView& view,
                                                                  const CandidatePublicationObservation& observed) {
    const auto* progress = QOV_TRY(progress_of(view));
    const auto* candidate = QOV_TRY(candidate_of(*progress));
    const bool lock_at_baseline = observed.lock_sha256 && *observed.lock_sha256 == digest(candidate->baseline_lock_yaml);
    const bool lock_at_candidate = observed.lock_sha256 == progress->candidate_lock_sha256;
    const bool no_marker = !observed.marker_sha256;
    const bool marker_present = observed.marker_sha256 && *observed.marker_sha256 == candidate->marker_sha256;
    // A missing boundary file matches the baseline when the baseline text is empty, since there
    // was then nothing to keep.
    const bool boundary_at_baseline = observed.boundary_sha256
                                          ? *observed.boundary_sha256 == candidate->baseline_boundary_sha256
                                          : candidate->baseline_boundary_text.empty();
    const bool boundary_at_candidate = observed.boundary_sha256 && *observed.boundary_sha256 == candidate->boundary_sha256;

    if (lock_at_baseline && no_marker && boundary_at_baseline) return Prefix::Baseline;
    // When the candidate leaves the lock and boundary unchanged, the finished publication also
    // matches here and is reported as Marker.
    if (lock_at_baseline && marker_present && boundary_at_baseline) return Prefix::Marker;
    // Must be tested before Lock. When the boundary text does not change, its digest matches both
    // baseline and candidate, and the finished publication would otherwise be reported as stopped
    // at the lock.
    if (lock_at_candidate && marker_present && boundary_at_candidate) return Prefix::Boundary;
    if (lock_at_candidate && marker_present && boundary_at_baseline) return Prefix::Lock;
    return std::optional<Prefix>();
}

Result<std::optional<Prefix>> classify_candidate_publication_for_v1(const Record& record,
                                                                    const CandidatePublicationObservation& observed) {
    return classify_candidate_publication_view(PublicationView::of(record), observed);
}

// Before publishing starts, the disk must still be at the baseline. While publishing, a stop after
// any of the writes is possible, so each prefix is accepted. Afterwards the publication must have
// reached its end.
Result<bool> publication_prefix_allowed_view(const PublicationView& view, Prefix prefix) {
    using Step = lifecycle::PublicationStep;
    const auto* progress = QOV_TRY(progress_of(view));
    switch (progress->step) {
        case Step::NotStarted:
        case Step::ValidatingResults:
        case Step::PreparingCandidate:
        case Step::CommittingEvidence:
            return prefix == Prefix::Baseline;
        case Step::PublishingCandidate:
            return true;
        case Step::VerifyingPublication:
        case Step::Complete:
            break;
    }
    if (prefix == Prefix::Boundary) return true;
    // Lock is refused here as well: with an unchanged boundary the classification already answers
    // Boundary, so Lock means that the boundary write is still to come.
    if (prefix != Prefix::Marker) return false;
    // A publication that changes neither the lock nor the boundary ends at the marker.
    const auto* candidate = QOV_TRY(candidate_of(*progress));
    return progress->candidate_lock_sha256 == digest(candidate->baseline_lock_yaml) &&
           candidate->boundary_sha256 == candidate->baseline_boundary_sha256;
}

}  // namespace publication

}  // namespace qov_core::workspace_ops::merge::acceptance
