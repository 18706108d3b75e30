#pragma once

#include <string>
#include <string_view>

#include "model/text.hpp"

namespace qov_core::git {

// Texts that come out of Git (paths, names, tool output) are bytes; these helpers decide
// whether such bytes can travel as a text, and make a text of them where the loss is accepted.

using model::is_valid_utf8;
using model::lossy_utf8;
using model::trim_white_space;

// An operating-system error as it reads in messages: "{description} (os error {number})".
std::string os_error_text(int error_number);

}  // namespace qov_core::git
