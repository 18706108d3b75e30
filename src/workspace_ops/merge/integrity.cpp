/*
 * Moves one marker file between two frozen texts and refuses when it holds anything else.
 * capture_baseline runs before a candidate exists and settles what the earlier text was, checking
 * disk and index against each other and, when there is a head commit, against that too. Later,
 * publish and restore each ask states where the live marker stands: at their own goal they return,
 * at the opposite end they write, and at neither they report drift. Repeating either call after it
 * succeeded therefore changes nothing.
 */
#include "workspace_ops/merge/integrity.hpp"

#include <span>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"

namespace qov_core::workspace_ops::merge::integrity {

namespace {

using filesystem::FsKind;
using Live = ConfIntegrityLiveFile;


// An irregular marker matches nothing: present() is null and absent() is false, so both an
// expected text and an expected absence give false.
bool live_is(const Live& live, const std::optional<std::vector<std::uint8_t>>& expected) {
    const auto* present = live.present();
    if (!expected) return live.absent();
    return present && present->bytes == *expected;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The marker's expected index row, or its path among those that must have no entry.
void append_marker_row(const std::optional<std::vector<std::uint8_t>>& marker, std::vector<git::GitCandidateFile>& files,
                       std::vector<std::string>& absent_paths) {
    // Just one of the two lists grows, so the index is held either to the marker's bytes or to
    // having no entry for its path.
    if (marker) {
        files.push_back({std::string(artifact::conf_integrity_file), *marker});
    } else {
        absent_paths.emplace_back(artifact::conf_integrity_file);
    }
}

}  // namespace

ModelError drift() {
    return ModelError(ErrorCode::MergeDrift,
                      "configuration integrity marker differs from the frozen publication baseline and candidate");
}

Result<ConfIntegrityLiveFile> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path conf = root / artifact::conf_dir;
    for (const auto& directory : {conf, conf / "markers"}) {
        const auto metadata = QOV_TRY(artifact::metadata_if_present(fs, directory));
        if (!metadata) return Live{Live::Absent{}};
        if (metadata->kind != FsKind::Directory) return Live{Live::Irregular{}};
    }
    const std::filesystem::path marker = root / artifact::conf_integrity_file;
    const auto metadata = QOV_TRY(artifact::metadata_if_present(fs, marker));
    if (!metadata) return Live{Live::Absent{}};
    if (metadata->kind != FsKind::File || metadata->executable) return Live{Live::Irregular{}};
    // A marker that vanishes after the metadata check ends as an I/O error here, not as Absent.
    auto bytes = fs.read(marker);
    if (!bytes) return fail(artifact::io_error(bytes.error()));
    return Live{Live::Present{std::move(*bytes)}};
}

Result<ConfIntegrityStates> states(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   const PublicationCandidate& candidate) {
    if (!candidate.conf_integrity) return ConfIntegrityStates{true, true};
    const Live live = QOV_TRY(observe(fs, root));
    const auto* present = live.present();
    // With baseline A and candidate B, a live A gives {true, false}, a live B {false, true} and a
    // live C {false, false}. With no baseline, a missing marker counts as at_baseline.
    return ConfIntegrityStates{
        .at_baseline = live_is(live, candidate.conf_integrity->baseline),
        .at_candidate = present && artifact::same_bytes(present->bytes, candidate.conf_integrity->yaml),
    };
}

Result<std::optional<std::string>> capture_baseline(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                    const std::filesystem::path& root,
                                                    const std::optional<std::string>& head_commit) {
    const Live live = QOV_TRY(observe(fs, root));
    std::optional<std::vector<std::uint8_t>> baseline;
    if (head_commit) {
        baseline = QOV_TRY(git.read_file_at_commit(root, *head_commit, std::string(artifact::conf_integrity_file)));
        if (!live_is(live, baseline)) return fail(drift());
    } else if (const auto* present = live.present()) {
        // An unborn root has no committed marker to hold the live one to: only a marker that
        // still vouches for the manifest and lock on disk is the system's own.
        const auto verdict = artifact::inspect_conf_integrity_in(fs, root);
        if (!std::holds_alternative<artifact::ConfIntegrityVerdict::Matches>(verdict.value)) return fail(drift());
        baseline = present->bytes;
    } else if (!live.absent()) {
        // Only an irregular marker gets here; a missing one passes by all the branches and leaves
        // the baseline empty.
        return fail(drift());
    }

    std::vector<git::GitCandidateFile> files;
    std::vector<std::string> absent_paths;
    append_marker_row(baseline, files, absent_paths);
    // Reached with and without a head commit: a marker staged differently from the one on disk is
    // drift too.
    if (!QOV_TRY(git.index_entries_match_candidate_files(root, files, absent_paths))) return fail(drift());
    if (!baseline) return std::optional<std::string>();
    return std::optional<std::string>(as_text(*baseline));
}

void append_baseline(const PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files,
                     std::vector<std::string>& absent_paths) {
    if (candidate.conf_integrity) append_marker_row(candidate.conf_integrity->baseline, files, absent_paths);
}

void append_candidate(const PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files) {
    if (!candidate.conf_integrity) return;
    const std::string& text = candidate.conf_integrity->yaml;
    files.push_back({std::string(artifact::conf_integrity_file), git::Bytes(text.begin(), text.end())});
}

bool written_before_the_index(model::v1::journal::PublicationPrefixV1 prefix, const PublicationCandidate& candidate) {
    using Prefix = model::v1::journal::PublicationPrefixV1;
    if (prefix == Prefix::Boundary) return true;
    // If only the lock changes, Marker gives false and Boundary true: at Marker the lock is still
    // to be written, so this file's turn has not come.
    return prefix == Prefix::Marker && candidate.lock_yaml == candidate.baseline_lock_yaml &&
           candidate.boundary_text == candidate.baseline_boundary_text;
}

Result<void> publish(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                     const PublicationCandidate& candidate) {
    if (!candidate.conf_integrity) return {};
    const auto at = QOV_TRY(states(fs, root, candidate));
    // Tested before the baseline, so equal texts, for which both flags are true, end without a
    // write.
    if (at.at_candidate) return {};
    if (!at.at_baseline) return fail(drift());
    return artifact::write_atomic_in(fs, root / artifact::conf_integrity_file, candidate.conf_integrity->yaml);
}

Result<void> restore(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                     const PublicationCandidate& candidate) {
    if (!candidate.conf_integrity) return {};
    const auto at = QOV_TRY(states(fs, root, candidate));
    if (at.at_baseline) return {};
    if (!at.at_candidate) return fail(drift());
    const std::filesystem::path marker = root / artifact::conf_integrity_file;
    const auto& baseline = candidate.conf_integrity->baseline;
    // No baseline means the publication created the file. Removal is reached only with the live
    // marker at the candidate, so a marker found with other content is left in place.
    if (!baseline) {
        if (auto removed = fs.remove_file(marker); !removed) return fail(artifact::io_error(removed.error()));
        return {};
    }
    // Staging comes first, and its failure returns before the step that puts the baseline in the
    // marker's place.
    const auto staged = QOV_TRY(artifact::stage_durably(fs, marker, *baseline));
    return artifact::publish_staged(fs, staged, marker);
}

}  // namespace qov_core::workspace_ops::merge::integrity
