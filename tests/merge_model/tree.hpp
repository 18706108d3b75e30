#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/decode.hpp"
#include "yaml/value.hpp"

namespace merge_model_test {

// The value tree of a one-document text, as the record reader hands its parts out. A text that
// does not parse fails the calling test and gives null.
qov_core::yaml::Value tree(std::string_view text);

// The keys of a mapping node in order (non-string keys shown as "?").
std::vector<std::string> keys_of(const qov_core::yaml::Value& node);

// A node written as text by the canonical writer.
std::string text_of(const qov_core::yaml::Value& node);

// The root mapping of a record text as the strict record reader gives it. A text it refuses fails
// the calling test and gives null.
qov_core::yaml::Value strict_tree(const std::string& text);

// The strict reader's value of a block given as the (flow) text of one key.
qov_core::yaml::Value block_of(const std::string& text);

// Reads a block from a record's tree as the record reads it (null is absent) and writes it back:
// the written text, "absent", or "refused: " and the reader's message.
template <class T>
std::string read_and_rewrite(const qov_core::yaml::Value& node) {
    auto read = qov_core::yaml::decode<std::optional<T>>(node);
    if (!read) return "refused: " + read.error().message;
    if (!*read) return "absent";
    return text_of(qov_core::yaml::encode(**read));
}

}  // namespace merge_model_test
