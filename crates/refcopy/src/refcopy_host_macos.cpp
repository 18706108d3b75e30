#if defined(__APPLE__)

#include "refcopy_host.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "refcopy_native.hpp"
#include "refcopy_system.hpp"

namespace qov_refcopy::host {

// Through a directory stream over a duplicate of the handle, so the caller's handle stays open.
std::expected<std::vector<std::string>, int> list_names(int directory, std::vector<char>&) {
    const int own = ::dup(directory);
    if (own < 0) return std::unexpected(errno);
    DIR* stream = ::fdopendir(own);
    if (stream == nullptr) {
        const int error = errno;
        ::close(own);
        return std::unexpected(error);
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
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

}  // namespace qov_refcopy::host

namespace qov_refcopy::native {

namespace {

using system::Fd;

constexpr std::string_view operation = "clonefile";

// Every error number with an outcome of its own; any other is a failed clone with category Io.
constexpr FailureRow failure_table[] = {
    {EXDEV, CloneOutcome::Kind::Rejected, "source and destination are on different filesystems (EXDEV)", {}},
    {ENOTSUP, CloneOutcome::Kind::Rejected, "the filesystem does not support clonefile (ENOTSUP)", {}},
    {EOPNOTSUPP, CloneOutcome::Kind::Rejected, "the filesystem does not support clonefile (ENOTSUP)", {}},
    {EPERM, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOENT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EACCES, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EEXIST, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOTDIR, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOSPC, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EROFS, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EDQUOT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
};

CloneOutcome failed(std::string message) {
    return CloneOutcome{CloneOutcome::Kind::Failed, std::move(message), CopyErrorCategory::DestinationUnwritable};
}

// fclonefileat, looked up once at run time; ENOSYS where the platform lacks it.
int clone_at(int source, int directory, const std::string& name) {
    using Call = int (*)(int, int, const char*, std::uint32_t);
    static const Call call = reinterpret_cast<Call>(::dlsym(RTLD_DEFAULT, "fclonefileat"));
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (name.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return call(source, directory, name.c_str(), 0);
}

// Puts the file now at `name` under the copier's temporary handle, so that its permission step
// and its rename act on it; `flags` opens it, creating it when the copier is to write it itself.
int take_over(int temporary, int directory, const std::string& name, int flags) {
    Fd opened(::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!opened.valid()) return -1;
    return ::dup2(opened.get(), temporary) < 0 ? -1 : 0;
}

}  // namespace

CloneOutcome outcome_of_failure(int error) { return outcome_by_table(operation, failure_table, error); }

// The clone makes the file itself, so the empty temporary the copier made goes first; a rejected
// clone gets it back, empty, for the ordinary copy.
CloneOutcome Attempt::clone_regular_file(int source, int temporary, const std::function<std::string()>& place) const {
    const std::string path = place();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
        return failed(fmt::format("{} has no directory to be created in", path));
    }
    const std::string name = path.substr(slash + 1);
    Fd directory(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return failed(fmt::format("the destination directory could not be opened: {}", system::os_error_text(errno)));
    }
    (void)::unlinkat(directory.get(), name.c_str(), 0);
    const int result =
        system::through_seam("clone_file", place, [&] { return clone_at(source, directory.get(), name); });
    if (result == 0) {
        if (take_over(temporary, directory.get(), name, O_RDONLY) != 0) {
            return failed(fmt::format("{} failed: {}", operation, system::os_error_text(errno)));
        }
        return CloneOutcome{CloneOutcome::Kind::Cloned, {}, CopyErrorCategory::Io};
    }
    const int error = errno;
    (void)::unlinkat(directory.get(), name.c_str(), 0);
    CloneOutcome outcome = outcome_of_failure(error);
    if (outcome.kind == CloneOutcome::Kind::Rejected &&
        take_over(temporary, directory.get(), name, O_WRONLY | O_CREAT | O_EXCL) != 0) {
        return failed(fmt::format("{} failed: {}", operation, system::os_error_text(errno)));
    }
    return outcome;
}

}  // namespace qov_refcopy::native

#endif
