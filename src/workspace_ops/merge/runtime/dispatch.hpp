#pragma once

// The names and times the merge engine mints while it runs one operation: merge ids drawn from the
// operation's own id, and the wall clock the record creation stamps. Both sit behind small
// interfaces so that a test can choose them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qov_core::workspace_ops::merge::runtime::dispatch {

class IdProvider {
  public:
    virtual ~IdProvider() = default;
    // A new id beginning with the prefix and an underscore.
    virtual std::string next_id(std::string_view prefix) = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() const = 0;
};

// The ids of one operation: "<prefix>_<sanitised operation id>_<counter>", the counter counting
// from 1 and written with at least four digits. The sanitised id keeps ASCII letters, digits,
// "-", "." and "_", and turns every other character (a multi-byte one as a whole) into one "_",
// so ids stay safe in file and reference names. Used from the operation's thread only.
class OperationScopedIds final : public IdProvider {
  public:
    explicit OperationScopedIds(std::string_view operation_id);

    std::string next_id(std::string_view prefix) override;
    const std::string& sanitised_operation_id() const { return sanitised_; }

  private:
    std::string sanitised_;
    std::uint64_t counter_ = 0;
};

// The system's wall clock in whole milliseconds, rounded down; 0 before the epoch.
class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override;
};

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
