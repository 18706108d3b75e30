#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "git/spare_threads.hpp"

namespace {

using qov_core::git::prepare_ahead_in_order;
using qov_core::git::share_runs_beside;
using qov_core::git::SpareThreads;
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

// Items are consumed in order, each once its preparation is done, and no preparation runs `ahead`
// or more past the oldest item not yet consumed; every consumed item is retired once, after its
// consumption. A consumption that answers false is the last: its item is not retired, nothing
// else is consumed, nothing past the window is prepared, and nothing runs after the call returns.
// The same holds with the spare threads spent, when the calling thread does everything.
TEST(PrepareAheadInOrder, ConsumeInOrderWithinTheWindowAndStopAtTheFirstRefusal) {
    constexpr std::size_t count = 40;
    constexpr std::size_t ahead = 3;
    for (const bool spent : {false, true}) {
        for (const std::optional<std::size_t> refusing : {std::optional<std::size_t>{}, std::optional<std::size_t>{5}}) {
            SCOPED_TRACE(::testing::Message() << (spent ? "spare threads spent" : "spare threads free") << ", "
                                              << (refusing ? "refusing at 5" : "no refusal"));
            const std::optional<SpareThreads> taken = spent ? std::optional<SpareThreads>(std::in_place, 1'000)
                                                            : std::optional<SpareThreads>();
            std::mutex mutex;
            std::vector<int> prepared(count, 0);
            std::vector<std::size_t> consumed;
            std::vector<int> retired(count, 0);
            std::size_t farthest_ahead = 0;
            bool out_of_order = false;
            bool returned = false;
            bool ran_after_return = false;
            prepare_ahead_in_order(
                count, ahead,
                [&](std::size_t i) {
                    {
                        const std::lock_guard lock(mutex);
                        farthest_ahead = std::max(farthest_ahead, i - consumed.size());
                        ran_after_return |= returned;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 4)));
                    const std::lock_guard lock(mutex);
                    ++prepared[i];
                },
                [&](std::size_t i) {
                    const std::lock_guard lock(mutex);
                    out_of_order |= prepared[i] != 1 || i != consumed.size();
                    consumed.push_back(i);
                    return i != refusing;
                },
                [&](std::size_t i) {
                    const std::lock_guard lock(mutex);
                    out_of_order |= i >= consumed.size();
                    ran_after_return |= returned;
                    ++retired[i];
                });
            {
                const std::lock_guard lock(mutex);
                returned = true;
            }
            const std::size_t last = refusing.value_or(count - 1);
            std::vector<std::size_t> in_order(last + 1);
            for (std::size_t i = 0; i <= last; ++i) in_order[i] = i;
            EXPECT_EQ(consumed, in_order);
            EXPECT_FALSE(out_of_order);
            EXPECT_FALSE(ran_after_return);
            EXPECT_LT(farthest_ahead, ahead);
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(retired[i], i < last || (!refusing && i == last) ? 1 : 0) << i;
                if (i <= last) {
                    EXPECT_EQ(prepared[i], 1) << i;
                } else {
                    EXPECT_LE(prepared[i], i < last + ahead ? 1 : 0) << i << " prepared twice or past the window";
                }
            }
        }
    }
}

}  // namespace
