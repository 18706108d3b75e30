#pragma once

#include <memory>

#include "filesystem/file_handle.hpp"

namespace qov_core::filesystem::native {

// A held exclusive advisory lock on an open file. It shares the file's descriptor, so the
// descriptor stays open as long as the lock is held; destruction releases the lock under the
// file's mutex (a poisoned handle is left to release it when its descriptor closes).
class Lock {
public:
    explicit Lock(std::shared_ptr<SharedFileHandle> handle) : handle_(std::move(handle)) {}
    ~Lock();
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    void release() noexcept;
    std::shared_ptr<SharedFileHandle> handle_;
};

}  // namespace qov_core::filesystem::native
