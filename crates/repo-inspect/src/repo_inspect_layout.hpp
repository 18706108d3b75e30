#pragma once

// Layout inspection: whether a repository lives wholly inside the directory tree that is about to
// be copied or deleted. Every check runs before the verdict, so an unsupported repository is
// reported with every hazard found, in the order found. Only reads; every repository is opened
// afresh and closed before returning.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <git2.h>

#include "repo_contract.hpp"
#include "repo_inspect_paths.hpp"

namespace qov_repo_inspect {
class LocalRepoInspector;
}

namespace qov_repo_inspect::layout {

using qov_repo_contract::LayoutError;
using qov_repo_contract::LayoutHazard;

// Alternates files, relative to a Git directory, in the order checked.
inline constexpr std::string_view alternates_files[] = {"objects/info/alternates", "objects/info/http-alternates"};
// Metadata paths, relative to a Git directory (empty: the directory itself), in the order checked.
inline constexpr std::string_view metadata_paths[] = {"",     "objects", "objects/info", "objects/pack", "refs",
                                                      "logs", "HEAD",    "config",       "index"};

// `path` as the caller gives it, relative or absolute.
std::expected<qov_repo_contract::RepositoryInfo, LayoutError> inspect_layout(const LocalRepoInspector& inspector,
                                                                            const std::filesystem::path& path);

// `second` made canonical, or ReadFailed {inspected, "{second}: {system error}"}.
std::expected<std::filesystem::path, LayoutError> real_or_read_failed(const std::filesystem::path& inspected,
                                                                      const std::filesystem::path& second);

// The Git directory and the common directory, or only the first when they are the same path.
std::vector<std::filesystem::path> dedup_bases(const std::filesystem::path& git_dir,
                                               const std::filesystem::path& common_dir);

std::vector<LayoutHazard> alternates_hazards(const std::filesystem::path& git_dir,
                                             const std::filesystem::path& common_dir);
std::vector<LayoutHazard> metadata_link_hazards(const std::filesystem::path& root,
                                                const std::filesystem::path& git_dir,
                                                const std::filesystem::path& common_dir);
// Promisor configuration and promisor packs: objects a remote promised are not local.
std::vector<LayoutHazard> partial_clone_hazards(const std::filesystem::path& common_dir);

std::expected<qov_repo_contract::HeadState, LayoutError> head_state(git_repository* repository,
                                                                   const std::filesystem::path& inspected);

// The hazard a resolution of the configured text under `label` gives, if any.
std::optional<LayoutHazard> hazard_for(std::string_view label, std::string_view text,
                                       const paths::Resolution& resolution);

}  // namespace qov_repo_inspect::layout
