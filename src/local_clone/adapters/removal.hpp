#pragma once

// Removes a member's directory tree without ever following a symbolic link, not even one that
// another process puts in place of a directory while the removal runs: each directory is opened
// through the handle of its parent, refusing a link, and is removed from only when the directory
// opened is the one just looked at (same device and inode). Entries go in ascending order of
// their names, compared bytewise, depth first; the first failure stops everything and names the
// removal root and the path that failed, not every file left behind. Nothing is retried or undone.
//
// Every unlink and directory removal passes through the call seam, so the tests' crash driver can
// fail it or stop the process around it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "local_disposal.hpp"

namespace qov_core::local_clone::adapters::removal {

using qov_local_disposal::RemovalFailure;

std::expected<void, RemovalFailure> remove_tree(const std::filesystem::path& target);

// Empties `directory` (open as `directory_fd`) below `root`.
std::expected<void, RemovalFailure> remove_contents(const std::filesystem::path& root,
                                                    const std::filesystem::path& directory, int directory_fd);

// The removal root, and the path when it is another, still stand; `message` says why at `path`.
RemovalFailure failure(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view message);
// The same with an operating-system error's text.
RemovalFailure failure(const std::filesystem::path& root, const std::filesystem::path& path, int error);

}  // namespace qov_core::local_clone::adapters::removal
