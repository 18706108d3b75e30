#pragma once

// The typed binding between records and YAML. A record declares its fields once; the generic
// reader and writer below handle every record by the common rules:
//
//   struct RemoteArtifact {
//       std::string name;
//       std::string url;
//       bool fetch = false;
//       bool push = false;
//
//       static constexpr std::string_view yaml_name = "struct RemoteArtifact";
//       static constexpr auto yaml_fields() {
//           using R = RemoteArtifact;
//           return std::tuple(yaml::field("name", &R::name), yaml::field("url", &R::url),
//                             yaml::field("fetch", &R::fetch), yaml::field("push", &R::push));
//       }
//       friend bool operator==(const RemoteArtifact&, const RemoteArtifact&) = default;
//   };
//
//   auto remote = yaml::from_text<RemoteArtifact>(text);   // YamlResult<RemoteArtifact>
//   auto text = yaml::to_text(remote);                      // YamlResult<std::string>
//
// Reading: a record is a mapping (an empty value reads as a mapping without keys); its entries
// are walked once in document order and each known key's value is read at once; a known key
// given twice is "duplicate field `k`"; a key the record does not name is ignored, or refused
// with "unknown field `k`, expected ..." when the record sets `yaml_unknown_keys` to Refuse, or
// kept with its value when the record names a member for such keys (below); after the walk the
// first required key missing in declaration order is "missing field `k`". The first fault ends
// the read. Writing: keys in declaration order, as each field's presence rule says, then the
// kept keys in ascending order.
//
// A record that keeps the keys it does not declare, so that a rewrite loses nothing, holds them
// in a `yaml::UnknownFields` member and names it:
//
//   static constexpr auto yaml_unknown_fields() { return &R::unknown_fields; }
//
// A kept value is held as a value tree, numbers keeping their kind; a tagged node anywhere in it
// is refused, in the words the record chooses (TaggedUnknown). Of a key given twice the later
// value is kept.
//
// decode.hpp reads the same declarations from a value tree instead of a document.
//
// Field types: std::string (any scalar, its text as written), bool (a plain or !!bool true,
// True, TRUE, false, False, FALSE), integers (a plain or !!int integer within the type's range),
// std::optional<T>, std::vector<T> (a sequence; an empty value reads as empty, and so does a null
// for a field declared with null_as_empty), std::map from
// text to T (a mapping; an empty value reads as empty; a repeated key is refused), enumerations
// that declare their words, and records.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "yaml/emit.hpp"
#include "yaml/error.hpp"
#include "yaml/messages.hpp"
#include "yaml/node.hpp"
#include "yaml/scalar.hpp"
#include "yaml/unknown_fields.hpp"
#include "yaml/value.hpp"

namespace qov_core::yaml {

// ------------------------------------------------------------------ where a node lies

// The chain of keys and indexes from the document root to a node. A child refers to its parent,
// which lives on the reader's stack while the child is read.
class Path {
  public:
    Path() = default;
    Path child(std::string_view key) const { return Path(this, key, 0, Step::Key); }
    Path child(std::size_t index) const { return Path(this, {}, index, Step::Index); }

    // "members[0].remotes[1].name"; empty for the root.
    std::string text() const;

  private:
    enum class Step : std::uint8_t { Root, Key, Index };
    Path(const Path* parent, std::string_view key, std::size_t index, Step step)
        : parent_(parent), key_(key), index_(index), step_(step) {}

    const Path* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    Step step_ = Step::Root;
};

// A node being read, and where it lies.
struct Cursor {
    const Node& node;
    const Path& path;

