/*
 * Makes one non-waiting attempt to lock an open file and wraps the outcome twice, first as an I/O
 * result around an optional lock, then with the I/O error turned into a bootstrap error.
 */
#include "workspace_runtime/advisory_lock.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime {

using filesystem::IoErrorKind;

filesystem::IoResult<std::optional<AdvisoryLock>> AdvisoryLock::try_acquire(filesystem::FsFile file) {
    // The file is a local: whatever the outcome other than a granted lock, it is closed on return.
    auto guard = file.file_system()->try_lock_file(file);
    if (!guard) return std::unexpected(std::move(guard).error());
    // A busy lock is a success with an empty optional, so callers test the result first and the
    // optional second.
    if (!guard->has_value()) return std::optional<AdvisoryLock>{};
    return std::optional<AdvisoryLock>{AdvisoryLock(std::move(file), std::move(**guard))};
}

paths::RuntimeResult<std::optional<AdvisoryLock>> try_advisory_lock(filesystem::FsFile file) {
    auto lock = AdvisoryLock::try_acquire(std::move(file));
    if (lock) return std::move(*lock);
    // Tested ahead of the general case, which would report it as an ordinary failed step.
    if (lock.error().kind == IoErrorKind::Unsupported) {
        return std::unexpected(paths::RuntimeBootstrapError::lock_unsupported(lock.error().text()));
    }
    return std::unexpected(paths::RuntimeBootstrapError::io(paths::step::acquire_lock, std::move(lock).error()));
}

}  // namespace qov_core::checked_artifact::bootstrap::runtime
