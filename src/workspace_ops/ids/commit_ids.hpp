#pragma once

// The ids of workspace commits and commit markers: UUIDs of version 7, whose leading 48 bits are
// the time in milliseconds, so ids drawn later sort later.

#include <array>
#include <cstdint>
#include <string>

#include "model/result.hpp"

namespace qov_core::workspace_ops::commit_ids {

// The text form of a version 7 UUID: the milliseconds big-endian in bytes 0 to 5, the random
// bytes after them, the version nibble 7 and the RFC variant bits 10 set, as 32 lower-case
// hexadecimal digits grouped 8-4-4-4-12. `millis` must be below 2^48; the first six random bytes
// are overwritten by the time.
std::string format_uuid_v7(std::uint64_t millis, std::array<std::uint8_t, 16> random);

// A fresh id from the system clock and the operating system's randomness; InternalError when the
// clock is before the epoch or beyond 48 bits of milliseconds, or no randomness can be had.
Result<std::string> new_uuid_v7();

}  // namespace qov_core::workspace_ops::commit_ids
