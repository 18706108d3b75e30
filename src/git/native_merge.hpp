#pragma once

// The native merge state Git keeps in the Git directory: reading and writing MERGE_HEAD, and
// the merge in progress as its head and conflict paths.

#include <git2.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "model/result.hpp"

namespace qov_core::git {

// The text of MERGE_HEAD, or the I/O error's text.
std::expected<std::string, std::string> read_merge_head_file(git_repository* repo);

// The lines of a MERGE_HEAD text that are not blank, trimmed, in file order; a "\r" before a
// line break goes with the white space.
std::vector<std::string_view> merge_head_lines(std::string_view text);

// Makes MERGE_HEAD hold the id and one "\n", replacing it whole (never in place) when it holds
// anything else, through `fs`; `GitCommandFailed` with the I/O error's text.
Result<void> write_merge_head(const filesystem::FileSystem& fs, git_repository* repo, const std::string& id_hex);

// The merge in progress in the repository at the path, or nothing when its state is not a merge
// (also while another operation is in progress).
Result<std::optional<GitNativeMergeState>> read_native_merge_state(const std::filesystem::path& path);

}  // namespace qov_core::git
