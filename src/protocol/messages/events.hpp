#pragma once

// The progress of a long operation as the front end follows it: a stream of numbered events and
// one final result. Both go only from the core to the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/qov_error.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/messages/response_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// `kind`: 0 operation started, 1 member started, 2 member progress, 3 member finished,
// 4 artifact written (or, at level 2, a member warning), 5 operation finished, 7 merge state
// changed, 8 merge warning; 6 is not used. `level`: 1 ordinary, 2 warning.
#define QOV_FIELDS_OperationEvent(F)                        \
    F(std::string, operation_id)                            \
    F(std::string, request_id)                              \
    F(std::int64_t, sequence)                               \
    F(std::int64_t, timestamp_ms)                           \
    F(std::int64_t, kind)                                   \
    F(std::int64_t, level)                                  \
    F(std::optional<std::string>, member_id)                \
    F(std::optional<std::string>, member_path)              \
    F(std::optional<std::string>, message)                  \
    F(std::optional<MemberResponse>, member)                \
    F(std::optional<QovError>, error)                       \
    F(std::optional<OperationAttribution>, attribution)     \
    F(std::optional<GitTransferProgress>, progress)         \
    F(std::optional<TargetKind>, target_kind)               \
    F(std::optional<MergeOperationState>, merge_state)      \
    F(std::optional<MergeRepoSummary>, merge_summary)       \
    F(std::optional<std::string>, artifact_path)
QOV_MESSAGE(OperationEvent)

// Times are wall-clock milliseconds since the Unix epoch.
#define QOV_FIELDS_OperationResult(F)                                \
    F(std::string, operation_id)                                     \
    F(std::string, request_id)                                       \
    F(ActionKind, action)                                            \
    F(AggregateStatus, aggregate_status)                             \
    F(std::int64_t, started_at_ms)                                   \
    F(std::int64_t, finished_at_ms)                                  \
    F(std::vector<MemberResponse>, members)                          \
    F(std::vector<QovError>, errors)                                 \
    F(std::optional<OperationAttribution>, attribution)              \
    F(std::optional<std::vector<TransportObservation>>, transport)
QOV_MESSAGE(OperationResult)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in events.cpp.
#define QOV_CODECS_events(C)                                \
    C(messages::OperationEvent)                            \
    C(messages::OperationResult)

namespace qov_core::protocol {
QOV_CODECS_events(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
