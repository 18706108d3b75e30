/*
 * Closes the shared descriptor at destruction, leaving a negative one alone.
 */
#include "filesystem/file_handle.hpp"

#include <unistd.h>

namespace qov_core::filesystem {

SharedFileHandle::~SharedFileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qov_core::filesystem
