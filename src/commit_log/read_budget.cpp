/*
 * Counts permits in and out under one mutex, with acquire sleeping until one is free and the
 * permit's destructor returning it through release.
 */
#include "commit_log/read_budget.hpp"

#include <algorithm>

namespace qov_core::commit_log::merge {

ReadPermit::~ReadPermit() {
    // Null after a move, so only the permit that ends up with the budget gives the count back.
    if (budget_) budget_->release();
}

ReadPermit ReadBudget::acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return available_ > 0; });
    --available_;
    ++active_;
    peak_ = std::max(peak_, active_);
    return ReadPermit(this);
}

void ReadBudget::release() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
        --active_;
    }
    freed_.notify_one();
}

std::uint64_t ReadBudget::max_active() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace qov_core::commit_log::merge
