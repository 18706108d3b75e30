#pragma once

// Planning a merge start or a dry run: the workspace's manifest and lock are read and must name
// one workspace, the baseline is frozen from their exact texts and the root's HEAD, the selected
// targets are preflighted one after another (members in manifest order, then the root), the mode
// is enforced, and only a dry run simulates its true merges. Nothing is written; the first
// refusal is returned as it is, with its participant attached.

#include <filesystem>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/plan/plan.hpp"

namespace qov_core::workspace_ops::merge::plan {

Result<MergePlan> plan_merge(const filesystem::FileSystem& fs, const git::GitRepository& git,
                             const std::filesystem::path& root, const protocol::messages::MergeRequest& request);

// The plan of a workspace already read, with its baseline (taken over).
Result<MergePlan> build_merge_plan(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                   const std::filesystem::path& root, const protocol::messages::MergeRequest& request,
                                   const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                   model::common::MergeBaseline baseline);

}  // namespace qov_core::workspace_ops::merge::plan
