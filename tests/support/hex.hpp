#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qov_test {

// "A2 01 00" -> {0xa2, 0x01, 0x00}; spaces are ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex);
// {0xa2, 0x01} -> "A2 01"
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace qov_test
