/*
 * Turns an accepted merge record into the candidate its root publication commits, and reads that
 * candidate back as file rows. build_v1_candidate first checks that the record is at the candidate
 * step, parses the accepted manifest and lock, derives the parent commit and branch, and compares
 * these with the captured root head; only then does it compose the marker and digest the texts.
 * candidate_files later takes the same texts from the record instead of composing them again.
 * Refusals travel as error results, and no state is kept between calls, so the caller must store
 * the payload in the record before asking for its files.
 */
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/marker.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/integrity.hpp"
#include "workspace_ops/merge/marker_merge.hpp"

namespace qov_core::workspace_ops::merge::acceptance::v1_candidate {

namespace {

using model::v1::acceptance::AcceptedMetadataSourceV1;
using model::v1::acceptance::AcceptedRootBaseV1;
using model::v1::acceptance::MemberAcceptanceV1;
namespace lifecycle = model::lifecycle;

constexpr std::string_view root_target = qov_core::model::root_member_id;

// Shared refusal for a record that cannot yield a candidate. Parse failures and root drift do not
// pass through here, so they keep their own error codes.
std::unexpected<qov_core::model::ModelError> reject(const Record& record, std::string_view detail) {
    return fail(ErrorCode::CandidateIntegrityMismatch,
                fmt::format("merge '{}' candidate rejected: {}", record.merge_id, detail));
}

// Views the text without copying it: the span is valid only while the caller's text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A target is committed when it moved, or when the frozen evidence cannot show that it did not.
std::vector<std::string> committed_targets(const Record& record) {
    // Dereferenced unchecked: build_v1_candidate has already refused a record without an accepted
    // workspace.
    const auto& accepted = *record.accepted_workspace;
    std::vector<std::string> committed;
    for (const std::string& target : record.selected_targets) {
        // Starts as true, so a missing participant or audit row, another source kind or a
        // mismatched commit leaves the target listed. Only evidence with equal before and after
        // commits drops it.
        bool moved = true;
        if (target == root_target) {
            const auto root = record.participants.find(target);
            const auto* source =
                std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value);
            // The before commit is trusted for the comparison only if the participant's result is
            // the very commit the metadata was taken from.
            if (root != record.participants.end() && source && root->second.resulting_commit == source->commit)
                moved = source->commit != root->second.before_commit;
        } else if (const auto row = accepted.member_audit.find(target); row != accepted.member_audit.end()) {
            if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&row->second.value))
                moved = selected->integration.resulting_commit != selected->integration.before_commit;
        }
        if (moved) committed.push_back(target);
    }
    // The publication itself commits on the root, so the root is in the result even when
    // unselected or unmoved. With selected [root, a], where only a moved, the loop yields [a] and
    // this step makes it [a, root].
    if (std::find(committed.begin(), committed.end(), root_target) == committed.end())
        committed.emplace_back(root_target);
    return committed;
}

}  // namespace

// Works on the raw bytes of both texts, without parsing. Both parameters have the same type, so
// swapped arguments would still compile: manifest first, then lock.
Result<std::string> conf_integrity_text(std::string_view manifest_yaml, std::string_view lock_yaml) {
    return artifact::conf_integrity_for_bytes(bytes_of(manifest_yaml), bytes_of(lock_yaml));
}

std::string candidate_marker_path(std::string_view marker_id) {
    return fmt::format("{}/{}.yaml", artifact::markers_dir, marker_id);
}

// The manifest comes from the metadata base but the lock is the accepted, completed one. Both must
// carry the record's workspace id, so metadata of another workspace cannot end up in the marker.
Result<CandidateArtifacts> candidate_artifacts(const Record& record) {
    if (!record.accepted_workspace) return reject(record, "accepted workspace is missing");
    const auto& accepted = *record.accepted_workspace;
    auto manifest = QOV_TRY(artifact::ManifestArtifact::from_yaml(accepted.metadata_base.manifest_exact_yaml));
    auto lock = QOV_TRY(artifact::LockArtifact::from_yaml(accepted.lock.exact_yaml));
    if (manifest.workspace.id != record.workspace_id || lock.workspace_id != record.workspace_id)
        return reject(record, "accepted metadata identifies a different workspace");
    return CandidateArtifacts{std::move(manifest), std::move(lock)};
}

// Succeeds only if the accepted root was attached to the very branch frozen for publication. For a
// frozen branch "main", a born root on "main" at commit c gives {c, "main"}, an unborn root on
// "main" gives a base with no commit, and a root on "dev" is rejected.
Result<PublicationBase> publication_base(const Record& record) {
    if (!record.accepted_workspace) return reject(record, "accepted workspace is missing");
    const auto& root = record.accepted_workspace->root;
    if (!root.publication_branch) return reject(record, "accepted publication branch is missing");
    const std::string& branch = *root.publication_branch;
    if (const auto* born = std::get_if<AcceptedRootBaseV1::BornAttached>(&root.base.value);
        born && born->symbolic_branch == branch)
        return PublicationBase{born->commit, branch};
    if (const auto* unborn = std::get_if<AcceptedRootBaseV1::UnbornAttached>(&root.base.value);
        unborn && unborn->symbolic_branch == branch)
        return PublicationBase{std::nullopt, branch};
    return reject(record, "accepted root cannot publish on the frozen branch");
}

