/*
 * Removes archived merge records, either by the retention rule or one by id. For a single id the
 * order matters: validate the id, find the file, prove its content, and only then remove it and
 * flush the directory.
 */
#include "workspace_ops/merge/store/gc.hpp"

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/store/archived_record.hpp"
#include "workspace_ops/merge/store/retention.hpp"
#include "workspace_runtime/merge_record/store.hpp"

namespace qov_core::workspace_ops::merge::store::gc {

Result<void> collect(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                     const std::optional<std::string>& merge_id) {
    if (!merge_id) return retention::enforce(fs, root);
    if (!record_locations::valid_merge_id(*merge_id)) return fail(record_locations::invalid_merge_id(*merge_id));
    const std::filesystem::path path = done_path(root, *merge_id);
    // The archive reader reports a missing file as a contradiction, so absence has to be detected
    // first to give OperationNotFound.
    if (!QOV_TRY(path_exists(fs, path))) {
        return fail(ErrorCode::OperationNotFound, fmt::format("archived merge record '{}' was not found", *merge_id));
    }
    // Reading proves the file is the terminal record of this id; nothing of it is used.
    QOV_TRY(read_archived_record(fs, path));
    if (auto removed = fs.remove_file(path); !removed) return fail(artifact::io_error(removed.error()));
    // The removal is a change to the directory, so the directory is what gets flushed. If this
    // fails, the file is already gone although an error is returned.
    if (auto flushed = fs.sync_directory(path.parent_path()); !flushed) return fail(artifact::io_error(flushed.error()));
    return {};
}

}  // namespace qov_core::workspace_ops::merge::store::gc
