#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "operation/par_map.hpp"

namespace {

using qov_core::operation::par_map_per_host;
using namespace std::chrono_literals;

struct Item {
    int index;
    std::optional<std::string> host;
};

// Work that records the peak number of items in work overall and per host, and which threads
// ran it. Until the expected peak has been seen once, each item stays in work (bounded in time),
// so a slow machine cannot hide a limit that is too low; a limit that is too high shows as a
// peak above the expected one.
class Probe {
  public:
    explicit Probe(int expected_peak) : expected_peak_(expected_peak) {}

    int run(const Item& item) {
        std::unique_lock lock(mutex_);
        const int overall = ++in_flight_;
        const int host = ++per_host_[item.host.value_or("")];
        peak_overall_ = std::max(peak_overall_, overall);
        peak_host_[item.host.value_or("")] = std::max(peak_host_[item.host.value_or("")], host);
        threads_.insert(std::this_thread::get_id());
        if (overall >= expected_peak_) reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 5s, [&] { return reached_; });
        lock.unlock();
        std::this_thread::sleep_for(2ms);
        lock.lock();
        --in_flight_;
        --per_host_[item.host.value_or("")];
        return item.index;
    }

    int peak_overall() const { return peak_overall_; }
    int peak_for(const std::string& host) const { return peak_host_.at(host); }
    std::size_t thread_count() const { return threads_.size(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int expected_peak_;
    bool reached_ = false;
    int in_flight_ = 0;
    int peak_overall_ = 0;
    std::map<std::string, int> per_host_;
    std::map<std::string, int> peak_host_;
    std::set<std::thread::id> threads_;
};

std::vector<Item> items_on(const std::vector<std::pair<std::optional<std::string>, int>>& hosts) {
    std::vector<Item> items;
    for (const auto& [host, count] : hosts) {
        for (int i = 0; i < count; ++i) items.push_back({static_cast<int>(items.size()), host});
    }
    return items;
}

struct LimitCase {
    const char* name;
    std::vector<std::pair<std::optional<std::string>, int>> hosts;
    std::size_t overall;
    std::size_t per_host;
    int expected_peak_overall;
    // Threads that ran work; 0 where workers may find their group's items all taken.
    std::size_t expected_threads;
};

TEST(ParMapPerHost, LimitsHoldAndResultsKeepInputOrder) {
    const LimitCase cases[] = {
        {"one host, 20 items, per-host 8", {{"git.example", 20}}, 50, 8, 8, 8},
        {"one host, 7 items, per-host 8", {{"git.example", 7}}, 50, 8, 7, 7},
        {"three hosts, overall 2", {{"a", 4}, {"b", 4}, {"c", 4}}, 2, 8, 2, 0},
        {"limits 0 mean 1", {{"a", 3}, {std::nullopt, 3}}, 0, 0, 1, 2},
        {"hostless items use the overall limit", {{std::nullopt, 6}}, 4, 1, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe(c.expected_peak_overall);
        const auto items = items_on(c.hosts);
        auto results = par_map_per_host(
            items, c.overall, c.per_host, [](const Item& item) { return item.host; },
            [&](Item item) { return probe.run(item); });
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ((*results)[i], static_cast<int>(i));
        EXPECT_EQ(probe.peak_overall(), c.expected_peak_overall);
        if (c.expected_threads != 0) {
            EXPECT_EQ(probe.thread_count(), c.expected_threads);
        }
        for (const auto& [host, count] : c.hosts) {
            if (host) {
                EXPECT_LE(probe.peak_for(*host), static_cast<int>(std::max<std::size_t>(c.per_host, 1)));
            }
        }
    }
}

TEST(ParMapPerHost, ResultsStayInInputOrderWhenLaterItemsFinishFirst) {
    std::vector<int> items{0, 1, 2, 3, 4};
    auto results = par_map_per_host(
        items, 50, 8, [](const int&) { return std::optional<std::string>("h"); },
        [](int i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (5 - i)));
            return i * 10;
        });
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, (std::vector<int>{0, 10, 20, 30, 40}));
}

TEST(ParMapPerHost, NoItemsNoWork) {
    bool touched = false;
    auto results = par_map_per_host(
        std::vector<int>{}, 50, 8,
        [&](const int&) {
            touched = true;
            return std::optional<std::string>();
        },
        [&](int i) {
            touched = true;
            return i;
        });
    ASSERT_TRUE(results.has_value());
    EXPECT_TRUE(results->empty());
    EXPECT_FALSE(touched);
}

TEST(ParMapPerHost, FailedItemsDoNotStopTheOthers) {
    std::vector<int> items{1, 2, 3, 4};
    auto results = par_map_per_host(
        items, 2, 2, [](const int&) { return std::optional<std::string>(); },
        [](int i) -> qov_core::Result<int> {
            if (i % 2 == 0) return qov_core::fail(qov_core::ErrorCode::RemoteRejected, "no");
            return i;
        });
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*(*results)[0], 1);
    EXPECT_FALSE((*results)[1].has_value());
    EXPECT_EQ(*(*results)[2], 3);
    EXPECT_FALSE((*results)[3].has_value());
}

