#pragma once

// Declares an enumeration read and written as words, from one list of its values: the C++ name
// (also the name shown in messages), the word and the number.
//
//   #define QOV_WORDS_Color(V) V(Red, red, 0) V(DarkBlue, dark_blue, 1)
//   QOV_YAML_WORD_ENUM(Color)
//
// gives `enum class Color : std::uint8_t`, its words for the typed binding (bind.hpp) and
// `Color_display_names`, the C++ names indexed by number. The numbers must run from 0 in list
// order.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yaml/bind.hpp"

#define QOV_DETAIL_WORD_ENUM_VALUE(name, word, number) name = number,
#define QOV_DETAIL_WORD_ENUM_WORD(name, word, number) ::qov_core::yaml::EnumWord{number, #word},
#define QOV_DETAIL_WORD_ENUM_NAME(name, word, number) std::string_view{#name},

#define QOV_YAML_WORD_ENUM(Type)                                                                  \
    enum class Type : std::uint8_t { QOV_WORDS_##Type(QOV_DETAIL_WORD_ENUM_VALUE) };              \
    inline constexpr ::qov_core::yaml::EnumWord Type##_yaml_words[] = {                           \
        QOV_WORDS_##Type(QOV_DETAIL_WORD_ENUM_WORD)};                                             \
    inline constexpr std::string_view Type##_display_names[] = {                                  \
        QOV_WORDS_##Type(QOV_DETAIL_WORD_ENUM_NAME)};                                             \
    static_assert(::qov_core::yaml::numbered_in_order(Type##_yaml_words),                        \
                  #Type " values must be numbered from 0 in order");                              \
    constexpr ::qov_core::yaml::EnumWords yaml_enum_words(Type) { return {#Type, Type##_yaml_words}; }

namespace qov_core::yaml {

template <std::size_t N>
constexpr bool numbered_in_order(const EnumWord (&words)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i].number != static_cast<std::int64_t>(i)) return false;
    }
    return true;
}

// The name of a value in messages, from a table indexed by number; "?" outside the table.
template <class E, std::size_t N>
constexpr std::string_view display_name_of(E value, const std::string_view (&names)[N]) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view("?");
}

}  // namespace qov_core::yaml
