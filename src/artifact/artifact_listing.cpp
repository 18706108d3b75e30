/*
 * Lists a directory's ".yaml" files in a fixed order through the POSIX directory calls. Names are
 * filtered as they are read, then sorted, and joined to the directory last.
 */
#include "artifact/artifact_listing.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace qov_core::artifact {

namespace {

// unique_ptr calls its deleter only for a non-null handle, so closedir runs once for a directory
// that opened, on every way out.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool has_yaml_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return file_name.substr(dot + 1) == "yaml";
}

std::string_view file_stem(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // With "a.b.yaml" the stem is "a.b"; ".yaml" and "notes" come back whole.
    if (dot == std::string_view::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

Result<std::vector<std::filesystem::path>> list_yaml_paths(const std::filesystem::path& dir,
                                                           UnreadableEntry unreadable) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
        const filesystem::IoError error = filesystem::IoError::last_os_error();
        if (error.kind == filesystem::IoErrorKind::NotFound) return std::vector<std::filesystem::path>{};
        return fail(io_error(error));
    }
    std::vector<std::string> names;
    for (;;) {
        // Cleared before each read because readdir returns null both at the end and on failure,
        // and only a failure sets errno.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0 && unreadable == UnreadableEntry::Fail) return fail(io_error(filesystem::IoError::last_os_error()));
            break;
        }
        // The view points into storage that the next readdir may overwrite, so a kept name is
        // copied into a string.
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (has_yaml_extension(name)) names.emplace_back(name);
    }
    // std::string orders by unsigned bytes, the order of the names on every platform.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(dir / name);
    return paths;
}

}  // namespace qov_core::artifact
