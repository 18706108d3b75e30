#pragma once

#include <string>
#include <string_view>

namespace qov_core::git {

// Texts that come out of Git (paths, names, tool output) are bytes; these helpers decide
// whether such bytes can travel as a text, and make a text of them where the loss is accepted.

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// An operating-system error as it reads in messages: "{description} (os error {number})".
std::string os_error_text(int error_number);

}  // namespace qov_core::git
