#pragma once

// The family lock: an exclusive advisory `flock` on the root's `.qov/local-family.lock`, taken
// without waiting. The lock belongs to the open file description, so a second attempt through
// another open, in this process or another, is refused at once. The lock file is created empty
// by the first lock and never removed.

#include <expected>
#include <filesystem>
#include <utility>

#include "family_store_contract.hpp"

namespace qov_family_store::lock {

class FamilyLock {
  public:
    // LockHeld when another open holds it; LockUnsupported when the filesystem has no such locks;
    // Io (Lock) when the file cannot be opened or locked otherwise. The handle is closed after
    // every refusal.
    static std::expected<FamilyLock, qov_family_store_contract::StoreError> try_acquire(
        const std::filesystem::path& lock_path);

    FamilyLock(FamilyLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FamilyLock& operator=(FamilyLock&& other) noexcept;
    FamilyLock(const FamilyLock&) = delete;
    FamilyLock& operator=(const FamilyLock&) = delete;
    // Unlocks (a failure is ignored) and closes.
    ~FamilyLock();

  private:
    explicit FamilyLock(int fd) : fd_(fd) {}
    void release();
    int fd_ = -1;
};

}  // namespace qov_family_store::lock
