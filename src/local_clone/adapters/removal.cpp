/*
 * Deletes a directory tree from the leaves up, working below the target through open directory
 * descriptors. remove_tree looks at the target, open_seen turns that look into a descriptor of the
 * same directory, and remove_contents lists it and deletes entry by entry, calling open_seen and
 * itself for subdirectories. The stat result taken before an open decides between unlinking and
 * descending, and is then compared with what was opened. A failure deep in the tree is returned
 * unchanged through the levels above it.
 */
#include "local_clone/adapters/removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "call_seam.hpp"
#include "git/text_support.hpp"

namespace qov_core::local_clone::adapters::removal {

namespace {

namespace fs = std::filesystem;
using qov_call_seam::Call;
using qov_local_disposal::port_error::AtPath;

constexpr std::string_view kReplaced = "the directory was replaced during the removal; the remover never follows one";

// A descriptor closed once, when its owner goes.
class Handle {
  public:
    // Takes over the descriptor. Copying is deleted because two owners would close the same number
    // twice, and the second close could hit a descriptor opened in between.
    explicit Handle(int fd) : fd_(fd) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Inode numbers are unique only within one file system, so the device must match as well.
bool same_node(const struct stat& seen, const struct stat& opened) {
    return seen.st_dev == opened.st_dev && seen.st_ino == opened.st_ino;
}

// The entry names of an open directory, or the error number of the listing.
std::expected<std::vector<std::string>, int> list(int directory_fd) {
    // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
    // and the caller's descriptor stays usable for later unlinkat calls. A duplicate shares its
    // read position with the original, which is why the stream is rewound before reading.
    const int copy = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        const int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; errno, cleared before each call,
        // tells them apart: still 0 means the end.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    if (error != 0) return std::unexpected(error);
    return names;
}

int unlink_through_seam(int directory_fd, const std::string& name, const fs::path& path, int flags) {
    const std::string place = qov_call_seam::installed() == nullptr ? std::string() : path.string();
    const std::string_view call = (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
    return qov_call_seam::through(Call{call, place, {}}, [&] { return ::unlinkat(directory_fd, name.c_str(), flags); });
}

// Opens the directory `name` of `parent_fd` (AT_FDCWD: the path itself) that `seen` describes; a
// link in its place is refused by the kernel, another directory in its place by its inode.
std::expected<int, RemovalFailure> open_seen(const fs::path& root, const fs::path& path, int parent_fd,
                                             const char* name, const struct stat& seen) {
    if (qov_call_seam::installed() != nullptr) qov_call_seam::before_acting(Call{"open_directory", path.string(), {}});
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure(root, path, errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(failure(root, path, error));
    }
    if (!same_node(seen, opened)) {
        ::close(fd);
        return std::unexpected(failure(root, path, kReplaced));
    }
    return fd;
}

}  // namespace

// With root /w and path /w/a the list is {/w, /w/a}; when the root itself failed it is {/w},
// without a duplicate.
RemovalFailure failure(const fs::path& root, const fs::path& path, std::string_view message) {
    std::vector<fs::path> remaining{root};
    if (path != root) remaining.push_back(path);
    return RemovalFailure{std::move(remaining), AtPath{path, std::string(message)}};
}

RemovalFailure failure(const fs::path& root, const fs::path& path, int error) {
    return failure(root, path, git::os_error_text(error));
}

// `directory` serves to build paths for messages and the call seam; the system calls use
// `directory_fd` and a bare name. The listing is complete before the first deletion, so deletions
// do not disturb it.
std::expected<void, RemovalFailure> remove_contents(const fs::path& root, const fs::path& directory,
                                                    int directory_fd) {
    auto names = list(directory_fd);
    if (!names) return std::unexpected(failure(root, directory, names.error()));
    // One directory's entries differ in their last component only, so their names order them.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        const fs::path path = directory / name;
        struct stat seen {};
        if (::fstatat(directory_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(failure(root, path, errno));
        }
        // The look does not follow links, so a link to a directory is no directory here: it is
        // unlinked itself and its target is left alone.
        if (S_ISDIR(seen.st_mode)) {
            const auto opened = open_seen(root, path, directory_fd, name.c_str(), seen);
            if (!opened) return std::unexpected(opened.error());
            const Handle child(*opened);
            if (auto emptied = remove_contents(root, path, child.get()); !emptied) return emptied;
            // rmdir takes only an empty directory, so an entry added after the listing makes this
            // step fail instead of being deleted unseen.
            if (unlink_through_seam(directory_fd, name, path, AT_REMOVEDIR) != 0) {
                return std::unexpected(failure(root, path, errno));
            }
        } else if (unlink_through_seam(directory_fd, name, path, 0) != 0) {
            return std::unexpected(failure(root, path, errno));
        }
    }
    return {};
}

std::expected<void, RemovalFailure> remove_tree(const fs::path& target) {
    struct stat seen {};
    if (::lstat(target.c_str(), &seen) != 0) return std::unexpected(failure(target, target, errno));
    if (S_ISLNK(seen.st_mode)) {
        return std::unexpected(failure(target, target, "the target is a symbolic link; the remover never follows one"));
    }
    if (!S_ISDIR(seen.st_mode)) return std::unexpected(failure(target, target, "the target is not a directory"));
    {
        // The enclosing block closes the target's descriptor before the target itself is removed.
        const auto opened = open_seen(target, target, AT_FDCWD, target.c_str(), seen);
        if (!opened) return std::unexpected(opened.error());
        const Handle handle(*opened);
        if (auto emptied = remove_contents(target, target, handle.get()); !emptied) return emptied;
    }
    const std::string place = qov_call_seam::installed() == nullptr ? std::string() : target.string();
    if (qov_call_seam::through(Call{"rmdir", place, {}}, [&] { return ::rmdir(target.c_str()); }) != 0) {
        return std::unexpected(failure(target, target, errno));
    }
    return {};
}

}  // namespace qov_core::local_clone::adapters::removal