TEST(ParMapIndexes, EveryIndexOnceUnderTheLimitAndTheFirstFailureInOrder) {
    Probe probe(3);
    auto results = qov_core::operation::par_map_indexes(
        7, 3, [&](std::size_t i) -> qov_core::Result<int> {
            probe.run(Item{static_cast<int>(i), std::nullopt});
            if (i == 2 || i == 5) return qov_core::fail(qov_core::ErrorCode::RemoteRejected, "index " + std::to_string(i));
            return static_cast<int>(i) * 10;
        });
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 7u);
    EXPECT_EQ(probe.peak_overall(), 3);
    EXPECT_EQ(*(*results)[6], 60);

    // The failure reported is that of index 2, whichever finished first.
    auto values = qov_core::operation::values_or_first_failure(std::move(*results));
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().message, "index 2");

    std::vector<qov_core::Result<int>> all_good{1, 2, 3};
    EXPECT_EQ(qov_core::operation::values_or_first_failure(std::move(all_good)).value(), (std::vector<int>{1, 2, 3}));
}

TEST(ParallelLimits, FromThePolicy) {
    using qov_core::operation::parallel_limits;
    EXPECT_EQ(parallel_limits(std::nullopt).overall, 50u);
    EXPECT_EQ(parallel_limits(std::nullopt).per_host, 8u);
    qov_core::protocol::messages::OperationPolicy policy;
    policy.concurrency = 0;
    policy.max_connections_per_host = -3;
    EXPECT_EQ(parallel_limits(policy).overall, 50u);
    EXPECT_EQ(parallel_limits(policy).per_host, 8u);
    policy.concurrency = 3;
    policy.max_connections_per_host = 2;
    EXPECT_EQ(parallel_limits(policy).overall, 3u);
    EXPECT_EQ(parallel_limits(policy).per_host, 2u);
}

}  // namespace

namespace {

using qov_core::git::KeptRepositories;
using qov_core::operation::KeptThreads;
using qov_core::operation::side_by_side_runs;

// What each read saw: how often it ran, on which thread, under which kept repositories.
struct Reads {
    explicit Reads(std::size_t count) : runs(count), threads(count), kept(count) {}
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> threads;
    std::vector<KeptRepositories*> kept;

    void read(std::size_t i) {
        runs[i].fetch_add(1);
        threads[i] = std::this_thread::get_id();
        kept[i] = KeptRepositories::Reads::current();
        // Long enough that one thread cannot take every item before the others wake.
        std::this_thread::sleep_for(200us);
    }
};

TEST(KeptThreads, ReadEveryItemOnceOnThreadsKeptFromOneRunToTheNext) {
    if (qov_core::git::usable_cores() < 2) GTEST_SKIP() << "no spare thread on one core";
    KeptThreads pool;
    KeptRepositories kept;
    std::size_t started = 0;
    for (int round = 0; round < 3; ++round) {
        Reads reads(40);
        {
            const KeptRepositories::Reads under(&kept);
            pool.run(40, [&](std::size_t i) { reads.read(i); });
        }
        std::set<std::thread::id> threads;
        for (std::size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(reads.runs[i].load(), 1) << "item " << i << " in round " << round;
            EXPECT_EQ(reads.kept[i], &kept) << "item " << i << " reads under the caller's kept repositories";
            EXPECT_NE(reads.threads[i], std::this_thread::get_id()) << "the calling thread only waits";
            threads.insert(reads.threads[i]);
        }
        // With one spare thread (two cores) that thread reads them all; with more, several do.
        if (pool.started() >= 2) {
            EXPECT_GT(threads.size(), 1U) << "the items are read side by side";
        } else {
            EXPECT_EQ(threads.size(), 1U) << "the one spare thread reads every item";
        }
        if (round == 0) started = pool.started();
        EXPECT_EQ(pool.started(), started) << "a later run starts no thread";
    }
    EXPECT_GE(started, 1U);
    EXPECT_LE(started, qov_core::git::usable_cores() - 1) << "no more than the spare threads";
}

TEST(KeptThreads, ReadFewerThanTwoItemsOnTheCallingThread) {
    KeptThreads pool;
    Reads reads(1);
    pool.run(0, [&](std::size_t i) { reads.read(i); });
    EXPECT_EQ(reads.runs[0].load(), 0);
    pool.run(1, [&](std::size_t i) { reads.read(i); });
    EXPECT_EQ(reads.runs[0].load(), 1);
    EXPECT_EQ(reads.threads[0], std::this_thread::get_id());
    EXPECT_EQ(pool.started(), 0U);
}

// Runs back to back whose items are too short for every woken thread to get one: threads woken
// for a run often get there after its last item, or after `run` has returned. Each item is read
// exactly once, on a kept thread, under the caller's kept repositories, and never once its run
// has returned (the items' counters live in the caller's frame of that run only).
TEST(KeptThreads, LateThreadsReadNothingOfARunThatHasReturned) {
    if (qov_core::git::usable_cores() < 2) GTEST_SKIP() << "no spare thread on one core";
    KeptThreads pool;
    KeptRepositories kept;
    std::atomic<int> open_run{-1};
    std::atomic<int> read_after_return{0};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t count = 2 + static_cast<std::size_t>(round % 23);
        std::vector<std::atomic<int>> runs(count);
        std::vector<KeptRepositories*> under(count);
        open_run.store(round);
        {
            const KeptRepositories::Reads reads(&kept);
            pool.run(count, [&, round](std::size_t i) {
                if (open_run.load() != round) read_after_return.fetch_add(1);
                runs[i].fetch_add(1);
                under[i] = KeptRepositories::Reads::current();
                // A few items last a little, so a run's last item can still be in hand when the
                // others are all done.
                if (i % 4 == 1) {
                    const auto until = std::chrono::steady_clock::now() + 20us;
                    while (std::chrono::steady_clock::now() < until) {}
                }
                if (open_run.load() != round) read_after_return.fetch_add(1);
            });
        }
        open_run.store(-1);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(runs[i].load(), 1) << "item " << i << " of run " << round;
            ASSERT_EQ(under[i], &kept) << "item " << i << " of run " << round;
        }
    }
    EXPECT_EQ(read_after_return.load(), 0);
    EXPECT_EQ(KeptRepositories::Reads::current(), nullptr);
}

