#pragma once

// The two Unicode character classes that clone names and ids are checked against, and a
// UTF-8 walk that never fails. The classes are small and fixed, so they are written out here
// rather than asked of a Unicode library.

#include <cstddef>
#include <string>
#include <string_view>

namespace qov_family_model::text {

// The White_Space property.
bool is_whitespace(char32_t c);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// One character of a UTF-8 text. A byte that does not start a well-formed sequence is taken
// alone as U+FFFD, which is neither whitespace nor a control character.
struct Decoded {
    char32_t character = 0;
    std::size_t length = 0;
};
Decoded decode_at(std::string_view text, std::size_t at);

// Whether every character of the text is whitespace (false for the empty text).
bool only_whitespace(std::string_view text);

// A control character as messages show it: \0, \t, \n, \r, else \u{hex} in lower case
// without leading zeros.
std::string escape_control(char32_t c);

}  // namespace qov_family_model::text
