#pragma once

// Hexadecimal as the core spells it everywhere (digests, object ids, catalog names, UUIDs): two
// lower-case digits per byte, high nibble first. Reading is strict, so that each value has exactly
// one spelling: an upper-case digit is refused like any other non-digit.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qov_core::hex {

std::string lower(std::span<const std::uint8_t> bytes);

// Exactly 2 * N lower-case digits, or none.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_lower(std::string_view digits) {
    if (digits.size() != 2 * N) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, N> out{};
    for (std::size_t k = 0; k < N; ++k) {
        const int high = value(digits[2 * k]);
        const int low = value(digits[2 * k + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

}  // namespace qov_core::hex
