#pragma once

// A value a thread works under for a while, set by a scope and seen by the calls made inside it
// without being handed down through every one of them.

namespace qov_core::git {

// While it lives, `current()` on this thread is `value` (none changes nothing); at its end it is
// what it was before. `Tag` tells apart two scopes over the same type.
template <class T, class Tag = T>
class ThreadScope {
  public:
    explicit ThreadScope(T* value) : previous_(current_) {
        if (value != nullptr) current_ = value;
    }
    ~ThreadScope() { current_ = previous_; }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    static T* current() { return current_; }

  private:
    static inline thread_local T* current_ = nullptr;
    T* previous_;
};

}  // namespace qov_core::git
