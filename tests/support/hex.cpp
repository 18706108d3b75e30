/*
 * Converts between bytes and hex text for tests; what to_hex writes, from_hex reads back to the
 * same bytes.
 */
#include "support/hex.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qov_test {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int pending = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw std::invalid_argument("bad hex digit");
        // `pending` is the high digit awaiting its partner, or -1 between bytes: "A2" stores 10,
        // then pushes 10 * 16 + 2 = 162.
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
    return out;
}

}  // namespace qov_test
