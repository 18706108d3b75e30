#pragma once

// Which repository owns a pathspec: the member whose path is the longest component-wise prefix
// of the pathspec's location below the workspace root, or the root when no member is. Purely
// lexical: no symbolic link in a pathspec is resolved and no repository is opened.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::workspace_ops::pathspec_routing {

struct RoutedPathspec {
    std::optional<std::string> owner;  // the owning member's path; absent for the root
    std::string pathspec;              // relative to the owner's working tree; "." for its top

    friend bool operator==(const RoutedPathspec&, const RoutedPathspec&) = default;
};

// The path as a pathspec text: "." when empty, else lossy UTF-8 with "\" turned into "/".
std::string pathspec_str(const std::filesystem::path& relative);

// Whether `prefix` is a component-wise leading part of `path` (equal paths included).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The member path with the most components that is a component-wise prefix of the
// root-relative path; among equals the later one. None: the root owns it.
std::optional<std::string> owning_member(std::span<const std::string> member_paths,
                                         const std::filesystem::path& relative);

// The root-relative location of a pathspec: an absolute pathspec as it is, a relative one
// joined to the caller directory, normalised lexically; refused when it leaves the root. The
// root and caller directory must already be normalised.
Result<std::filesystem::path> root_relative_location(const std::filesystem::path& normal_root,
                                                     const std::filesystem::path& normal_caller,
                                                     std::string_view pathspec);

// A pathspec's Git magic prefix, kept verbatim, and the pattern that follows it.
struct PathspecMagic {
    std::string prefix;  // "", ":!", ":^", ":/" or ":(...)"
    std::string pattern;
    bool top = false;      // resolved from the top of the caller's repository
    bool exclude = false;

    bool operator==(const PathspecMagic&) const = default;
};

PathspecMagic split_pathspec_magic(const std::string& text);

// The top of the repository that holds the caller directory: the owning member's top, or the
// root; what Git's top magic (":/", ":(top)") names.
std::filesystem::path top_of_invocation(const std::filesystem::path& root, std::span<const std::string> member_paths,
                                        const std::filesystem::path& invocation_dir);

Result<RoutedPathspec> route_pathspec(const std::filesystem::path& root, std::span<const std::string> member_paths,
                                      const std::filesystem::path& caller_dir, std::string_view pathspec);

}  // namespace qov_core::workspace_ops::pathspec_routing
