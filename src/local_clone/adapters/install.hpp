#pragma once

// The system's install ports: the filesystem and Git work of a verbatim local clone over the real
// disk, libgit2, the repository inspector and the family store. They carry the capture of the
// source made before the install, so that the source and the destination are compared against
// one frozen picture: the source must still be the captured one when the clone is finished, and
// every repository copied into the destination must be complete on its own, with the captured
// HEAD and every object its history needs. Clean and bare clones are not built here.
//
// The destination's root directory is created private (0700) and given the source root's mode
// only by the last write before the row is ready, so a clone is never readable by more people
// than its source, also when the install stops half-way.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "copy_contract.hpp"
#include "filesystem/file_system.hpp"
#include "local_clone/adapters/git_config.hpp"
#include "local_clone/adapters/inventory.hpp"
#include "local_clone/adapters/merge_probe.hpp"
#include "local_clone/adapters/object_census.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "repo_inspect.hpp"
#include "workspace_install.hpp"

namespace qov_core::local_clone::adapters::install {

using adapters::MergeProbe;

struct SourceCapture {
    std::vector<inventory::IncludedRepository> included;
    std::vector<qov_copy_contract::Exclusion> exclusions;
    qov_workspace_install::SourceSnapshot snapshot;
    artifact::ManifestArtifact manifest;
    std::string manifest_bytes;
    std::optional<std::string> marker_bytes;  // none when the marker file does not exist
    bool marker_committed = false;
};

// One copied repository proved complete and independent.
struct RepositoryVerification {
    qov_repo_contract::RepoKey key = qov_repo_contract::RepoKey::root();
    std::chrono::nanoseconds elapsed{0};  // of its connectivity check
    std::uint64_t roots_checked = 0;
    std::uint64_t objects_read = 0;
    object_census::ObjectCensus census;
    friend bool operator==(const RepositoryVerification&, const RepositoryVerification&) = default;
};

qov_workspace_install::PortResult<SourceCapture> capture_source(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& source_root,
                                                                const MergeProbe& merge_probe);

// One per included repository, in order: its label and relative path.
std::vector<git_config::DestinationRepository> destination_repositories(
    const std::vector<inventory::IncludedRepository>& included);

// The destination-relative paths that must be absent from a finished clone: the family lock, the
// checked catalog, the stash bundles, then each included repository's worktree administration.
std::vector<std::filesystem::path> residual(const std::vector<inventory::IncludedRepository>& included);

// Each included repository's object directory, in order, relative to the workspace root: the
// copier may link their immutable files instead of copying them.
std::vector<std::filesystem::path> object_stores(const std::vector<inventory::IncludedRepository>& included);

class CoreInstallPorts final : public qov_workspace_install::InstallPorts {
  public:
    // The ports write the workspace files through the services' file system and reach Git through
    // their backend.
    CoreInstallPorts(operation::OperationServices services, std::filesystem::path family_root, std::string family_id,
                     std::string allocation_id, std::filesystem::path source_root, SourceCapture capture,
                     MergeProbe merge_probe);

    // Filled by each observation of a non-empty destination.
    const std::vector<RepositoryVerification>& verifications() const { return verifications_; }
    const SourceCapture& capture() const { return capture_; }

    qov_workspace_install::PortResult<qov_workspace_install::SourceSnapshot> snapshot_source(
        const std::filesystem::path& source) override;
    qov_workspace_install::PortResult<qov_workspace_install::DestinationObservation> observe_destination(
        const std::filesystem::path& destination) override;
    qov_workspace_install::PortResult<void> allocate_destination(const std::filesystem::path& destination) override;
    qov_workspace_install::PortResult<void> construct_repositories(
        const qov_workspace_install::ConstructionRequest& request) override;
    qov_workspace_install::PortResult<qov_workspace_install::GitInstallReport> install_destination_git(
        const std::filesystem::path& destination) override;
    qov_workspace_install::PortResult<void> recheck_source(
        const qov_workspace_install::SourceSnapshot& snapshot) override;
    qov_workspace_install::PortResult<qov_workspace_install::ConfigurationReport> recapture_configuration(
        const qov_workspace_install::ConfigurationPlan& plan) override;
    qov_workspace_install::PortResult<bool> publish_manifest(const qov_workspace_install::ConfigurationPlan& plan) override;

  private:
    // One text per failed check of the repository; a complete one adds its verification.
    void verify(const std::filesystem::path& destination, const inventory::IncludedRepository& repository,
                std::vector<std::string>& problems);

    qov_repo_inspect::LocalRepoInspector inspector_;
    operation::OperationServices services_;
    std::filesystem::path family_root_;
    std::string family_id_;
    std::string allocation_id_;
    std::filesystem::path source_root_;
    SourceCapture capture_;
    std::vector<RepositoryVerification> verifications_;
    MergeProbe merge_probe_;
    // The destination directory this install created, whose mode it still owes.
    std::optional<std::filesystem::path> created_destination_;
};

}  // namespace qov_core::local_clone::adapters::install
