#pragma once

#include <exception>

namespace qov_core::git {

// Marks a lock's state broken when the scope holding the lock is left by an exception, so that
// the next holder can tell the state may be half changed.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned) {}
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

private:
    bool& poisoned_;
    int exceptions_ = std::uncaught_exceptions();
};

}  // namespace qov_core::git
