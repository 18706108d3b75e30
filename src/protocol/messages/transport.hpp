/*
 * Declares the messages that show or change a remote's SSH identity and those that ask for
 * transport capabilities and set the transport timeout. Only the identity pair carries a request
 * meta and an envelope. Keys follow each list's own order, so protocol_version is key 1 in the
 * capabilities request but key 2 in the runtime request, after timeout_ms.
 */
#pragma once

// The messages of the remote identity command and of the two transport methods, which are
// answered straight from the request, without an envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// The op field is required on the wire, and a request built in code starts at show, the value 0.
// The reader does not tie ssh_identity to the op: it may be null with set or present with clear.
#define QOV_VALUES_RemoteIdentityOp(V) V(show, 0) V(set, 1) V(clear, 2)
QOV_WIRE_ENUM(RemoteIdentityOp)

#define QOV_FIELDS_RemoteIdentityRequest(F) \
    F(RequestMeta, meta)                    \
    F(std::string, remote)                  \
    F(RemoteIdentityOp, op)                 \
    F(std::optional<std::string>, ssh_identity)
QOV_MESSAGE(RemoteIdentityRequest)

#define QOV_FIELDS_RemoteIdentityEntry(F) \
    F(std::string, member_id)             \
    F(std::string, member_path)           \
    F(std::string, remote)                \
    F(std::optional<std::string>, ssh_identity)
QOV_MESSAGE(RemoteIdentityEntry)

#define QOV_FIELDS_RemoteIdentityResponse(F) \
    F(ResponseEnvelope, envelope)            \
    F(std::vector<RemoteIdentityEntry>, entries)
QOV_MESSAGE(RemoteIdentityResponse)

#define QOV_FIELDS_TransportCapabilitiesRequest(F) F(std::string, protocol_version)
QOV_MESSAGE(TransportCapabilitiesRequest)

#define QOV_FIELDS_TransportCapabilitiesResponse(F) \
    F(bool, runtime_configuration)                  \
    F(bool, per_operation_configuration)
QOV_MESSAGE(TransportCapabilitiesResponse)

#define QOV_FIELDS_TransportRuntimeRequest(F) \
    F(std::int64_t, timeout_ms)               \
    F(std::string, protocol_version)
QOV_MESSAGE(TransportRuntimeRequest)

#define QOV_FIELDS_TransportRuntimeResponse(F) F(std::int64_t, timeout_ms)
QOV_MESSAGE(TransportRuntimeResponse)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in transport.cpp.
#define QOV_CODECS_transport(C)                             \
    C(messages::RemoteIdentityRequest)                     \
    C(messages::RemoteIdentityEntry)                       \
    C(messages::RemoteIdentityResponse)                    \
    C(messages::TransportCapabilitiesRequest)              \
    C(messages::TransportCapabilitiesResponse)             \
    C(messages::TransportRuntimeRequest)                   \
    C(messages::TransportRuntimeResponse)

namespace qov_core::protocol {
// Both envelope-based and bare messages are listed; transport.cpp expands the same list, which
// keeps declarations and definitions in step.
QOV_CODECS_transport(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
