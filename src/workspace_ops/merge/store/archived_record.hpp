#pragma once

#include <filesystem>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"

namespace qov_core::workspace_ops::merge::store {

// The archived record at `path` in the form common to both versions, proven to be a terminal
// record (completed or aborted) of the merge its file names. Anything but a readable regular file
// is ArchivedRecordUnreadable; an invalid recorded id is MergeRecoveryRequired.
Result<record_wire::DecodedCommonRecord> read_archived_record(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& path);

}  // namespace qov_core::workspace_ops::merge::store
