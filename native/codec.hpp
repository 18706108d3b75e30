#pragma once

// The one place where the module turns bytes into messages and messages into bytes. Every
// failure of the codec or of a message reader or writer leaves as a ValueError naming the step.

#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>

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
            return std::unexpected(
                BoundaryError::protocol(fmt::format("{} failed: {}", label.text(), message.error().debug())));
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
