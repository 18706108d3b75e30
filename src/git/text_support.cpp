#include "git/text_support.hpp"

#include <cstring>

#include <fmt/format.h>

#include "model/text.hpp"

namespace qov_core::git {

namespace {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // bytes consumed; for an invalid sequence, its maximal subpart (at least 1)
    bool valid = false;
};

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t cp = 0;
    if (in(lead, 0xc2, 0xdf)) {
        need = 1;
        cp = lead & 0x1f;
    } else if (in(lead, 0xe0, 0xef)) {
        need = 2;
        cp = lead & 0x0f;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (in(lead, 0xf0, 0xf4)) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return {0xfffd, 1, false};
    }
    std::size_t consumed = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + consumed >= s.size()) return {0xfffd, consumed, false};
        const auto c = static_cast<unsigned char>(s[i + consumed]);
        const bool ok = k == 0 ? in(c, lo, hi) : in(c, 0x80, 0xbf);
        if (!ok) return {0xfffd, consumed, false};
        cp = (cp << 6) | (c & 0x3f);
        ++consumed;
    }
    return {cp, consumed, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            out.append("\xef\xbf\xbd");
        }
        i += d.length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (!(d.valid && model::is_white_space(d.code_point))) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU form returns the description, which may or may not live in the buffer.
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace qov_core::git
