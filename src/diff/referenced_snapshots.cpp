/*
 * Collects the snapshot ids a comparison names and loads those snapshots, in the order given, for
 * planning to look up by id. Loading is all or nothing: the first snapshot that fails ends it with
 * an error.
 */
#include "diff/referenced_snapshots.hpp"

#include <fmt/format.h>

namespace qov_core::diff::referenced_snapshots {

// The old side comes first. Repeats are kept, so comparing a snapshot with itself gives its id
// twice.
std::vector<std::string> comparison_snapshot_ids(const operands::ParsedComparison& comparison) {
    std::vector<std::string> ids;
    for (const auto* side : {&comparison.from, &comparison.to}) {
        if (*side && (*side)->is_snapshot()) ids.push_back((*side)->text);
    }
    return ids;
}

Result<std::vector<artifact::SnapshotArtifact>> read_referenced_snapshots(const filesystem::FileSystem& fs,
                                                                          const std::filesystem::path& workspace_root,
                                                                          std::string_view workspace_id,
                                                                          std::span<const std::string> snapshot_ids) {
    std::vector<artifact::SnapshotArtifact> out;
    out.reserve(snapshot_ids.size());
    for (const std::string& id : snapshot_ids) {
        auto snapshot = artifact::read_snapshot_in(fs, workspace_root, id);
        if (!snapshot) {
            // A missing snapshot keeps its own error; any other read failure takes the same code,
            // with the cause kept in the message.
            if (snapshot.error().code == ErrorCode::SnapshotNotFound) return fail(std::move(snapshot).error());
            return fail(ErrorCode::SnapshotNotFound,
                        fmt::format("snapshot '{}' could not be read: {}", id, snapshot.error().message));
        }
        // A readable snapshot of another workspace is refused with that code too.
        if (snapshot->workspace_id != workspace_id) {
            return fail(ErrorCode::SnapshotNotFound,
                        fmt::format("snapshot '{}' belongs to workspace '{}' instead of current workspace '{}'", id,
                                    snapshot->workspace_id, workspace_id));
        }
        out.push_back(std::move(*snapshot));
    }
    return out;
}

}  // namespace qov_core::diff::referenced_snapshots
