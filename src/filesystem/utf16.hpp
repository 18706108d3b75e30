#pragma once

#include <string_view>

#include "filesystem/io_error.hpp"

namespace qov_core::filesystem {

// Each UTF-16 code unit as 2 bytes, low byte first, in order.
Bytes utf16_to_le_bytes(std::u16string_view units);

}  // namespace qov_core::filesystem
