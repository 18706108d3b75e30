/*
 * Describes the root's managed files in three states and hands that description to Git when a
 * preservation image is taken. v1_preservation_image asks v1_root_preservation_spec for it and
 * falls back to the plain image when the answer is empty. The spec is filled in a fixed order: the
 * form at the expected commit, the form at the protected commit, then the hand-off's form, which
 * may borrow its integrity marker from the second. The index entries are worked out by
 * managed_fact from file contents rather than read from the live index. No state is kept between
 * calls.
 */
#include "workspace_ops/merge/preserve/artifacts.hpp"

#include <span>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "artifact/manifest.hpp"
#include "git/blob_id.hpp"
#include "workspace_ops/merge/integrity.hpp"

namespace qov_core::workspace_ops::merge::preserve::artifacts {

namespace {

namespace journal = model::v1::journal;
using Prefix = journal::PublicationPrefixV1;
using IndexForm = journal::PublicationIndexFormV1;

// An empty text gives an empty byte string, which as a file is still a present file; absence is
// said only with an empty optional.
git::Bytes bytes_of(std::string_view text) { return git::Bytes(text.begin(), text.end()); }

// Puts the plan's owner on a failed result; attach_v1 leaves an error that already names a member
// as it is.
template <class T>
Result<T> attached(Result<T> result, const V1PreservationOwnerPlan& plan) {
    if (!result) return fail(plan::attach_v1(std::move(result).error(), plan));
    return result;
}

// A managed path of a form whose file and index entry hold the same bytes: the file (none when
// the path is absent) and its fact.
Result<void> hold(std::optional<git::GitCandidateFile>& file, git::GitRootManagedIndexFact& fact,
                  std::string_view commit, std::string_view path, std::optional<git::Bytes> bytes) {
    // The fact is hashed from the bytes before they are moved into the file below; the other order
    // would hash emptied contents.
    fact = QOV_TRY(managed_fact(commit, path, bytes));
    file.reset();
    if (bytes) file = git::GitCandidateFile{std::string(path), std::move(*bytes)};
    return {};
}

// The integrity marker as the hand-off left it. The publication writes it just before it stages
// the index, so until then the entry still holds the baseline the publication froze and the
// marker the baseline, or the candidate where the written prefix has the marker's write next; a
// step back into this form writes the baseline. A candidate without an integrity block never
// touches it, so it stands as the commit the merge protects holds it.
Result<void> handoff_integrity(git::GitRootManagedForm& form, const model::common::PublicationCandidate& candidate,
                               const journal::PreservationPublicationCandidateV1& handoff, std::string_view commit,
                               const git::GitRootManagedForm& protected_form) {
    // Takes file and index entry together from the protected form, so the caller must have built
    // that form before this one.
    if (!candidate.conf_integrity) {
        form.integrity = protected_form.integrity;
        form.integrity_index = protected_form.integrity_index;
        return {};
    }
    const auto& publication = *candidate.conf_integrity;
    // File and entry get the same bytes here: the candidate's text once the index is staged, the
    // frozen baseline before that.
    QOV_TRY(hold(form.integrity, form.integrity_index, commit, artifact::conf_integrity_file,
                 handoff.index == IndexForm::Staged ? std::optional(bytes_of(publication.yaml)) : publication.baseline));
    // Only the file can be ahead of the index, so the alternative holds a file and no index fact:
    // the entry stays the baseline's whichever of the two contents is found on disk.
    if (handoff.index != IndexForm::Staged && integrity::written_before_the_index(handoff.prefix, candidate)) {
        form.integrity_alternative =
            git::GitCandidateFile{std::string(artifact::conf_integrity_file), bytes_of(publication.yaml)};
    }
    return {};
}

// The managed files as the publication hand-off left them on disk and in the index. With the
// index still in its pre-publication form the index holds the baseline lock and no marker,
// whatever the hand-off already wrote to disk.
Result<git::GitRootManagedForm> handoff_form(const model::common::PublicationCandidate& candidate,
                                             const std::string& marker_path,
                                             const journal::PreservationPublicationCandidateV1& handoff,
                                             std::string_view commit, const git::GitRootManagedForm& protected_form) {
    git::GitRootManagedForm form;
    // Each prefix other than Baseline implies that the marker is already on disk.
    if (handoff.prefix != Prefix::Baseline) form.marker = git::GitCandidateFile{marker_path, bytes_of(candidate.marker_yaml)};
    // Boundary includes the lock's write. So prefix Lock means the candidate marker and lock
    // beside the baseline boundary text, while Boundary means the candidate text for all three;
    // the boundary itself is chosen in v1_root_preservation_spec.
    const bool lock_written = handoff.prefix == Prefix::Lock || handoff.prefix == Prefix::Boundary;
    form.lock = git::GitCandidateFile{std::string(artifact::lock_file),
                                      bytes_of(lock_written ? candidate.lock_yaml : candidate.baseline_lock_yaml)};
    // With the index staged, the entries are hashed from the files just placed in the form, so
    // disk and index agree by construction.
    if (handoff.index == IndexForm::Staged) {
        form.marker_index = QOV_TRY(managed_fact(commit, marker_path,
                                                 form.marker ? std::optional(form.marker->contents) : std::nullopt));
        form.lock_index = QOV_TRY(managed_fact(commit, artifact::lock_file, form.lock.contents));
    } else {
        // Disk and index may differ here. With prefix Lock and an unstaged index, for example, the
        // file holds the candidate lock while the entry is the blob of the baseline lock and the
        // marker has no entry.
        form.marker_index = QOV_TRY(managed_fact(commit, marker_path, std::nullopt));
        form.lock_index = QOV_TRY(managed_fact(commit, artifact::lock_file, bytes_of(candidate.baseline_lock_yaml)));
    }
    QOV_TRY(handoff_integrity(form, candidate, handoff, commit, protected_form));
    return form;
}

// The baseline manifest's member paths in manifest order, then ".qov": what the root's
// preservation must leave alone.
Result<std::vector<std::string>> excluded_paths(const Record& record, const V1PreservationOwnerPlan& plan) {
    // Missing manifest bytes are refused rather than read as an empty member list, which would
    // leave the members' paths out of the exclusions.
    if (!record.baseline.manifest_yaml) {
        return fail(plan::owner_error(plan.owner, plan.member_path, "root preservation baseline has no manifest bytes"));
    }
    const artifact::ManifestArtifact manifest =
        QOV_TRY(attached(artifact::ManifestArtifact::from_yaml(*record.baseline.manifest_yaml), plan));
    std::vector<std::string> paths;
    paths.reserve(manifest.members.size() + 1);
    for (const auto& member : manifest.members) paths.push_back(member.path);
    paths.emplace_back(".qov");
    return paths;
}

}  // namespace

// The commit is not read: only the width of its id matters, as it selects the hash for the blob
// id. The contents are hashed in memory, so no repository is needed.
Result<git::GitRootManagedIndexFact> managed_fact(std::string_view commit, std::string_view path,
                                                  const std::optional<git::Bytes>& file) {
    const std::optional<git::GitObjectFormat> format = git::object_format_of_id(commit);
    // Checked before the file is looked at, so a commit id of unsupported width is refused even
    // for an absent path. This is the one refusal here that names no owner.
    if (!format) {
        return fail(ErrorCode::PreservationEvidenceMismatch, "root preservation commit has an unsupported object-id width");
    }
    if (!file) return git::GitRootManagedIndexFact{git::GitRootManagedIndexFact::Absent{std::string(path)}};
    git::GitRootManagedIndexFact::Present present;
    present.path = std::string(path);
    present.object_id = git::blob_object_id(*format, std::span<const std::uint8_t>(*file));
    // An octal literal, Git's mode for a regular file that is not executable.
    present.mode = 0100644;
    return git::GitRootManagedIndexFact{std::move(present)};
}

// Reads the three managed files from the commit's tree, not from the worktree, and derives each
// index entry from the same bytes. The form is therefore what a checkout of that commit with a
// matching index would show.
Result<git::GitRootManagedForm> clean_form(const git::GitRepository& git, const V1PreservationOwnerPlan& plan,
                                           std::string_view commit, std::string_view marker_path) {
    const std::string at(commit);
    const std::string marker_name(marker_path);
    std::optional<git::Bytes> marker =
        QOV_TRY(attached(git.read_file_at_commit(plan.repository_path, at, marker_name), plan));
    std::optional<git::Bytes> lock =
        QOV_TRY(attached(git.read_file_at_commit(plan.repository_path, at, std::string(artifact::lock_file)), plan));
    // Only the lock is mandatory. A marker or integrity file missing from the tree is a valid
    // state and becomes an empty file with an Absent fact.
    if (!lock) return fail(plan::owner_error(plan.owner, plan.member_path, "root clean commit has no managed lock file"));
    std::optional<git::Bytes> integrity = QOV_TRY(
        attached(git.read_file_at_commit(plan.repository_path, at, std::string(artifact::conf_integrity_file)), plan));

    git::GitRootManagedForm form;
    QOV_TRY(hold(form.marker, form.marker_index, commit, marker_path, std::move(marker)));
    QOV_TRY(hold(form.integrity, form.integrity_index, commit, artifact::conf_integrity_file, std::move(integrity)));
    // The lock does not go through hold because its file is not optional in the form. As there,
    // the fact must be taken before the bytes are moved out on the next line.
    form.lock_index = QOV_TRY(managed_fact(commit, artifact::lock_file, lock));
    form.lock = git::GitCandidateFile{std::string(artifact::lock_file), std::move(*lock)};
    return form;
}

// Checks everything it needs from the record before the first Git read, so an incomplete record is
// refused without touching the repository.
Result<std::optional<git::GitRootPreservationSpec>> v1_root_preservation_spec(const git::GitRepository& git,
                                                                              const Record& record,
                                                                              const V1PreservationOwnerPlan& plan,
                                                                              std::string_view commit) {
    // An empty optional is a success, not a refusal: it tells v1_preservation_image to take the
    // plain image.
    if (!plan.root_publication_handoff) return std::optional<git::GitRootPreservationSpec>();
    const auto refuse = [&](std::string message) {
        return fail(plan::owner_error(plan.owner, plan.member_path, std::move(message)));
    };
    if (!record.publication) return refuse("root handoff has no publication progress");
    const auto& publication = *record.publication;
    if (!publication.candidate) return refuse("root handoff has no publication candidate");
    if (!publication.candidate_marker_path) return refuse("root handoff has no managed marker path");
    const auto& candidate = *publication.candidate;
    const std::string& marker_path = *publication.candidate_marker_path;
    const auto& handoff = *plan.root_publication_handoff;

    git::GitRootPreservationSpec spec;
    spec.branch = plan.recorded_branch;
    spec.head_commit = std::string(commit);
    spec.restore_commit = plan.protected_commit;
    spec.marker_path = marker_path;
    // The order of the forms is fixed: 0 is the expected commit, 1 the protected commit, 2 the
    // hand-off. The third call receives forms[1], so the second must be complete by then. When
    // both commits are the same, forms 0 and 1 come out equal.
    spec.forms[0] = QOV_TRY(clean_form(git, plan, commit, marker_path));
    spec.forms[1] = QOV_TRY(clean_form(git, plan, plan.protected_commit, marker_path));
    spec.forms[2] = QOV_TRY(handoff_form(candidate, marker_path, handoff, commit, spec.forms[1]));
    // Boundary is the only prefix under which the candidate's boundary text is on disk; under
    // Lock, for instance, the baseline text is still expected.
    spec.boundary =
        bytes_of(handoff.prefix == Prefix::Boundary ? candidate.boundary_text : candidate.baseline_boundary_text);
    spec.excluded_paths = QOV_TRY(excluded_paths(record, plan));
    return std::optional(std::move(spec));
}

Result<git::GitPreimageDigest> v1_preservation_image(const git::GitRepository& git, const Record& record,
                                                     const V1PreservationOwnerPlan& plan, std::string_view commit) {
    // Not wrapped in attached: the spec's refusals already name the owner, apart from the one for
    // the object-id width, which passes through as it is.
    const std::optional<git::GitRootPreservationSpec> spec =
        QOV_TRY(v1_root_preservation_spec(git, record, plan, commit));
    if (!spec) return attached(git.preservation_image(plan.repository_path, true), plan);
    return attached(git.prepare_root_preservation_stash(plan.repository_path, *spec), plan);
}

}  // namespace qov_core::workspace_ops::merge::preserve::artifacts
