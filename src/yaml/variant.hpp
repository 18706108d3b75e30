#pragma once

// Reading the variant blocks of a value tree that records write as tagged mappings, and the
// unit enumerations that may arrive in the one-key-map form of buffered content. The record
// readers decide the variant with these and then read its fields by their own declarations.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace qov_core::yaml {

// An internally tagged variant, chosen: its position among the words, and what it holds beside
// the tag.
struct TaggedVariant {
    std::size_t index = 0;
    bool positional = false;  // the sequence form: `items` holds the fields in declared order
    Mapping entries;          // the mapping form: every entry but the tag, in document order
    Sequence items;
};

// Reads the tag of a variant block and keeps the rest, which must be plain data.
// - A mapping: the entry keyed by the text `tag_key` is the tag wherever it stands (a second one
//   is "duplicate field"); its value, tags looked through, must be a text ("invalid type: ...,
//   expected variant identifier") naming one of `words` ("unknown variant ..."); the tag missing
//   after the walk is "missing field".
// - A sequence: the first item is the tag, read the same way; an empty sequence is "missing
//   field"; the further items are the fields in declared order.
// - Anything else, a tagged value included: "invalid type: ..., expected internally tagged enum
//   {type_name}".
// A tagged value at any depth of the kept content is "untagged and internally tagged enums do not
// support enum input". Faults come in document order.
YamlResult<TaggedVariant> read_internally_tagged(const Value& value, std::string_view type_name,
                                                 std::span<const std::string_view> words,
                                                 std::string_view tag_key = "kind");

// A variant block whose tag is read, left where it lies: the chosen word's position, the block,
// and which of its entries is the tag (the sequence form's tag is always its first item).
struct TaggedVariantAt {
    std::size_t index = 0;
    bool positional = false;
    const Value* block = nullptr;
    std::size_t tag_entry = 0;
};

// The same reading and the same faults as read_internally_tagged, without copying what the block
// holds; `value` must outlive the result.
YamlResult<TaggedVariantAt> find_internally_tagged(const Value& value, std::string_view type_name,
                                                   std::span<const std::string_view> words,
                                                   std::string_view tag_key = "kind");

// The wanted words of a positional form: "{what} with 1 element", "{what} with {n} elements";
// `what` is "struct AcceptedIntegrationRefV1" or "struct variant MemberAcceptanceV1::Selected".
std::string positional_expectation(std::string_view what, std::size_t fields);

// A positional form must give exactly `fields` items: too few is "invalid length {given},
// expected {expectation}", too many "invalid length {given}, expected {fields} elements in
// sequence" ("1 element in sequence" for one).
YamlResult<void> check_positional_length(std::size_t given, std::size_t fields, std::string_view expectation);

// A unit enumeration read from buffered content, where it may stand as its word or as a map of
// one entry whose key is the word or the variant's position and whose value is null or an empty
// map. The result is the variant's number.
YamlResult<std::int64_t> unit_variant_from_buffered(const Value& value, const EnumWords& info);

template <YamlEnum E>
YamlResult<E> unit_enum_from_buffered(const Value& value) {
    auto number = unit_variant_from_buffered(value, yaml_enum_words(E{}));
    if (!number) return std::unexpected(std::move(number).error());
    return static_cast<E>(*number);
}

}  // namespace qov_core::yaml
