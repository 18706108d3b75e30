/*
 * Finds a method's row by name and hands the call to the road stored there; an unknown method is
 * refused before its message names or bytes are looked at.
 */
#include "dispatch.hpp"

#include <fmt/format.h>

namespace qov_core::native::dispatch {

// The request name is checked first, so when both names are wrong the caller hears only about the
// request.
codec::Outcome<void> check_names(const CallInput& input, const MethodSpec& spec) {
    if (auto r = codec::require_request(spec.name, input.request_message, spec.request); !r) return r;
    return codec::require_response(spec.name, input.response_message, spec.response);
}

// Tagged UnsupportedOperation instead of the default InternalError, so a front end can branch on
// the code.
BoundaryError not_built_yet(std::string_view method) {
    return BoundaryError::runtime(fmt::format("{} is not built yet", method), ErrorCode::UnsupportedOperation);
}

// A wrong name wins over the not-built answer; the request bytes are never decoded here.
codec::Outcome<cbor::Bytes> not_routed_road(const CallInput& input, const MethodSpec& spec) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    return std::unexpected(not_built_yet(spec.name));
}

codec::Outcome<cbor::Bytes> call(const CallInput& input) {
    const MethodSpec* spec = find_method(input.method);
    if (spec == nullptr) return std::unexpected(BoundaryError::unsupported_method(input.method));
    return spec->entry->call(input, *spec);
}

}  // namespace qov_core::native::dispatch
