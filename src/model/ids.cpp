/*
 * Checks that an id text consists of its required prefix and at least one portable character,
 * returning it unchanged or an InvalidRequest error.
 */
#include "model/ids.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qov_core::model {

bool is_portable_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

Result<std::string> parse_id(std::string_view prefix, std::string_view text) {
    // With prefix "ws_", "ws_" alone is refused by the size test.
    if (text.size() > prefix.size() && text.starts_with(prefix) && std::all_of(text.begin(), text.end(), is_portable_char)) {
        return std::string(text);
    }
    return fail(ErrorCode::InvalidRequest,
                fmt::format("id must start with {} and contain only portable characters", prefix));
}

}  // namespace qov_core::model
