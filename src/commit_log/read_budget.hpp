#pragma once

// What the commit log's reader threads share with the merging thread: a budget of permits that
// bounds how many history walks compute at once, and rendezvous channels over which a reader is
// asked for one event and hands it over. A permit is held only while computing, never while
// waiting on a channel, so a reader that waits for its turn never keeps another from reading.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qov_core::commit_log::merge {

class ReadBudget;

// One acquired permit; giving it back (on destruction) wakes one waiter.
class ReadPermit {
  public:
    ReadPermit(ReadPermit&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    ReadPermit& operator=(ReadPermit&&) = delete;
    ReadPermit(const ReadPermit&) = delete;
    ~ReadPermit();

  private:
    friend class ReadBudget;
    explicit ReadPermit(ReadBudget* budget) : budget_(budget) {}
    ReadBudget* budget_;
};

class ReadBudget {
  public:
    // A budget of 0 would never let anyone read; it is raised to 1.
    explicit ReadBudget(std::uint64_t permits) : available_(permits == 0 ? 1 : permits) {}

    // Blocks until a permit is free.
    ReadPermit acquire();
    // The largest number of permits ever held at once.
    std::uint64_t max_active() const;

  private:
    friend class ReadPermit;
    void release();

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t available_;
    std::uint64_t active_ = 0;
    std::uint64_t peak_ = 0;
};

// Pauses the calling core for a moment without giving it up.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A channel of capacity 0 with one sender and one receiver: `send` returns only once the receiver
// has taken the value. Either end closes it; a closed channel refuses sends (the value is dropped)
// and ends receives, and a send waiting for its receiver gives up when the channel closes.
//
// A wait may first spin for a moment before it sleeps. The merging thread does: it waits for one
// reader at a time, whose answer usually comes within microseconds, and every sleep would cost a
// wake-up per commit. Readers, which wait for the merging thread, always sleep.
template <class T>
class Rendezvous {
  public:
    // False when the channel closed before the value was taken.
    bool send(T value, bool spin = false) {
        std::unique_lock lock(mutex_);
        if (closed_.load()) return false;
        // The one sender waits for each value to be taken, so the slot is free.
        slot_.emplace(std::move(value));
        const std::uint64_t mine = sent_.load() + 1;
        sent_.store(mine);
        lock.unlock();
        filled_.notify_one();
        await(lock, taken_cv_, [&] { return taken_.load() >= mine || closed_.load(); }, spin);
        return taken_.load() >= mine;
    }

    // Nothing once the channel is closed.
    std::optional<T> receive(bool spin = false) {
        std::unique_lock lock(mutex_, std::defer_lock);
        await(lock, filled_, [&] { return closed_.load() || sent_.load() > taken_.load(); }, spin);
        if (!slot_) return std::nullopt;
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        taken_.store(taken_.load() + 1);
        lock.unlock();
        taken_cv_.notify_one();
        return value;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_.store(true);
            // A value that nobody took is dropped with the channel.
            slot_.reset();
        }
        filled_.notify_all();
        taken_cv_.notify_all();
    }

  private:
    static constexpr int spin_rounds = 4000;

    // Returns with the lock held and `ready` true. The state changes only under the lock; the
    // atomics let a spinning waiter watch it without taking the lock.
    template <class Ready>
    void await(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready, bool spin) {
        if (spin) {
            for (int i = 0; i < spin_rounds && !ready(); ++i) spin_pause();
        }
        lock.lock();
        cv.wait(lock, ready);
    }

    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable taken_cv_;
    std::optional<T> slot_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> closed_{false};
};

// One end of a channel; dropping it closes the channel for the other end.
template <class T>
class ChannelEnd {
  public:
    ChannelEnd() = default;
    explicit ChannelEnd(std::shared_ptr<Rendezvous<T>> channel) : channel_(std::move(channel)) {}
    ChannelEnd(ChannelEnd&&) noexcept = default;
    ChannelEnd& operator=(ChannelEnd&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~ChannelEnd() { close(); }

    bool send(T value, bool spin = false) { return channel_ && channel_->send(std::move(value), spin); }
    std::optional<T> receive(bool spin = false) { return channel_ ? channel_->receive(spin) : std::nullopt; }
    void close() {
        if (channel_) channel_->close();
        channel_.reset();
    }

  private:
    std::shared_ptr<Rendezvous<T>> channel_;
};

}  // namespace qov_core::commit_log::merge
