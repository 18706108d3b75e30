#pragma once

// The plain file side of the merge store: `.qov/merge/<merge id>.yaml` while a merge is open,
// `.qov/merge/done/<merge id>.yaml` once it is archived. Listing record files, telling whether a
// path exists and naming an archive path (store/archived_record.hpp reads an archived record);
// every failure becomes the error the user sees. Nothing here writes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/error.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::store {

// The `.yaml` entries directly in `directory` (extension compared exactly, entry type not looked
// at), as full paths in byte order of their names. A missing directory lists as empty; any other
// failure is `unreadable` for the directory.
Result<std::vector<std::filesystem::path>> record_files(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& directory);

// Whether something is at `path`, a final symbolic link not followed. "Not found", and "not a
// directory" for a file standing where a directory of the path would be, mean nothing is there;
// any other failure is returned for the caller to word.
filesystem::IoResult<bool> lookup(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// lookup, with a failure as `unreadable` for the path.
Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// `<root>/.qov/merge/done/<merge id>.yaml`.
std::filesystem::path done_path(const std::filesystem::path& root, std::string_view merge_id);

// MergeRecordUnreadable "merge record at '{path}' is unreadable: {error}".
qov_core::model::ModelError unreadable(const std::filesystem::path& path, const filesystem::IoError& error);

}  // namespace qov_core::workspace_ops::merge::store
