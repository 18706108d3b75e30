#include "git/spare_threads.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "git/repository_support.hpp"

namespace qov_core::git {

std::size_t usable_cores() {
#if defined(__linux__)
    // The affinity mask is Linux's; elsewhere the processor count stands for it.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

namespace {

std::atomic<std::size_t> spare_threads{usable_cores() - 1};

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

namespace {

// The runs after the first `on_caller` of `runs` equal runs over [0, count), each on a helper of
// its own; the helpers are joined when the returned list is dropped.
std::vector<std::jthread> start_runs(std::size_t count, std::size_t runs, std::size_t on_caller,
                                     const std::function<void(std::size_t begin, std::size_t end)>& read_run) {
    const std::size_t per_run = (count + runs - 1) / runs;
    // A helper reads for the calling thread, so it keeps packs open where the caller does.
    PackRetention* const retention = PackRetention::current();
    std::vector<std::jthread> helpers;
    helpers.reserve(runs - on_caller);
    for (std::size_t run = on_caller; run < runs; ++run) {
        const std::size_t begin = std::min(count, run * per_run);
        helpers.emplace_back([&read_run, retention, begin, end = std::min(count, begin + per_run)] {
            const PackRetention::Join join(retention);
            read_run(begin, end);
        });
    }
    return helpers;
}

}  // namespace

void read_in_runs(std::size_t count, std::size_t per_thread,
                  const std::function<void(std::size_t begin, std::size_t end)>& read_run) {
    const SpareThreads spare(per_thread == 0 ? 0 : count / per_thread);
    const std::size_t runs = spare.count() + 1;
    const auto helpers = start_runs(count, runs, 1, read_run);
    read_run(0, std::min(count, (count + runs - 1) / runs));
}

void read_in_runs_beside(std::size_t count, std::size_t per_thread,
                         const std::function<void(std::size_t begin, std::size_t end)>& read_run,
                         const std::function<void()>& beside) {
    const SpareThreads spare(per_thread == 0 || count < per_thread ? 0 : count / per_thread + 1);
    if (spare.count() == 0) {
        read_run(0, count);
        beside();
        return;
    }
    const auto helpers = start_runs(count, spare.count(), 0, read_run);
    beside();
}

void share_runs_beside(std::span<const std::size_t> bounds, std::size_t per_thread,
                       const std::function<void(std::size_t begin, std::size_t end)>& read_run,
                       const std::function<void()>& beside) {
    const std::size_t runs = bounds.size() < 2 ? 0 : bounds.size() - 1;
    const std::size_t count = bounds.empty() ? 0 : bounds.back();
    const SpareThreads spare(per_thread == 0 ? 0 : std::min(count / per_thread, runs));
    std::atomic<std::size_t> next{0};
    const auto take_runs = [&] {
        for (std::size_t run = next.fetch_add(1); run < runs; run = next.fetch_add(1)) {
            read_run(bounds[run], bounds[run + 1]);
        }
    };
    if (spare.count() == 0) {
        take_runs();
        beside();
        return;
    }
    // A helper reads for the calling thread, so it keeps packs open where the caller does.
    PackRetention* const retention = PackRetention::current();
    std::vector<std::jthread> helpers;
    helpers.reserve(spare.count());
    for (std::size_t k = 0; k < spare.count(); ++k) {
        helpers.emplace_back([&take_runs, retention] {
            const PackRetention::Join join(retention);
            take_runs();
        });
    }
    beside();
    take_runs();
}

}  // namespace qov_core::git
