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
        case Family::materialize: return materialize::call(input, *spec);
        case Family::git_mutation: return git_mutation::call(input, *spec);
        case Family::branch_stash: return branch_stash::call(input, *spec);
        case Family::merge: return merge::call(input, *spec);
        case Family::log: return log::call(input, *spec);
        case Family::diff: return diff::call(input, *spec);
        case Family::local_family: return local_family::call(input, *spec);
    }
    return std::unexpected(BoundaryError::unsupported_method(input.method));
}

}  // namespace qov_core::native::dispatch
