/*
 * Places the live root in the publication's write sequence and names the step that follows.
 * snapshot digests the lock, marker and boundary to find the prefix on disk, then compares the
 * index with the baseline and the candidate, using the integrity states to rule out a root no
 * prefix accounts for. publication_resolution turns that pair into the next action without
 * touching disk or git. State that fits nothing leaves a snapshot member empty, which ends as
 * Unresolvable; errors are kept for an incomplete record and for failed reads or git calls.
 */
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "git/repository.hpp"
#include "model/sha256.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/integrity.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication::live {

namespace {

using filesystem::FsKind;
using N = NextPublicationAction;

// The digest of a present regular file; none for a missing file; an irregular one is unexplained.
struct Digested {
    // Empty for a missing file and an irregular one alike; only the flag below tells them apart.
    std::optional<std::string> sha256;
    bool irregular = false;
};

Digested digested(const FileDigest& digest) {
    if (const auto* present = std::get_if<FileDigest::Present>(&digest.value)) return {present->sha256, false};
    return {std::nullopt, std::holds_alternative<FileDigest::Irregular>(digest.value)};
}

// The prefix of the file writes the lock, marker and boundary show; none when no prefix explains
// them.
Result<std::optional<Prefix>> published_prefix(const filesystem::FileSystem& fs, const StoredV1Record& stored,
                                               const std::string& marker_path) {
    const auto lock = digested(QOV_TRY(regular_digest(fs, stored.root / artifact::lock_file)));
    const auto marker = digested(QOV_TRY(regular_digest(fs, stored.root / marker_path)));
    const auto boundary = digested(QOV_TRY(regular_digest(fs, qov_core::workspace::workspace_exclude_path(stored.root))));
    // A missing or irregular lock has no digest, and no prefix is looked for then. A missing
    // marker or boundary is passed on as an empty digest, leaving the classifier to judge the
    // absence.
    if (!lock.sha256 || marker.irregular || boundary.irregular) return std::optional<Prefix>();
    return acceptance::publication::classify_candidate_publication_for_v1(
        stored.record, {.lock_sha256 = lock.sha256, .marker_sha256 = marker.sha256, .boundary_sha256 = boundary.sha256});
}

// A staged candidate whose worktree copy changed again is not the candidate.
bool worktree_clean_for(const git::GitStatus& status, const std::vector<git::GitCandidateFile>& files) {
    const auto is_candidate = [&](const std::string& path) {
        return std::any_of(files.begin(), files.end(), [&](const auto& file) { return file.path == path; });
    };
    // Both ends of a rename count, so an entry that renames a candidate file is tested too.
    // Changes to other paths are ignored, and an empty status passes.
    return std::all_of(status.entries.begin(), status.entries.end(), [&](const git::GitFileStatus& entry) {
        const bool touches = is_candidate(entry.path) || (entry.old_path && is_candidate(*entry.old_path));
        return !touches || entry.worktree_status == " ";
    });
}

// Whether the integrity marker's state is one a prefix of the publication leaves behind.
bool integrity_explained(const integrity::ConfIntegrityStates& at, const std::optional<Prefix>& prefix,
                         const model::common::PublicationCandidate& candidate) {
    // The baseline state is accepted whatever the prefix; the candidate state needs a prefix that
    // was found and that already includes the integrity write.
    if (at.at_baseline) return true;
    return at.at_candidate && prefix && integrity::written_before_the_index(*prefix, candidate);
}

}  // namespace

Result<CandidateProgress> candidate_progress(const model::v1::MergeOperationRecordV1& record) {
    if (!record.publication) {
        return fail(ErrorCode::MergeRecordUnreadable, "candidate publication requires publication progress");
    }
    if (!record.publication->candidate) {
        return fail(ErrorCode::MergeRecordUnreadable, "candidate publication requires a prepared candidate");
    }
    // Both pointers look into the given record, so the result must not outlive it or a reset of
    // its publication block.
    return CandidateProgress{&*record.publication, &*record.publication->candidate};
}

Result<FileDigest> regular_digest(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    // The kind is settled before any read, so only a regular file is hashed. Only a missing path
    // gives Absent; a read that fails afterwards is an error.
    const auto metadata = QOV_TRY(artifact::metadata_if_present(fs, path));
    if (!metadata) return FileDigest{FileDigest::Absent{}};
    if (metadata->kind != FsKind::File) return FileDigest{FileDigest::Irregular{}};
    const auto bytes = fs.read(path);
    if (!bytes) return fail(artifact::io_error(bytes.error()));
    return FileDigest{FileDigest::Present{
        qov_core::model::hex_digest(qov_core::model::sha256(std::span<const std::uint8_t>(*bytes)))}};
}

