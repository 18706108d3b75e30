#pragma once

// The snapshots a comparison names, read once per request for the diff plan and the commit log.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/snapshot.hpp"
#include "diff/operands.hpp"
#include "model/result.hpp"

namespace qov_core::diff::referenced_snapshots {

// The ids of the comparison's snapshot endpoints, "from" before "to"; the same id twice when both
// sides name it.
std::vector<std::string> comparison_snapshot_ids(const operands::ParsedComparison& comparison);

// Each snapshot in order, every failure reported as SnapshotNotFound; a snapshot recorded for
// another workspace is refused.
Result<std::vector<artifact::SnapshotArtifact>> read_referenced_snapshots(const filesystem::FileSystem& fs,
                                                                          const std::filesystem::path& workspace_root,
                                                                          std::string_view workspace_id,
                                                                          std::span<const std::string> snapshot_ids);

}  // namespace qov_core::diff::referenced_snapshots
