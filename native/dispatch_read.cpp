#include "dispatch_road.hpp"
#include "protocol/generated/transport.hpp"
#include "protocol/transport_capabilities.hpp"

namespace qov_core::native::dispatch::read {

namespace gen = protocol::generated;
namespace transport = protocol::transport_capabilities;

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    if (spec.name == "transport_capabilities") {
        return road<gen::TransportCapabilitiesRequest>(input, spec, [](gen::TransportCapabilitiesRequest request) {
            return transport::handle(std::move(request));
        });
    }
    if (spec.name == "configure_transport_runtime") {
        return road<gen::TransportRuntimeRequest>(
            input, spec, [](gen::TransportRuntimeRequest request) -> Result<gen::TransportRuntimeResponse> {
                auto timeout = transport::configure_runtime(std::move(request));
                if (!timeout) return std::unexpected(std::move(timeout).error());
                return gen::TransportRuntimeResponse{*timeout};
            });
    }
    return not_built(input, spec);
}

}  // namespace qov_core::native::dispatch::read