Result<CandidatePayload> build_v1_candidate(const Record& record, const CandidateInputs& inputs) {
    // An existing candidate is refused too: once bound, it must not be replaced by one with
    // another marker id.
    if (record.state != lifecycle::OperationState::Finalizing || !record.publication ||
        record.publication->step != lifecycle::PublicationStep::PreparingCandidate || record.publication->candidate)
        return reject(record, "record is not candidate-ready");
    if (!record.accepted_workspace) return reject(record, "accepted workspace is missing");
    const auto& accepted = *record.accepted_workspace;
    CandidateArtifacts artifacts = QOV_TRY(candidate_artifacts(record));
    const PublicationBase base = QOV_TRY(publication_base(record));

    const auto& head = inputs.root_head;
    // The captured head must still match the frozen base in branch and commit. An unborn base has
    // no commit, so a first commit made since then counts as drift. This is reported as MergeDrift
    // on the root member, not as a damaged candidate.
    if (head.detached || head.branch != base.branch || head.oid != base.commit)
        return fail(qov_core::model::ModelError(ErrorCode::MergeDrift, "workspace root changed after acceptance was frozen")
                        .with_member(root_target, qov_core::model::root_member_path));

    artifact::MarkerMergeArtifact section = QOV_TRY(marker::marker_merge_from_v1_acceptance(record));

    artifact::MarkerArtifact marker;
    marker.schema = std::string(artifact::marker_schema);
    marker.qov_commit_id = inputs.marker_id;
    marker.workspace_id = record.workspace_id;
    // Taken from the record rather than from a clock, so building again does not change the
    // timestamp in the marker.
    marker.created_at = record.created_at;
    marker.created_by.actor_id = inputs.actor_id;
    marker.root.path = std::string(qov_core::model::root_member_path);
    marker.root.before_commit = base.commit;
    marker.root.branch = base.branch;
    marker.selected_targets = record.selected_targets;
    marker.committed_targets = committed_targets(record);
    // Moves the parsed rows out, which is fine because the candidate's lock text below comes from
    // the accepted exact YAML, not from this object.
    marker.members = std::move(artifacts.lock.members);
    marker.merge = std::move(section);
    std::string marker_yaml = QOV_TRY(marker.to_yaml());

    std::string conf_integrity =
        QOV_TRY(conf_integrity_text(accepted.metadata_base.manifest_exact_yaml, accepted.lock.exact_yaml));

    CandidatePayload payload;
    auto& candidate = payload.candidate;
    candidate.marker_id = inputs.marker_id;
    candidate.root_branch = base.branch;
    candidate.actor_id = inputs.actor_id;
    candidate.conf_integrity.emplace();
    candidate.conf_integrity->yaml = std::move(conf_integrity);
    // An absent baseline stays unset, while an empty marker file becomes an empty byte vector; the
    // two remain distinguishable.
    if (inputs.conf_integrity_baseline) {
        const auto& text = *inputs.conf_integrity_baseline;
        candidate.conf_integrity->baseline = std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // The baseline is the lock as the metadata base had it; the next line sets the completed lock
    // that replaces it.
    candidate.baseline_lock_yaml = accepted.metadata_base.lock_exact_yaml;
    candidate.lock_yaml = accepted.lock.exact_yaml;
    // Must come before the move on the next statement, which empties marker_yaml.
    candidate.marker_sha256 = digest(marker_yaml);
    candidate.marker_yaml = std::move(marker_yaml);
    candidate.baseline_boundary_text = inputs.baseline_boundary_text;
    candidate.boundary_text = inputs.boundary_text;
    candidate.baseline_boundary_sha256 = digest(inputs.baseline_boundary_text);
    candidate.boundary_sha256 = digest(inputs.boundary_text);
    payload.marker_path = candidate_marker_path(inputs.marker_id);
    payload.lock_sha256 = digest(candidate.lock_yaml);
    return payload;
}

// Checks from the outside in, since each later check dereferences what the one before it
// established.
Result<std::vector<git::GitCandidateFile>> candidate_files(const Record& record) {
    if (!record.publication) return reject(record, "publication progress is missing");
    if (!record.publication->candidate) return reject(record, "publication candidate is missing");
    if (!record.publication->candidate_marker_path) return reject(record, "candidate marker path is missing");
    return candidate_file_rows(*record.publication->candidate, *record.publication->candidate_marker_path);
}

std::vector<git::GitCandidateFile> candidate_file_rows(const model::common::PublicationCandidate& candidate,
                                                       const std::string& marker_path) {
    std::vector<git::GitCandidateFile> files;
    // Texts are copied byte for byte, so the committed files agree with the digests taken when the
    // candidate was built.
    files.push_back({std::string(artifact::lock_file), git::Bytes(candidate.lock_yaml.begin(), candidate.lock_yaml.end())});
    files.push_back({marker_path, git::Bytes(candidate.marker_yaml.begin(), candidate.marker_yaml.end())});
    integrity::append_candidate(candidate, files);
    return files;
}

std::string composition_message(const Record& record) {
    // The qualifier is needed: unqualified, the name would find this one-argument function and
    // hide the three-argument one.
    return acceptance::composition_message(record.source_ref, record.merge_id, record.operation_id);
}

}  // namespace qov_core::workspace_ops::merge::acceptance::v1_candidate
