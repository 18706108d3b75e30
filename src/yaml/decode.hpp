#pragma once

// Reading the records of bind.hpp from a value tree rather than from a document. Durable records
// that are read as a whole (and handed out in parts) are parsed once into a value tree; their
// parts are read from its nodes by the same declarations that write them:
//
//   auto tree = yaml::compose_document(text).and_then(yaml::to_value);
//   auto baseline = yaml::decode<MergeBaseline>(tree->...);   // YamlResult<MergeBaseline>
//   yaml::Value node = yaml::encode(*baseline);
//
// The tree is already typed, so the reading is strict where the document reader is lenient:
// - tags are looked through, repeatedly, everywhere except where noted;
// - a text must be a string node: numbers, booleans and null are not turned into text;
// - a boolean must be a boolean node, an integer an integer node within the field's width and
//   sign ("invalid value: integer `-1`, expected u32"); a float is not an integer;
// - std::optional: an untagged null is absent; anything else, a tagged null included, is read as
//   the inner type;
// - a list is a sequence, a map a mapping keyed by strings; null reads as empty;
// - std::vector<std::uint8_t> is a byte string: a sequence of integers from 0 to 255;
// - an enumeration is a string holding one of its words, or a tagged null whose tag, less one
//   leading "!", is one of its words;
// - a record is a mapping keyed by strings (null reads as a mapping without keys, unless the
//   record declares `static constexpr bool yaml_null_is_empty = false`, as one read from inside
//   a variant block's content does, where a null is a value of its own); keys are matched
//   exactly; undeclared keys are skipped, refused or kept as the record says (bind.hpp).
// - a record that declares `static constexpr bool yaml_positional = true` also reads a sequence:
//   its items are the fields in declared order, each required ("invalid length {n}, expected
//   struct X with {k} elements"; extra items "... {k} elements in sequence");
// - a type with `static YamlResult<T> from_yaml(const Value&)` reads itself (variant blocks).
// Faults carry the path of the node in `Error::path`; the message itself names no path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "yaml/bind.hpp"
#include "yaml/variant.hpp"

namespace qov_core::yaml {

// A tree node being read, and where it lies.
struct ValueCursor {
    const Value& value;
    const Path& path;

    Error fault(std::string message) const {
        Error e(std::move(message));
        e.path = path.text();
        return e;
    }
};

// The node under any tags.
const Value& untagged(const Value& value);

// A type that reads itself from a value tree (its writer is `to_yaml`, bind.hpp).
template <class T>
concept DecodesItself = requires(const Value& v) {
    { T::from_yaml(v) } -> std::same_as<YamlResult<T>>;
};

// A record that also reads the sequence of its fields in declared order.
template <class R>
concept PositionalRecord = YamlRecord<R> && requires {
    requires R::yaml_positional;
};

template <class T>
YamlResult<void> decode_value(const ValueCursor& at, T& out);

namespace detail {

YamlResult<void> decode_string(const ValueCursor& at, std::string& out);
YamlResult<void> decode_bool(const ValueCursor& at, bool& out);
// The word of an enumeration node, or the refusal; `info` names the enumeration.
YamlResult<std::string_view> decode_enum_word(const ValueCursor& at, const EnumWords& info);
// "unknown variant `w`, expected ..." with the enumeration's words in their order.
std::string unknown_enum_word(std::string_view word, const EnumWords& info);

template <std::integral I>
YamlResult<void> decode_integer(const ValueCursor& at, I& out) {
    const Value& node = untagged(at.value);
    if (const std::uint64_t* u = node.get_if<std::uint64_t>()) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            out = static_cast<I>(*u);
            return {};
        }
        return std::unexpected(at.fault(invalid_value(describe(node), integer_name<I>())));
    }
    if (const std::int64_t* n = node.get_if<std::int64_t>()) {
        if constexpr (std::is_signed_v<I>) {
            if (*n >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                out = static_cast<I>(*n);
                return {};
            }
        }
        return std::unexpected(at.fault(invalid_value(describe(node), integer_name<I>())));
    }
    return std::unexpected(at.fault(invalid_type(describe(node), integer_name<I>())));
}

