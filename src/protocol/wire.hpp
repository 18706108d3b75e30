#pragma once

// The one declaration scheme of the protocol catalogue. A message is declared by one field
// list; the list generates the struct and its field table, and the generic readers and writers
// below handle every message by the common rules (keys 1..n in field order, every key always
// written and always required, null for an absent optional field, enums range-checked, unknown
// keys ignored, the first failing field ends the read). Messages are also read straight from their
// encoded bytes (read_encoded) and written straight to them (write_encoded), which is what the
// module boundary does with every request and every response.
//
//   #define QOV_FIELDS_OperationActor(F) F(std::string, actor_id) F(std::optional<std::string>, display_name)
//   QOV_MESSAGE(OperationActor)
//
// Wire enums are declared the same way, from one table of names and numbers:
//
//   #define QOV_VALUES_SyncBehavior(V) V(fetch_only, 0) V(fast_forward, 1)
//   QOV_WIRE_ENUM(SyncBehavior)
//
// or, for an enum that a lower module declares from such a list, only its wire table
// (QOV_WIRE_TABLE).
//
// A field or value whose name is a C++ keyword is spelled with one trailing underscore
// (`private_`, `delete_`); texts and debug renderings show the name without it.
//
// Several catalogue names that share one field list share one declaration, a template over the
// message name:
//
//   #define QOV_FIELDS_EnvelopeOnlyResponse(F) F(ResponseEnvelope, envelope)
//   QOV_NAMED_MESSAGE(EnvelopeOnlyResponse)
//   using PushResponse = EnvelopeOnlyResponse<"PushResponse">;

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "cbor/reader.hpp"

