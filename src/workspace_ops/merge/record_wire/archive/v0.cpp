/*
 * Decides how much of an accepted workspace an archived version 0 record proves. The projection
 * first runs the common and baseline checks, then sorts the record by its state and by whether it
 * has a publication and a candidate. The two paths that can accept a workspace collect gaps as
 * they go: no gap gives a whole workspace, while one or more give partial evidence. A missing fact
 * therefore becomes a gap, but a contradiction refuses the record.
 */
#include "workspace_ops/merge/record_wire/archive/v0.hpp"

#include <algorithm>

#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/record_wire/archive/v0_audit.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::v0 {

namespace {

using V0 = record_wire::v0::MergeOperationRecordV0;
using Acceptance = projection::ArchivedAcceptanceProjection;
using Gap = projection::LegacyAcceptanceGap;
using merge::model::common::PublicationProgress;
using merge::model::lifecycle::OperationState;
using merge::model::lifecycle::ParticipantState;
using Step = merge::model::lifecycle::PublicationStep;
using v0_evidence::Checked;
using v0_evidence::Refused;

// The bare unexpected value converts to whichever Checked type the calling function returns.
constexpr auto refused = [] { return std::unexpected(Refused{}); };

// A publication block that holds nothing beyond its step.
bool holds_nothing(const PublicationProgress& p) {
    return !p.candidate_lock_sha256 && !p.candidate_marker_path && !p.root_merge_commit && !p.composition_commit &&
           !p.composition_tree && !p.preservation_prefix && p.candidate_hashes.empty() && p.root_preservation.empty() &&
           !p.evidence_rolled_back;
}

bool all_up_to_date(const V0& r) {
    // An empty participant map also counts as up to date.
    return std::all_of(r.participants.begin(), r.participants.end(),
                       [](const auto& entry) { return entry.second.state == ParticipantState::UpToDate; });
}

Acceptance with_gaps(Acceptance::LegacyEvidence evidence, std::set<Gap> gaps) {
    evidence.gaps = std::move(gaps);
    return Acceptance{std::move(evidence)};
}

Checked<Acceptance> candidate_path(const V0& r, const v0_evidence::BaselineTexts& baseline, const PublicationProgress& p) {
    auto checked = v0_evidence::validate_candidate(r, p);
    if (!checked) return refused();
    const v0_evidence::CandidateEvidence& candidate = *checked;
    const bool completed = r.state == OperationState::Completed;
    if (!candidate.composition_recorded) {
        // The check after this block narrows the choice: a completed record must be at Complete,
        // so it passes only through the last alternative, with no candidate hashes.
        const bool step_fits = p.step == Step::PreparingCandidate || p.step == Step::CommittingEvidence ||
                               (completed && p.step == Step::Complete && p.candidate_hashes.empty());
        if (!step_fits) return refused();
    } else if (p.step < Step::CommittingEvidence) {
        return refused();
    }
    if (completed && (p.step != Step::Complete || p.evidence_rolled_back)) return refused();
    // An aborted merge must have rolled its evidence back exactly when a composition was recorded.
    // A rollback without a composition is refused, and so is a composition without a rollback.
    if (!completed && p.evidence_rolled_back != candidate.composition_recorded) return refused();

    // The result has two layers: a failed outer value is a contradiction, while an empty inner
    // optional only means that the root is unproven and becomes a gap below.
    const auto root = v0_evidence::project_root(r, p.candidate->root_branch);
    if (!root) return refused();
    const auto audit = v0_audit::complete_audit(r, baseline.manifest ? &*baseline.manifest : nullptr, candidate.lock,
                                                &candidate.baseline_lock);
    // Only a contradicted audit refuses the record; an incomplete one continues and is turned into
    // a gap.
    if (!audit && audit.error() == v0_audit::AuditFailure::Contradicted) return refused();
    std::set<Gap> gaps;
    if (!candidate.lock_digest_recorded) gaps.insert(Gap::AcceptedLockUnrecorded);
    if (!audit) gaps.insert(Gap::MemberAuditIncomplete);
    if (!*root) gaps.insert(Gap::AcceptedRootUnproven);
    if (!candidate.publication_evidence_complete) gaps.insert(Gap::PublicationEvidenceIncomplete);
    // The dereferences below depend on the empty gap set: the digest, the audit and the root each
    // have a gap that is inserted when they are lacking.
    if (gaps.empty()) {
        return Acceptance{Acceptance::LegacyAcceptedWorkspace{r.baseline.lock_sha256, p.candidate->lock_yaml,
                                                              *p.candidate_lock_sha256, *audit, **root, 0}};
    }
    // A successful audit is not carried over here; evidence() builds its own member list from the
    // record and the candidate lock.
    return with_gaps(evidence(r, p.candidate->lock_yaml, p.candidate_lock_sha256, &candidate.lock, *root, p), std::move(gaps));
}

// Handles a completed record whose publication has no candidate. With no new lock to look at, the
// baseline lock takes the place of the accepted one.
Checked<Acceptance> no_publication_path(const V0& r, const v0_evidence::BaselineTexts& baseline) {
    const auto root = v0_evidence::project_root(r, std::nullopt);
    if (!root) return refused();
    std::set<Gap> gaps;
    std::optional<std::vector<projection::AcceptedMemberV1Projection>> members;
    if (!baseline.lock) {
        gaps = {Gap::AcceptedLockUnrecorded, Gap::MemberAuditIncomplete};
    } else {
        // The baseline lock is passed as both the after and the before side, so a selected row has
        // to match both commits of its participant. With before commit c1 and resulting commit c1
        // a row at c1 fits; with resulting commit c2 the same row contradicts.
        auto audit = v0_audit::complete_audit(r, baseline.manifest ? &*baseline.manifest : nullptr, *baseline.lock,
                                              &*baseline.lock);
        if (!audit && audit.error() == v0_audit::AuditFailure::Contradicted) return refused();
        if (audit) members = std::move(*audit);
        else gaps.insert(Gap::MemberAuditIncomplete);
    }
    if (!*root) gaps.insert(Gap::AcceptedRootUnproven);
    if (gaps.empty()) {
        return Acceptance{Acceptance::LegacyAcceptedWorkspace{r.baseline.lock_sha256, *r.baseline.lock_yaml,
                                                              r.baseline.lock_sha256, std::move(*members), **root, 1}};
    }
    // The digest is offered only together with a baseline lock, whereas the recorded YAML text is
    // passed on either way.
    const std::optional<std::string> lock_sha256 =
        baseline.lock ? std::optional<std::string>(r.baseline.lock_sha256) : std::nullopt;
    return with_gaps(evidence(r, r.baseline.lock_yaml, lock_sha256, baseline.lock ? &*baseline.lock : nullptr, *root,
                              r.publication),
                     std::move(gaps));
}

}  // namespace

