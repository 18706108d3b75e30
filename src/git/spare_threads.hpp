#pragma once

// Extra threads for reading a large worktree. All readers of the process share one allowance (one
// fewer than the hardware's threads), so members read side by side do not multiply the threads;
// a reader that finds none left reads on its own thread.

#include <cstddef>

namespace qov_core::git {

class SpareThreads {
public:
    // Takes up to `wanted` of the allowance, none when it is spent.
    explicit SpareThreads(std::size_t wanted);
    ~SpareThreads();
    SpareThreads(const SpareThreads&) = delete;
    SpareThreads& operator=(const SpareThreads&) = delete;

    std::size_t count() const { return count_; }

private:
    std::size_t count_;
};

}  // namespace qov_core::git
