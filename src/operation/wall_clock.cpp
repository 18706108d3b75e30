#include "operation/wall_clock.hpp"

namespace qov_core::operation {

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    // Whole milliseconds never exceed the clock's own range, so no upper clamp can trigger here.
    return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t wall_clock_ms() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace qov_core::operation
