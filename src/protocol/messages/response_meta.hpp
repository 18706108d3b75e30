/*
 * Declares what the core reports back beside a command's own result: the response meta, the
 * transport observations in it, and the context that explains an incompatible merge record.
 * ResponseMeta reuses the action, status and attribution types of the request header. Its
 * transport list is an optional vector, so null and an empty list are different answers and encode
 * differently.
 */
#pragma once

// Records that travel with answers and errors rather than with one command. They go only from
// the core to the front end.

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// Push is 2 here but 10 in ActionKind; the enums are scoped, so the shared name does not clash,
// but the numbers must not be carried from one to the other.
#define QOV_VALUES_TransportOperation(V) V(Clone, 0) V(Fetch, 1) V(Push, 2) V(ReadAdvertisement, 3)
QOV_WIRE_ENUM(TransportOperation)

#define QOV_VALUES_TransportCredentialMethod(V) V(Unknown, 0) V(File, 1) V(Agent, 2) V(Helper, 3)
QOV_WIRE_ENUM(TransportCredentialMethod)

#define QOV_VALUES_TransportSelectionSource(V) \
    V(Ambient, 0) V(InvocationRemote, 1) V(InvocationDefault, 2) V(LocalConfiguration, 3)
QOV_WIRE_ENUM(TransportSelectionSource)

#define QOV_VALUES_MergeRecordRequiredWave(V) V(A1, 0) V(A2, 1) V(A3, 2) V(A4, 3)
QOV_WIRE_ENUM(MergeRecordRequiredWave)

// The label that compatibility messages use for a wave.
const char* required_wave_label(MergeRecordRequiredWave wave);

// credential_offered is a plain bool, while authenticated has three states: null, false and true.
// Keep null apart from false when reading it.
#define QOV_FIELDS_TransportObservation(F)                   \
    F(std::string, repository_path)                          \
    F(std::string, remote)                                   \
    F(TransportOperation, operation)                         \
    F(TransportCredentialMethod, credential_method)          \
    F(TransportSelectionSource, selection_source)            \
    F(bool, credential_offered)                              \
    F(std::optional<bool>, authenticated)                    \
    F(std::optional<std::string>, public_key_fingerprint)
QOV_MESSAGE(TransportObservation)

#define QOV_FIELDS_ResponseMeta(F)                                 \
    F(std::string, request_id)                                     \
    F(std::string, schema_version)                                 \
    F(ActionKind, action)                                          \
    F(AggregateStatus, aggregate_status)                           \
    F(std::optional<std::string>, operation_id)                    \
    F(std::optional<std::string>, message)                         \
    F(std::optional<OperationAttribution>, attribution)            \
    F(std::optional<std::vector<TransportObservation>>, transport)
QOV_MESSAGE(ResponseMeta)

#define QOV_FIELDS_MergeRecordCompatibilityContext(F)            \
    F(std::string, merge_id)                                     \
    F(std::optional<std::string>, schema)                        \
    F(std::optional<std::int64_t>, record_schema_version)        \
    F(std::optional<MergeRecordRequiredWave>, required_wave)     \
    F(std::optional<std::string>, legacy_mode)
QOV_MESSAGE(MergeRecordCompatibilityContext)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in response_meta.cpp.
#define QOV_CODECS_response_meta(C)                         \
    C(messages::TransportObservation)                      \
    C(messages::ResponseMeta)                              \
    C(messages::MergeRecordCompatibilityContext)

namespace qov_core::protocol {
// Lists only this header's own messages; the codecs of nested ones such as OperationAttribution
// are declared by request_meta.hpp.
QOV_CODECS_response_meta(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
