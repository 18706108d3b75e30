#pragma once

#include <filesystem>

namespace qov_core::workspace_ops::normalize_path {

// The path with "." components dropped and each ".." removing the component before it, without
// looking at the disk (symbolic links are kept as they are). A ".." with nothing before it
// vanishes: "../x" becomes "x" and "/.." stays "/". Trailing separators disappear.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// The canonical form of an existing path (every symbolic link resolved), else the path as given;
// lexically normalised in both cases. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

}  // namespace qov_core::workspace_ops::normalize_path
