#include "git/spare_threads.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

// `work(k)` for k in [first, last), each on a helper of its own with a copy of `work` (the helpers
// outlive this call); they are joined when the returned list is dropped. A helper reads for the
// calling thread, so it keeps packs open where the caller does, and borrows the repositories the
// caller keeps open.
template <class Work>
std::vector<std::jthread> start_helpers(std::size_t first, std::size_t last, const Work& work) {
    PackRetention* const retention = PackRetention::current();
    KeptRepositories* const kept = KeptRepositories::Reads::current();
    std::vector<std::jthread> helpers;
    helpers.reserve(last - first);
    for (std::size_t k = first; k < last; ++k) {
        helpers.emplace_back([work, retention, kept, k] {
            const PackRetention::Join join(retention);
            const KeptRepositories::Reads reads(kept);
            work(k);
        });
    }
    return helpers;
}

// The runs after the first `on_caller` of `runs` equal runs over [0, count), each on a helper of
// its own; the helpers are joined when the returned list is dropped.
std::vector<std::jthread> start_runs(std::size_t count, std::size_t runs, std::size_t on_caller,
                                     const std::function<void(std::size_t begin, std::size_t end)>& read_run) {
    const std::size_t per_run = (count + runs - 1) / runs;
    return start_helpers(on_caller, runs, [&read_run, count, per_run](std::size_t run) {
        const std::size_t begin = std::min(count, run * per_run);
        read_run(begin, std::min(count, begin + per_run));
    });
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
    const auto helpers = start_helpers(0, spare.count(), [&take_runs](std::size_t) { take_runs(); });
    beside();
    take_runs();
}

void prepare_ahead_in_order(std::size_t count, std::size_t ahead, const std::function<void(std::size_t)>& prepare,
                            const std::function<bool(std::size_t)>& consume,
                            const std::function<void(std::size_t)>& retire) {
    ahead = std::max<std::size_t>(ahead, 1);
    const SpareThreads spare(std::min(count, ahead));
    if (spare.count() == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            prepare(i);
            if (!consume(i)) return;
            retire(i);
        }
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> ready(count, false);
    std::vector<std::size_t> to_retire;
    std::size_t next = 0;      // the next item to be taken
    std::size_t consumed = 0;  // items consumed, in order
    bool stopped = false;
    // Runs `work` outside the lock the caller holds.
    const auto unlocked = [](std::unique_lock<std::mutex>& lock, const auto& work) {
        lock.unlock();
        work();
        lock.lock();
    };
    const auto prepare_taken = [&](std::unique_lock<std::mutex>& lock, std::size_t i) {
        unlocked(lock, [&] { prepare(i); });
        ready[i] = true;
        changed.notify_all();
    };
    const auto work_on_items = [&](std::size_t) {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] {
                return stopped || !to_retire.empty() || (next < count && next < consumed + ahead);
            });
            if (!to_retire.empty()) {
                const std::size_t i = to_retire.back();
                to_retire.pop_back();
                unlocked(lock, [&] { retire(i); });
            } else if (stopped) {
                return;
            } else {
                prepare_taken(lock, next++);
            }
        }
    };
    // The helpers are joined when this list is dropped, after the run is stopped below.
    const auto helpers = start_helpers(0, spare.count(), work_on_items);
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock lock(mutex);
            if (next == i) prepare_taken(lock, next++);
            changed.wait(lock, [&] { return static_cast<bool>(ready[i]); });
        }
        const bool go_on = consume(i);
        const std::lock_guard lock(mutex);
        // A refusal stops the run under the same lock: were the window moved on first, a helper
        // woken between the two would take an item past the refused one.
        if (!go_on) {
            stopped = true;
            changed.notify_all();
            return;
        }
        consumed = i + 1;
        to_retire.push_back(i);
        changed.notify_all();
    }
    const std::lock_guard lock(mutex);
    stopped = true;
    changed.notify_all();
}

}  // namespace qov_core::git