Acceptance::LegacyEvidence evidence(const V0& r, const std::optional<std::string>& lock_yaml,
                                    const std::optional<std::string>& lock_sha256, const artifact::LockArtifact* lock,
                                    const std::optional<projection::AcceptedRootProjection>& root,
                                    const std::optional<PublicationProgress>& publication) {
    Acceptance::LegacyEvidence out;
    // The lock may be null; the members then come from the participants alone.
    out.members = v0_audit::legacy_members(r, lock);
    // Without a publication the candidate hashes and the composition fields keep their defaults.
    if (publication) {
        for (const auto& row : publication->candidate_hashes) out.candidate_hashes.push_back({row.path, row.sha256});
        out.composition_commit = publication->composition_commit;
        out.composition_tree = publication->composition_tree;
    }
    out.lock_exact_yaml = lock_yaml;
    out.lock_sha256 = lock_sha256;
    out.root = root;
    return out;
}

Checked<projection::ArchivedMergeProjection> project(const V0& r) {
    if (!v0_evidence::validate_common(r)) return refused();
    const auto baseline = v0_evidence::validate_baseline(r);
    if (!baseline) return refused();
    const bool completed = r.state == OperationState::Completed;
    const bool required = merge::acceptance::workspace::publication_required(r.participants);
    Checked<Acceptance> acceptance = refused();
    if (!r.publication) {
        // A completed record needs a publication block even when nothing had to be published.
        if (completed) return refused();
        acceptance = Acceptance{Acceptance::NotAccepted{}};
    } else if (!r.publication->candidate) {
        const auto& p = *r.publication;
        if (!holds_nothing(p)) return refused();
        if (!completed) {
            // An aborted merge without a candidate cannot have gone past preparing one, so a later
            // step contradicts the missing candidate.
            if (p.step > Step::PreparingCandidate) return refused();
            acceptance = Acceptance{Acceptance::NotAccepted{}};
        } else {
            // Completing without a candidate is accepted only if publication was not required and
            // no participant had anything to merge.
            if (p.step != Step::Complete || required || !all_up_to_date(r)) return refused();
            acceptance = no_publication_path(r, *baseline);
        }
    } else {
        const bool rolled_back = std::any_of(r.participants.begin(), r.participants.end(), [](const auto& entry) {
            return entry.second.state == ParticipantState::RolledBack;
        });
        // A candidate must have a cause that fits the state: a completed record must have required
        // publication, and an aborted one must show at least one rolled back participant.
        if (completed ? !required : !rolled_back) return refused();
        acceptance = candidate_path(r, *baseline, *r.publication);
    }
    if (!acceptance) return refused();
    return projection::ArchivedMergeProjection{std::move(*acceptance), 0, static_cast<std::uint8_t>(completed ? 0 : 1)};
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v0
