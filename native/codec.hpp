#pragma once

// The one place where the module turns bytes into messages and messages into bytes. Every
// failure of the codec or of a message reader or writer leaves as a ValueError naming the step.

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boundary_error.hpp"
#include "cbor/cbor.hpp"
#include "protocol/wire.hpp"

namespace qov_core::native::codec {

template <class T>
using Outcome = std::expected<T, BoundaryError>;

// What a failure names, e.g. "decode PushRequest": the step and the message kept apart, so that
// the text is put together only when something fails, never on a call that succeeds.
struct Label {
    std::string_view step;
    std::string_view message;

    constexpr Label(const char* text) : step(text) {}
    constexpr Label(std::string_view text) : step(text) {}
    constexpr Label(std::string_view step, std::string_view message) : step(step), message(message) {}

    std::string text() const;
};

Outcome<void> require_request(std::string_view method, std::string_view given, std::string_view expected);
Outcome<void> require_response(std::string_view method, std::string_view given, std::string_view expected);
Outcome<cbor::Cbor> decode_cbor(std::span<const std::uint8_t> bytes);

namespace detail {

// One step of the way down to the field a reader refused: the message, the field's key and name,
// and the index when the field is a list.
struct FieldStep {
    std::string_view message;
    std::int64_t key;
    std::string_view field;
    std::optional<std::size_t> index;
};

template <class M>
void locate_in_message(const cbor::Cbor& value, std::vector<FieldStep>& way);

// Goes below a refused field of type T, as far as its value has more fields to refuse.
template <class T>
void locate_below(const cbor::Cbor& value, std::vector<FieldStep>& way) {
    if constexpr (protocol::is_optional<T>::value) {
        if (!value.is_null()) locate_below<typename T::value_type>(value, way);
    } else if constexpr (std::is_same_v<T, cbor::Bytes>) {
        // A byte string is one value on the wire, not a list of its bytes: nothing lies below it.
        return;
    } else if constexpr (protocol::is_vector<T>::value) {
        const cbor::Array* items = value.get_if<cbor::Array>();
        if (items == nullptr) return;
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (protocol::read_field<typename T::value_type>((*items)[i])) continue;
            way.back().index = i;
            locate_below<typename T::value_type>((*items)[i], way);
            return;
        }
    } else if constexpr (protocol::Message<T>) {
        locate_in_message<T>(value, way);
    }
}

// The way to the first field of M that its reader refuses, in the reader's order.
template <class M>
void locate_in_message(const cbor::Cbor& value, std::vector<FieldStep>& way) {
    if (value.get_if<cbor::Map>() == nullptr) return;
    std::int64_t key = 0;
    bool found = false;
    std::apply(
        [&](const auto&... desc) {
            (([&] {
                 ++key;
                 if (found) return;
                 using FieldT = std::remove_cvref_t<decltype(std::declval<M&>().*(desc.member))>;
                 const cbor::Cbor* entry = value.find(key);
                 if (entry != nullptr && protocol::read_field<FieldT>(*entry)) return;
                 found = true;
                 way.push_back(FieldStep{M::message_name, key, desc.name, std::nullopt});
                 if (entry != nullptr) locate_below<FieldT>(*entry, way);
             }()),
             ...);
        },
        M::fields());
}

// " at meta.invocation: key 9 of the request meta (RequestMeta)", or nothing when the message
// itself is refused (not a map).
std::string describe_way(const std::vector<FieldStep>& way);

}  // namespace detail

// Decodes the request bytes into M, labelled e.g. "decode PushRequest".
template <class M>
Outcome<M> decode_message(std::span<const std::uint8_t> bytes, Label label) {
    // Valid bytes are read straight into the message; anything else goes the way of the value tree,
    // whose two steps name the failure.
    try {
        if (auto message = protocol::read_encoded<M>(bytes)) return std::move(*message);
    } catch (const std::exception&) {
    }
    auto value = decode_cbor(bytes);
    if (!value) return std::unexpected(std::move(value).error());
    try {
        auto message = M::from_cbor(*value);
        if (!message) {
            std::vector<detail::FieldStep> way;
            detail::locate_in_message<M>(*value, way);
            return std::unexpected(BoundaryError::protocol(
                fmt::format("{} failed: {}{}", label.text(), message.error().debug(), detail::describe_way(way))));
        }
        return std::move(*message);
    } catch (const std::exception&) {
        return std::unexpected(BoundaryError::protocol(fmt::format("{} failed", label.text())));
    }
}

// Encodes a message, labelled e.g. "encode PushResponse"; never yields partial bytes.
template <class M>
Outcome<cbor::Bytes> encode_message(const M& message, Label label) {
    try {
        return protocol::write_encoded(message);
    } catch (const std::exception&) {
        return std::unexpected(BoundaryError::protocol(fmt::format("{} failed", label.text())));
    }
}

}  // namespace qov_core::native::codec
