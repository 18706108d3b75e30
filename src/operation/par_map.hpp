#pragma once

// Runs one piece of work per item on scoped worker threads, grouped by the Git host each item
// talks to: a host never sees more than `per_host` items in work, and a counting semaphore keeps
// at most `overall` items in work across all hosts. Results come back in input order.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/spare_threads.hpp"
#include "git/thread_scope.hpp"
#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::operation {

class Semaphore {
  public:
    // Starts with max(permits, 1) permits.
    explicit Semaphore(std::size_t permits) : permits_(permits == 0 ? 1 : permits) {}

    void acquire() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            ++permits_;
        }
        available_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::size_t permits_;
};

inline constexpr std::size_t default_overall_limit = 50;
inline constexpr std::size_t default_per_host_limit = 8;

// The limits a request asks for: `concurrency` and `max_connections_per_host` when set and
// positive, else 50 and 8.
struct ParallelLimits {
    std::size_t overall = default_overall_limit;
    std::size_t per_host = default_per_host_limit;
};
ParallelLimits parallel_limits(const std::optional<protocol::messages::OperationPolicy>& policy);

// How many items of work that only reads local repositories run at once: one per core at most,
// within the request's overall limit.
std::size_t local_read_workers(const std::optional<protocol::messages::OperationPolicy>& policy);

template <class Item, class HostOf, class Work>
auto par_map_per_host(std::vector<Item> items, std::size_t overall, std::size_t per_host, HostOf&& host_of,
                      Work&& work) -> Result<std::vector<std::invoke_result_t<Work&, Item>>> {
    using R = std::invoke_result_t<Work&, Item>;
    std::vector<R> results;
    if (items.empty()) return results;

    struct Group {
        std::optional<std::string> host;
        std::vector<std::size_t> indexes;
        std::atomic<std::size_t> cursor{0};
    };
    // Groups in order of first appearance; the map only finds a host's group.
    std::vector<std::unique_ptr<Group>> groups;
    std::unordered_map<std::string, Group*> by_host;
    Group* hostless = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::optional<std::string> host = host_of(static_cast<const Item&>(items[i]));
        Group*& slot = host ? by_host[*host] : hostless;
        if (slot == nullptr) {
            groups.push_back(std::make_unique<Group>());
            groups.back()->host = std::move(host);
            slot = groups.back().get();
        }
        slot->indexes.push_back(i);
    }

    struct ItemSlot {
        std::mutex mutex;
        std::optional<Item> item;
    };
    struct ResultSlot {
        std::mutex mutex;
        std::optional<R> result;
    };
    std::vector<ItemSlot> item_slots(items.size());
    std::vector<ResultSlot> result_slots(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) item_slots[i].item.emplace(std::move(items[i]));
    Semaphore semaphore(overall);

    auto worker = [&](Group& group) {
        for (;;) {
            const std::size_t p = group.cursor.fetch_add(1);
            if (p >= group.indexes.size()) return;
            const std::size_t i = group.indexes[p];
            std::optional<Item> item;
            {
                std::lock_guard lock(item_slots[i].mutex);
                item.swap(item_slots[i].item);
            }
            semaphore.acquire();
            std::optional<R> result;
            try {
                result.emplace(work(std::move(*item)));
            } catch (...) {
                semaphore.release();
                throw;
            }
            semaphore.release();
            std::lock_guard lock(result_slots[i].mutex);
            result_slots[i].result = std::move(result);
        }
    };

    std::vector<std::thread> threads;
    std::exception_ptr failure;
    std::mutex failure_mutex;
    bool spawn_failed = false;
    for (auto& group : groups) {
        const std::size_t limit = std::max<std::size_t>(group->host ? per_host : overall, 1);
        const std::size_t workers = std::min(group->indexes.size(), limit);
        for (std::size_t w = 0; w < workers && !spawn_failed; ++w) {
            try {
                threads.emplace_back([&, g = group.get()] {
                    try {
                        worker(*g);
                    } catch (...) {
                        std::lock_guard lock(failure_mutex);
                        if (!failure) failure = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                spawn_failed = true;
            }
        }
    }
    for (auto& t : threads) t.join();
    if (spawn_failed) return fail(ErrorCode::InternalError, "failed to spawn thread");
    if (failure) return fail(ErrorCode::InternalError, "a scoped thread panicked");

    results.reserve(result_slots.size());
    for (auto& slot : result_slots) {
        if (!slot.result) return fail(ErrorCode::InternalError, "every index produces a result");
        results.push_back(std::move(*slot.result));
    }
    return results;
}

// Runs work(i) for every i in [0, count) side by side, none of them tied to a Git host, at most
// `overall` at once. Results come back in index order.
template <class Work>
auto par_map_indexes(std::size_t count, std::size_t overall, Work&& work)
    -> Result<std::vector<std::invoke_result_t<Work&, std::size_t>>> {
    std::vector<std::size_t> indexes(count);
    std::iota(indexes.begin(), indexes.end(), std::size_t{0});
    return par_map_per_host(
        std::move(indexes), overall, overall, [](std::size_t) -> std::optional<std::string> { return std::nullopt; },
        std::forward<Work>(work));
}

// Threads kept for the rest of one invocation, for the reads it repeats at every step (every
// owner planned again at every observation): starting a thread costs more than one owner's reads,
// and on a busy machine a new thread can wait milliseconds before it first runs, while a kept one
// only has to be woken. The pool starts its threads on first need and joins them when it is
// dropped. It owns no share of the process's spare threads: each run takes what it uses of that
// allowance and gives it back when it ends, so readers beside it are sized as before. The reads
// run under the kept repositories and pack retention of the calling thread, as a spare thread's do.
class KeptThreads final : public git::ReadThreads {
  public:
    KeptThreads();
    ~KeptThreads();
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;
    // The threads go with the pool; one moved from reads every item itself.
    KeptThreads(KeptThreads&& other) noexcept;
    KeptThreads& operator=(KeptThreads&& other) noexcept;

    // Calls `read(i)` for every i in [0, count) on the pool's threads, as many as there are items
    // and spare threads, and returns when every call has returned; the calling thread only waits,
    // so what it keeps open for the rest of its observation stays out of the items' way. With
    // fewer than two items, or no spare thread to be had, it reads every item itself in order.
    // Reads must not depend on one another.
    void run(std::size_t count, const std::function<void(std::size_t)>& read) override;

    // How many threads the pool has started, for tests.
    std::size_t started() const;

    // While it lives, side_by_side_runs of this thread use `threads` (none changes nothing).
    using Use = git::ThreadScope<KeptThreads>;

  private:
    struct Run;
    struct State;
    void stop();
    std::unique_ptr<State> state_;
};

// git::read_in_runs, but on the calling thread's kept threads when it stands under some: then each
// run is one item.
void side_by_side_runs(std::size_t count, std::size_t per_thread,
                       const std::function<void(std::size_t begin, std::size_t end)>& read_run);

// The values of answers given side by side, or the first failure in their order, so a parallel
// read fails as the same read one after another would.
template <class T>
Result<std::vector<T>> values_or_first_failure(std::vector<Result<T>> answers) {
    std::vector<T> values;
    values.reserve(answers.size());
    for (auto& answer : answers) {
        if (!answer) return fail(std::move(answer).error());
        values.push_back(std::move(*answer));
    }
    return values;
}

}  // namespace qov_core::operation
