#include "refcopy_system.hpp"

#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qov_refcopy::system {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int error) {
    char buffer[256];
    // The GNU form returns the description, which may or may not live in the buffer.
    const char* description = strerror_r(error, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error);
}

}  // namespace qov_refcopy::system
