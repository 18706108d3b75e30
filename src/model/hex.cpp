/*
 * Writes bytes as hex by table lookup: 0x0a gives `0a`, and empty input gives an empty string.
 */
#include "model/hex.hpp"

namespace qov_core::hex {

std::string lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace qov_core::hex
