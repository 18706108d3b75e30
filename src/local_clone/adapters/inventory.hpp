#pragma once

// Which Git repositories a workspace tree holds (its root, the manifest's members, and any other
// repository below the root, called nested), a snapshot of them with a digest of the workspace's
// manifest and lock, and whether a source still matches its snapshot. The walk never follows a
// link and never enters a member, a bare repository, a `.git` entry or an excluded path.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "copy_contract.hpp"
#include "filesystem/file_system.hpp"
#include "repo_contract.hpp"
#include "workspace_install.hpp"

namespace qov_core::local_clone::adapters::inventory {

struct IncludedRepository {
    std::filesystem::path relative_path;  // empty for the root
    std::filesystem::path path;           // the workspace root joined with `relative_path`
    qov_repo_contract::RepoKey key = qov_repo_contract::RepoKey::root();  // "nested:{}" for no member
    bool bare = false;

    // `relative_path` for a bare repository, else its ".git".
    std::filesystem::path relative_git_dir() const;
    // "@root", or the member id (or "nested:{}").
    std::string label() const;
    friend bool operator==(const IncludedRepository&, const IncludedRepository&) = default;
};

inline constexpr std::string_view nested_prefix = "nested:";

// The root first, the others by relative path component by component; or "{path}: {error}".
std::expected<std::vector<IncludedRepository>, std::string> included_repositories(
    const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const std::vector<qov_copy_contract::Exclusion>& exclusions);

// Layout hazards of every repository are gathered before the snapshot is refused; any other
// failure stops at the first repository that has it.
qov_workspace_install::PortResult<qov_workspace_install::SourceSnapshot> snapshot(
    const qov_repo_contract::RepoInspector& inspector, const std::filesystem::path& root,
    const std::vector<IncludedRepository>& included, const std::optional<std::string>& open_merge);

// Nothing when equal; otherwise SourceDrift with the first difference.
qov_workspace_install::PortResult<void> recheck(const qov_workspace_install::SourceSnapshot& before,
                                                const qov_workspace_install::SourceSnapshot& now);

// The names of a directory's entries but "." and "..", in the order listed; the error number of a
// failure to open or list it.
std::expected<std::vector<std::string>, int> directory_entries(const std::filesystem::path& directory);

// A file's bytes; none when it does not exist; the error number of any other failure.
std::expected<std::optional<std::string>, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace qov_core::local_clone::adapters::inventory
