#include "operation/par_map.hpp"

#include <algorithm>

#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"

namespace qov_core::operation {

ParallelLimits parallel_limits(const std::optional<protocol::messages::OperationPolicy>& policy) {
    ParallelLimits limits;
    if (!policy) return limits;
    if (policy->concurrency && *policy->concurrency > 0) limits.overall = static_cast<std::size_t>(*policy->concurrency);
    if (policy->max_connections_per_host && *policy->max_connections_per_host > 0) {
        limits.per_host = static_cast<std::size_t>(*policy->max_connections_per_host);
    }
    return limits;
}

std::size_t local_read_workers(const std::optional<protocol::messages::OperationPolicy>& policy) {
    const std::size_t cores = git::usable_cores();
    return std::min(cores, parallel_limits(policy).overall);
}

}  // namespace qov_core::operation

namespace qov_core::operation {

// One call of `run`: its items, handed out in order, and how many of them have been read. A thread
// woken for it may get there after every item is taken, even after `run` has returned; it then
// finds nothing left and goes back without touching `read` or the caller's scopes, which is why
// the caller waits for its items and not for every thread it woke. Each call has its own, shared
// with the threads that took it, so a late thread never takes an item of the next call.
struct KeptThreads::Run {
    const std::function<void(std::size_t)>* read = nullptr;
    std::size_t count = 0;
    git::KeptRepositories* repositories = nullptr;
    git::PackRetention* retention = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex mutex;
    std::condition_variable done;

    void take_items() {
        std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        std::size_t read_here = 0;
        {
            const git::PackRetention::Join join(retention);
            const git::KeptRepositories::Reads reads(repositories);
            for (; i < count; i = next.fetch_add(1)) {
                (*read)(i);
                ++read_here;
            }
        }
        // Counted once this thread has left the caller's scopes: the last count lets `run` return.
        if (finished.fetch_add(read_here) + read_here == count) {
            const std::lock_guard lock(mutex);
            done.notify_one();
        }
    }
};

// The pool's threads and the call they are woken for: the newest one, which a thread takes when
// the generation has moved on since it last looked and it is among those the call takes (those
// started first).
struct KeptThreads::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::thread> threads;
    std::uint64_t generation = 0;
    bool stopping = false;
    std::size_t taking_part = 0;
    std::shared_ptr<Run> run;

    void work(std::size_t id) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || (generation != seen && id < taking_part); });
            if (stopping) return;
            seen = generation;
            const std::shared_ptr<Run> taken = run;
            lock.unlock();
            taken->take_items();
            lock.lock();
        }
    }
};

KeptThreads::KeptThreads() : state_(std::make_unique<State>()) {}

KeptThreads::~KeptThreads() { stop(); }

KeptThreads::KeptThreads(KeptThreads&& other) noexcept = default;

KeptThreads& KeptThreads::operator=(KeptThreads&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

void KeptThreads::stop() {
    if (!state_) return;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (auto& thread : state_->threads) thread.join();
    state_.reset();
}

std::size_t KeptThreads::started() const {
    if (!state_) return 0;
    const std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

void KeptThreads::run(std::size_t count, const std::function<void(std::size_t)>& read) {
    if (!state_) {
        for (std::size_t i = 0; i < count; ++i) read(i);
        return;
    }
    const git::SpareThreads spare(count < 2 ? 0 : count);
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    while (state.threads.size() < spare.count()) {
        try {
            state.threads.emplace_back([&state, id = state.threads.size()] { state.work(id); });
        } catch (const std::system_error&) {
            break;
        }
    }
    const std::size_t helpers = std::min(spare.count(), state.threads.size());
    if (helpers == 0) {
        lock.unlock();
        for (std::size_t i = 0; i < count; ++i) read(i);
        return;
    }
    const auto run = std::make_shared<Run>();
    run->read = &read;
    run->count = count;
    run->repositories = git::KeptRepositories::Reads::current();
    run->retention = git::PackRetention::current();
    state.run = run;
    state.taking_part = helpers;
    ++state.generation;
    lock.unlock();
    state.wake.notify_all();
    std::unique_lock finished(run->mutex);
    run->done.wait(finished, [&] { return run->finished.load() == count; });
}

void side_by_side_runs(std::size_t count, std::size_t per_thread,
                       const std::function<void(std::size_t begin, std::size_t end)>& read_run) {
    if (KeptThreads* threads = KeptThreads::Use::current()) {
        threads->run(count, [&read_run](std::size_t i) { read_run(i, i + 1); });
        return;
    }
    git::read_in_runs(count, per_thread, read_run);
}

}  // namespace qov_core::operation
