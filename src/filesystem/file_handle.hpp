#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "filesystem/io_error.hpp"

namespace qov_core::filesystem {

inline constexpr std::string_view poisoned_message = "file lock poisoned";

// One open file descriptor shared by the file handles and lock guards of a file. Every operation
// on the descriptor runs under the mutex; an operation that ends by an exception leaves the
// handle poisoned, and from then on every operation is refused. The last holder closes the
// descriptor (which also drops an advisory lock still held through it).
class SharedFileHandle {
public:
    explicit SharedFileHandle(int fd) : fd_(fd) {}
    ~SharedFileHandle();
    SharedFileHandle(const SharedFileHandle&) = delete;
    SharedFileHandle& operator=(const SharedFileHandle&) = delete;

    static IoError poisoned_error() { return IoError::with_message(IoErrorKind::Other, std::string(poisoned_message)); }

    // op(fd) under the mutex; on a poisoned handle on_poisoned(poisoned_error()) instead.
    template <class Op, class OnPoisoned>
    auto run(Op&& op, OnPoisoned&& on_poisoned) -> decltype(op(0)) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (poisoned_) return std::forward<OnPoisoned>(on_poisoned)(poisoned_error());
        try {
            return std::forward<Op>(op)(fd_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    template <class Op>
    auto run(Op&& op) -> decltype(op(0)) {
        return run(std::forward<Op>(op), [](IoError e) { return std::unexpected(std::move(e)); });
    }

    bool poisoned() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    int fd_;
    bool poisoned_ = false;
};

}  // namespace qov_core::filesystem
