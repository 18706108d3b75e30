#pragma once

// The budget that the commit log's reader threads share: a count of permits that bounds how many
// history walks compute at once. A reader holds a permit only while computing, never while it
// waits for room to hand events over, so a reader that waits never keeps another from reading.

#include <condition_variable>
#include <cstdint>
#include <mutex>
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

}  // namespace qov_core::commit_log::merge