Result<LiveSnapshot> snapshot(const operation::OperationServices& services, const StoredV1Record& stored) {
    const auto [progress, candidate] = QOV_TRY(candidate_progress(stored.record));
    if (!progress->candidate_marker_path) {
        return fail(ErrorCode::MergeRecordUnreadable, "candidate publication requires the recorded marker path");
    }
    const std::string& marker_path = *progress->candidate_marker_path;
    const auto& fs = *services.fs;
    const auto& git = *services.git;

    LiveSnapshot live;
    live.prefix = QOV_TRY(published_prefix(fs, stored, marker_path));

    // Before the publication the index holds the baseline lock and no marker entry; the integrity
    // baseline is added to the same two lists, so one query tests it all.
    std::vector<git::GitCandidateFile> pre_files{
        {std::string(artifact::lock_file), git::Bytes(candidate->baseline_lock_yaml.begin(), candidate->baseline_lock_yaml.end())}};
    std::vector<std::string> pre_absent{marker_path};
    integrity::append_baseline(*candidate, pre_files, pre_absent);
    const bool pre = QOV_TRY(git.index_entries_match_candidate_files(stored.root, pre_files, pre_absent));

    const auto at = QOV_TRY(integrity::states(fs, stored.root, *candidate));
    // Returning here keeps the prefix but leaves the index form empty, so publication_resolution
    // answers Unresolvable.
    if (!integrity_explained(at, live.prefix, *candidate)) return live;

    bool staged = false;
    bool clean = false;
    if (at.at_candidate) {
        const auto files = QOV_TRY(acceptance::v1_candidate::candidate_files(stored.record));
        staged = QOV_TRY(git.index_entries_match_candidate_files(stored.root, files, {}));
        // The status is asked for only when it can matter: with pre also true the index form stays
        // unset anyway.
        if (staged && !pre) clean = worktree_clean_for(QOV_TRY(git.status(stored.root)), files);
    }
    // The two forms must exclude each other. An index that matches both or neither, or a staged
    // one whose worktree copy changed, gets no form.
    if (pre && !staged) {
        live.index = IndexForm::Pre;
    } else if (!pre && staged && clean) {
        live.index = IndexForm::Staged;
    }
    return live;
}

std::optional<PublicationPhysicalAction> physical_action(NextPublicationAction next) {
    // There is no default label, so a compiler that checks enum switches can point out an action
    // added later.
    switch (next) {
        case N::EvidenceCommit: return PublicationPhysicalAction::EvidenceCommit;
        case N::WriteMarker: return PublicationPhysicalAction::WriteMarker;
        case N::WriteLock: return PublicationPhysicalAction::WriteLock;
        case N::WriteBoundary: return PublicationPhysicalAction::WriteBoundary;
        case N::StageIndex: return PublicationPhysicalAction::StageIndex;
        case N::Complete:
        case N::Unresolvable: break;
    }
    return std::nullopt;
}

Result<NextPublicationAction> publication_resolution(const model::v1::MergeOperationRecordV1& record,
                                                     const LiveSnapshot& live) {
    const auto [progress, candidate] = QOV_TRY(candidate_progress(record));
    if (!live.prefix || !live.index) return N::Unresolvable;
    const bool pre = *live.index == IndexForm::Pre;
    const bool lock_changed = candidate->lock_yaml != candidate->baseline_lock_yaml;
    const bool boundary_changed = candidate->boundary_text != candidate->baseline_boundary_text;
    // A file write is due only while the index is still Pre, since staging comes last. With an
    // unchanged lock and a changed boundary, Marker with Pre gives WriteBoundary, Boundary with
    // Pre gives StageIndex, and Boundary with Staged gives Complete.
    switch (*live.prefix) {
        case Prefix::Baseline: return pre ? N::WriteMarker : N::Unresolvable;
        case Prefix::Marker:
            // A staged index at the marker prefix is complete only if the candidate changes
            // neither lock nor boundary; otherwise a write that must precede staging is not on
            // disk.
            if (!pre) return lock_changed || boundary_changed ? N::Unresolvable : N::Complete;
            if (lock_changed) return N::WriteLock;
            return boundary_changed ? N::WriteBoundary : N::StageIndex;
        case Prefix::Lock: return pre ? N::WriteBoundary : N::Unresolvable;
        case Prefix::Boundary: return pre ? N::StageIndex : N::Complete;
    }
    return N::Unresolvable;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication::live
