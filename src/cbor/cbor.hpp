#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qov_core::cbor {

struct Cbor;

// Why input was refused. Variants 0-9 come from the decoder, 10-12 from the message readers.
struct DecodeError {
    enum class Kind : std::uint8_t {
        Truncated,
        TrailingBytes,
        InvalidUtf8,
        UnsupportedInfo,
        UnsupportedMajor,
        NonIntegerMapKey,
        DuplicateMapKey,
        IntOverflow,
        NonCanonicalInt,
        NegativeMapKey,
        MissingKey,
        WrongType,
        UnknownEnum,
        // Not produced by the canonical decoder's rules: guards the call stack against
        // deeply nested input.
        NestingTooDeep,
    };

    Kind kind = Kind::Truncated;
    std::uint64_t unsigned_payload = 0;  // UnsupportedInfo, UnsupportedMajor, NonCanonicalInt
    std::int64_t signed_payload = 0;     // DuplicateMapKey, NegativeMapKey, MissingKey, UnknownEnum value
    const char* text_payload = "";       // WrongType expected, UnknownEnum enum_name (static texts)

    static DecodeError simple(Kind k) { return DecodeError{k, 0, 0, ""}; }
    static DecodeError unsupported_info(std::uint8_t info) { return {Kind::UnsupportedInfo, info, 0, ""}; }
    static DecodeError unsupported_major(std::uint8_t major) { return {Kind::UnsupportedMajor, major, 0, ""}; }
    static DecodeError duplicate_map_key(std::int64_t k) { return {Kind::DuplicateMapKey, 0, k, ""}; }
    static DecodeError non_canonical_int(std::uint64_t arg) { return {Kind::NonCanonicalInt, arg, 0, ""}; }
    static DecodeError negative_map_key(std::int64_t k) { return {Kind::NegativeMapKey, 0, k, ""}; }
    static DecodeError missing_key(std::int64_t k) { return {Kind::MissingKey, 0, k, ""}; }
    static DecodeError wrong_type(const char* expected) { return {Kind::WrongType, 0, 0, expected}; }
    static DecodeError unknown_enum(const char* enum_name, std::int64_t value) {
        return {Kind::UnknownEnum, 0, value, enum_name};
    }

    // The text used in "cbor decode: " failures.
    std::string display() const;
    // The rendering used after a decoding step's label and " failed: ".
    std::string debug() const;

    friend bool operator==(const DecodeError& a, const DecodeError& b);
};


using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Cbor>;
using Map = std::vector<std::pair<std::int64_t, Cbor>>;
struct Null {
    friend bool operator==(Null, Null) = default;
};

// The one value type of every message that crosses the module boundary. Map keys are
// non-negative integers and pairwise distinct; maps keep insertion (or wire) order and only
// the encoder sorts.
struct Cbor {
    using Value = std::variant<std::int64_t, double, Bytes, std::string, Array, Map, bool, Null>;
    enum class Kind : std::uint8_t { Int, Float, Bytes, Text, Array, Map, Bool, Null };

    Value value;

    Cbor() : value(Null{}) {}
    Cbor(std::int64_t v) : value(v) {}
    Cbor(int v) : value(static_cast<std::int64_t>(v)) {}
    Cbor(double v) : value(v) {}
    Cbor(Bytes v) : value(std::move(v)) {}
    Cbor(std::string v) : value(std::move(v)) {}
    Cbor(const char* v) : value(std::string(v)) {}
    Cbor(Array v) : value(std::move(v)) {}
    Cbor(Map v) : value(std::move(v)) {}
    Cbor(bool v) : value(v) {}
    Cbor(Null) : value(Null{}) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    template <class T> const T* get_if() const { return std::get_if<T>(&value); }
    template <class T> T* get_if() { return std::get_if<T>(&value); }

    // The entry with this key of a Map, or nullptr (also for a value that is not a map).
    const Cbor* find(std::int64_t key) const;

    // A copy of a Bytes payload; any other variant is WrongType "bytes".
    std::expected<Bytes, DecodeError> try_bytes() const;

    friend bool operator==(const Cbor&, const Cbor&);
};

// Protocol messages nest a handful of levels; this is far above any of them and far below what
// would exhaust a thread's stack.
inline constexpr std::size_t max_nesting_depth = 512;

// How many bytes the head of an item takes with its argument in the fewest bytes (canonical).
constexpr std::size_t head_size(std::uint64_t argument) {
    return argument < 24 ? 1 : argument <= 0xff ? 2 : argument <= 0xffff ? 3 : argument <= 0xffffffffULL ? 5 : 9;
}

// Writes that head at `at`, which has room for head_size(argument) bytes; gives the byte after it.
inline std::uint8_t* put_head(std::uint8_t* at, std::uint8_t major, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
        *at = static_cast<std::uint8_t>(initial | argument);
        return at + 1;
    }
    const std::size_t width = head_size(argument) - 1;  // 1, 2, 4 or 8 bytes: additional info 24..27
    *at++ = static_cast<std::uint8_t>(initial | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
    for (std::size_t i = width; i-- > 0;) *at++ = static_cast<std::uint8_t>(argument >> (8 * i));
    return at;
}

// The major type and argument of an integer: 0 and the value, or 1 and -1 - value.
constexpr std::pair<std::uint8_t, std::uint64_t> int_head(std::int64_t value) {
    return value >= 0 ? std::pair<std::uint8_t, std::uint64_t>{0, static_cast<std::uint64_t>(value)}
                      : std::pair<std::uint8_t, std::uint64_t>{1, ~static_cast<std::uint64_t>(value)};
}

void head(Bytes& out, std::uint8_t major, std::uint64_t argument);
void enc(const Cbor& value, Bytes& out);
Bytes encode(const Cbor& value);

struct Decoded {
    Cbor value;
    std::size_t end;
};
std::expected<Decoded, DecodeError> dec(std::span<const std::uint8_t> input, std::size_t start);
// One item at `pos` of `input` that sits `depth` levels below the top-level item, built into `out`;
// on success `pos` is just past it. What counts against the nesting bound is the depth in the whole
// input, so a reader that starts inside a message passes the depth it has reached.
std::expected<void, DecodeError> decode_item(std::span<const std::uint8_t> input, std::size_t& pos, std::size_t depth,
                                             Cbor& out);
std::expected<Cbor, DecodeError> try_decode(std::span<const std::uint8_t> input);
// The module-boundary form: on failure the text "cbor decode: " and the error's display text.
std::expected<Cbor, std::string> decode(std::span<const std::uint8_t> input);

double f16_bits_to_f64(std::uint16_t bits);

// A text in double quotes with backslash escapes, as debug renderings show texts.
std::string debug_quote(std::string_view text);

// A debug rendering of a value, for test failures and diagnostics.
std::string debug_string(const Cbor& value);

}  // namespace qov_core::cbor
