#pragma once

// Turns each path that a repository's configuration names and that leaves the inspected root, or
// cannot be resolved, into a layout hazard: hooks, the worktree, included files and local URL
// rewrites. Nothing fails outward; every problem becomes an UnresolvableConfig hazard.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo_contract.hpp"

namespace qov_repo_inspect::config_scan {

using qov_repo_contract::LayoutHazard;

// The hazards of the common "config" and of the worktree's "config.worktree". Every path is
// canonical.
std::vector<LayoutHazard> hazards(const std::filesystem::path& root, const std::filesystem::path& git_dir,
                                  const std::filesystem::path& common_dir,
                                  const std::optional<std::filesystem::path>& worktree);

// Reads one configuration file (and what it includes) and appends the hazards of its entries.
void scan_file(std::vector<LayoutHazard>& out, const std::filesystem::path& root,
               const std::filesystem::path& git_dir, const std::optional<std::filesystem::path>& worktree,
               const std::filesystem::path& file);

// The hazards of one configured text, resolved from each base in turn.
std::vector<LayoutHazard> check(std::string_view label, std::string_view text, const std::filesystem::path& root,
                                const std::vector<std::filesystem::path>& bases);

// The worktree and the Git directory, those inside the root and each once; the root alone when
// neither is.
std::vector<std::filesystem::path> hook_bases(const std::filesystem::path& root,
                                              const std::filesystem::path& git_dir,
                                              const std::optional<std::filesystem::path>& worktree);

LayoutHazard unresolvable(std::string_view label, std::string_view text);

}  // namespace qov_repo_inspect::config_scan
