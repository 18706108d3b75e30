#pragma once

// The workspace manifest an open merge was planned against. While the merge is open, the working
// manifest of a conflicted root may hold conflict markers, or be edited; what the merge routes by
// is the manifest the root's recorded before commit holds when the root takes part, and the
// working tree's otherwise, proved against the baseline's digest either way.

#include <filesystem>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"

namespace qov_core::workspace_ops::merge::root {

Result<artifact::ManifestArtifact> frozen_manifest(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                   const std::filesystem::path& root,
                                                   const open_record::MergeStatusRecordView& view);

// The paths of the frozen manifest's active members, in manifest order.
Result<std::vector<std::string>> open_merge_stage_member_paths(const filesystem::FileSystem& fs,
                                                               const git::GitRepository& git,
                                                               const std::filesystem::path& root,
                                                               const open_record::MergeStatusRecordView& view);

}  // namespace qov_core::workspace_ops::merge::root
