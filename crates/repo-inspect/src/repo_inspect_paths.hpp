#pragma once

// Whether a configured path stays inside a root directory once every symbolic link on the way is
// followed. Only reads (link targets and metadata). Every path here is absolute and the root is
// canonical.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace qov_repo_inspect::paths {

namespace resolution {
// The path stays inside the root, also when its tail does not exist yet.
struct Inside {
    std::filesystem::path path;
    friend bool operator==(const Inside&, const Inside&) = default;
};
// The path, before any link is followed, is not inside the root.
struct Outside {
    std::filesystem::path path;
    friend bool operator==(const Outside&, const Outside&) = default;
};
// A symbolic link inside the root leads outside it.
struct Escapes {
    std::filesystem::path link;
    std::filesystem::path target;
    friend bool operator==(const Escapes&, const Escapes&) = default;
};
struct Unresolvable {
    std::string detail;
    friend bool operator==(const Unresolvable&, const Unresolvable&) = default;
};
}  // namespace resolution

using Resolution =
    std::variant<resolution::Inside, resolution::Outside, resolution::Escapes, resolution::Unresolvable>;

// A resolution re-enters itself once per link that stays inside the root; depths 0 to this are
// resolved, so a loop of links ends.
inline constexpr int max_link_depth = 32;

// "." dropped, each ".." removing the component before it; a ".." directly below the filesystem
// root stays.
std::filesystem::path normalise(const std::filesystem::path& path);

// The path is the root or below it, compared whole component by whole component.
bool contains(const std::filesystem::path& root, const std::filesystem::path& path);

// The configured text as a path (joined to `base` unless absolute), normalised and resolved.
Resolution resolve_within(const std::filesystem::path& root, const std::filesystem::path& base,
                          std::string_view configured);

Resolution resolve_normalised(const std::filesystem::path& root, const std::filesystem::path& normalised, int depth);

// The path walked from the filesystem root; a ".." that follows a symbolic link is taken from the
// link's real target. Outside when the walk ends outside the root without following a link there.
Resolution resolve_walk(const std::filesystem::path& root, const std::filesystem::path& path, int depth);

}  // namespace qov_repo_inspect::paths