template <class T>
YamlResult<void> decode_sequence(const ValueCursor& at, std::vector<T>& out) {
    out.clear();
    const Value& node = untagged(at.value);
    if (node.is_null()) return {};
    const Sequence* items = node.get_if<Sequence>();
    if (items == nullptr) return std::unexpected(at.fault(invalid_type(describe(node), "a sequence")));
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Path path = at.path.child(i);
        T item{};
        if (auto done = decode_value(ValueCursor{(*items)[i], path}, item); !done) return done;
        out.push_back(std::move(item));
    }
    return {};
}

template <class T, class C>
YamlResult<void> decode_text_map(const ValueCursor& at, std::map<std::string, T, C>& out) {
    out.clear();
    const Value& node = untagged(at.value);
    if (node.is_null()) return {};
    const Mapping* map = node.get_if<Mapping>();
    if (map == nullptr) return std::unexpected(at.fault(invalid_type(describe(node), "a map")));
    for (const auto& [k, v] : *map) {
        const Value& key = untagged(k);
        const std::string* text = key.get_if<std::string>();
        if (text == nullptr) return std::unexpected(at.fault(invalid_type(describe(key), "a string")));
        // A repeated id would silently drop one of the rows.
        if (out.contains(*text)) return std::unexpected(at.fault(duplicate_entry(*text)));
        const Path path = at.path.child(std::string_view(*text));
        T item{};
        if (auto done = decode_value(ValueCursor{v, path}, item); !done) return done;
        out.emplace(*text, std::move(item));
    }
    return {};
}

template <YamlEnum E>
YamlResult<void> decode_enum(const ValueCursor& at, E& out) {
    const EnumWords info = yaml_enum_words(E{});
    auto word = decode_enum_word(at, info);
    if (!word) return std::unexpected(std::move(word).error());
    if (const auto e = enum_from_word<E>(*word)) {
        out = *e;
        return {};
    }
    return std::unexpected(at.fault(unknown_enum_word(*word, info)));
}

template <class R, class T>
YamlResult<void> decode_field(const ValueCursor& at, R& record, const FieldDesc<R, T>& desc) {
    T& member = record.*(desc.member);
    if constexpr (YamlEnum<T>) {
        if (desc.word_form == WordForm::Buffered) {
            auto number = unit_variant_from_buffered(at.value, yaml_enum_words(T{}));
            if (!number) return std::unexpected(at.fault(std::move(number).error().message));
            member = static_cast<T>(*number);
            return {};
        }
        if (desc.word_form == WordForm::ValueTagged && at.value.get_if<Tagged>() == nullptr &&
            at.value.get_if<std::string>() == nullptr) {
            return std::unexpected(at.fault(invalid_type(describe(at.value), "a Value::Tagged enum")));
        }
    }
    return decode_value(at, member);
}

// The sequence form of a positional record: items read in order, the first fault first, then the
// count.
template <YamlRecord R, std::size_t... I>
YamlResult<void> decode_positional(const ValueCursor& at, std::span<const Value> items, R& out,
                                   std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto fields = R::yaml_fields();
    constexpr std::size_t count = sizeof...(I);
    YamlResult<void> result;
    (void)((I < items.size()
                ? (result = decode_field(ValueCursor{items[I], at.path.child(std::size_t{I})}, out, std::get<I>(fields)),
                   !result.has_value())
                : false) ||
           ...);
    if (!result) return result;
    if (auto length = check_positional_length(items.size(), count, positional_expectation(R::yaml_name, count));
        !length) {
        return std::unexpected(at.fault(std::move(length).error().message));
    }
    return {};
}

template <YamlRecord R>
constexpr bool null_is_empty() {
    if constexpr (requires { R::yaml_null_is_empty; }) {
        return R::yaml_null_is_empty;
    } else {
        return true;
    }
}

