#include "workspace/discovery.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "filesystem/names.hpp"

namespace qov_core::workspace {

namespace {

// The metadata of what a path names, links followed; none when the query fails for any
// reason (a path holding a NUL is not handed to the system at all).
std::optional<struct stat> stat_following(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool names_regular_file(const std::filesystem::path& path) {
    const auto st = stat_following(path);
    return st && S_ISREG(st->st_mode);
}

bool names_anything(const std::filesystem::path& path) { return stat_following(path).has_value(); }

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    auto parent = filesystem::lexical_parent(path.native());
    if (!parent) return std::nullopt;
    return std::filesystem::path(std::move(*parent));
}

std::filesystem::path manifest_below(const std::filesystem::path& dir) { return dir / manifest_relative_path; }

// Names where the search began: a front end's user may not know which directory was asked.
std::unexpected<ModelError> not_found(const std::filesystem::path& start) {
    return fail(ErrorCode::WorkspaceNotFound,
                fmt::format("{} missing in {} and every directory above it", manifest_relative_path, start.native()));
}

}  // namespace

Result<std::filesystem::path> discover_workspace_root(const std::filesystem::path& start) {
    std::optional<std::filesystem::path> current = start;
    if (names_regular_file(start)) {
        current = parent_of(start);
        if (!current) return not_found(start);
    }
    while (current) {
        if (names_regular_file(manifest_below(*current))) return *current;
        current = parent_of(*current);
    }
    return not_found(start);
}

Result<std::filesystem::path> preflight_create_workspace(const std::filesystem::path& target) {
    if (names_anything(manifest_below(target))) {
        return fail(ErrorCode::WorkspaceAlreadyExists, "target already contains a QOV workspace");
    }
    for (auto ancestor = parent_of(target); ancestor; ancestor = parent_of(*ancestor)) {
        if (names_anything(manifest_below(*ancestor))) {
            return fail(ErrorCode::NestedWorkspace, "cannot create a QOV workspace inside another QOV workspace");
        }
    }
    return target;
}

}  // namespace qov_core::workspace
