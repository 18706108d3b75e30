#pragma once

#include <optional>

#include "workspace_runtime/paths.hpp"
#include "filesystem/file_system.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime {

// A held exclusive advisory lock: the open lock file and its guard. Destroying it releases the
// lock, then closes the file.
class AdvisoryLock {
public:
    // Takes the file over and locks it without waiting. None when another open file description
    // holds the lock (in this process or another); the file is closed then, and on failure.
    static filesystem::IoResult<std::optional<AdvisoryLock>> try_acquire(filesystem::FsFile file);

    const filesystem::FsFile& file() const { return file_; }

private:
    AdvisoryLock(filesystem::FsFile file, filesystem::FsLockGuard guard)
        : file_(std::move(file)), guard_(std::move(guard)) {}

    // Members go bottom-up: the guard releases the lock before the file is let go.
    filesystem::FsFile file_;
    filesystem::FsLockGuard guard_;
};

// AdvisoryLock::try_acquire with its failure as a bootstrap error: a filesystem without advisory
// locks is LockUnsupported, any other failure a failed "acquire runtime advisory lock" step.
paths::RuntimeResult<std::optional<AdvisoryLock>> try_advisory_lock(filesystem::FsFile file);

}  // namespace qov_core::checked_artifact::bootstrap::runtime
