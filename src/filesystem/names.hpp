#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/io_error.hpp"

namespace qov_core::filesystem {

inline constexpr std::string_view component_message = "expected one relative filesystem component";

// One piece of a path as the system's path rules see it: repeated separators collapse, a "."
// after the first piece is dropped and a trailing separator is ignored.
struct PathComponent {
    enum class Kind : std::uint8_t { Root, CurrentDir, ParentDir, Normal };
    Kind kind;
    std::string_view text;  // the name of a Normal component; "/", "." or ".." otherwise

    friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// The components of a path text, views into it.
std::vector<PathComponent> path_components(std::string_view path);

// Succeeds when the text is exactly one normal path component and holds no NUL byte; else
// InvalidInput "expected one relative filesystem component".
IoResult<void> component(std::string_view name);

// The parent path (an empty parent becomes ".") and the last normal name of a path. A path
// without a final normal component fails with a bare InvalidInput.
IoResult<std::pair<std::filesystem::path, std::string>> split(const std::filesystem::path& path);

// The path without its last component, by the same rules and without looking at the disk: "a/b"
// gives "a", "a" gives the empty path, "/a" gives "/", and "a/.." gives "a". None for the empty
// path and for a root, which have nothing left to remove.
std::optional<std::string> lexical_parent(std::string_view path);

}  // namespace qov_core::filesystem
