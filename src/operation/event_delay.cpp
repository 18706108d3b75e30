/*
 * Reads a delay digit by digit, giving up on the first foreign character or on overflow, and runs
 * the environment variable's text through the same parser.
 */
#include "operation/event_delay.hpp"

#include <cstdlib>
#include <limits>

namespace qov_core::operation::operations {

std::optional<std::uint64_t> parse_event_delay_ms(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a 6 is
        // refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> event_delay_ms_from_environment() {
    const char* value = std::getenv(event_delay_variable);
    if (value == nullptr) return std::nullopt;
    return parse_event_delay_ms(value);
}

}  // namespace qov_core::operation::operations
