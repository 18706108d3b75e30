/*
 * Builds Git object ids from raw bytes or hexadecimal text, and turns ids, their errors and
 * repository keys into text. Both factories check the length against digest_size before they reach
 * the private constructor, which checks nothing itself, so a newly built id has the byte count of
 * its format. to_hex reverses parse_hex except that upper-case digits come back in lower case.
 */
#include "repo_contract_ids.hpp"

#include <fmt/format.h>

namespace qov_repo_contract {

std::string_view name_of(ObjectFormat format) { return format == ObjectFormat::Sha1 ? "Sha1" : "Sha256"; }

std::size_t digest_size(ObjectFormat format) { return format == ObjectFormat::Sha1 ? 20 : 32; }

std::string display(const ObjectIdError& error) {
    if (const auto* length = std::get_if<object_id_error::Length>(&error)) {
        return fmt::format("object id length {} does not match {} ({} bytes)", length->actual,
                           name_of(length->format), length->expected);
    }
    return fmt::format("invalid hex object id: {}", std::get<object_id_error::InvalidHex>(error).detail);
}

std::expected<ObjectId, ObjectIdError> ObjectId::from_bytes(ObjectFormat format, std::string_view bytes) {
    if (bytes.size() != digest_size(format)) {
        return std::unexpected(object_id_error::Length{format, digest_size(format), bytes.size()});
    }
    return ObjectId(format, std::string(bytes));
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the two bytes are text on their own: no UTF-8 sequence is cut at either end. A lead
// byte of a longer sequence, or a continuation byte, can only be whole inside a pair when the
// pair is exactly one two-byte sequence.
bool pair_is_text(unsigned char first, unsigned char second) {
    const bool first_ascii = first < 0x80;
    const bool second_ascii = second < 0x80;
    if (first_ascii && second_ascii) return true;
    return (first & 0xE0) == 0xC0 && first >= 0xC2 && (second & 0xC0) == 0x80;
}

}  // namespace

std::expected<ObjectId, ObjectIdError> ObjectId::parse_hex(ObjectFormat format, std::string_view text) {
    const std::size_t size = digest_size(format);
    // Once this holds, the text has an even number of characters, so reading at + 1 below stays in
    // range and the result has exactly the digest size.
    if (text.size() != 2 * size) return std::unexpected(object_id_error::Length{format, size, text.size() / 2});
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t at = 0; at < text.size(); at += 2) {
        // Tested before the digits because it chooses the error: a two-byte é at an even position
        // is a whole pair and is reported as an invalid digit, while at an odd position it is cut
        // in two and gives the non-ascii error.
        if (!pair_is_text(static_cast<unsigned char>(text[at]), static_cast<unsigned char>(text[at + 1]))) {
            return std::unexpected(object_id_error::InvalidHex{"non-ascii hex"});
        }
        const int high = hex_value(text[at]);
        const int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::unexpected(object_id_error::InvalidHex{"invalid digit found in string"});
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return ObjectId(format, std::move(bytes));
}

std::string ObjectId::to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes_.size() * 2);
    for (const char c : bytes_) {
        // char may be signed, and a byte such as 0xA3 could then shift to a negative index. As
        // unsigned it picks digits[10] and digits[3], giving "a3".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string ObjectId::qualified() const { return fmt::format("{}:{}", name_of(format_), to_hex()); }

const std::string& RepoKey::member_id() const {
    // Static so that the returned reference stays valid after the call.
    static const std::string none;
    return member_ ? *member_ : none;
}

std::string RepoKey::text() const { return member_ ? *member_ : std::string("@root"); }

}  // namespace qov_repo_contract
