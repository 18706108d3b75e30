#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/box.hpp"

namespace qov_core::yaml {

struct Value;

struct Null {
    friend bool operator==(Null, Null) = default;
};

using Sequence = std::vector<Value>;

// A mapping that keeps its entries in insertion (or document) order; any value may be a key.
class Mapping {
  public:
    using Entry = std::pair<Value, Value>;

    std::vector<Entry> entries;

    std::size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    // The value under an equal key (first match), or nullptr.
    const Value* find(const Value& key) const;
    const Value* find(std::string_view text_key) const;
    const Value* find(const char* text_key) const { return find(std::string_view(text_key)); }
    Value* find(const Value& key);

    // Sets the value of a key: in place when the key is present, else as a new last entry.
    void insert(Value key, Value value);
    // Appends without looking for an equal key; the caller knows the key is new.
    void push_back(Value key, Value value);

    friend bool operator==(const Mapping&, const Mapping&);
};

// A value with an explicit tag: the tag text as resolved ("!local", "tag:example.com,2000:x").
struct Tagged {
    std::string tag;
    model::Box<Value> value;

    friend bool operator==(const Tagged&, const Tagged&);
};

// The insertion-ordered YAML value tree that record writers build and readers produce. A
// number is an unsigned 64-bit integer, a negative signed 64-bit integer (never zero or more)
// or a 64-bit float; a NaN is always the one canonical quiet NaN.
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Sequence, Mapping, Tagged };
    using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Mapping,
                                 Tagged>;

    Variant value;

    Value() : value(Null{}) {}
    Value(Null) : value(Null{}) {}
    template <class B>
        requires std::same_as<B, bool>
    Value(B b) : value(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I n) : value(from_integer(n)) {}
    template <std::floating_point F>
    Value(F f) : value(canonical_float(static_cast<double>(f))) {}
    Value(std::string s) : value(std::move(s)) {}
    Value(std::string_view s) : value(std::string(s)) {}
    Value(const char* s) : value(std::string(s)) {}
    Value(Sequence s) : value(std::move(s)) {}
    Value(Mapping m) : value(std::move(m)) {}
    Value(Tagged t) : value(std::move(t)) {}

    static Value tagged(std::string tag, Value inner) {
        return Value(Tagged{std::move(tag), model::Box<Value>(std::move(inner))});
    }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    template <class T> const T* get_if() const { return std::get_if<T>(&value); }
    template <class T> T* get_if() { return std::get_if<T>(&value); }

    friend bool operator==(const Value&, const Value&);

  private:
    template <std::integral I>
    static Variant from_integer(I n) {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) return Variant(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(n));
        }
        return Variant(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(n));
    }
    static double canonical_float(double f);
};

// Equality of two trees by content: as ==, except that two mappings are equal when they hold the
// same keys with equal values in any order (each entry of one matched by a distinct entry of the
// other). Kept values that no record declares compare this way: their key order means nothing.
bool same_content(const Value& a, const Value& b);

// The first tagged value in a tree, the tree itself included, in document order; nullptr when
// there is none.
const Tagged* find_tagged(const Value& value);

inline std::size_t Mapping::size() const { return entries.size(); }
inline bool Mapping::empty() const { return entries.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries.begin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries.end(); }

}  // namespace qov_core::yaml
