/*
 * Turns a record view and the live root into two answers: how far the candidate's files have been
 * written, and where HEAD stands relative to the evidence commit. The first hashes three files and
 * leaves the verdict to acceptance::publication. The second compares branch and commit ids, and
 * asks Git to verify the commit only when those leave the question open. The accessors turn a
 * missing part of the record into an error before anything dereferences it.
 */
#include "workspace_ops/merge/root/publication_views.hpp"

#include "artifact/conf_paths.hpp"
#include "artifact/marker.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/root/finalization.hpp"

namespace qov_core::workspace_ops::merge::publication {

namespace {

Result<const model::common::PublicationProgress*> progress_of(const MergeStatusRecordView& view) {
    if (!view.publication) return fail(ErrorCode::MergeRecordUnreadable, "publication progress is missing");
    // The pointer refers into the view, so neither it nor the one candidate_view derives from it
    // may outlive that view.
    return &*view.publication;
}

}  // namespace

Result<const model::common::PublicationCandidate*> candidate_view(const MergeStatusRecordView& view) {
    const auto* progress = QOV_TRY(progress_of(view));
    if (!progress->candidate) return fail(ErrorCode::MergeRecordUnreadable, "publication candidate is missing");
    return &*progress->candidate;
}

Result<std::vector<git::GitCandidateFile>> candidate_files_view(const MergeStatusRecordView& view) {
    const auto* progress = QOV_TRY(progress_of(view));
    if (!progress->candidate_marker_path)
        return fail(ErrorCode::MergeRecordUnreadable, "candidate marker path is missing");
    const auto* candidate = QOV_TRY(candidate_view(view));
    return acceptance::v1_candidate::candidate_file_rows(*candidate, *progress->candidate_marker_path);
}

std::string composition_message_view(const MergeStatusRecordView& view) {
    return acceptance::composition_message(view.source_ref, view.merge_id, view.operation_id);
}

std::optional<std::string> file_sha256(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    // The read refuses a final link, so the kind is taken first: a link is an answer, not a failure.
    const auto kind = fs.kind(path);
    if (!kind || *kind != filesystem::FsKind::File) return std::nullopt;
    const auto bytes = fs.read(path);
    if (!bytes) return std::nullopt;
    return qov_core::model::hex_digest(qov_core::model::sha256(std::span<const std::uint8_t>(*bytes)));
}

Result<std::optional<Prefix>> classify_candidate_publication_view(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  const MergeStatusRecordView& view) {
    const auto* candidate = QOV_TRY(candidate_view(view));
    acceptance::publication::CandidatePublicationObservation observed;
    // A file that is absent or unreadable leaves its digest empty instead of failing the call, so
    // the classifier receives it as one more observation.
    observed.lock_sha256 = file_sha256(fs, root / artifact::lock_file);
    observed.marker_sha256 = file_sha256(fs, artifact::marker_path(root, candidate->marker_id));
    observed.boundary_sha256 = file_sha256(fs, qov_core::workspace::workspace_exclude_path(root));
    return acceptance::publication::classify_candidate_publication_view(view.publication_view(), observed);
}

Result<bool> publication_prefix_allowed_view(const MergeStatusRecordView& view, Prefix prefix) {
    return acceptance::publication::publication_prefix_allowed_view(view.publication_view(), prefix);
}

Result<RootEvidenceObservation> observe_root_evidence_view(const git::GitRepository& git,
                                                           const std::filesystem::path& root,
                                                           const MergeStatusRecordView& view) {
    const RootEvidenceObservation not_exact{RootEvidenceObservation::NotExact{}};
    const RootEvidenceObservation at_parent{RootEvidenceObservation::AtParent{}};
    const git::GitHeadState head = QOV_TRY(git.head(root));

    std::optional<std::string> expected_branch = view.baseline.root_branch;
    // Once a candidate is frozen, its branch replaces the baseline's as the one HEAD must be on.
    if (view.publication && view.publication->candidate) expected_branch = view.publication->candidate->root_branch;
    // With no expected branch, being attached to some branch is enough.
    if (head.detached || !head.branch || (expected_branch && head.branch != expected_branch)) return not_exact;

    const std::optional<std::string> parent = QOV_TRY(root::finalization::evidence_parent_view(view));
    // An unborn HEAD has no commit to compare, so it fits only when no parent is expected either.
    if (!head.oid) return parent ? not_exact : at_parent;
    // Must come before the composition commit test. With parent A and recorded commit E, HEAD back
    // at A is AtParent although A differs from E; the other order would report a rolled-back root
    // as NotExact.
    if (head.oid == parent) return at_parent;
    // A HEAD that is neither A nor E stops here. When no composition commit is recorded, HEAD goes
    // on to verification, so evidence committed but not yet noted in the record can still be
    // recognised.
    if (view.publication && view.publication->composition_commit && *view.publication->composition_commit != *head.oid)
        return not_exact;

    const auto files = QOV_TRY(candidate_files_view(view));
    auto verified = git.verify_qov_paths_commit(root, *head.oid, parent, files, composition_message_view(view));
    // No QOV_TRY here: a verification error becomes an answer, whatever its cause.
    if (!verified) return not_exact;
    return RootEvidenceObservation{RootEvidenceObservation::Evidence{std::move(*verified)}};
}

}  // namespace qov_core::workspace_ops::merge::publication