// `passed_over`, when given, is the key of an entry of the mapping that is not the record's: the
// tag of a variant block read in place.
template <YamlRecord R, std::size_t... I>
YamlResult<void> decode_record(const ValueCursor& at, R& out, std::index_sequence<I...> order,
                               const Value* passed_over = nullptr) {
    [[maybe_unused]] constexpr auto fields = R::yaml_fields();
    constexpr std::array<std::string_view, sizeof...(I)> keys{std::get<I>(fields).key...};
    const Value& node = untagged(at.value);
    if constexpr (PositionalRecord<R>) {
        if (const Sequence* items = node.get_if<Sequence>()) return decode_positional(at, *items, out, order);
    }
    const Mapping* map = node.get_if<Mapping>();
    if (map == nullptr && !(node.is_null() && null_is_empty<R>())) {
        return std::unexpected(at.fault(invalid_type(describe(node), R::yaml_name)));
    }
    std::array<bool, sizeof...(I)> seen{};
    UnknownFields kept;
    if (map != nullptr) {
        for (const auto& [k, v] : *map) {
            if (&k == passed_over) continue;
            const Value& key = untagged(k);
            const std::string* text = key.get_if<std::string>();
            if (text == nullptr) return std::unexpected(at.fault(invalid_type(describe(key), "field identifier")));
            std::size_t index = keys.size();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] == *text) {
                    index = i;
                    break;
                }
            }
            if (index == keys.size()) {
                if constexpr (KeepsUnknownFields<R>) {
                    if (auto refused = keep_unknown(kept, *text, v, tagged_unknown_of<R>())) {
                        return std::unexpected(at.fault(std::move(*refused)));
                    }
                } else if constexpr (unknown_keys_of<R>() == UnknownKeys::Refuse) {
                    return std::unexpected(at.fault(unknown_field(*text, keys)));
                }
                continue;
            }
            if (seen[index]) return std::unexpected(at.fault(duplicate_field(*text)));
            seen[index] = true;
            const Path path = at.path.child(keys[index]);
            [[maybe_unused]] const ValueCursor value_at{v, path};
            YamlResult<void> done;
            (void)((I == index ? (done = decode_field(value_at, out, std::get<I>(fields)), true) : false) || ...);
            if (!done) return done;
        }
    }
    // Required keys are checked once the mapping is read, the first missing in declaration order.
    YamlResult<void> result;
    (void)((!seen[I] && (std::get<I>(fields).presence == Presence::Required
                             ? (result = std::unexpected(at.fault(missing_field(keys[I]))), true)
                             : (set_absent(out, std::get<I>(fields)), false))) ||
           ...);
    if constexpr (KeepsUnknownFields<R>) {
        if (result) out.*(R::yaml_unknown_fields()) = std::move(kept);
    }
    return result;
}

}  // namespace detail

template <class T>
YamlResult<void> decode_value(const ValueCursor& at, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return detail::decode_string(at, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::decode_bool(at, out);
    } else if constexpr (std::is_integral_v<T>) {
        return detail::decode_integer(at, out);
    } else if constexpr (is_std_optional<T>::value) {
        if (at.value.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto done = decode_value(at, inner); !done) return done;
        out = std::move(inner);
        return {};
    } else if constexpr (DecodesItself<T>) {
        auto read = T::from_yaml(at.value);
        if (!read) {
            Error e = std::move(read).error();
            const std::string outer = at.path.text();
            if (e.path.empty()) e.path = outer;
            else if (!outer.empty()) e.path = outer + (e.path.starts_with('[') ? "" : ".") + e.path;
            return std::unexpected(std::move(e));
        }
        out = std::move(*read);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        return detail::decode_sequence(at, out);
    } else if constexpr (detail::is_text_map<T>::value) {
        return detail::decode_text_map(at, out);
    } else if constexpr (YamlEnum<T>) {
        return detail::decode_enum(at, out);
    } else if constexpr (YamlRecord<T>) {
        return detail::decode_record(at, out,
                                     std::make_index_sequence<std::tuple_size_v<decltype(T::yaml_fields())>>{});
    } else {
        static_assert(sizeof(T) == 0, "no value-tree reading for this type");
    }
}

// Reads a node of a value tree into a record, a list, a map or any field type.
template <class T>
YamlResult<T> decode(const Value& value) {
    const Path path;
    T out{};
    if (auto done = decode_value(ValueCursor{value, path}, out); !done) return std::unexpected(std::move(done).error());
    return out;
}

}  // namespace qov_core::yaml
