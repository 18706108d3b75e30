#include "filesystem/lock.hpp"

#include <sys/file.h>

namespace qov_core::filesystem::native {

Lock::~Lock() { release(); }

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

void Lock::release() noexcept {
    if (!handle_) return;
    // A failed release changes nothing for the caller: the descriptor's last close drops the lock.
    handle_->run([](int fd) { return ::flock(fd, LOCK_UN); }, [](const IoError&) { return 0; });
    handle_.reset();
}

}  // namespace qov_core::filesystem::native
