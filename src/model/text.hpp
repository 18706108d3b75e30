#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov_core::model {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Nothing for strict UTF-8, else a description of its first invalid sequence and where it
// starts: "invalid utf-8 sequence of 1 bytes from index 3", or "incomplete utf-8 byte sequence
// from index 3" when the text ends inside it.
std::optional<std::string> utf8_fault_description(std::string_view bytes);

// The code points of a UTF-8 text; each maximal invalid subpart yields one U+FFFD, so checks on
// the result stay conservative.
std::vector<char32_t> code_points(std::string_view utf8);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends one code point as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Empty after white space is removed from both ends.
bool is_blank(std::string_view utf8);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lowered(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace qov_core::model
