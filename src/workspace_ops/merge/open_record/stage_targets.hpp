#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::runtime::open_gate {

// The stage limiter: while a version 1 merge is open, stage may touch only the merge's conflicted
// participants. Each target is a member path, or none for the workspace root. No open record or
// no target passes; a legacy record is refused.
Result<void> enforce_open_merge_stage_targets(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              const std::vector<std::optional<std::string>>& targets);

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
