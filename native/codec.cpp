#include "codec.hpp"

namespace qov_core::native::codec {

std::string Label::text() const {
    if (message.empty()) return std::string(step);
    return fmt::format("{} {}", step, message);
}

Outcome<void> require_request(std::string_view method, std::string_view given, std::string_view expected) {
    if (given == expected) return {};
    return std::unexpected(BoundaryError::protocol(fmt::format("{} expects {}, got {}", method, expected, given)));
}

Outcome<void> require_response(std::string_view method, std::string_view given, std::string_view expected) {
    if (given == expected) return {};
    return std::unexpected(BoundaryError::protocol(fmt::format("{} returns {}, got {}", method, expected, given)));
}

Outcome<cbor::Cbor> decode_cbor(std::span<const std::uint8_t> bytes) {
    // The decoder's own description stays inside: the caller learns only which step failed.
    auto value = cbor::decode(bytes);
    if (!value) return std::unexpected(BoundaryError::protocol("decode CBOR failed"));
    return std::move(*value);
}

}  // namespace qov_core::native::codec
