#pragma once

// Where a participant named by a merge record lives. The record is an editable file, so every
// road that reads a participant's repository (status, forward execution, rollback, gc) resolves
// its path here first.

#include <filesystem>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"

namespace qov_core::workspace_ops::merge::status {

// The root itself for the root participant, whose path must be "."; for a member, root joined
// with its path once the path parses as a member path and no existing prefix of it (looked at
// without following links) is anything but a directory. A prefix that does not exist ends the
// check: the repository may be missing. Refusals carry "invalid durable participant path: {}"
// with the target id and the participant's path as member id and path: MergeRecordUnreadable for
// the path's form, PathEscape for a link or non-directory on the way, IoError when a lookup fails.
Result<std::filesystem::path> validated_participant_path(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& root, std::string_view target_id,
                                                         const model::common::MergeParticipantRecord& participant);

}  // namespace qov_core::workspace_ops::merge::status
