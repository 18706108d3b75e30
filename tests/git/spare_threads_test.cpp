#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "git/spare_threads.hpp"

namespace {

using qov_core::git::share_runs_beside;
using qov_core::git::usable_cores;

// A process confined to fewer processors than the machine has (a cpuset, `taskset`) must size its
// work by what it may use: counting every processor would start threads that only wait for one
// another. The affinity is narrowed on a thread of its own, so the rest of the suite keeps its own.
TEST(UsableCores, FollowTheAffinityMaskNotTheMachine) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&mask)));

    int first = -1;
    int second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
        if (!CPU_ISSET(cpu, &mask)) continue;
        (first < 0 ? first : second) = cpu;
    }
    ASSERT_GE(first, 0);

    std::size_t confined_to_one = 0;
    std::size_t confined_to_two = 0;
    std::thread confined([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof(one), &one) == 0) confined_to_one = usable_cores();
        if (second < 0) return;
        CPU_SET(second, &one);
        if (sched_setaffinity(0, sizeof(one), &one) == 0) confined_to_two = usable_cores();
    });
    confined.join();
    EXPECT_EQ(confined_to_one, 1u);
    if (second >= 0) {
        EXPECT_EQ(confined_to_two, 2u);
    }
}

// Runs are handed to whichever thread is free, one at a time: each run of the bounds is read once
// and `beside()` is done once, with spare threads or without (a `per_thread` of 0 takes none), and
// a helper that stalls on its run holds up no other run: the calling thread takes what is left
// once `beside()` is done.
TEST(ShareRunsBeside, ReadEachRunOnceAndAStalledHelperHoldsUpOnlyItsOwn) {
    const std::vector<std::size_t> bounds{0, 3, 4, 10, 11, 20, 27, 40};
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) expected.emplace_back(bounds[k], bounds[k + 1]);
    for (const std::size_t per_thread : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(per_thread);
        const auto caller = std::this_thread::get_id();
        std::mutex mutex;
        std::condition_variable finished_one;
        std::vector<std::pair<std::size_t, std::size_t>> read;
        bool stalled = false;
        bool released = true;
        int besides = 0;
        share_runs_beside(
            bounds, per_thread,
            [&](std::size_t begin, std::size_t end) {
                std::unique_lock lock(mutex);
                if (std::this_thread::get_id() != caller && !stalled) {
                    stalled = true;
                    released = finished_one.wait_for(lock, std::chrono::seconds(20),
                                                     [&] { return read.size() == expected.size() - 1; });
                }
                read.emplace_back(begin, end);
                finished_one.notify_all();
            },
            [&] {
                const std::lock_guard lock(mutex);
                ++besides;
            });
        EXPECT_TRUE(released) << "the other runs waited for the stalled one";
        EXPECT_EQ(besides, 1);
        std::ranges::sort(read);
        EXPECT_EQ(read, expected);
    }
}

}  // namespace
