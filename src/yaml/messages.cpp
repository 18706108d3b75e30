/*
 * Keeps the wording of reading faults in one place. The describe overloads give a phrase for what
 * was found, in the form that invalid_type and invalid_value take as `found`, while expected_words
 * builds the list that unknown_field and unknown_variant end with.
 */
#include "yaml/messages.hpp"

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "yaml/scalar.hpp"

namespace qov_core::yaml {

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string duplicate_entry(std::string_view key) { return fmt::format("duplicate entry with key `{}`", key); }

std::string tagged_unknown_field(std::string_view key) {
    return fmt::format("tagged (enum) input is not supported in the unrecognised field `{}`", key);
}

std::string enum_input_unsupported() { return "untagged and internally tagged enums do not support enum input"; }

// Three words give "one of `a`, `b`, `c`". An empty list would give a bare "one of ", so both
// callers here handle that case before calling.
std::string expected_words(std::span<const std::string_view> words) {
    if (words.size() == 1) return fmt::format("`{}`", words[0]);
    if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", words[i]);
    }
    return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> accepted) {
    if (accepted.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, expected_words(accepted));
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> accepted) {
    if (accepted.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
    return fmt::format("unknown variant `{}`, expected {}", word, expected_words(accepted));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// Scalars are shown with their content, collections only by their kind. Each dereference relies on
// kind() matching the stored type: Unsigned is held as std::uint64_t and Negative as std::int64_t,
// so a new or changed kind must keep its case in step, or get_if yields null.
std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "unit value";
        case Value::Kind::Bool: return fmt::format("boolean `{}`", *value.get_if<bool>());
        case Value::Kind::Unsigned: return fmt::format("integer `{}`", *value.get_if<std::uint64_t>());
        case Value::Kind::Negative: return fmt::format("integer `{}`", *value.get_if<std::int64_t>());
        case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(*value.get_if<double>()));
        case Value::Kind::String: return "string " + cbor::debug_quote(*value.get_if<std::string>());
        case Value::Kind::Sequence: return "sequence";
        case Value::Kind::Mapping: return "map";
        case Value::Kind::Tagged: return "enum";
    }
    return "value";
}

// A collection is named by its kind alone and its tag is ignored, so a tagged mapping is "map"
// here, whereas a Tagged value is "enum". A scalar is first resolved from its text, style and tag,
// then described like any other value.
std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Sequence: return "sequence";
        case Node::Kind::Mapping: return "map";
        case Node::Kind::Scalar: break;
    }
    auto typed = scalar_value(node.text, node.style, node.tag);
    // A scalar that cannot be resolved is still described, by its raw text, so building a message
    // never fails with a second error.
    if (!typed) return "string " + cbor::debug_quote(node.text);
    return describe(*typed);
}

}  // namespace qov_core::yaml
