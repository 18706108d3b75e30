#pragma once

// A variant block held as a std::variant of records, written as a tagged mapping: `kind` first,
// then the chosen record's own fields as its declaration writes them. Each alternative declares
//
//   static constexpr std::string_view yaml_kind = "participant";
//   static constexpr std::string_view yaml_name = "struct variant PendingRollbackActionV1::Participant";
//   static constexpr bool yaml_positional = true;
//
// beside its fields; `yaml_name` is what the positional form's length messages name. An
// alternative nested in the block's class gives its fields no default initializers: GCC judges a
// nested class with them not default-constructible while the outer class is incomplete, and
// keeps that answer. Reading
// takes the tag with find_internally_tagged (variant.hpp), then the alternative's fields from the
// block's other entries or its further items by the same declarations that write them, so a block
// needs no reader code of its own.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "yaml/bind.hpp"
#include "yaml/decode.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"
#include "yaml/variant.hpp"

namespace qov_core::yaml {

template <class V>
struct TaggedAlternatives;

template <class... A>
struct TaggedAlternatives<std::variant<A...>> {
    static_assert((PositionalRecord<A> && ...), "each alternative is a positional record with its kind word");
    static constexpr std::array<std::string_view, sizeof...(A)> words{A::yaml_kind...};
};

namespace detail {

// The alternative's fields are read from the block itself, the tag passed over.
template <class V, class A>
YamlResult<V> decode_alternative(const TaggedVariantAt& chosen) {
    static_assert(!DecodesItself<A>, "an alternative is read by its field declarations");
    constexpr auto order = std::make_index_sequence<std::tuple_size_v<decltype(A::yaml_fields())>>{};
    const Path path;
    const ValueCursor at{*chosen.block, path};
    A read{};
    YamlResult<void> done;
    if (chosen.positional) {
        done = decode_positional(at, std::span<const Value>(*chosen.block->get_if<Sequence>()).subspan(1), read, order);
    } else {
        done = decode_record(at, read, order, &chosen.block->get_if<Mapping>()->entries[chosen.tag_entry].first);
    }
    if (!done) return std::unexpected(std::move(done).error());
    return V(std::in_place_type<A>, std::move(read));
}

template <class V, std::size_t... I>
YamlResult<V> decode_chosen(const TaggedVariantAt& chosen, std::index_sequence<I...>) {
    YamlResult<V> out = yaml_fail("variant index out of range");
    (void)((chosen.index == I ? (out = decode_alternative<V, std::variant_alternative_t<I, V>>(chosen), true)
                              : false) ||
           ...);
    return out;
}

}  // namespace detail

// Reads the block; `type_name` is the enumeration's name in messages ("PendingRollbackActionV1").
template <class V>
YamlResult<V> decode_tagged_variant(const Value& value, std::string_view type_name, std::string_view tag_key = "kind") {
    constexpr auto words = TaggedAlternatives<V>::words;
    auto chosen = find_internally_tagged(value, type_name, words, tag_key);
    if (!chosen) return std::unexpected(std::move(chosen).error());
    return detail::decode_chosen<V>(*chosen, std::make_index_sequence<std::variant_size_v<V>>{});
}

// Writes the block: the tag, then the alternative's fields.
template <class V>
Value encode_tagged_variant(const V& value, std::string_view tag_key = "kind") {
    return std::visit(
        [&](const auto& alternative) {
            Value fields = encode(alternative);
            auto& entries = fields.get_if<Mapping>()->entries;
            Mapping out;
            out.entries.reserve(entries.size() + 1);
            out.push_back(Value(tag_key), Value(alternative.yaml_kind));
            for (auto& [k, v] : entries) out.push_back(std::move(k), std::move(v));
            return Value(std::move(out));
        },
        value);
}

}  // namespace qov_core::yaml
