/*
 * Answers questions about merge record files through the FileSystem it is handed and keeps no
 * state of its own. Absence is an ordinary result here, an empty list or false, while other
 * failures stay errors. `path_exists` is `lookup` with the failure worded for the user; a caller
 * with its own wording takes `lookup` directly.
 */
#include "workspace_runtime/merge_record/store.hpp"

#include <algorithm>
#include <string>

#include "workspace_runtime/merge_record/compatibility_errors.hpp"

namespace qov_core::workspace_ops::merge::store {

namespace {

using filesystem::IoErrorKind;

}  // namespace

qov_core::model::ModelError unreadable(const std::filesystem::path& path, const filesystem::IoError& error) {
    return compatibility_errors::location_unreadable(path, {}, false, error.text());
}

Result<std::vector<std::filesystem::path>> record_files(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& directory) {
    auto entries = fs.read_directory(directory);
    if (!entries) {
        if (entries.error().kind == IoErrorKind::NotFound) return std::vector<std::filesystem::path>{};
        return fail(unreadable(directory, entries.error()));
    }
    std::vector<std::string> names;
    for (auto& entry : *entries) {
        // ".yaml" alone is a hidden file's name, not an extension.
        if (std::filesystem::path(entry.name).extension() == ".yaml") names.push_back(std::move(entry.name));
    }
    // The order of a directory listing is not relied on, so callers that stop at the first bad
    // record stop at the same one each time. Plain byte order puts `m10.yaml` before `m2.yaml`.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(directory / name);
    return out;
}

filesystem::IoResult<bool> lookup(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto found = fs.metadata(path);
    if (found) return true;
    if (found.error().kind == IoErrorKind::NotFound || found.error().kind == IoErrorKind::NotADirectory) return false;
    return std::unexpected(std::move(found).error());
}

Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto found = lookup(fs, path);
    if (!found) return fail(unreadable(path, found.error()));
    return *found;
}

// The suffix is joined to the id before the path is built, so a dot in the id survives: `a.b`
// gives `a.b.yaml`.
std::filesystem::path done_path(const std::filesystem::path& root, std::string_view merge_id) {
    return root / ".qov" / "merge" / "done" / (std::string(merge_id) + ".yaml");
}

}  // namespace qov_core::workspace_ops::merge::store
