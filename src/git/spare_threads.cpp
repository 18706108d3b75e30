#include "git/spare_threads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace qov_core::git {

namespace {

std::atomic<std::size_t> spare_threads{std::max(std::thread::hardware_concurrency(), 1u) - 1};

std::size_t take_spare_threads(std::size_t wanted) {
    std::size_t available = spare_threads.load();
    for (;;) {
        const std::size_t take = std::min(available, wanted);
        if (take == 0) return 0;
        if (spare_threads.compare_exchange_weak(available, available - take)) return take;
    }
}

}  // namespace

SpareThreads::SpareThreads(std::size_t wanted) : count_(take_spare_threads(wanted)) {}

SpareThreads::~SpareThreads() { spare_threads.fetch_add(count_); }

}  // namespace qov_core::git
