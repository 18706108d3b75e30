#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qov_core::model {

// The code points of a UTF-8 text (texts in the core are always valid UTF-8; an invalid byte
// yields U+FFFD so that checks on the result stay conservative).
std::vector<char32_t> code_points(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Empty after white space is removed from both ends.
bool is_blank(std::string_view utf8);

}  // namespace qov_core::model