// A thread of the pool that cannot wake: held in a signal handler until the test lets it go. Only
// calls a handler may make are made in it.
std::atomic<bool> held_thread_in{false};
std::atomic<bool> held_thread_let_go{false};

void hold_this_thread(int) {
    held_thread_in.store(true);
    const timespec pause{0, 1'000'000};
    while (!held_thread_let_go.load()) nanosleep(&pause, nullptr);
}

// A run returns once its items are read, though a thread it woke has not woken yet: on a busy
// machine a thread can be woken milliseconds late, and nothing of the run is left for it.
TEST(KeptThreads, ReturnOnceEveryItemIsReadWithoutWaitingForAThreadThatWakesLate) {
    if (qov_core::git::usable_cores() < 3) GTEST_SKIP() << "needs two spare threads";
    KeptThreads pool;
    std::mutex mutex;
    std::set<pthread_t> readers;
    pool.run(40, [&](std::size_t) {
        {
            const std::lock_guard lock(mutex);
            readers.insert(pthread_self());
        }
        std::this_thread::sleep_for(200us);
    });
    if (pool.started() < 2 || readers.empty()) GTEST_SKIP() << "fewer than two spare threads to be had";

    struct sigaction hold {};
    struct sigaction before {};
    hold.sa_handler = hold_this_thread;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);
    held_thread_in.store(false);
    held_thread_let_go.store(false);
    // Long enough for every thread of the first run to be back waiting for the next one.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pthread_kill(*readers.begin(), SIGUSR1), 0);
    while (!held_thread_in.load()) std::this_thread::sleep_for(1ms);
    // Should the run wait for the held thread, it is let go after a while, and the run is late.
    std::thread let_go([] {
        for (int waited = 0; waited < 5000 && !held_thread_let_go.load(); ++waited) std::this_thread::sleep_for(1ms);
        held_thread_let_go.store(true);
    });

    std::vector<std::atomic<int>> runs(40);
    pool.run(40, [&](std::size_t i) { runs[i].fetch_add(1); });
    const bool returned_while_held = !held_thread_let_go.exchange(true);
    let_go.join();
    ASSERT_EQ(sigaction(SIGUSR1, &before, nullptr), 0);

    EXPECT_TRUE(returned_while_held) << "the run waited for a thread that had nothing left to read";
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
    // The held thread, let go, goes on to serve later runs.
    std::vector<std::atomic<int>> later(40);
    pool.run(40, [&](std::size_t i) { later[i].fetch_add(1); });
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(later[i].load(), 1) << "item " << i;
}

// Runs side by side go to the kept threads only while the calling thread stands under them; each
// run is then one item. Without them the runs are the spare threads' as before.
TEST(KeptThreads, SideBySideRunsTakeTheThreadsOfTheCallingThread) {
    if (qov_core::git::usable_cores() < 2) GTEST_SKIP() << "no spare thread on one core";
    KeptThreads pool;
    const auto covered = [](std::size_t count) {
        std::vector<std::atomic<int>> seen(count);
        std::atomic<std::size_t> widest{0};
        side_by_side_runs(count, 4, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
            std::size_t wide = widest.load();
            while (end - begin > wide && !widest.compare_exchange_weak(wide, end - begin)) {}
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
        return widest.load();
    };
    EXPECT_GT(covered(24), 1U) << "the spare threads take runs of several items";
    EXPECT_EQ(pool.started(), 0U);
    {
        const KeptThreads::Use use(&pool);
        EXPECT_EQ(covered(24), 1U);
        EXPECT_GE(pool.started(), 1U);
    }
    EXPECT_EQ(KeptThreads::Use::current(), nullptr);
}

}  // namespace
