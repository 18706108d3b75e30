#include "workspace_ops/transport_capabilities.hpp"

#include <limits>

#include "git/transport_runtime.hpp"

namespace qov_core::protocol::transport_capabilities {

Result<messages::TransportCapabilitiesResponse> handle(messages::TransportCapabilitiesRequest request) {
    if (request.protocol_version != protocol_version) {
        return fail(ErrorCode::UnsupportedOperation, "unsupported protocol version for transport capabilities");
    }
    return messages::TransportCapabilitiesResponse{.runtime_configuration = true,
                                                    .per_operation_configuration = false};
}

Result<std::int64_t> configure_runtime(messages::TransportRuntimeRequest request) {
    if (request.protocol_version != protocol_version) {
        return fail(ErrorCode::UnsupportedOperation, "unsupported protocol version for transport runtime");
    }
    if (request.timeout_ms < std::numeric_limits<std::int32_t>::min() ||
        request.timeout_ms > std::numeric_limits<std::int32_t>::max()) {
        return fail(ErrorCode::InvalidRequest, "transport timeout is outside the supported millisecond range");
    }
    QOV_TRY(git::configure_server_timeout_ms(static_cast<std::int32_t>(request.timeout_ms)));
    return request.timeout_ms;
}

}  // namespace qov_core::protocol::transport_capabilities
