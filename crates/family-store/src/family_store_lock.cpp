/*
 * Takes an exclusive flock on a lock file without waiting and keeps it for as long as a FamilyLock
 * owns the descriptor.
 */
#include "family_store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "call_seam.hpp"
#include "family_store_publish.hpp"

namespace qov_family_store::lock {

namespace se = qov_family_store_contract::store_error;
using qov_family_store_contract::StoreOperation;

std::expected<FamilyLock, qov_family_store_contract::StoreError> FamilyLock::try_acquire(
    const std::filesystem::path& lock_path) {
    const int fd = qov_call_seam::through(qov_call_seam::Call{"open_lock_file", lock_path.native(), {}}, [&] {
        return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    });
    if (fd < 0) return std::unexpected(se::Io{StoreOperation::Lock, lock_path, publish::os_error_text(errno)});
    FamilyLock held(fd);
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK; only an interrupted call
    // is repeated.
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return held;
    // Saved first because the close below may change errno.
    const int error = errno;
    // The handle was never locked: close it without the unlock.
    ::close(std::exchange(held.fd_, -1));
    if (error == EWOULDBLOCK) return std::unexpected(se::LockHeld{lock_path});
    if (error == EOPNOTSUPP || error == ENOSYS) {
        return std::unexpected(se::LockUnsupported{publish::os_error_text(error)});
    }
    return std::unexpected(se::Io{StoreOperation::Lock, lock_path, publish::os_error_text(error)});
}

FamilyLock& FamilyLock::operator=(FamilyLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock already held before taking over the other, whose -1 then makes its
        // destructor do nothing.
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FamilyLock::~FamilyLock() { release(); }

// The explicit unlock matters when a forked child still has the descriptor: closing this copy
// alone would leave the lock held.
void FamilyLock::release() {
    if (fd_ < 0) return;
    (void)::flock(fd_, LOCK_UN);
    ::close(std::exchange(fd_, -1));
}

}  // namespace qov_family_store::lock
