#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "yaml/value.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

// A small JSON emitter for settings files of outside tools: two-space indentation, one entry
// or element per line, keys in their order. Its output is read back by the YAML reader, so it
// writes only what that reader types the same way again.

// Appends the JSON form of `value` nested at `depth` (the top-level value has depth 0). Gives
// false, with `out` partly written, when the value has no JSON form: a tagged value, a mapping
// key that is not a string (tags on keys looked through), an infinite or NaN number.
bool push_json(const yaml::Value& value, std::size_t depth, std::string& out);

// Appends `text` as a quoted JSON string: quotation mark, backslash and the control characters
// escaped, every other byte copied, so that non-ASCII text stays readable UTF-8.
void push_json_string(std::string_view text, std::string& out);

}  // namespace qov_core::workspace_ops::workspace_bootstrap
