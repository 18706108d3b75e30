#pragma once

// Whether the workspace root is exactly where a finishing publication, or an interrupted rollback
// of its evidence, should have left it. Read only; a root that is not exact answers false, only
// a record that contradicts itself or a failing read refuses.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"

namespace qov_core::workspace_ops::merge::root::finalization {

using open_record::MergeStatusRecordView;

// The single parent the evidence commit must have: the selected root participant's result, else
// the baseline's root head (none when the root was unborn).
Result<std::optional<std::string>> evidence_parent_view(const MergeStatusRecordView& view);

// The root participant took part, HEAD is the verified evidence commit, the live publication is
// at a prefix the recorded step allows, and the root holds no native operation, no conflict and
// no change outside the candidate's files.
Result<bool> root_finalization_is_exact_view(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                             const std::filesystem::path& root, const MergeStatusRecordView& view);

// A rolling-back record whose evidence is not yet recorded as rolled back finds HEAD back at the
// evidence parent, the live publication classifiable, and nothing else changed in the root.
Result<bool> interrupted_evidence_rollback_is_exact_view(const filesystem::FileSystem& fs,
                                                         const git::GitRepository& git,
                                                         const std::filesystem::path& root,
                                                         const MergeStatusRecordView& view);

}  // namespace qov_core::workspace_ops::merge::root::finalization
