/*
 * Splits UTF-16 units with shifts, so the host's byte order does not matter: 0x20AC becomes AC 20.
 */
#include "filesystem/utf16.hpp"

namespace qov_core::filesystem {

Bytes utf16_to_le_bytes(std::u16string_view units) {
    Bytes out;
    out.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xff));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

}  // namespace qov_core::filesystem