    Error fault(std::string message) const { return fault_at(std::move(message), node.mark); }
    Error fault_at(std::string message, Mark at) const {
        Error e(std::move(message), at);
        e.path = path.text();
        return e;
    }
};

// ------------------------------------------------------------------ declarations

// How a field is read and written.
enum class Presence : std::uint8_t {
    Required,        // must be given; always written
    Optional,        // std::optional: absent or null reads as nothing; left out when nothing
    NullWhenAbsent,  // std::optional: absent or null reads as nothing; written as null when nothing
    OmitDefault,     // may be left out and then reads as the type's default; written only when it differs
};

// How an enumeration field is read from a value tree (decode.hpp); the writer always writes the
// plain word.
enum class WordForm : std::uint8_t {
    Word,         // its word, or a tagged null naming it; other kinds "expected enum {Name}"
    ValueTagged,  // the same, other kinds "expected a Value::Tagged enum"
    Buffered,     // inside buffered variant content: its word, or a one-key map naming it (variant.hpp)
};

template <class R, class T>
struct FieldDesc {
    std::string_view key;
    T R::*member;
    Presence presence;
    bool null_reads_empty = false;  // a list whose null value reads as an empty list
    WordForm word_form = WordForm::Word;
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// A field with the default rule: Optional for a std::optional member, else Required.
template <class R, class T>
constexpr FieldDesc<R, T> field(std::string_view key, T R::*member) {
    return {key, member, is_std_optional<T>::value ? Presence::Optional : Presence::Required, false};
}

// An optional field that is written as null when absent.
template <class R, class T>
constexpr FieldDesc<R, std::optional<T>> field_or_null(std::string_view key, std::optional<T> R::*member) {
    return {key, member, Presence::NullWhenAbsent, false};
}

// A field that may be left out, reading as the type's default, and is written only when it
// holds something else.
template <class R, class T>
constexpr FieldDesc<R, T> field_or_default(std::string_view key, T R::*member) {
    return {key, member, Presence::OmitDefault, false};
}

// A list field whose null value ("~", "null") reads as an empty list, as an empty value does.
template <class R, class T>
constexpr FieldDesc<R, std::vector<T>> null_as_empty(FieldDesc<R, std::vector<T>> desc) {
    desc.null_reads_empty = true;
    return desc;
}

// An enumeration field read by another word form (WordForm).
template <class R, class T>
constexpr FieldDesc<R, T> word_form(WordForm form, FieldDesc<R, T> desc) {
    desc.word_form = form;
    return desc;
}

enum class UnknownKeys : std::uint8_t { Ignore, Refuse };

template <class R>
concept YamlRecord = std::default_initializable<R> && requires {
    { R::yaml_name } -> std::convertible_to<std::string_view>;
    R::yaml_fields();
};

// A record that keeps the keys it does not declare (see the top of this file).
template <class R>
concept KeepsUnknownFields = YamlRecord<R> && requires {
    { R::yaml_unknown_fields() } -> std::same_as<UnknownFields R::*>;
};

// The words in which such a record refuses a tagged value under a kept key. A record chooses the
// second with `static constexpr auto yaml_tagged_unknown = yaml::TaggedUnknown::EnumInput;`.
enum class TaggedUnknown : std::uint8_t {
    NamesField,  // "tagged (enum) input is not supported in the unrecognised field `k`"
    EnumInput,   // "untagged and internally tagged enums do not support enum input"
};

// The declared keys of a record, in declaration order: the one list that its reader, its writer
// and anything that must tell its keys from undeclared ones go by.
template <YamlRecord R>
constexpr auto declared_keys() {
    return std::apply(
        [](const auto&... desc) { return std::array<std::string_view, sizeof...(desc)>{desc.key...}; },
        R::yaml_fields());
}

// An enumeration read and written as words: it declares, found by argument-dependent lookup,
//   constexpr yaml::EnumWords yaml_enum_words(MyEnum) { return {"MyEnum", my_enum_words}; }
struct EnumWord {
    std::int64_t number;
    std::string_view word;
};
struct EnumWords {
    std::string_view name;
    std::span<const EnumWord> words;
};

template <class E>
concept YamlEnum = std::is_enum_v<E> && requires(E e) {
    { yaml_enum_words(e) } -> std::same_as<EnumWords>;
};

template <YamlEnum E>
constexpr std::optional<std::string_view> enum_word(E value) {
    for (const EnumWord& w : yaml_enum_words(E{}).words) {
        if (w.number == static_cast<std::int64_t>(value)) return w.word;
    }
    return std::nullopt;
}

template <YamlEnum E>
constexpr std::optional<E> enum_from_word(std::string_view word) {
    for (const EnumWord& w : yaml_enum_words(E{}).words) {
        if (w.word == word) return static_cast<E>(w.number);
    }
    return std::nullopt;
}

// A type that writes its own value tree (a variant block, say), with `Value to_yaml() const`;
// decode.hpp reads it with its `static YamlResult<T> from_yaml(const Value&)`.
template <class T>
concept EncodesItself = requires(const T& t) {
    { t.to_yaml() } -> std::same_as<Value>;
};

template <class T>
YamlResult<void> read_value(const Cursor& at, T& out);

template <class T>
Value encode(const T& value);

// ------------------------------------------------------------------ reading

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T, class C>
struct is_text_map<std::map<std::string, T, C>> : std::true_type {};

template <std::integral I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

// The typed reading of a scalar node, or nothing for a collection or a text that does not fit
// its core tag.
inline std::optional<Value> typed_scalar(const Node& node) {
    if (!node.is_scalar()) return std::nullopt;
    auto typed = scalar_value(node.text, node.style, node.tag);
    if (!typed) return std::nullopt;
    return std::move(*typed);
}

template <std::integral I>
YamlResult<void> read_integer(const Cursor& at, I& out) {
    const auto typed = typed_scalar(at.node);
    if (typed) {
        if (const std::uint64_t* u = typed->get_if<std::uint64_t>()) {
            if (*u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(*u);
                return {};
            }
            return std::unexpected(at.fault(invalid_value(describe(*typed), integer_name<I>())));
        }
        if (const std::int64_t* n = typed->get_if<std::int64_t>()) {
            if constexpr (std::is_signed_v<I>) {
                if (*n >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    out = static_cast<I>(*n);
                    return {};
                }
            }
            return std::unexpected(at.fault(invalid_value(describe(*typed), integer_name<I>())));
        }
    }
    return std::unexpected(at.fault(invalid_type(describe(at.node), integer_name<I>())));
}

template <class T>
YamlResult<void> read_sequence(const Cursor& at, std::vector<T>& out) {
    out.clear();
    if (at.node.is_empty_plain()) return {};
    if (!at.node.is_sequence()) return std::unexpected(at.fault(invalid_type(describe(at.node), "a sequence")));
    out.reserve(at.node.items.size());
    for (std::size_t i = 0; i < at.node.items.size(); ++i) {
        const Path path = at.path.child(i);
        T item{};
        if (auto done = read_value(Cursor{at.node.items[i], path}, item); !done) return done;
        out.push_back(std::move(item));
    }
    return {};
}

template <class T, class C>
YamlResult<void> read_text_map(const Cursor& at, std::map<std::string, T, C>& out) {
    out.clear();
    if (at.node.is_empty_plain()) return {};
    if (!at.node.is_mapping()) return std::unexpected(at.fault(invalid_type(describe(at.node), "a map")));
    for (const auto& [k, v] : at.node.entries) {
        if (!k.is_scalar()) return std::unexpected(at.fault_at(invalid_type(describe(k), "a string"), k.mark));
        if (out.contains(k.text)) return std::unexpected(at.fault_at(duplicate_entry(k.text), k.mark));
        const Path path = at.path.child(std::string_view(k.text));
        T item{};
        if (auto done = read_value(Cursor{v, path}, item); !done) return done;
        out.emplace(k.text, std::move(item));
    }
    return {};
}

template <YamlEnum E>
YamlResult<void> read_enum(const Cursor& at, E& out) {
    const EnumWords info = yaml_enum_words(E{});
    if (!at.node.is_scalar()) {
        return std::unexpected(at.fault(invalid_type(describe(at.node), std::string("enum ") + std::string(info.name))));
    }
    if (const auto e = enum_from_word<E>(at.node.text)) {
        out = *e;
        return {};
    }
    std::vector<std::string_view> words;
    for (const EnumWord& w : info.words) words.push_back(w.word);
    return std::unexpected(at.fault(unknown_variant(at.node.text, words)));
}

template <class R, class T>
YamlResult<void> read_field(const Cursor& at, R& record, const FieldDesc<R, T>& desc) {
    T& member = record.*(desc.member);
    if constexpr (is_vector<T>::value) {
        if (desc.null_reads_empty && at.node.is_null()) {
            member.clear();
            return {};
        }
    }
    if constexpr (is_std_optional<T>::value) {
        if (desc.presence != Presence::Required && desc.presence != Presence::OmitDefault && at.node.is_null()) {
            member.reset();
            return {};
        }
    }
    return read_value(at, member);
}

template <class R, class T>
void set_absent(R& record, const FieldDesc<R, T>& desc) {
    record.*(desc.member) = T{};
}

template <YamlRecord R>
constexpr UnknownKeys unknown_keys_of() {
    if constexpr (requires { R::yaml_unknown_keys; }) {
        static_assert(!KeepsUnknownFields<R>, "a record either keeps or refuses the keys it does not declare");
        return R::yaml_unknown_keys;
    } else {
        return UnknownKeys::Ignore;
    }
}

template <KeepsUnknownFields R>
constexpr TaggedUnknown tagged_unknown_of() {
    if constexpr (requires { R::yaml_tagged_unknown; }) {
        return R::yaml_tagged_unknown;
    } else {
        return TaggedUnknown::NamesField;
    }
}

// Holds an undeclared key's value for a record that keeps such keys. Tagged input is refused:
// the text of the refusal is returned for the caller to place.
inline std::optional<std::string> keep_unknown(UnknownFields& kept, std::string_view key, Value value,
                                               TaggedUnknown words) {
    if (find_tagged(value) != nullptr) {
        return words == TaggedUnknown::EnumInput ? enum_input_unsupported() : tagged_unknown_field(key);
    }
    kept.insert_or_assign(std::string(key), std::move(value));
    return std::nullopt;
}

// Whether a key is one of a record's declared keys.
template <YamlRecord R>
constexpr bool declares_key(std::string_view key) {
    return std::apply([&](const auto&... desc) { return ((desc.key == key) || ...); }, R::yaml_fields());
}

template <YamlRecord R, std::size_t... I>
YamlResult<void> read_record(const Cursor& at, R& out, std::index_sequence<I...>) {
    constexpr auto fields = R::yaml_fields();
    constexpr std::array<std::string_view, sizeof...(I)> keys{std::get<I>(fields).key...};
    const Node& node = at.node;
    if (!node.is_empty_plain() && !node.is_mapping()) {
        return std::unexpected(at.fault(invalid_type(describe(node), R::yaml_name)));
    }
    std::array<bool, sizeof...(I)> seen{};
    UnknownFields kept;
    for (const auto& [k, v] : node.entries) {
        if (!k.is_scalar()) return std::unexpected(at.fault_at(invalid_type(describe(k), "field identifier"), k.mark));
        std::size_t index = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == k.text) {
                index = i;
                break;
            }
        }
        if (index == keys.size()) {
            if constexpr (KeepsUnknownFields<R>) {
                auto value = to_value(v);
                if (!value) return std::unexpected(at.fault_at(std::move(value).error().message, v.mark));
                if (auto refused = keep_unknown(kept, k.text, std::move(*value), tagged_unknown_of<R>())) {
                    return std::unexpected(at.fault_at(std::move(*refused), v.mark));
                }
            } else if constexpr (unknown_keys_of<R>() == UnknownKeys::Refuse) {
                return std::unexpected(at.fault_at(unknown_field(k.text, keys), k.mark));
            }
            continue;
        }
        if (seen[index]) return std::unexpected(at.fault_at(duplicate_field(k.text), k.mark));
        seen[index] = true;
        const Path path = at.path.child(keys[index]);
        const Cursor value_at{v, path};
        YamlResult<void> done;
        (void)((I == index ? (done = read_field(value_at, out, std::get<I>(fields)), true) : false) || ...);
        if (!done) return done;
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

template <class R, class T>
void encode_field(Mapping& out, const R& record, const FieldDesc<R, T>& desc) {
    const T& member = record.*(desc.member);
    if constexpr (is_std_optional<T>::value) {
        if (desc.presence == Presence::Optional || desc.presence == Presence::NullWhenAbsent) {
            if (member) out.push_back(Value(desc.key), encode(*member));
            else if (desc.presence == Presence::NullWhenAbsent) out.push_back(Value(desc.key), Value(Null{}));
            return;
        }
    }
    if (desc.presence == Presence::OmitDefault && member == T{}) return;
    out.push_back(Value(desc.key), encode(member));
}

}  // namespace detail

template <class T>
YamlResult<void> read_value(const Cursor& at, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!at.node.is_scalar()) return std::unexpected(at.fault(invalid_type(describe(at.node), "a string")));
        out = at.node.text;
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        const auto typed = detail::typed_scalar(at.node);
        if (typed && typed->template get_if<bool>() != nullptr) {
            out = *typed->template get_if<bool>();
            return {};
        }
        return std::unexpected(at.fault(invalid_type(describe(at.node), "a boolean")));
    } else if constexpr (std::is_integral_v<T>) {
        return detail::read_integer(at, out);
    } else if constexpr (is_std_optional<T>::value) {
        if (at.node.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto done = read_value(at, inner); !done) return done;
        out = std::move(inner);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        return detail::read_sequence(at, out);
    } else if constexpr (detail::is_text_map<T>::value) {
        return detail::read_text_map(at, out);
    } else if constexpr (YamlEnum<T>) {
        return detail::read_enum(at, out);
    } else if constexpr (YamlRecord<T>) {
        return detail::read_record(at, out,
                                   std::make_index_sequence<std::tuple_size_v<decltype(T::yaml_fields())>>{});
    } else {
        static_assert(sizeof(T) == 0, "no YAML reading for this type");
    }
}

