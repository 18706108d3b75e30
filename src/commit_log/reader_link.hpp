#pragma once

// How the merging thread and one reader thread meet: the reader reads ahead of the merge into a
// buffer of its own and the merging thread takes the answers in the reader's order. A handover
// per commit cost the merge a wake-up of the reader and a wait for its answer on every commit it
// took; with the buffer the merge finds the next commit already read, and each side wakes the
// other only at the edges (an empty buffer, a buffer drained to half).
//
// The buffer is bounded, and its bound starts at one answer and grows with what the merge has
// taken, so a log that stops after a few commits reads little more than it shows, while one that
// reads a whole history keeps every reader up to `max_ahead` answers ahead.
//
// Either side ends the link by dropping its end: a reader whose merging side has gone stops at
// its next answer, and the merging thread sees a reader that went away as the end of its history
// once it has taken every answer the reader gave. The merging thread spins for a moment before it
// sleeps on an empty buffer: a reader that is reading usually answers within microseconds, and a
// sleep would cost a wake-up. Readers always sleep.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qov_core::commit_log::merge {

// Pauses the calling core for a moment without giving it up.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// What became of an answer handed to the link.
enum class Handover : std::uint8_t {
    Room,     // kept, and the buffer has room for another
    Full,     // kept, and the buffer is full
    Dropped,  // the merging side has gone
};

template <class Answer>
class ReaderLink {
  public:
    ReaderLink() = default;
    // A taking side whose answers come far apart sleeps at once rather than spin first.
    explicit ReaderLink(bool spin) : spin_rounds_(spin ? default_spin_rounds : 0) {}

    // The most answers a reader holds ahead of the merge.
    static constexpr std::size_t max_ahead = 128;

    // Merging side: the reader's next answer; nothing once the reader has gone and every answer
    // it gave has been taken.
    std::optional<Answer> take() {
        for (int i = 0; i < spin_rounds_ && buffered_.load() == 0 && !reader_gone_.load(); ++i) spin_pause();
        std::unique_lock lock(mutex_);
        if (buffer_.empty() && !reader_gone_.load()) {
            merger_waiting_ = true;
            answered_cv_.wait(lock, [&] { return !buffer_.empty() || reader_gone_.load(); });
            merger_waiting_ = false;
        }
        if (buffer_.empty()) return std::nullopt;
        std::optional<Answer> answer(std::move(buffer_.front()));
        buffer_.pop_front();
        buffered_.store(buffer_.size());
        if (taken_ < max_ahead) window_ = std::min(max_ahead, ++taken_ + 1);
        // The reader is woken once half of what it may hold is free, not for every answer taken.
        const bool wake = reader_waiting_ && buffer_.size() <= window_ / 2;
        lock.unlock();
        if (wake) room_cv_.notify_one();
        return answer;
    }

    // Reader side: waits until the buffer has room; false once the merging side has gone.
    bool wait_room() {
        std::unique_lock lock(mutex_);
        if (!merger_gone_ && buffer_.size() >= window_) {
            reader_waiting_ = true;
            room_cv_.wait(lock, [&] { return merger_gone_ || buffer_.size() < window_; });
            reader_waiting_ = false;
        }
        return !merger_gone_;
    }

    // Reader side: never waits; the caller waits for room first.
    Handover answer(Answer value) {
        std::unique_lock lock(mutex_);
        if (merger_gone_) return Handover::Dropped;
        buffer_.push_back(std::move(value));
        buffered_.store(buffer_.size());
        const Handover handed = buffer_.size() < window_ ? Handover::Room : Handover::Full;
        const bool wake = merger_waiting_;
        lock.unlock();
        if (wake) answered_cv_.notify_one();
        return handed;
    }

    // Called by the side that goes.
    void close_merging_side() {
        {
            std::lock_guard lock(mutex_);
            merger_gone_ = true;
        }
        room_cv_.notify_all();
    }
    void close_reader_side() {
        {
            std::lock_guard lock(mutex_);
            reader_gone_.store(true);
        }
        answered_cv_.notify_all();
    }

  private:
    static constexpr int default_spin_rounds = 4000;

    const int spin_rounds_ = default_spin_rounds;

    std::mutex mutex_;
    std::condition_variable answered_cv_;
    std::condition_variable room_cv_;
    std::deque<Answer> buffer_;      // under the mutex
    std::size_t window_ = 1;         // under the mutex: how many answers the reader may hold
    std::size_t taken_ = 0;          // under the mutex, counted up to `max_ahead`
    bool merger_waiting_ = false;    // under the mutex
    bool reader_waiting_ = false;    // under the mutex
    bool merger_gone_ = false;       // under the mutex
    // Changed under the mutex; atomic so that the merging side can watch them while it spins.
    std::atomic<std::size_t> buffered_{0};
    std::atomic<bool> reader_gone_{false};
};

// One side's hold on a link; dropping it ends the link for the other side.
template <class Answer, bool Merging>
class LinkEnd {
  public:
    LinkEnd() = default;
    explicit LinkEnd(std::shared_ptr<ReaderLink<Answer>> link) : link_(std::move(link)) {}
    LinkEnd(LinkEnd&&) noexcept = default;
    LinkEnd& operator=(LinkEnd&& other) noexcept {
        if (this != &other) {
            close();
            link_ = std::move(other.link_);
        }
        return *this;
    }
    LinkEnd(const LinkEnd&) = delete;
    LinkEnd& operator=(const LinkEnd&) = delete;
    ~LinkEnd() { close(); }

    ReaderLink<Answer>* operator->() const { return link_.get(); }
    explicit operator bool() const { return link_ != nullptr; }
    void close() {
        if (link_) {
            if constexpr (Merging) link_->close_merging_side();
            else link_->close_reader_side();
        }
        link_.reset();
    }

  private:
    std::shared_ptr<ReaderLink<Answer>> link_;
};

template <class Answer>
using MergingEnd = LinkEnd<Answer, true>;
template <class Answer>
using ReadingEnd = LinkEnd<Answer, false>;

}  // namespace qov_core::commit_log::merge
