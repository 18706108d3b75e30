/*
 * Opens the directory, flushes its descriptor and closes it again, repeating a flush that a signal
 * interrupts.
 */
#include "durable_fs/sync_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qov_core::durable_fs {

using filesystem::IoError;
using filesystem::IoResult;

IoResult<void> sync_dir(const std::filesystem::path& path) {
    // c_str() would end at the NUL, so open would act on a shorter path than the one given.
    if (path.native().find('\0') != std::string::npos) {
        return filesystem::io_fail(
            IoError::with_message(filesystem::IoErrorKind::InvalidInput, "path contains an embedded NUL"));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return filesystem::io_fail_errno();
    int status = 0;
    do {
#ifdef __APPLE__
        status = ::fcntl(fd, F_FULLFSYNC);
#else
        status = ::fsync(fd);
#endif
    } while (status != 0 && errno == EINTR);
    // errno is captured before close, which may overwrite it.
    const IoError failure = status != 0 ? IoError::last_os_error() : IoError{};
    ::close(fd);
    if (status != 0) return filesystem::io_fail(failure);
    return {};
}

}  // namespace qov_core::durable_fs
