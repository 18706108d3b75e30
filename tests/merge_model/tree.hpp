#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "yaml/value.hpp"

namespace merge_model_test {

// The value tree of a one-document text, as the record reader hands its parts out. A text that
// does not parse fails the calling test and gives null.
qov_core::yaml::Value tree(std::string_view text);

// The keys of a mapping node in order (non-string keys shown as "?").
std::vector<std::string> keys_of(const qov_core::yaml::Value& node);

// A node written as text by the canonical writer.
std::string text_of(const qov_core::yaml::Value& node);

}  // namespace merge_model_test
