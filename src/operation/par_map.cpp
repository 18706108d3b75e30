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

namespace {
thread_local KeptThreads* kept_threads = nullptr;
}  // namespace

// One run at a time: `read`, the items left (`next`), how many of the pool's threads take part
// (those started first) and how many of them are still reading. A thread waits for the next
// generation, reads when it takes part, and the last one to finish wakes the caller.
struct KeptThreads::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread> threads;
    std::uint64_t generation = 0;
    bool stopping = false;
    std::size_t taking_part = 0;
    std::size_t reading = 0;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    const std::function<void(std::size_t)>* read = nullptr;
    git::KeptRepositories* repositories = nullptr;
    git::PackRetention* retention = nullptr;

    void work(std::size_t id) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || (generation != seen && id < taking_part); });
            if (stopping) return;
            seen = generation;
            const auto* const run_read = read;
            const std::size_t run_count = count;
            git::KeptRepositories* const kept = repositories;
            git::PackRetention* const packs = retention;
            lock.unlock();
            {
                const git::PackRetention::Join join(packs);
                const git::KeptRepositories::Reads reads(kept);
                for (std::size_t i = next.fetch_add(1); i < run_count; i = next.fetch_add(1)) (*run_read)(i);
            }
            lock.lock();
            if (--reading == 0) done.notify_one();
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
    state.read = &read;
    state.count = count;
    state.next.store(0);
    state.repositories = git::KeptRepositories::Reads::current();
    state.retention = git::PackRetention::current();
    state.taking_part = helpers;
    state.reading = helpers;
    ++state.generation;
    state.wake.notify_all();
    state.done.wait(lock, [&] { return state.reading == 0; });
    state.read = nullptr;
}

KeptThreads::Use::Use(KeptThreads* threads) : previous_(kept_threads) {
    if (threads != nullptr) kept_threads = threads;
}

KeptThreads::Use::~Use() { kept_threads = previous_; }

KeptThreads* KeptThreads::Use::current() { return kept_threads; }

void side_by_side_runs(std::size_t count, std::size_t per_thread,
                       const std::function<void(std::size_t begin, std::size_t end)>& read_run) {
    if (KeptThreads* threads = KeptThreads::Use::current()) {
        threads->run(count, [&read_run](std::size_t i) { read_run(i, i + 1); });
        return;
    }
    git::read_in_runs(count, per_thread, read_run);
}

}  // namespace qov_core::operation
