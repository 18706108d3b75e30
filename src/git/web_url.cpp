/*
 * Turns the text of a web address into a normalised scheme, host, port and path, or gives nothing
 * when a part is malformed. parse_web_url drives it: the input is trimmed, the scheme is read, and
 * that scheme decides whether the rest follows the file, special or opaque-host rules. The text is
 * then consumed from left to right through views that shrink as the host, port and path are taken,
 * and parse_host sends each host to the IPv6, IPv4, domain or opaque form. The helpers share no
 * state and report failure by an empty optional, except parse_port, which needs a separate flag.
 */
#include "git/web_url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller must have checked the digit with is_ascii_hex; other characters give a meaningless
// number. 'F' is lowered to 'f' and yields 5 + 10 = 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

void percent_encode_byte(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
}

// The C0 control percent-encode set: controls and everything above U+007E (bytes of non-ASCII
// code points included).
bool in_c0_control_set(unsigned char byte) { return byte < 0x20 || byte > 0x7e; }

// '%' is not in the set, so an escape already in the input is kept and not encoded twice: "%20"
// stays "%20", while a raw space becomes "%20".
bool in_path_set(unsigned char byte) {
    if (in_c0_control_set(byte)) return true;
    switch (byte) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_host_byte(unsigned char byte) {
    switch (byte) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// '%' is refused here but not for opaque hosts, because domains are checked after decoding. One
// still present comes from a broken escape such as "%zz" or from an encoded percent sign, "%25".
bool is_forbidden_domain_byte(unsigned char byte) {
    return is_forbidden_host_byte(byte) || byte < 0x20 || byte == '%' || byte == 0x7f;
}

// Answers two questions: which port parse_port may drop, and, through is_special, whether a scheme
// is special. A scheme added here therefore also gains backslash separators and domain hosts.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// "file" is named separately because it is special but has no default port.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end is copied as it stands. "%41"
        // becomes 4 * 16 + 1 = 65, the letter 'A'.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// ------------------------------------------------------------------ IPv4

// One dotted part in decimal, octal (leading 0) or hexadecimal (leading 0x).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // The radix prefix needs at least two characters, so a lone "0" stays decimal. "010" is octal
    // 8, and "08" fails because 8 is no octal digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" can be empty at this point, and it counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Holding the value at 2^32 keeps a long run of digits from wrapping round to a small
        // number that would pass the range checks in parse_ipv4.
        if (value > 0xffffffffULL) value = 0x100000000ULL;  // saturate: already out of range
    }
    return value;
}

// The result has at least one part, even for empty text, so callers may use back() without a
// check. Empty parts are kept: "a..b" gives "a", "" and "b". The parts are views into the
// argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain must be an IPv4 address. Only the last part counts, after one trailing
// dot is dropped. "a.1" answers true and is then refused by parse_ipv4, so it never passes as an
// ordinary name.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // The digits are not checked against a radix here: "09" counts as a number, and parse_ipv4
    // then rejects it as bad octal.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills all the bytes the earlier ones leave. With two parts the limit is 1 <<
    // 24, so "1.258" is accepted: 258 plus 1 << 24 is written as 1.0.1.2. With four parts the
    // limit is 256. The count is between 1 and 4 here, which keeps the shift valid.
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// ------------------------------------------------------------------ IPv6

std::optional<std::string> parse_ipv6(std::string_view inner) {
    const std::string text(inner);
    // inet_pton reads a C string and would stop at an embedded NUL, accepting text with anything
    // after it.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    // The bytes are in network order, so 0x20 and 0x01 make the piece 0x2001.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The first longest run of at least two zero pieces is written "::".
    std::size_t best_start = 8, best_length = 0;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs: 1:0:0:2:0:0:3:4 is
        // written 1::2:0:0:3:4.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    // A start of 8 matches no piece, so a single zero is written as "0" and not shortened.
    if (best_length < 2) best_start = 8;
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            // Each earlier piece has already written its own trailing colon, so a run in the
            // middle adds just one more. A run at the very start has none before it and writes
            // both.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char buffer[8];
        // "%x" gives lower-case digits without leading zeros, so 0x0db8 is written "db8". At most
        // four digits and the NUL go into the buffer.
        std::snprintf(buffer, sizeof buffer, "%x", pieces[i]);
        out += buffer;
        if (i != 7) out += ":";
    }
    out += "]";
    return out;
}

// ------------------------------------------------------------------ hosts

std::optional<std::string> parse_opaque_host(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Without the unsigned conversion, bytes from 0x80 up could be negative where char is
        // signed.
        const auto byte = static_cast<unsigned char>(c);
        if (is_forbidden_host_byte(byte)) return std::nullopt;
        if (in_c0_control_set(byte)) {
            percent_encode_byte(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Domain to ASCII: ASCII domains are lower-cased; others go through UTS-46 (non-transitional).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out = domain;
        for (char& c : out) c = ascii_lower(c);
        return out;
    }
    // The conversion takes a NUL-terminated string, so an embedded NUL would cut the domain short.
    // The result is allocated by the library and has to be freed by it on both paths.
    if (!is_valid_utf8(domain) || domain.find('\0') != std::string::npos) return std::nullopt;
    char* converted = nullptr;
    if (::idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK || converted == nullptr) {
        ::idn2_free(converted);
        return std::nullopt;
    }
    std::string out(converted);
    ::idn2_free(converted);
    return out;
}

// Brackets mean IPv6 for every scheme. Otherwise a special scheme gets a domain or IPv4 address,
// and any other scheme an opaque host whose escapes are not decoded.
std::optional<std::string> parse_host(std::string_view text, bool special) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']') || text.size() < 2) return std::nullopt;
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    if (!special) return parse_opaque_host(text);
    auto ascii = domain_to_ascii(percent_decode(text));
    if (!ascii || ascii->empty()) return std::nullopt;
    // The check must follow decoding and conversion, since either can produce a delimiter: "a%2Fb"
    // decodes to "a/b" and is refused here.
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ------------------------------------------------------------------ paths

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Covers the spellings with encoded dots: four characters for ".%2e" or "%2e.", six for "%2e%2e",
// with either letter case.
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
    if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    return false;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The path state of the standard, from just after the authority up to a query or fragment.
