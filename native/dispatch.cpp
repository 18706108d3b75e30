#include "dispatch.hpp"

#include "dispatch_road.hpp"

namespace qov_core::native::dispatch {

codec::Outcome<void> check_names(const CallInput& input, const MethodSpec& spec) {
    if (auto r = codec::require_request(spec.name, input.request_message, spec.request); !r) return r;
    return codec::require_response(spec.name, input.response_message, spec.response);
}

codec::Outcome<cbor::Bytes> not_built(const CallInput& input, const MethodSpec& spec) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    return std::unexpected(BoundaryError::runtime(fmt::format("{} is not built yet", spec.name)));
}

codec::Outcome<cbor::Bytes> call(const CallInput& input) {
    const MethodSpec* spec = find_method(input.method);
    if (spec == nullptr) return std::unexpected(BoundaryError::unsupported_method(input.method));
    switch (spec->family) {
        case Family::read: return read::call(input, *spec);
        default: return not_built(input, *spec);
    }
}

}  // namespace qov_core::native::dispatch