template <class T>
Value encode(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return Value(value);
    } else if constexpr (EncodesItself<T>) {
        return value.to_yaml();
    } else if constexpr (is_std_optional<T>::value) {
        return value ? encode(*value) : Value(Null{});
    } else if constexpr (detail::is_vector<T>::value) {
        Sequence items;
        items.reserve(value.size());
        for (const auto& item : value) items.push_back(encode(item));
        return Value(std::move(items));
    } else if constexpr (detail::is_text_map<T>::value) {
        Mapping map;
        map.entries.reserve(value.size());
        for (const auto& [k, v] : value) map.push_back(Value(k), encode(v));
        return Value(std::move(map));
    } else if constexpr (YamlEnum<T>) {
        if (const auto word = enum_word(value)) return Value(*word);
        // Only a value outside the enumeration lands here; it reads back as an unknown variant.
        return Value(static_cast<std::int64_t>(value));
    } else if constexpr (YamlRecord<T>) {
        Mapping map;
        std::size_t entries = std::tuple_size_v<decltype(T::yaml_fields())>;
        if constexpr (KeepsUnknownFields<T>) entries += (value.*(T::yaml_unknown_fields())).size();
        map.entries.reserve(entries);
        std::apply([&](const auto&... desc) { (detail::encode_field(map, value, desc), ...); }, T::yaml_fields());
        if constexpr (KeepsUnknownFields<T>) {
            // A declared key is never kept; one put there by hand would repeat the key and make
            // the record unreadable, so the declared field wins.
            for (const auto& [k, v] : value.*(T::yaml_unknown_fields())) {
                if (!detail::declares_key<T>(k)) map.push_back(Value(k), v);
            }
        }
        return Value(std::move(map));
    } else {
        static_assert(sizeof(T) == 0, "no YAML writing for this type");
    }
}

// Reads a text holding exactly one document into a record.
template <YamlRecord R>
YamlResult<R> from_text(std::string_view text) {
    auto root = compose_document(text);
    if (!root) return std::unexpected(std::move(root).error());
    const Path path;
    R out{};
    if (auto done = read_value(Cursor{*root, path}, out); !done) return std::unexpected(std::move(done).error());
    return out;
}

// Writes a record as one document in the canonical layout.
template <YamlRecord R>
YamlResult<std::string> to_text(const R& record) {
    return emit(encode(record));
}

}  // namespace qov_core::yaml