std::string parse_path(std::string_view rest, bool special, bool file) {
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t i = 0;
    std::vector<std::string> segments;
    if (!rest.empty() && is_separator(rest[0])) {
        i = 1;
    } else if (!special) {
        return "";  // no path at all after the authority
    }
    std::string buffer;
    for (;; ++i) {
        // The end is handled like a separator so that the last segment is also stored. The order
        // of the tests matters: the position is checked before the character is read.
        const bool at_end = i >= rest.size() || rest[i] == '?' || rest[i] == '#';
        if (at_end || is_separator(rest[i])) {
            const bool slash = !at_end;
            if (is_double_dot(buffer)) {
                // In a file path ".." does not climb above a leading drive letter, so "/C:/.."
                // keeps "C:". The test looks only for a colon because "C|" was rewritten when it
                // was stored.
                const bool keep_drive = file && segments.size() == 1 && segments[0].size() == 2 &&
                                        is_ascii_alpha(segments[0][0]) && segments[0][1] == ':';
                if (!segments.empty() && !keep_drive) segments.pop_back();
                // A dot segment at the end still names a directory, and the empty segment
                // preserves its final slash: "/a/b/.." becomes "/a/".
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                if (file && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                segments.push_back(buffer);
            }
            buffer.clear();
            if (at_end) break;
            continue;
        }
        const auto byte = static_cast<unsigned char>(rest[i]);
        if (in_path_set(byte)) {
            percent_encode_byte(buffer, byte);
        } else {
            buffer.push_back(rest[i]);
        }
    }
    std::string out;
    for (const std::string& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

// Strips spaces and control characters from both ends and removes tabs and line breaks everywhere,
// even inside the scheme or host. It runs first, so later steps see none of these unless they are
// decoded from an escape.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
    }
    return out;
}

// An empty result has two meanings, told apart by ok: true for a port that is absent or the
// scheme's default, false for a malformed one.
std::optional<std::uint16_t> parse_port(std::string_view text, std::string_view scheme, bool& ok) {
    ok = true;
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) {
            ok = false;
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value far below the 32-bit limit however long the
        // text is. Leading zeros are accepted, so "0080" is 80.
        if (value > 65535) {
            ok = false;
            return std::nullopt;
        }
    }
    const auto port = static_cast<std::uint16_t>(value);
    if (default_port(scheme) == port) return std::nullopt;
    return port;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view input) {
    // The views taken below point into this string, so it must live until the function returns.
    const std::string text = preprocess(input);
    if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() && text[colon] != ':') {
        const char c = text[colon];
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
        ++colon;
    }
    if (colon >= text.size()) return std::nullopt;

    WebUrl url;
    for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(ascii_lower(text[i]));
    const bool special = is_special(url.scheme);
    const bool file = url.scheme == "file";
    std::string_view rest = std::string_view(text).substr(colon + 1);
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (file) {
        url.host = "";
        if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_separator(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
            const std::string_view host_text = rest.substr(0, end);
            if (is_windows_drive_letter(host_text)) {
                // "file://C:/..." keeps the drive letter in the path.
                url.path = parse_path("/" + std::string(rest), special, file);
                return url;
            }
            if (!host_text.empty()) {
                // No port or user information is split off for a file host; a ':' or '@' in it
                // makes parse_host fail.
                auto host = parse_host(host_text, true);
                if (!host) return std::nullopt;
                url.host = (*host == "localhost") ? std::string() : *host;
            }
            rest.remove_prefix(end);
        }
        url.path = parse_path(rest, special, file);
        return url;
    }

    // Special schemes accept any number of slashes or backslashes before the host, even none.
    // Other schemes need exactly "//" to have an authority; without it only the scheme is filled
    // in.
    if (special) {
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return url;  // an opaque or host-less path: no host
    }

    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    bool has_user_info = false;
    // The last '@' ends the user information, so "u@v@host" has the host "host". This comes before
    // the search for a port, because a password is also introduced by a colon.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        has_user_info = true;
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    std::size_t bracket_end = 0;
    if (authority.starts_with('[')) {
        bracket_end = authority.find(']');
        if (bracket_end == std::string_view::npos) return std::nullopt;
    }
    // For a bracketed host the search starts at the closing bracket, so the colons inside an IPv6
    // address are not taken for the port separator.
    if (const std::size_t port_colon = authority.find(':', bracket_end); port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
        has_port = true;
    }
    if (host_text.empty()) {
        // An empty host is allowed only for a non-special scheme with nothing else in the
        // authority. It is stored as an empty string, distinct from the absent host of a URL
        // without an authority.
        if (special || has_user_info || has_port) return std::nullopt;
        url.host = "";
    } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
    }
    bool port_ok = true;
    // A colon with nothing after it is accepted and leaves the port absent, as if it had not been
    // written.
    url.port = parse_port(port_text, url.scheme, port_ok);
    if (!port_ok) return std::nullopt;
    url.path = parse_path(rest, special, false);
    return url;
}

}  // namespace qov_core::git
