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

namespace detail {

std::string describe_way(const std::vector<FieldStep>& way) {
    if (way.empty()) return "";
    std::string dotted;
    for (const FieldStep& step : way) {
        if (!dotted.empty()) dotted += '.';
        dotted += step.field;
        if (step.index) dotted += fmt::format("[{}]", *step.index);
    }
    const FieldStep& last = way.back();
    // Every workspace request carries the request meta; a newcomer should not have to guess that
    // key 9 is the meta's and not the request's own.
    if (last.message == std::string_view("RequestMeta")) {
        return fmt::format(" at {}: key {} of the request meta (RequestMeta)", dotted, last.key);
    }
    return fmt::format(" at {}: key {} of {}", dotted, last.key, last.message);
}

}  // namespace detail

Outcome<cbor::Cbor> decode_cbor(std::span<const std::uint8_t> bytes) {
    // The decoder's own description stays inside: the caller learns only which step failed.
    auto value = cbor::decode(bytes);
    if (!value) return std::unexpected(BoundaryError::protocol("decode CBOR failed"));
    return std::move(*value);
}

}  // namespace qov_core::native::codec
