#pragma once

// The Git configuration of a verbatim clone's repositories: every remote address that would lead
// a copied repository back to a local path (or carries a password) is removed from its own
// configuration, the rest of each remote stays, and the managed exclude block of a workspace's
// root repository is brought up to date.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "workspace_install.hpp"

namespace qov_core::local_clone::adapters::git_config {

struct DestinationRepository {
    std::string label;
    std::filesystem::path path;  // relative to the workspace root
    friend bool operator==(const DestinationRepository&, const DestinationRepository&) = default;
};

// "{label}: {remote}" per remote that lost an address, names sorted per repository; the first
// failure ends the whole operation and leaves the repositories before it changed.
std::expected<std::vector<std::string>, qov_workspace_install::InstallPortError> install_destination_git(
    const std::filesystem::path& destination, const std::vector<DestinationRepository>& repositories);

// The managed block of member paths in the root repository's exclude file, written through the
// operation's file system when its text changes.
qov_workspace_install::PortResult<void> ensure_managed_exclude(const filesystem::FileSystem& fs,
                                                               const git::GitRepository& git,
                                                               const std::filesystem::path& root,
                                                               const artifact::ManifestArtifact& manifest);

}  // namespace qov_core::local_clone::adapters::git_config
