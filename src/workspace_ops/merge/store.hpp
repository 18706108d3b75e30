#pragma once

// The plain file side of the merge store: `.qov/merge/<merge id>.yaml` while a merge is open,
// `.qov/merge/done/<merge id>.yaml` once it is archived. Listing record files, telling whether a
// path exists, naming an archive path and reading an archived record; every failure becomes the
// error the user sees (see store::compatibility_errors). Nothing here writes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/compatibility_errors.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"

namespace qov_core::workspace_ops::merge::store {

// The `.yaml` entries directly in `directory` (extension compared exactly, entry type not looked
// at), as full paths in byte order of their names. A missing directory lists as empty; any other
// failure is `unreadable` for the directory.
Result<std::vector<std::filesystem::path>> record_files(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& directory);

// Whether something is at `path`, a final symbolic link not followed; a failure other than
// "not found" is `unreadable` for the path.
Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// `<root>/.qov/merge/done/<merge id>.yaml`.
std::filesystem::path done_path(const std::filesystem::path& root, std::string_view merge_id);

// The archived record at `path` in the form common to both versions, proven to be a terminal
// record (completed or aborted) of the merge its file names. Anything but a readable regular file
// is ArchivedRecordUnreadable; an invalid recorded id is MergeRecoveryRequired.
Result<record_wire::DecodedCommonRecord> read_archived_record(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& path);

// MergeRecordUnreadable "merge record at '{path}' is unreadable: {error}".
qov_core::model::ModelError unreadable(const std::filesystem::path& path, const filesystem::IoError& error);

}  // namespace qov_core::workspace_ops::merge::store
