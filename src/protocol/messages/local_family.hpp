#pragma once

// The messages of the two local-family methods: making a member clone of a whole workspace, and
// listing, disposing of members of, or disbanding its family.

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

#define QOV_VALUES_LocalFamilyOp(V) V(list, 0) V(dispose, 1) V(disband, 2)
QOV_WIRE_ENUM(LocalFamilyOp)

// `force_hazards` holds the caller's waiver tokens unchecked; the command parses them.
#define QOV_FIELDS_LocalFamilyRequest(F)    \
    F(RequestMeta, meta)                    \
    F(LocalFamilyOp, op)                    \
    F(std::optional<std::string>, name)     \
    F(std::optional<bool>, keep)            \
    F(std::vector<std::string>, force_hazards)
QOV_MESSAGE(LocalFamilyRequest)

// The numbers of the family index's row kind and state.
#define QOV_VALUES_LocalFamilyMemberKind(V) V(checkout, 0) V(bare, 1)
QOV_WIRE_ENUM(LocalFamilyMemberKind)

#define QOV_VALUES_LocalFamilyMemberState(V) V(creating, 0) V(ready, 1) V(disposing, 2)
QOV_WIRE_ENUM(LocalFamilyMemberState)

// How a listing classifies a family row, numbered as the family model does.
#define QOV_VALUES_ListState(V)                                                             \
    V(Ready, 0) V(Incomplete, 1) V(InterruptedDisposal, 2) V(Missing, 3) V(PointerRemoved, 4) \
    V(Mismatched, 5) V(Malformed, 6) V(Unobserved, 7)
QOV_WIRE_ENUM(ListState)

#define QOV_FIELDS_LocalFamilyMemberEntry(F) \
    F(std::string, name)                     \
    F(LocalFamilyMemberKind, kind)           \
    F(LocalFamilyMemberState, state)         \
    F(ListState, list_state)                 \
    F(std::string, path)                     \
    F(std::optional<std::string>, last_error)
QOV_MESSAGE(LocalFamilyMemberEntry)

#define QOV_FIELDS_LocalFamilyResponse(F)              \
    F(ResponseEnvelope, envelope)                      \
    F(std::vector<LocalFamilyMemberEntry>, members)    \
    F(std::optional<std::string>, root_path)
QOV_MESSAGE(LocalFamilyResponse)

// The numbers of the family index's row mode.
#define QOV_VALUES_LocalCloneMode(V) V(verbatim, 0) V(clean, 1) V(bare, 2)
QOV_WIRE_ENUM(LocalCloneMode)

#define QOV_FIELDS_CloneLocalWorkspaceRequest(F)  \
    F(RequestMeta, meta)                          \
    F(std::string, name)                          \
    F(std::optional<std::string>, dest)           \
    F(LocalCloneMode, mode)                       \
    F(std::optional<std::string>, branch)         \
    F(std::optional<std::string>, copy_source)
QOV_MESSAGE(CloneLocalWorkspaceRequest)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in local_family.cpp.
#define QOV_CODECS_local_family(C)                          \
    C(messages::LocalFamilyRequest)                        \
    C(messages::LocalFamilyMemberEntry)                    \
    C(messages::LocalFamilyResponse)                       \
    C(messages::CloneLocalWorkspaceRequest)

namespace qov_core::protocol {
QOV_CODECS_local_family(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
