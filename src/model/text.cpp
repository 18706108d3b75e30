/*
 * Decodes, checks, repairs, encodes and trims UTF-8 without relying on its input being valid.
 * decode_at does the stepping for most of the functions: it reports either a code point or the
 * length of an invalid part, and since that length is at least 1, loops that advance by it always
 * end. first_utf8_fault applies the same byte ranges in a walk of its own, because it must also
 * tell a text that ends too early from one with a wrong byte.
 */
#include "model/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qov_core::model {

namespace {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // bytes consumed; for an invalid sequence, its maximal subpart (at least 1)
    bool valid = false;
};

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Needs i < s.size(). An invalid sequence ends before the byte that broke it, so that byte is
// decoded afresh: e2 82 41 gives one invalid part of length 2, then "A".
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    // Range of the second byte only; some leads narrow it below, while later bytes may be anything
    // from 80 to bf.
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t cp = 0;
    if (in(lead, 0xc2, 0xdf)) {
        need = 1;
        cp = lead & 0x1f;
    } else if (in(lead, 0xe0, 0xef)) {
        need = 2;
        cp = lead & 0x0f;
        if (lead == 0xe0) lo = 0xa0;  // overlong
        if (lead == 0xed) hi = 0x9f;  // surrogates
    } else if (in(lead, 0xf0, 0xf4)) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xf0) lo = 0x90;  // overlong
        if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        // 80 to c1 and f5 to ff cannot begin a sequence, so a stray continuation byte is an
        // invalid part by itself.
        return {0xfffd, 1, false};
    }
    std::size_t consumed = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + consumed >= s.size()) return {0xfffd, consumed, false};
        const auto c = static_cast<unsigned char>(s[i + consumed]);
        const bool ok = k == 0 ? in(c, lo, hi) : in(c, 0x80, 0xbf);
        if (!ok) return {0xfffd, consumed, false};
        // Each continuation byte adds its low six bits: e2 82 ac builds 2, then 82 hex, then 20ac
        // hex.
        cp = (cp << 6) | (c & 0x3f);
        ++consumed;
    }
    return {cp, consumed, true};
}

struct Utf8Fault {
    std::size_t index = 0;
    std::optional<std::size_t> length;  // none when the text ends inside a sequence
};

// The first invalid sequence of strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), with the length of its maximal invalid part.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;
        if (in(lead, 0xc2, 0xdf)) {
            need = 1;
        } else if (in(lead, 0xe0, 0xef)) {
            need = 2;
            if (lead == 0xe0) lo = 0xa0;
            if (lead == 0xed) hi = 0x9f;
        } else if (in(lead, 0xf0, 0xf4)) {
            need = 3;
            if (lead == 0xf0) lo = 0x90;
            if (lead == 0xf4) hi = 0x8f;
        } else {
            return Utf8Fault{i, 1};
        }
        for (std::size_t k = 1; k <= need; ++k) {
            // The end is tested before the byte is read; the bytes up to here were acceptable, so
            // more input could have completed the sequence.
            if (i + k >= text.size()) return Utf8Fault{i, std::nullopt};
            const auto c = static_cast<std::uint8_t>(text[i + k]);
            // k counts the bytes accepted before the wrong one: in 61 e2 82 41 the fault has index
            // 1 and length 2.
            if (!(k == 1 ? in(c, lo, hi) : in(c, 0x80, 0xbf))) return Utf8Fault{i, k};
        }
        i += need + 1;
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Texts are mostly ASCII: its runs are passed over a word at a time and its single bytes
        // without decoding.
        if (bytes.size() - i >= 8) {
            std::uint64_t word = 0;
            // memcpy reads eight bytes at any alignment. The mask tests the top bit of each byte,
            // so byte order does not matter.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // Each step consumes at least one byte, so there are never more code points than bytes.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_at(s, i);
        out.push_back(d.code_point);
        i += d.length;
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid text, the usual case, is copied whole rather than sequence by sequence.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A first guess only: one invalid byte becomes the three bytes of U+FFFD, so the result can
    // outgrow the input.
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

void append_utf8(std::string& out, char32_t c) {
    // Replaced before the width is chosen, so U+FFFD itself takes the three-byte branch.
    if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) c = 0xfffd;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        // U+20AC gives e2 from its top four bits, then 82 and ac from six bits each.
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

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_blank(std::string_view utf8) {
    // An empty text is blank. An invalid byte is not, because it decodes to U+FFFD, which is no
    // white space.
    const auto cps = code_points(utf8);
    return std::all_of(cps.begin(), cps.end(), is_white_space);
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte sequences are all 80 or above, so they never fall in this range.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // Begin and end start crossed, so a text with nothing but white space leaves begin >= end and
    // gives an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        // An invalid sequence counts as content and is kept, even at the ends.
        if (!(d.valid && is_white_space(d.code_point))) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    if (begin >= end) return {};
    // The result points into the caller's bytes and lives only as long as they do.
    return text.substr(begin, end - begin);
}

std::optional<std::string> utf8_fault_description(std::string_view bytes) {
    const auto fault = first_utf8_fault(bytes);
    if (!fault) return std::nullopt;
    if (fault->length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->index);
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
}

}  // namespace qov_core::model
