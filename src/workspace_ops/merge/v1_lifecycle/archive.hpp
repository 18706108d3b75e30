#pragma once

// The two files of one merge id as the engine's archive step reads them: whether the open record
// is still there, and the archived record proven readable. Both go through the canonical merge
// locations, which refuse an invalid id before touching the file system and detect a file changed
// while it was read.

#include <filesystem>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/archive_result.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::archive {

// Whether `.qov/merge/<merge id>.yaml` exists.
Result<bool> open_record_present(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 std::string_view merge_id);

// The archived record of the id; OperationNotFound "archived merge record '{}' was not found" when
// there is none, the archive reader's refusal when it is not a terminal record of this id.
Result<archive_result::ValidatedArchivedMerge> acquire_archived(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                std::string_view merge_id);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::archive
