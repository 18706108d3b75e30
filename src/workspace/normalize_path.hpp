#pragma once

#include <filesystem>
#include <utility>

namespace qov_core::workspace_ops::normalize_path {

// The path with "." components dropped and each ".." removing the component before it, without
// looking at the disk (symbolic links are kept as they are). A ".." with nothing before it
// vanishes: "../x" becomes "x" and "/.." stays "/". Trailing separators disappear.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// The canonical form of an existing path (every symbolic link resolved), else the path as given;
// lexically normalised in both cases. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The workspace root and the caller directory, each through `normalize_path`, so that routing
// compares the two in one spelling even when one of them was reached through a symbolic link.
std::pair<std::filesystem::path, std::filesystem::path> normalize_routing_bases(const std::filesystem::path& root,
                                                                                const std::filesystem::path& caller_dir);

}  // namespace qov_core::workspace_ops::normalize_path
