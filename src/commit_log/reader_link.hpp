#pragma once

// How the merging thread and one reader thread meet: the merging thread asks for one event and
// waits for exactly that reader's answer; the reader waits to be asked, computes the event, and
// hands it over. Both meetings are rendezvous: nothing is computed ahead and nothing is queued, so
// a reader is never more than one event ahead of what the merge has taken. A new request can only
// follow the taking of the previous answer, so the reader, once it has answered, simply waits for
// the next request (or for the end).
//
// Either side ends the link by dropping its end: a reader that is asked no more ends at once, and
// the merging thread sees a reader that went away without answering as the end of its history.
// The merging thread spins for a moment before it sleeps: an answer usually comes within
// microseconds, and a sleep would cost a wake-up per commit. Readers always sleep.

#include <atomic>
#include <condition_variable>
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

template <class Answer>
class ReaderLink {
  public:
    // Merging side. False when the reader has gone.
    bool ask() {
        {
            std::lock_guard lock(mutex_);
            if (closed_.load()) return false;
            asked_ = true;
        }
        asked_cv_.notify_one();
        return true;
    }

    // Merging side: the answer to the last request; nothing when the reader went without one.
    std::optional<Answer> take() {
        for (int i = 0; i < spin_rounds && !answered_.load() && !closed_.load(); ++i) spin_pause();
        std::unique_lock lock(mutex_);
        answered_cv_.wait(lock, [&] { return answered_.load() || closed_.load(); });
        if (!answered_.load()) return std::nullopt;
        answered_.store(false);
        std::optional<Answer> answer = std::move(slot_);
        slot_.reset();
        return answer;
    }

    // Reader side: false once the merging side has gone.
    bool wait_asked() {
        std::unique_lock lock(mutex_);
        asked_cv_.wait(lock, [&] { return asked_ || closed_.load(); });
        if (closed_.load()) return false;
        asked_ = false;
        return true;
    }

    // Reader side: false when the merging side has gone (the answer is dropped).
    bool answer(Answer value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_.load()) return false;
            slot_.emplace(std::move(value));
            answered_.store(true);
        }
        answered_cv_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_.store(true);
        }
        asked_cv_.notify_all();
        answered_cv_.notify_all();
    }

  private:
    static constexpr int spin_rounds = 4000;

    std::mutex mutex_;
    std::condition_variable asked_cv_;
    std::condition_variable answered_cv_;
    std::optional<Answer> slot_;  // under the mutex
    bool asked_ = false;          // under the mutex
    // Changed under the mutex; atomic so that the merging side can watch them while it spins.
    std::atomic<bool> answered_{false};
    std::atomic<bool> closed_{false};
};

// One side's hold on a link; dropping it ends the link for the other side.
template <class Answer>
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
        if (link_) link_->close();
        link_.reset();
    }

  private:
    std::shared_ptr<ReaderLink<Answer>> link_;
};

}  // namespace qov_core::commit_log::merge
