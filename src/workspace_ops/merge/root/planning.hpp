#pragma once

// The workspace root as a merge participant. Its merge also carries the workspace's own
// configuration, so besides the checks every participant passes, its HEAD commit must hold the
// manifest and the lock exactly as the baseline recorded them. Read-only; every refusal and
// backend failure is attached to "@root" at ".".

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/common/baseline.hpp"
#include "workspace_ops/merge/plan/plan.hpp"

namespace qov_core::workspace_ops::merge::root::planning {

inline constexpr std::string_view lock_artifact_path = "qov.conf/qov.lock.yml";
inline constexpr std::string_view manifest_artifact_path = "qov.conf/qov.yml";

// The error of a code and text, or an existing error, attached to the workspace root.
ModelError root_error(ErrorCode code, std::string text);
ModelError root_backend_error(ModelError error);

// The root's plan: a repository, an attached born HEAD, clean, no merge in progress, both
// configuration files committed in HEAD (at the baseline's digests when it records them), and
// an analysis and branch ref that still name HEAD's commit.
Result<plan::MergeParticipantPlan> preflight_root(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                  const std::filesystem::path& root, const std::string& source_ref,
                                                  const model::common::MergeBaseline& baseline);

// The workspace-relative file must be present in the before commit and, when a digest is
// expected, hash to it (lower-case hex SHA-256).
Result<void> verify_baseline_file(const git::GitRepository& git, const std::filesystem::path& root,
                                  const std::string& before_commit, std::string_view path,
                                  const std::optional<std::string>& expected_sha256);

}  // namespace qov_core::workspace_ops::merge::root::planning
