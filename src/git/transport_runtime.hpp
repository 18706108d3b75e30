#pragma once

// The process-wide connect and server time-outs of libgit2. They can be chosen freely until the
// first Git backend of the process is created; that backend fixes them (at the default unless a
// value was chosen before), and from then on only the value in force is accepted.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "model/result.hpp"

namespace qov_core::git {

inline constexpr std::int32_t default_server_timeout_ms = 3000;

// The two libgit2 settings, always changed together, connect time-out first.
enum class TimeoutSetting : std::uint8_t { ServerConnect, Server };

// Applies one setting; the process-wide state hands it to libgit2.
using TimeoutSetter = std::function<Result<void>(TimeoutSetting, std::int32_t)>;

// The time-out state machine under its one lock. The setter is called only while the lock is
// held, so a configuration never interleaves with the first backend's defaults.
class TimeoutState {
  public:
    explicit TimeoutState(TimeoutSetter setter);

    // Chooses the time-out for every later network connection. Refuses a negative value, and,
    // once a backend exists, any value other than the one in force; the same value again
    // succeeds without touching the library.
    Result<void> configure(std::int32_t timeout_ms);

    // Marks that a backend exists, first putting the default in force when nothing was chosen.
    // Fails only when the library refuses the default.
    Result<void> ensure();

    std::optional<std::int32_t> configured_ms() const;
    bool backend_created() const;

  private:
    mutable std::mutex mutex_;
    // Set when a holder of the lock left it by an exception, so that the state may be half set.
    bool poisoned_ = false;
    std::optional<std::int32_t> configured_ms_;
    bool backend_created_ = false;
    TimeoutSetter setter_;
};

// The process-wide state over libgit2, created on first use.
Result<void> configure_server_timeout_ms(std::int32_t timeout_ms);

// Called by every Git backend as it is created, before anything else. A libgit2 that refuses
// the default time-outs is a fatal fault of the process.
void ensure_server_timeout();

}  // namespace qov_core::git
