#pragma once

// Extra threads for reading a large worktree. All readers of the process share one allowance (one
// fewer than the hardware's threads), so members read side by side do not multiply the threads;
// a reader that finds none left reads on its own thread.

#include <cstddef>
#include <functional>
#include <span>

namespace qov_core::git {

// The processors this process may run on: its affinity mask (as a cpuset or `taskset` leaves it),
// not every processor of the machine, so a command confined to two cores sizes its work for two.
std::size_t usable_cores();

// Threads kept by a caller higher up for the rest of one invocation (see operation::KeptThreads),
// offered to readers here that repeat a short read at every step: waking a kept thread costs a
// fraction of starting one. `run` calls `read(i)` for every i in [0, count) and returns when every
// call has returned, reading them itself in order when it has no thread to spare.
class ReadThreads {
public:
    virtual void run(std::size_t count, const std::function<void(std::size_t)>& read) = 0;

protected:
    ~ReadThreads() = default;
};

class SpareThreads {
public:
    // Takes up to `wanted` of the allowance, none when it is spent.
    explicit SpareThreads(std::size_t wanted);
    ~SpareThreads();
    SpareThreads(const SpareThreads&) = delete;
    SpareThreads& operator=(const SpareThreads&) = delete;

    std::size_t count() const { return count_; }

private:
    std::size_t count_;
};

// Calls `read_run(begin, end)` for contiguous runs that together cover [0, count): one run on the
// calling thread and one on each spare thread taken for every `per_thread` items; returns when all
// runs are done. Runs must not depend on one another's results.
void read_in_runs(std::size_t count, std::size_t per_thread,
                  const std::function<void(std::size_t begin, std::size_t end)>& read_run);

// read_in_runs where the calling thread has other work, `beside()`, that needs none of the runs:
// every run goes to a spare thread (one more is taken for the calling thread's share) while it
// does that work. With no spare thread the calling thread reads every run and then does it.
void read_in_runs_beside(std::size_t count, std::size_t per_thread,
                         const std::function<void(std::size_t begin, std::size_t end)>& read_run,
                         const std::function<void()>& beside);

// read_in_runs_beside for runs that are many and small: `bounds` (ascending, from 0 to the count)
// cut the items into runs, and the spare threads taken (one for every `per_thread` items, never
// more than there are runs) and the calling thread, once `beside()` is done, each take the next
// run left until none is. A new thread can wait milliseconds before it first runs on a busy
// machine; here the threads already running take its share instead of waiting for it. With no
// spare thread the calling thread reads every run and then does `beside()`.
void share_runs_beside(std::span<const std::size_t> bounds, std::size_t per_thread,
                       const std::function<void(std::size_t begin, std::size_t end)>& read_run,
                       const std::function<void()>& beside);

// Items handed out in order: `prepare(i)` for each i in [0, count) on spare threads, taken in
// ascending order and never `ahead` or more past the oldest item not yet consumed, while the
// calling thread calls `consume(i)` for each i in order as soon as its `prepare(i)` has returned
// (it prepares an item itself when no spare thread has taken it yet). After each `consume(i)` that
// returns true, `retire(i)` runs on a spare thread, ahead of the next preparation. `consume`
// returning false ends the run: nothing further is consumed, nothing not yet taken is prepared,
// and the call returns once the items being prepared and retired are done. With no spare thread
// each item is prepared, consumed and retired in turn on the calling thread.
void prepare_ahead_in_order(std::size_t count, std::size_t ahead, const std::function<void(std::size_t)>& prepare,
                            const std::function<bool(std::size_t)>& consume,
                            const std::function<void(std::size_t)>& retire);

}  // namespace qov_core::git
