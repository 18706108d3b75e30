#pragma once

#include <optional>
#include <string>

#include "model/error.hpp"
#include "model/error_code.hpp"
#include "protocol/messages/response_meta.hpp"
#include "protocol/wire.hpp"

// The wire table of the core's error codes: the numbers and names of model/error_code.hpp.
namespace qov_core::model {
QOV_WIRE_TABLE(ErrorCode)
}  // namespace qov_core::model

namespace qov_core::protocol::messages {

using model::ErrorCode;

#define QOV_VALUES_TargetKind(V) V(Root, 0) V(Member, 1)
QOV_WIRE_ENUM(TargetKind)

#define QOV_FIELDS_QovError(F)                                            \
    F(ErrorCode, code)                                                    \
    F(std::string, message)                                               \
    F(std::optional<std::string>, member_id)                              \
    F(std::optional<std::string>, member_path)                            \
    F(std::optional<std::string>, detail)                                 \
    F(std::optional<TargetKind>, target_kind)                             \
    F(std::optional<MergeRecordCompatibilityContext>, record_context)

// The protocol form of an error, inside responses and events.
struct QovError {
    QOV_DETAIL_MESSAGE_BODY(QovError)

    static QovError from(const model::ModelError& error);
};

// Root for the workspace root's id and path, nothing when neither is known, else Member.
std::optional<TargetKind> target_kind_of(const std::optional<std::string>& member_id,
                                         const std::optional<std::string>& member_path);

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in qov_error.cpp.
#define QOV_CODECS_qov_error(C)                             \
    C(messages::QovError)

namespace qov_core::protocol {
QOV_CODECS_qov_error(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
