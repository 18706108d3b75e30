#pragma once

// The two transport methods, answered straight from the request: the capability check and the
// choice of the process-wide network time-out. They sit with the commands because the second
// reaches the Git runtime; their namespace is the name the method table knows them by.

#include <cstdint>
#include <string_view>

#include "model/result.hpp"
#include "protocol/messages/transport.hpp"

namespace qov_core::protocol::transport_capabilities {

// The protocol version the core speaks; requests must name it byte for byte.
inline constexpr std::string_view protocol_version = "qov.protocol/v0";

Result<messages::TransportCapabilitiesResponse> handle(messages::TransportCapabilitiesRequest request);

// Puts the requested time-out in force for every later Git network connection of the process
// and answers it.
Result<std::int64_t> configure_runtime(messages::TransportRuntimeRequest request);

}  // namespace qov_core::protocol::transport_capabilities
