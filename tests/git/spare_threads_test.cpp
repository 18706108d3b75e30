#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "git/spare_threads.hpp"

namespace {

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

}  // namespace
