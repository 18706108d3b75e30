/*
 * Applies the retention rule to the archive directory. A first pass reads every listed record and
 * collects the removable ones, which are then ranked by modification time, and those past the
 * limit are deleted. Nothing is removed until the whole listing has been judged.
 */
#include "workspace_ops/merge/store/retention.hpp"

#include <algorithm>
#include <vector>

#include "artifact/durable_write.hpp"
#include "workspace_ops/merge/store/archived_record.hpp"
#include "workspace_runtime/merge_record/store.hpp"
#include "workspace_runtime/open_record.hpp"

namespace qov_core::workspace_ops::merge::store::retention {

namespace {

using merge::model::common::PreservationEvidence;

// Nanoseconds since the Unix epoch; 0 when the time cannot be read or lies before the epoch.
using Age = unsigned __int128;

struct Candidate {
    Age modified = 0;
    std::filesystem::path path;
};

bool names_backup_ref(const std::vector<PreservationEvidence>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const PreservationEvidence& row) { return row.backup_ref.has_value(); });
}

Age modified_of(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    const auto time = fs.modified_time(path);
    // A result of 0 ranks the record as oldest, so an unreadable time makes it among the first to
    // fall past the limit.
    if (!time || time->seconds < 0) return 0;
    // The cast comes before the multiplication so that the product is formed in 128 bits. Two
    // seconds and 5 nanoseconds give 2000000005.
    return static_cast<Age>(time->seconds) * 1'000'000'000u + time->nanoseconds;
}

}  // namespace

bool has_preservation_evidence(const record_wire::v0::MergeOperationRecordV0& record) {
    for (const auto& [id, participant] : record.participants) {
        if (names_backup_ref(participant.preservation)) return true;
    }
    return record.publication && names_backup_ref(record.publication->root_preservation);
}

Result<void> enforce(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path done = open_record::merge_directory(root) / "done";
    std::vector<Candidate> candidates;
    for (const std::filesystem::path& path : QOV_TRY(record_files(fs, done))) {
        const auto record = read_archived_record(fs, path);
        // Skipped records stay on disk and do not use up any of the kept places.
        if (!record || has_preservation_evidence(record->record)) continue;
        candidates.push_back({modified_of(fs, path), path});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Newest first; equal times fall back to the path in descending order, so the outcome does
        // not depend on the listing.
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.path > b.path;
    });
    // With 23 candidates, indexes 20, 21 and 22 are removed; with 20 or fewer the loop does not
    // run.
    for (std::size_t k = kept_records; k < candidates.size(); ++k) {
        if (auto removed = fs.remove_file(candidates[k].path); !removed) return fail(artifact::io_error(removed.error()));
    }
    // A missing archive directory lists as empty and reaches this point, where there is nothing to
    // flush.
    if (QOV_TRY(path_exists(fs, done))) {
        if (auto flushed = fs.sync_directory(done); !flushed) return fail(artifact::io_error(flushed.error()));
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::store::retention
