#pragma once

// The road every method takes inside its family: request-name check, response-name check,
// decoding, the handler, encoding.

#include <fmt/format.h>

#include "dispatch.hpp"
#include "model/result.hpp"

namespace qov_core::native::dispatch {

codec::Outcome<void> check_names(const CallInput& input, const MethodSpec& spec);

// The answer of a method whose handler has not landed yet, after its name checks.
codec::Outcome<cbor::Bytes> not_built(const CallInput& input, const MethodSpec& spec);

// Runs `handler(Request) -> Result<Response>` on the road.
template <class Request, class Handler>
codec::Outcome<cbor::Bytes> road(const CallInput& input, const MethodSpec& spec, Handler&& handler) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    auto request = codec::decode_message<Request>(input.request_bytes, fmt::format("decode {}", spec.request));
    if (!request) return std::unexpected(std::move(request).error());
    auto response = handler(std::move(*request));
    if (!response) return std::unexpected(BoundaryError::from_model(std::move(response).error()));
    return codec::encode_message(*response, fmt::format("encode {}", spec.response));
}

}  // namespace qov_core::native::dispatch
