/*
 * Turns libgit2 and operating system errors into text, and checks, repairs and lower-cases byte
 * strings. The UTF-8 check and the lossy copy both advance by the length one shared helper
 * reports, so the copy differs from its input exactly when the check fails. Nothing here keeps
 * state: the libgit2 text comes from that library's last error, so ask for it before the next
 * libgit2 call.
 */
#include "repo_inspect_support.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qov_repo_inspect::support {

std::string libgit2_message() {
    const git_error* error = git_error_last();
    if (error == nullptr || error->message == nullptr || error->message[0] == '\0') return "unknown libgit2 error";
    return error->message;
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU form returns the description, which may or may not live in the buffer.
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error_number);
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The second byte's range depends on the lead: E0 and F0 raise the floor against overlong
    // forms, ED lowers the ceiling to shut out surrogates, and F4 to stop at U+10FFFF. ED A0 80
    // therefore gives 0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which index the view unchecked.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed, so what follows is judged afresh: E2 82 41 gives two U+FFFD
            // and then "A".
            ++at;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace qov_repo_inspect::support
