/*
 * Builds the exclusion list for a verbatim copy from a fixed table followed by the caller's own
 * paths, and names a Git directory's worktree area.
 */
#include "local_clone/adapters/exclusions.hpp"

#include <string_view>

namespace qov_core::local_clone::adapters::exclusions {

namespace {

constexpr std::string_view fixed_exclusions[] = {
    ".qov/local-family.yml", ".qov/local-family.lock", ".qov/local-clone-allocation", ".qov/family-root",
    ".qov/catalog-final",    ".qov/checked-artifacts", ".qov/locks",                  ".qov/merge",
    ".qov/stash/bundles",    "qov.conf/qov.yml",
};

}  // namespace

// Paths are passed on as given: a further path that repeats a fixed one appears twice.
std::vector<qov_copy_contract::Exclusion> verbatim_exclusions(const std::vector<std::filesystem::path>& further) {
    std::vector<qov_copy_contract::Exclusion> out;
    out.reserve(std::size(fixed_exclusions) + further.size());
    for (const std::string_view path : fixed_exclusions) out.push_back({std::filesystem::path(path)});
    for (const auto& path : further) out.push_back({path});
    return out;
}

// Joins the name only; whether the directory exists is not checked.
std::filesystem::path worktrees_of(const std::filesystem::path& git_dir) { return git_dir / "worktrees"; }

}  // namespace qov_core::local_clone::adapters::exclusions
