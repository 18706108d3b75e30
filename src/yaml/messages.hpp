#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "yaml/node.hpp"
#include "yaml/value.hpp"

namespace qov_core::yaml {

// The reader's fault texts, the same for every typed record.

// "missing field `{}`"
std::string missing_field(std::string_view key);
// "duplicate field `{}`"
std::string duplicate_field(std::string_view key);
// "unknown field `{}`, expected {}" with the accepted keys, or ", there are no fields"
std::string unknown_field(std::string_view key, std::span<const std::string_view> accepted);
// "unknown variant `{}`, expected {}" with the accepted words, or ", there are no variants"
std::string unknown_variant(std::string_view word, std::span<const std::string_view> accepted);
// "invalid type: {}, expected {}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {}, expected {}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);
// A key repeated in a map keyed by data (member ids, file names), where the later entry must
// not silently replace the earlier one: "duplicate entry with key `{}`"
std::string duplicate_entry(std::string_view key);

// A tagged node inside the value of a key that a record keeps without declaring it: "tagged
// (enum) input is not supported in the unrecognised field `{}`"
std::string tagged_unknown_field(std::string_view key);

// A tagged value inside the content of a variant block, or under a kept unknown key: "untagged
// and internally tagged enums do not support enum input"
std::string enum_input_unsupported();

// Accepted words: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_words(std::span<const std::string_view> words);

// What was found, in the words of "invalid type" and "invalid value": "unit value", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map", or "enum"
// for a tagged value.
std::string describe(const Value& value);
// The same for a document node, its scalar typed as the reader types it.
std::string describe(const Node& node);

}  // namespace qov_core::yaml
