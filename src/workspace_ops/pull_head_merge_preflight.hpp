#pragma once

// The root's pull under the merge sync value, planned instead of done: the root is fetched and
// its merge frozen, and the manifest and lock it will have afterwards are projected, so that the
// members are planned against the post-pull membership before the root moves. The barrier
// re-validates the plan and the command applies it before the member actions. Every failure is
// reported as the workspace root's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::workspace_ops::pull_head_merge_preflight {

enum class RootMergePullKind { RootUnchanged = 0, RootUpToDate = 1, RootFastForward = 2, RootMerge = 3 };

struct RootMergePullPlan {
    RootMergePullKind kind = RootMergePullKind::RootUnchanged;
    // What the members are planned against.
    artifact::ManifestArtifact manifest;
    artifact::LockArtifact lock;
    // Set for every kind but RootUnchanged.
    std::string branch;
    std::string local_commit;
    std::string remote_commit;
    std::string remote_ref;
    git::GitPreparedMerge prepared;
};

// A failure given the root as its member ("@root" at ".").
ModelError root_context(ModelError error);
ModelError root_error(ErrorCode code, std::string text);

Result<RootMergePullPlan> plan_root_merge_pull(const git::GitRepository& git, const std::filesystem::path& root,
                                               const std::optional<protocol::messages::OperationPolicy>& policy,
                                               const artifact::ManifestArtifact& manifest,
                                               const artifact::LockArtifact& lock);

// The barrier's check: the remote-tracking ref and the prepared merge still hold.
Result<void> validate_root_merge_pull(const git::GitRepository& git, const std::filesystem::path& root,
                                      const RootMergePullPlan& plan);

// Whether the root moved.
Result<bool> apply_root_merge_pull(const git::GitRepository& git, const std::filesystem::path& root,
                                   const RootMergePullPlan& plan);

// The text of a file of a commit; ManifestInvalid when it is missing or not UTF-8.
Result<std::string> read_utf8_at(const git::GitRepository& git, const std::filesystem::path& root,
                                 const std::string& commit, std::string_view path);
Result<artifact::ManifestArtifact> read_manifest_at(const git::GitRepository& git, const std::filesystem::path& root,
                                                    const std::string& commit);
Result<artifact::LockArtifact> read_lock_at(const git::GitRepository& git, const std::filesystem::path& root,
                                            const std::string& commit);

}  // namespace qov_core::workspace_ops::pull_head_merge_preflight
