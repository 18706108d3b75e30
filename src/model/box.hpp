#pragma once

#include <utility>

namespace qov_core::model {

namespace detail {

// How a box copies, destroys and compares what it holds, taken where the value went in. Copying,
// moving, destroying or comparing a box therefore never needs its type complete: a header may
// hold a box of a type it only declares.
struct BoxOps {
    void* (*copy)(const void* value);
    void (*destroy)(void* value);
    bool (*equal)(const void* a, const void* b);
};

template <class T>
inline constexpr BoxOps box_ops{
    [](const void* value) -> void* { return new T(*static_cast<const T*>(value)); },
    [](void* value) { delete static_cast<T*>(value); },
    [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); },
};

}  // namespace detail

// An optional value held on the heap, copied deeply. Keeps a rarely-set record from making
// every value that may carry it large. Only putting a value in needs T complete.
template <class T>
class Box {
  public:
    Box() = default;
    Box(T value) : ptr_(new T(std::move(value))), ops_(&detail::box_ops<T>) {}
    Box(const Box& other)
        : ptr_(other.ptr_ ? static_cast<T*>(other.ops_->copy(other.ptr_)) : nullptr), ops_(other.ops_) {}
    Box(Box&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), ops_(std::exchange(other.ops_, nullptr)) {}
    Box& operator=(const Box& other) {
        if (this != &other) *this = Box(other);
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
            ops_ = std::exchange(other.ops_, nullptr);
        }
        return *this;
    }
    ~Box() { reset(); }

    explicit operator bool() const { return ptr_ != nullptr; }
    bool has_value() const { return ptr_ != nullptr; }
    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_; }
    const T* get() const { return ptr_; }
    void reset() {
        if (ptr_) ops_->destroy(ptr_);
        ptr_ = nullptr;
        ops_ = nullptr;
    }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
        return a.ops_->equal(a.ptr_, b.ptr_);
    }

  private:
    T* ptr_ = nullptr;
    const detail::BoxOps* ops_ = nullptr;
};

}  // namespace qov_core::model
