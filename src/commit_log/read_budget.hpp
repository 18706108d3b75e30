#pragma once

// What the commit log's reader threads share with the merging thread: a budget of permits that
// bounds how many history walks compute at once, and rendezvous channels over which a reader is
// asked for one event and hands it over. A permit is held only while computing, never while
// waiting on a channel, so a reader that waits for its turn never keeps another from reading.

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

// A channel of capacity 0: `send` returns only once the receiver has taken the value. Either end
// closes it; a closed channel refuses sends (the value is dropped) and ends receives, and a send
// waiting for its receiver gives up when the channel closes.
template <class T>
class Rendezvous {
  public:
    // False when the channel closed before the value was taken.
    bool send(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !slot_; });
        if (closed_) return false;
        slot_.emplace(std::move(value));
        const std::uint64_t mine = ++sent_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return taken_ >= mine || closed_; });
        return taken_ >= mine;
    }

    // Nothing once the channel is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || slot_; });
        if (!slot_) return std::nullopt;
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        ++taken_;
        changed_.notify_all();
        return value;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // A value that nobody took is dropped with the channel.
        slot_.reset();
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> slot_;
    std::uint64_t sent_ = 0;
    std::uint64_t taken_ = 0;
    bool closed_ = false;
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

    bool send(T value) { return channel_ && channel_->send(std::move(value)); }
    std::optional<T> receive() { return channel_ ? channel_->receive() : std::nullopt; }
    void close() {
        if (channel_) channel_->close();
        channel_.reset();
    }

  private:
    std::shared_ptr<Rendezvous<T>> channel_;
};

}  // namespace qov_core::commit_log::merge
