#include "dispatch.hpp"

namespace qov_core::native::dispatch {

codec::Outcome<void> check_names(const CallInput& input, const MethodSpec& spec) {
    if (auto r = codec::require_request(spec.name, input.request_message, spec.request); !r) return r;
    return codec::require_response(spec.name, input.response_message, spec.response);
}

codec::Outcome<cbor::Bytes> call(const CallInput& input) {
    const MethodSpec* spec = find_method(input.method);
    if (spec == nullptr) return std::unexpected(BoundaryError::unsupported_method(input.method));
    return spec->entry->call(input, *spec);
}

}  // namespace qov_core::native::dispatch
