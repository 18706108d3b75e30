#include "filesystem/native/volume_name.hpp"

#include "model/text.hpp"

namespace qov_core::filesystem::native {

namespace {

void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) c = 0xfffd;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

}  // namespace

std::optional<std::string> volume_type_name(std::string_view raw) {
    raw = raw.substr(0, raw.find('\0'));
    if (raw.empty()) return std::nullopt;
    std::string out;
    for (const char32_t c : model::code_points(raw)) append_utf8(out, c);
    return out;
}

}  // namespace qov_core::filesystem::native
