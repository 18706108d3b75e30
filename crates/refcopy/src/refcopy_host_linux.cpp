/*
 * Lists directories and clones files on Linux with direct system calls. The listing reads raw
 * directory records into the caller's buffer and returns the names as strings of their own.
 * Cloning runs clone_call inside the call seam and, when it fails, turns errno into an outcome
 * through the failure table, where a rejection lets the caller copy the file ordinarily and a
 * failure stops it.
 */
#if defined(__linux__)

#include "refcopy_host.hpp"

#include <dirent.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "refcopy_native.hpp"
#include "refcopy_system.hpp"

namespace qov_refcopy::host {

// Straight into `buffer` with getdents64 (a directory stream would take and free a buffer of its
// own for every directory).
std::expected<std::vector<std::string>, int> list_names(int directory, std::vector<char>& buffer) {
    // The read position belongs to the open directory, so a handle that was listed before would
    // otherwise continue at its end and yield no names.
    if (::lseek(directory, 0, SEEK_SET) < 0) return std::unexpected(errno);
    std::vector<std::string> names;
    for (;;) {
        const ssize_t got = ::getdents64(directory, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) break;
        // One call returns several packed records of varying length, so the step is each record's
        // own d_reclen and not the size of the struct. The name is copied out because the next
        // call overwrites the buffer.
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            at += entry->d_reclen;
        }
    }
    return names;
}

}  // namespace qov_refcopy::host

namespace qov_refcopy::native {

namespace {

constexpr std::string_view operation = "FICLONE";

// Every error number with an outcome of its own; any other is a failed clone with category Io.
constexpr FailureRow failure_table[] = {
    {EXDEV, CloneOutcome::Kind::Rejected, "source and destination are on different filesystems (EXDEV)", {}},
    {EOPNOTSUPP, CloneOutcome::Kind::Rejected, "the filesystem does not support FICLONE (EOPNOTSUPP)", {}},
    {EINVAL, CloneOutcome::Kind::Rejected, "the filesystem cannot clone this file (EINVAL)", {}},
    {ENOTTY, CloneOutcome::Kind::Rejected, "the file does not support FICLONE (ENOTTY)", {}},
    {ENOSYS, CloneOutcome::Kind::Rejected, "the kernel does not support FICLONE (ENOSYS)", {}},
    {EPERM, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EACCES, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOENT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EEXIST, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOTDIR, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOSPC, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EROFS, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EDQUOT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
};

}  // namespace

CloneOutcome outcome_of_failure(int error) { return outcome_by_table(operation, failure_table, error); }

CloneOutcome Attempt::clone_regular_file(int source, int temporary, const std::function<std::string()>& place) const {
    // The arguments swap here: clone_call takes the destination first, since FICLONE is issued on
    // the file that receives the data and is given the source as its argument.
    const int result = system::through_seam("clone_file", place, [&] { return clone_call(temporary, source); });
    if (result == 0) return CloneOutcome{CloneOutcome::Kind::Cloned, {}, CopyErrorCategory::Io};
    return outcome_of_failure(errno);
}

int Attempt::clone_call(int temporary, int source) const { return ::ioctl(temporary, FICLONE, source); }

}  // namespace qov_refcopy::native

#endif
