#pragma once

// Time stamps of operation events and results: wall-clock milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace qov_core::operation {

// Whole milliseconds since the epoch, rounded down; 0 for a time before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);

// unix_millis of now.
std::int64_t wall_clock_ms();

}  // namespace qov_core::operation