namespace qov_core::protocol {

using cbor::Cbor;
using cbor::DecodeError;

// ------------------------------------------------------------------ wire enums

struct EnumEntry {
    std::int64_t number;
    const char* name;
};

struct EnumInfo {
    const char* name;
    std::span<const EnumEntry> entries;
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
    { wire_enum_info(e) } -> std::same_as<EnumInfo>;
};

template <WireEnum E>
constexpr EnumInfo enum_info() {
    return wire_enum_info(E{});
}

// The value with this wire number, or nothing when the number is not one of the enum's.
template <WireEnum E>
constexpr std::optional<E> enum_from_number(std::int64_t number) {
    for (const EnumEntry& entry : enum_info<E>().entries) {
        if (entry.number == number) return static_cast<E>(number);
    }
    return std::nullopt;
}

// The value's name as the system shows it in texts.
template <WireEnum E>
constexpr std::string_view enum_name(E value) {
    for (const EnumEntry& entry : enum_info<E>().entries) {
        if (entry.number == static_cast<std::int64_t>(value)) return entry.name;
    }
    return "?";
}

// The value whose name is exactly this text.
template <WireEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    for (const EnumEntry& entry : enum_info<E>().entries) {
        if (name == entry.name) return static_cast<E>(entry.number);
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ names

// A name as the catalogue spells it: the C++ spelling without the one trailing underscore that
// keeps a keyword usable as an identifier. Also the message name of a named message template.
template <std::size_t N>
struct WireName {
    char text[N]{};
    consteval WireName(const char (&spelled)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = spelled[i];
        if (N >= 2 && text[N - 2] == '_') text[N - 2] = '\0';
    }
};

// A text with static storage holding the name.
template <WireName Name>
inline constexpr const char* wire_name = Name.text;

#define QOV_DETAIL_ENUM_VALUE(name, number) name = number,
#define QOV_DETAIL_ENUM_ENTRY(name, number) \
    ::qov_core::protocol::EnumEntry{number, ::qov_core::protocol::wire_name<#name>},

// Declares the entry table of an enum declared elsewhere from the same QOV_VALUES_Type list.
// Written in the enum's own namespace, where the readers and writers look for it.
#define QOV_WIRE_TABLE(Type)                                                                  \
    inline constexpr ::qov_core::protocol::EnumEntry Type##_wire_entries[] = {                \
        QOV_VALUES_##Type(QOV_DETAIL_ENUM_ENTRY)};                                            \
    constexpr ::qov_core::protocol::EnumInfo wire_enum_info(Type) {                           \
        return ::qov_core::protocol::EnumInfo{#Type, Type##_wire_entries};                    \
    }

// Declares `enum class Type : std::uint8_t` from QOV_VALUES_Type, with its entry table.
#define QOV_WIRE_ENUM(Type)                                                                   \
    enum class Type : std::uint8_t { QOV_VALUES_##Type(QOV_DETAIL_ENUM_VALUE) };              \
    QOV_WIRE_TABLE(Type)

// ------------------------------------------------------------------ messages

template <class M, class T>
struct FieldDesc {
    const char* name;
    T M::*member;
};

template <class M, class T>
constexpr auto field(const char* name, T M::*member) {
    return std::tuple<FieldDesc<M, T>>{FieldDesc<M, T>{name, member}};
}

// Only the name is checked: asking for `fields()` would deduce its return type, instantiating the
// field table of every message named in a unit's codec declarations.
template <class M>
concept Message = requires {
    { M::message_name } -> std::convertible_to<const char*>;
};

#define QOV_DETAIL_FIELD_MEMBER(type, name) type name{};
#define QOV_DETAIL_FIELD_DESC(type, name) \
    ::qov_core::protocol::field(::qov_core::protocol::wire_name<#name>, &Self::name),

#define QOV_DETAIL_MESSAGE_BODY(Type) QOV_DETAIL_MESSAGE_MEMBERS(Type, #Type)

// The members of a message declared from QOV_FIELDS_Type, named by name_text. The codec members
// are templates (over the message itself) so that a unit pays for a message's reader and writer
// only when it calls them, not for every message its headers declare.
#define QOV_DETAIL_MESSAGE_MEMBERS(Type, name_text)                                           \
    QOV_FIELDS_##Type(QOV_DETAIL_FIELD_MEMBER)                                                \
    static constexpr const char* message_name = name_text;                                    \
    template <class Self = Type>                                                              \
    static constexpr auto fields() {                                                          \
        return std::tuple_cat(QOV_FIELDS_##Type(QOV_DETAIL_FIELD_DESC) std::tuple<>{});       \
    }                                                                                         \
    template <class Self = Type>                                                              \
    static std::expected<Self, ::qov_core::cbor::DecodeError> from_cbor(                      \
        const ::qov_core::cbor::Cbor& value) {                                                \
        return ::qov_core::protocol::read_message<Self>(value);                               \
    }                                                                                         \
    template <class Self = Type>                                                              \
    ::qov_core::cbor::Cbor to_cbor() const {                                                  \
        return ::qov_core::protocol::write_message(static_cast<const Self&>(*this));          \
    }                                                                                         \
    friend bool operator==(const Type&, const Type&) = default;

// Declares `struct Type` from QOV_FIELDS_Type.
#define QOV_MESSAGE(Type) \
    struct Type {         \
        QOV_DETAIL_MESSAGE_BODY(Type)                                                         \
    };

// Declares `template <WireName Name> struct Template` from QOV_FIELDS_Template: one field list
// for several messages that differ only by name.
#define QOV_NAMED_MESSAGE(Template)                                                           \
    template <::qov_core::protocol::WireName Name>                                            \
    struct Template {                                                                         \
        QOV_DETAIL_MESSAGE_MEMBERS(Template, Name.text)                                       \
    };

// ------------------------------------------------------------------ field kinds

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
std::expected<T, DecodeError> read_field(const Cbor& value);

template <class T>
Cbor write_field(const T& value);

template <Message M>
std::expected<M, DecodeError> read_message(const Cbor& value);

template <Message M>
Cbor write_message(const M& message);

template <Message M>
bool read_encoded_message(cbor::Reader& in, std::size_t depth, M& out);

// The CBOR type name that a field kind expects, as used in WrongType.
template <class T>
constexpr const char* expected_name() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, cbor::Bytes>) return "bytes";
    else if constexpr (std::is_same_v<T, std::int64_t> || WireEnum<T>) return "int";
    else if constexpr (is_vector<T>::value) return "array";
    else if constexpr (Message<T>) return "map";
    else return "value";
}

template <class T>
std::expected<T, DecodeError> read_field(const Cbor& value) {
    if constexpr (is_optional<T>::value) {
        if (value.is_null()) return T{};
        auto inner = read_field<typename T::value_type>(value);
        if (!inner) return std::unexpected(inner.error());
        return T{std::move(*inner)};
    } else if constexpr (std::is_same_v<T, Cbor>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, std::int64_t> || std::is_same_v<T, cbor::Bytes>) {
        if (const T* v = value.get_if<T>()) return *v;
        return std::unexpected(DecodeError::wrong_type(expected_name<T>()));
    } else if constexpr (WireEnum<T>) {
        const std::int64_t* n = value.get_if<std::int64_t>();
        if (n == nullptr) return std::unexpected(DecodeError::wrong_type("int"));
        if (auto e = enum_from_number<T>(*n)) return *e;
        return std::unexpected(DecodeError::unknown_enum(enum_info<T>().name, *n));
    } else if constexpr (is_vector<T>::value) {
        const cbor::Array* items = value.get_if<cbor::Array>();
        if (items == nullptr) return std::unexpected(DecodeError::wrong_type("array"));
        T out;
        out.reserve(items->size());
        for (const Cbor& item : *items) {
            auto element = read_field<typename T::value_type>(item);
            if (!element) return std::unexpected(element.error());
            out.push_back(std::move(*element));
        }
        return out;
    } else if constexpr (Message<T>) {
        return read_message<T>(value);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

template <class T>
Cbor write_field(const T& value) {
    if constexpr (is_optional<T>::value) {
        if (!value) return Cbor(cbor::Null{});
        return write_field(*value);
    } else if constexpr (std::is_same_v<T, Cbor> || std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, std::int64_t> || std::is_same_v<T, cbor::Bytes>) {
        return Cbor(value);
    } else if constexpr (WireEnum<T>) {
        return Cbor(static_cast<std::int64_t>(value));
    } else if constexpr (is_vector<T>::value) {
        cbor::Array out;
        out.reserve(value.size());
        for (const auto& item : value) out.push_back(write_field(item));
        return Cbor(std::move(out));
    } else if constexpr (Message<T>) {
        return write_message(value);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

template <Message M>
std::expected<M, DecodeError> read_message(const Cbor& value) {
    const cbor::Map* map = value.get_if<cbor::Map>();
    if (map == nullptr) return std::unexpected(DecodeError::wrong_type("map"));
    M out{};
    std::optional<DecodeError> failure;
    std::int64_t key = 0;
    std::apply(
        [&](const auto&... desc) {
            // Left-to-right over the fields; stops at the first failure.
            (([&] {
                 ++key;
                 if (failure) return;
                 const Cbor* entry = value.find(key);
                 if (entry == nullptr) {
                     failure = DecodeError::missing_key(key);
                     return;
                 }
                 using FieldT = std::remove_cvref_t<decltype(out.*(desc.member))>;
                 auto read = read_field<FieldT>(*entry);
                 if (!read) {
                     failure = read.error();
                     return;
                 }
                 out.*(desc.member) = std::move(*read);
             }()),
             ...);
        },
        M::fields());
    if (failure) return std::unexpected(*failure);
    return out;
}

template <Message M>
Cbor write_message(const M& message) {
    cbor::Map map;
    std::int64_t key = 0;
    std::apply(
        [&](const auto&... desc) {
            map.reserve(sizeof...(desc));
            ((map.emplace_back(++key, write_field(message.*(desc.member)))), ...);
        },
        M::fields());
    return Cbor(std::move(map));
}

// ------------------------------------------------------------------ reading straight from bytes

// The field table as a constant with static storage: a local copy would be built on the stack on
// every read (the readers' lambdas take it by reference), a store per field and per message.
template <Message M>
inline constexpr auto message_fields = M::fields();

// The same rules as read_message over the encoded bytes, so that no value tree is built on the way.
// A `false` from these readers names no failure: it says only that the message is not as a valid
// one is usually written, and read_message over the tree decoder's value then gives the verdict and
// its text. Their one duty is never to accept what the tree decoder and read_message together
// refuse, nor to read a different message from the same bytes; the tests run both over the same
// inputs, malformed ones included. `depth` is the item's depth below the top-level item, which the
// nesting bound counts.
template <class T>
constexpr std::size_t least_encoded_size();

// The fewest bytes a message takes: its map head and every one of its keys, each with a value.
template <Message M, std::size_t... I>
constexpr std::size_t least_message_size(std::index_sequence<I...>) {
    constexpr const auto& fields = message_fields<M>;
    return cbor::head_size(sizeof...(I)) +
           ((cbor::head_size(I + 1) +
             least_encoded_size<std::remove_cvref_t<decltype(std::declval<M&>().*(std::get<I>(fields).member))>>()) +
            ... + 0);
}

// The fewest bytes an item of field kind T takes when encoded.
template <class T>
constexpr std::size_t least_encoded_size() {
    if constexpr (Message<T>) {
        return least_message_size<T>(std::make_index_sequence<std::tuple_size_v<decltype(T::fields())>>{});
    } else {
        return 1;
    }
}

// Where a reader makes a message in place (a list's next item, an optional's value), it builds it
// from this, which default-initialises it: each member from its own initialiser (every message
// member has one). Made with no argument, or with `T{}`, GCC first clears the whole object; a
// member row is over a kilobyte, and clearing the rows took a tenth of decoding a status answer.
template <class T>
struct FreshItem {
    operator T() const {
        T item;
        return item;
    }
};

// A fresh item made in place in a list (at its end) or an optional: for a message, from FreshItem.
template <class Place>
decltype(auto) emplace_fresh(Place& place) {
    using T = typename Place::value_type;
    if constexpr (Message<T>) {
        if constexpr (is_vector<Place>::value) {
            return place.emplace_back(FreshItem<T>{});
        } else {
            return place.emplace(FreshItem<T>{});
        }
    } else if constexpr (is_vector<Place>::value) {
        return place.emplace_back();
    } else {
        return place.emplace();
    }
}

template <class T>
bool read_encoded_field(cbor::Reader& in, std::size_t depth, T& out) {
    if constexpr (is_optional<T>::value) {
        if (in.null()) {
            out.reset();
            return true;
        }
        return read_encoded_field(in, depth, emplace_fresh(out));
    } else if constexpr (std::is_same_v<T, Cbor>) {
        return in.value(out, depth);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return in.text(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return in.boolean(out);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return in.int64(out);
    } else if constexpr (std::is_same_v<T, cbor::Bytes>) {
        return in.bytes(out);
    } else if constexpr (WireEnum<T>) {
        std::int64_t number = 0;
        if (!in.int64(number)) return false;
        const std::optional<T> value = enum_from_number<T>(number);
        if (!value) return false;
        out = *value;
        return true;
    } else if constexpr (is_vector<T>::value) {
        std::uint64_t count = 0;
        if (!in.array(count, depth)) return false;
        out.clear();
        out.reserve(in.reservable(count, least_encoded_size<typename T::value_type>()));
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!read_encoded_field(in, depth + 1, emplace_fresh(out))) return false;
        }
        return true;
    } else if constexpr (Message<T>) {
        return read_encoded_message(in, depth, out);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

// The field with wire key `key` (1..n) of `out`.
template <Message M, std::size_t... I>
bool read_encoded_field_at(cbor::Reader& in, std::size_t depth, M& out, std::uint64_t key,
                           std::index_sequence<I...>) {
    constexpr const auto& fields = message_fields<M>;
    bool read = false;
    (void)((key == I + 1 ? (read = read_encoded_field(in, depth, out.*(std::get<I>(fields).member)), true) : false) ||
           ...);
    return read;
}

// Reads entries while their keys come as the writer puts them, 1, 2, 3...; stops at the first
// other key (leaving it), after `left` entries or at a failure (then false). `taken` is how many it
// read. Its counts are locals so that they stay in registers across the field readers' calls.
template <Message M, std::size_t... I>
bool read_encoded_fields_in_order(cbor::Reader& in, std::size_t depth, M& out, std::uint64_t left,
                                  std::uint64_t& taken, std::index_sequence<I...>) {
    constexpr const auto& fields = message_fields<M>;
    std::uint64_t count = 0;
    bool read = true;
    auto next = [&]<std::size_t J>() {
        if (count == left || !in.take_key(J + 1)) return false;
        ++count;
        read = read_encoded_field(in, depth, out.*(std::get<J>(fields).member));
        return read;
    };
    (next.template operator()<I>() && ...);
    taken = count;
    return read;
}

// The entries after those in writing order: keys in any order, each at most once; keys this message
// does not know are read and dropped.
template <Message M>
bool read_encoded_fields_in_any_order(cbor::Reader& in, std::size_t depth, M& out, std::uint64_t left,
                                      std::uint64_t& seen) {
    constexpr std::size_t field_count = std::tuple_size_v<decltype(M::fields())>;
    std::unordered_set<std::uint64_t> large_keys;
    for (; left != 0; --left) {
        std::uint64_t key = 0;
        if (!in.map_key(key)) return false;
        const bool repeated = key < 64 ? std::exchange(seen, seen | std::uint64_t{1} << key) >> key & 1U
                                       : !large_keys.insert(key).second;
        if (repeated) return false;
        const bool read = key >= 1 && key <= field_count
                              ? read_encoded_field_at(in, depth, out, key, std::make_index_sequence<field_count>{})
                              : [&] {
                                    Cbor ignored;
                                    return in.value(ignored, depth);
                                }();
        if (!read) return false;
    }
    return true;
}

template <Message M>
bool read_encoded_message(cbor::Reader& in, std::size_t depth, M& out) {
    constexpr std::size_t field_count = std::tuple_size_v<decltype(M::fields())>;
    static_assert(field_count < 64, "field keys are tracked in one 64-bit set");
    std::uint64_t left = 0;
    if (!in.map(left, depth)) return false;
    std::uint64_t taken = 0;
    if (!read_encoded_fields_in_order(in, depth + 1, out, left, taken, std::make_index_sequence<field_count>{})) {
        return false;
    }
    left -= taken;
    std::uint64_t seen = ((std::uint64_t{1} << taken) - 1) << 1;
    if (left != 0 && !read_encoded_fields_in_any_order(in, depth + 1, out, left, seen)) return false;
    constexpr std::uint64_t every_field = ((std::uint64_t{1} << field_count) - 1) << 1;
    return (seen & every_field) == every_field;
}

// The message encoded in `bytes`, or nothing when the bytes are not a valid encoding of one; then
// the tree decoder and read_message say why.
template <Message M>
std::optional<M> read_encoded(std::span<const std::uint8_t> bytes) {
    cbor::Reader in(bytes);
    std::optional<M> out(std::in_place);
    if (!read_encoded_message(in, 0, *out) || !in.at_end()) return std::nullopt;
    return out;
}

// ------------------------------------------------------------------ writing straight to bytes

// The bytes that cbor::encode(write_message(m)) gives, written without the value tree in between:
// the writer puts a message's keys 1..n in order, which is already the canonical order, so only
// fields that carry a value tree of their own go through the tree encoder. One pass sizes the
// message and a second writes it into bytes of that size, with no growth and no call per byte.
template <Message M>
std::size_t encoded_message_size(const M& message);
template <Message M>
std::uint8_t* write_encoded_message(const M& message, std::uint8_t* at);

template <class T>
std::size_t encoded_field_size(const T& value) {
    using cbor::head_size;
    if constexpr (is_optional<T>::value) {
        return value ? encoded_field_size(*value) : 1;
    } else if constexpr (std::is_same_v<T, Cbor>) {
        return cbor::encode(value).size();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, cbor::Bytes>) {
        return head_size(value.size()) + value.size();
    } else if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_same_v<T, std::int64_t> || WireEnum<T>) {
        return head_size(cbor::int_head(static_cast<std::int64_t>(value)).second);
    } else if constexpr (is_vector<T>::value) {
        std::size_t size = head_size(value.size());
        for (const auto& item : value) size += encoded_field_size(item);
        return size;
    } else if constexpr (Message<T>) {
        return encoded_message_size(value);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

template <class T>
std::uint8_t* write_encoded_field(const T& value, std::uint8_t* at) {
    using cbor::put_head;
    if constexpr (is_optional<T>::value) {
        if (value) return write_encoded_field(*value, at);
        *at = 0xf6;
        return at + 1;
    } else if constexpr (std::is_same_v<T, Cbor>) {
        const cbor::Bytes bytes = cbor::encode(value);
        std::memcpy(at, bytes.data(), bytes.size());
        return at + bytes.size();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, cbor::Bytes>) {
        at = put_head(at, std::is_same_v<T, std::string> ? 3 : 2, value.size());
        if (!value.empty()) std::memcpy(at, value.data(), value.size());
        return at + value.size();
    } else if constexpr (std::is_same_v<T, bool>) {
        *at = value ? 0xf5 : 0xf4;
        return at + 1;
    } else if constexpr (std::is_same_v<T, std::int64_t> || WireEnum<T>) {
        const auto [major, argument] = cbor::int_head(static_cast<std::int64_t>(value));
        return put_head(at, major, argument);
    } else if constexpr (is_vector<T>::value) {
        at = put_head(at, 4, value.size());
        for (const auto& item : value) at = write_encoded_field(item, at);
        return at;
    } else if constexpr (Message<T>) {
        return write_encoded_message(value, at);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

template <Message M>
std::size_t encoded_message_size(const M& message) {
    return std::apply(
        [&](const auto&... desc) {
            std::size_t size = cbor::head_size(sizeof...(desc));
            std::uint64_t key = 0;
            ((size += cbor::head_size(++key) + encoded_field_size(message.*(desc.member))), ...);
            return size;
        },
        message_fields<M>);
}

template <Message M>
std::uint8_t* write_encoded_message(const M& message, std::uint8_t* at) {
    std::apply(
        [&](const auto&... desc) {
            at = cbor::put_head(at, 5, sizeof...(desc));
            std::uint64_t key = 0;
            ((at = cbor::put_head(at, 0, ++key), at = write_encoded_field(message.*(desc.member), at)), ...);
        },
        message_fields<M>);
    return at;
}

// The message's canonical encoding.
template <Message M>
cbor::Bytes write_encoded(const M& message) {
    cbor::Bytes out(encoded_message_size(message));
    write_encoded_message(message, out.data());
    return out;
}

// ------------------------------------------------------------------ one codec per message

// Each message's reader and writer are compiled once, in its group's source, not in every unit
// that reads or writes it. A group header lists its messages (named message templates by their
// alias), qualified from this namespace:
//
//   #define QOV_CODECS_transport(C) C(messages::RemoteIdentityRequest) C(messages::RemoteIdentityEntry)
//
// declares their codecs after the messages, in namespace qov_core::protocol:
//
//   QOV_CODECS_transport(QOV_EXTERN_CODEC)
//
// and the group source defines them there with QOV_INSTANTIATE_CODEC. A message left off a list
// still works; each unit that uses it just compiles its own copy again.
#define QOV_EXTERN_CODEC(Type)                                                                    \
    extern template std::expected<Type, DecodeError> read_message<Type>(const Cbor&);            \
    extern template bool read_encoded_message<Type>(cbor::Reader&, std::size_t, Type&);          \
    extern template Cbor write_message<Type>(const Type&);                                       \
    extern template std::size_t encoded_message_size<Type>(const Type&);                         \
    extern template std::uint8_t* write_encoded_message<Type>(const Type&, std::uint8_t*);

#define QOV_INSTANTIATE_CODEC(Type)                                                        \
    template std::expected<Type, DecodeError> read_message<Type>(const Cbor&);            \
    template bool read_encoded_message<Type>(cbor::Reader&, std::size_t, Type&);          \
    template Cbor write_message<Type>(const Type&);                                       \
    template std::size_t encoded_message_size<Type>(const Type&);                         \
    template std::uint8_t* write_encoded_message<Type>(const Type&, std::uint8_t*);

// ------------------------------------------------------------------ texts holding a NUL byte

// The dotted field path (e.g. "meta.selection.targets") of the first text, in field order, that
// holds a NUL byte; none when no text does. Git, the `git` program and the file system all take
// C strings, which end at the first NUL, so such a text would be silently cut short there.
// Values of the generic kind (Cbor) are not looked into.
template <class T>
std::optional<std::string> text_with_nul(const T& value, std::string_view path) {
    if constexpr (is_optional<T>::value) {
        if (!value) return std::nullopt;
        return text_with_nul(*value, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.find('\0') == std::string::npos) return std::nullopt;
        return std::string(path);
    } else if constexpr (is_vector<T>::value) {
        for (const auto& item : value) {
            if (auto found = text_with_nul(item, path)) return found;
        }
        return std::nullopt;
    } else if constexpr (Message<T>) {
        std::optional<std::string> found;
        std::apply(
            [&](const auto&... desc) {
                ((found ? void() : void(found = text_with_nul(value.*(desc.member),
                                                              path.empty() ? std::string(desc.name)
                                                                           : fmt::format("{}.{}", path, desc.name)))),
                 ...);
            },
            T::fields());
        return found;
    } else {
        return std::nullopt;
    }
}

// ------------------------------------------------------------------ debug rendering

// The one debug form of the project, for messages and for values that are not messages alike:
// a unit variant `Name`, a tuple variant `Name(inner)`, a struct or struct variant
// `Name { field: value, ... }` (fields in declaration order), lists `[a, b]`, `Some(x)` / `None`,
// integers in decimal, texts quoted by debug_quote.

using cbor::debug_quote;

inline std::string debug_tuple(std::string_view name, std::string_view inner) {
    return fmt::format("{}({})", name, inner);
}

// `fields` holds each field's name and its rendered value.
inline std::string debug_struct(std::string_view name,
                                std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    out += " {";
    bool first = true;
    for (const auto& [field, value] : fields) {
        out += first ? " " : ", ";
        first = false;
        out += field;
        out += ": ";
        out += value;
    }
    return out + (first ? "}" : " }");
}

template <class T>
std::string debug_string(const T& value) {
    if constexpr (is_optional<T>::value) {
        return value ? "Some(" + debug_string(*value) + ")" : std::string("None");
    } else if constexpr (std::is_same_v<T, std::string>) {
        return debug_quote(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t>) {
        return fmt::format("{}", value);
    } else if constexpr (std::is_same_v<T, Cbor>) {
        return cbor::debug_string(value);
    } else if constexpr (WireEnum<T>) {
        return std::string(enum_name(value));
    } else if constexpr (is_vector<T>::value) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            if constexpr (std::is_same_v<T, cbor::Bytes>) {
                out += fmt::format("{}", item);
            } else {
                out += debug_string(item);
            }
        }
        return out + "]";
    } else if constexpr (Message<T>) {
        std::string out = T::message_name;
        out += " {";
        bool first = true;
        std::apply(
            [&](const auto&... desc) {
                ((out += (first ? " " : ", "), first = false, out += desc.name, out += ": ",
                  out += debug_string(value.*(desc.member))),
                 ...);
            },
            T::fields());
        return out + (first ? "}" : " }");
    } else {
        static_assert(sizeof(T) == 0, "no debug form for this type");
    }
}

}  // namespace qov_core::protocol
