#pragma once

// Generic helpers over the field tables of protocol messages: filled samples for round trips,
// a one-line layout of a message or enum to compare with the catalogue, and the check that a
// writer puts every key in place with null for every absent optional field.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "protocol/wire.hpp"

namespace qov_test {

using qov_core::cbor::Cbor;
using qov_core::protocol::is_optional;
using qov_core::protocol::is_vector;
using qov_core::protocol::Message;
using qov_core::protocol::WireEnum;

// A value with every optional field present and every list holding two elements; texts are
// the field's name, integers negative, booleans true, enums their highest value.
template <class T>
T full_sample(std::string_view hint = "x") {
    if constexpr (is_optional<T>::value) {
        return T{full_sample<typename T::value_type>(hint)};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string(hint);
    } else if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return -7;
    } else if constexpr (std::is_same_v<T, qov_core::cbor::Bytes>) {
        return qov_core::cbor::Bytes{0x00, 0xff};
    } else if constexpr (std::is_same_v<T, Cbor>) {
        return Cbor(std::string(hint));
    } else if constexpr (WireEnum<T>) {
        const auto entries = qov_core::protocol::enum_info<T>().entries;
        return static_cast<T>(entries.back().number);
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        return T{full_sample<E>(hint), full_sample<E>(hint)};
    } else if constexpr (Message<T>) {
        T out{};
        std::apply(
            [&](const auto&... desc) {
                ((out.*(desc.member) = full_sample<std::remove_cvref_t<decltype(out.*(desc.member))>>(desc.name)),
                 ...);
            },
            T::fields());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no sample for this field type");
    }
}

// "text", "int", "bool", "bytes", an enum's or message's name, "[element]", with "?" for optional.
template <class T>
std::string describe_kind() {
    if constexpr (is_optional<T>::value) {
        return describe_kind<typename T::value_type>() + "?";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "int";
    } else if constexpr (std::is_same_v<T, qov_core::cbor::Bytes>) {
        return "bytes";
    } else if constexpr (WireEnum<T>) {
        return qov_core::protocol::enum_info<T>().name;
    } else if constexpr (is_vector<T>::value) {
        return "[" + describe_kind<typename T::value_type>() + "]";
    } else if constexpr (Message<T>) {
        return T::message_name;
    } else {
        static_assert(sizeof(T) == 0, "no description for this field type");
    }
}

// "name:kind, name:kind, ..." in key order.
template <Message M>
std::string describe_fields() {
    std::string out;
    std::apply(
        [&](const auto&... desc) {
            ((out += (out.empty() ? "" : ", "), out += desc.name, out += ":",
              out += describe_kind<std::remove_cvref_t<decltype(M{}.*(desc.member))>>()),
             ...);
        },
        M::fields());
    return out;
}

// "0 name, 1 name, ..." in table order.
template <WireEnum E>
std::string describe_enum() {
    std::string out;
    for (const auto& entry : qov_core::protocol::enum_info<E>().entries) {
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", entry.number, entry.name);
    }
    return out;
}

// What is wrong with `written`, the writer's output for a value whose optional fields are all
// absent: keys other than exactly 1..n, or an optional field not written as null. Required
// nested messages are checked the same way.
template <Message M>
std::vector<std::string> null_layout_violations(const Cbor& written, const std::string& path = M::message_name) {
    std::vector<std::string> out;
    const auto* map = written.get_if<qov_core::cbor::Map>();
    if (map == nullptr) return {path + ": not a map"};
    constexpr std::size_t count = std::tuple_size_v<decltype(M::fields())>;
    if (map->size() != count) out.push_back(fmt::format("{}: {} keys, expected {}", path, map->size(), count));
    for (std::size_t i = 0; i < map->size(); ++i) {
        if ((*map)[i].first != static_cast<std::int64_t>(i + 1)) {
            out.push_back(fmt::format("{}: key {} at position {}", path, (*map)[i].first, i + 1));
        }
    }
    std::int64_t key = 0;
    std::apply(
        [&](const auto&... desc) {
            (([&] {
                 ++key;
                 using FieldT = std::remove_cvref_t<decltype(M{}.*(desc.member))>;
                 const std::string where = fmt::format("{}.{}", path, desc.name);
                 const Cbor* value = written.find(key);
                 if (value == nullptr) {
                     out.push_back(where + ": missing");
                 } else if constexpr (is_optional<FieldT>::value) {
                     if (!value->is_null()) out.push_back(where + ": not null");
                 } else if constexpr (Message<FieldT>) {
                     for (auto& v : null_layout_violations<FieldT>(*value, where)) out.push_back(std::move(v));
                 } else if constexpr (is_vector<FieldT>::value) {
                     const auto* items = value->get_if<qov_core::cbor::Array>();
                     if (items == nullptr || !items->empty()) out.push_back(where + ": not an empty array");
                 }
             }()),
             ...);
        },
        M::fields());
    return out;
}

}  // namespace qov_test
