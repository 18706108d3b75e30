#pragma once

// How the merging thread and one reader thread meet: the reader reads ahead of the merge into a
// buffer of its own and the merging thread takes the answers in the reader's order. A handover
// per commit cost the merge a wake-up of the reader and a wait for its answer on every commit it
// took; with the buffer the merge finds the next commit already read, and each side wakes the
// other only at the edges (an empty buffer, a buffer drained to half).
//
// The buffer is bounded, and its bound starts at one answer and grows with what the merge has
// taken, so a log that stops after a few commits reads little more than it shows, while one that
// reads a whole history keeps every reader up to `max_ahead` answers ahead. A taking side that
// takes every answer whatever happens lets the reader fill the whole bound from the start: the
// growing bound would only cost it wake-ups. Or from its first take on, when it waits for the
// first answer of many readers before it takes any: readers that each filled their whole bound
// first held up the one whose first answer came last.
//
// Either side ends the link by dropping its end: a reader whose merging side has gone stops at
// its next answer, and the merging thread sees a reader that went away as the end of its history
// once it has taken every answer the reader gave. The merging thread spins for a moment before it
// sleeps on an empty buffer: a reader that is reading usually answers within microseconds, and a
// sleep would cost a wake-up. Readers always sleep.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// The answers a reader holds, in slots of their own: a reader never holds more than its bound,
// and a deque would allocate a node for nearly every answer, which the taking thread then frees
// into the reader's heap.
template <class T>
class AnswerRing {
  public:
    explicit AnswerRing(std::size_t capacity) : slots_(capacity) {}

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    T& front() { return *slots_[head_]; }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
    // Never past the capacity: the reader waits for room before it answers.
    void push_back(T value) {
        assert(size_ < slots_.size());
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }

  private:
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class Answer>
class ReaderLink {
  public:
    static constexpr std::size_t default_max_ahead = 128;

    // Whether the bound grows from one answer, is `max_ahead` from the start, or is `max_ahead`
    // from the first take on, one answer before it.
    enum class Start : std::uint8_t { Small, Full, FullAfterFirst };

    // A taking side whose answers come far apart sleeps at once rather than spin first.
    // `max_ahead` is the most answers the reader holds ahead of the taking side (at least one).
    explicit ReaderLink(bool spin = true, std::size_t max_ahead = default_max_ahead, Start start = Start::Small)
        : spin_rounds_(spin ? default_spin_rounds : 0),
          max_ahead_(std::max<std::size_t>(max_ahead, 1)),
          buffer_(max_ahead_),
          window_(start == Start::Full ? max_ahead_ : 1),
          taken_(start == Start::Small ? 0 : max_ahead_),
          open_on_first_take_(start == Start::FullAfterFirst) {}

    std::size_t max_ahead() const { return max_ahead_; }

    // Merging side: the reader's next answer; nothing once the reader has gone and every answer
    // it gave has been taken.
    std::optional<Answer> take() {
        std::optional<Answer> answer;
        take_into([&](Answer&& a) { answer.emplace(std::move(a)); }, 1);
        return answer;
    }

    // Merging side: as `take`, but up to `most` of the answers the buffer holds, appended to `out`
    // in the reader's order, under one lock: a lock per answer had the merge and a reader that
    // answers meanwhile contend for the link on every commit. False when `take` gives nothing.
    bool take_some(std::vector<Answer>& out, std::size_t most) {
        return take_into([&](Answer&& a) { out.push_back(std::move(a)); }, std::max<std::size_t>(most, 1)) != 0;
    }

    // Reader side: waits until the buffer has room; false once the merging side has gone.
    bool wait_room() {
        std::unique_lock lock(mutex_);
        if (!merger_gone_ && buffer_.size() >= window_) {
            // Set again after every wake-up, spurious or not, since the waker clears it.
            room_cv_.wait(lock, [&] {
                reader_waiting_ = !merger_gone_ && buffer_.size() >= window_;
                return !reader_waiting_;
            });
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
        const bool wake = std::exchange(merger_waiting_, false);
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

    // Waits for an answer as `take` does, then hands up to `most` answers to `sink`; how many.
    template <class Sink>
    std::size_t take_into(Sink&& sink, std::size_t most) {
        for (int i = 0; i < spin_rounds_ && buffered_.load() == 0 && !reader_gone_.load(); ++i) spin_pause();
        std::unique_lock lock(mutex_);
        if (buffer_.empty() && !reader_gone_.load()) {
            answered_cv_.wait(lock, [&] {
                merger_waiting_ = buffer_.empty() && !reader_gone_.load();
                return !merger_waiting_;
            });
        }
        const std::size_t count = std::min(buffer_.size(), most);
        for (std::size_t i = 0; i < count; ++i) {
            sink(std::move(buffer_.front()));
            buffer_.pop_front();
        }
        buffered_.store(buffer_.size());
        // The bound grows by one answer for every answer taken, as if each were taken alone.
        if (taken_ < max_ahead_) {
            taken_ = std::min(max_ahead_, taken_ + count);
            window_ = std::min(max_ahead_, taken_ + 1);
        } else if (open_on_first_take_ && count != 0) {
            open_on_first_take_ = false;
            window_ = max_ahead_;
        }
        // The reader is woken once half of what it may hold is free, not for every answer taken,
        // and only once: a woken reader may take a while to run, and every further wake-up until it
        // does would cost the merge a system call for nothing.
        const bool wake = count != 0 && reader_waiting_ && buffer_.size() <= window_ / 2;
        if (wake) reader_waiting_ = false;
        lock.unlock();
        if (wake) room_cv_.notify_one();
        return count;
    }

    const int spin_rounds_;
    const std::size_t max_ahead_;

    std::mutex mutex_;
    std::condition_variable answered_cv_;
    std::condition_variable room_cv_;
    AnswerRing<Answer> buffer_;      // under the mutex
    std::size_t window_;             // under the mutex: how many answers the reader may hold
    std::size_t taken_;              // under the mutex, counted up to `max_ahead_`
    bool open_on_first_take_;        // under the mutex: the bound is one answer until a take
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
