#pragma once

// The records that a member row can carry about its member (plan, manifest entry with lock row,
// observed Git state, URL choice) and the transfer progress of member-progress events. They go
// only from the core to the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// Numbered as the workspace files' source kind.
#define QOV_VALUES_SourceKind(V) V(git, 0) V(archive, 1) V(package, 2) V(local, 3) V(generated, 4)
QOV_WIRE_ENUM(SourceKind)

// 4 and 7 to 10 are written by no command; they keep their numbers so that none is reused.
#define QOV_VALUES_PlannedChangeKind(V)                                                          \
    V(none, 0) V(clone, 1) V(fetch, 2) V(fast_forward, 3) V(reserved_4, 4) V(create, 5)           \
    V(register_, 6) V(reserved_7, 7) V(reserved_8, 8) V(reserved_9, 9) V(reserved_10, 10)         \
    V(push, 11) V(merge, 12) V(rebase, 13) V(reset, 14) V(detach, 15) V(attach, 16)
QOV_WIRE_ENUM(PlannedChangeKind)

#define QOV_FIELDS_PlannedChange(F)          \
    F(PlannedChangeKind, kind)               \
    F(std::optional<std::string>, commit)    \
    F(std::optional<std::string>, ref_name)  \
    F(std::optional<std::string>, message)
QOV_MESSAGE(PlannedChange)

#define QOV_FIELDS_RemoteSpec(F)      \
    F(std::string, name)              \
    F(std::string, url)               \
    F(std::optional<bool>, fetch)     \
    F(std::optional<bool>, push)
QOV_MESSAGE(RemoteSpec)

// A member's manifest entry with its lock row; an absent lock `materialized` is false.
#define QOV_FIELDS_ResolvedMemberState(F)       \
    F(std::string, member_id)                   \
    F(std::string, path)                        \
    F(std::string, source_id)                   \
    F(SourceKind, source_kind)                  \
    F(std::optional<std::string>, commit)       \
    F(std::optional<std::string>, branch)       \
    F(std::optional<bool>, detached)            \
    F(std::optional<std::string>, upstream)     \
    F(std::optional<bool>, dirty)               \
    F(bool, materialized)                       \
    F(std::vector<RemoteSpec>, remotes)
QOV_MESSAGE(ResolvedMemberState)

// upstream, ahead and behind are always written as null.
#define QOV_FIELDS_GitStatus(F)                 \
    F(std::string, member_id)                   \
    F(std::optional<std::string>, branch)       \
    F(bool, detached)                           \
    F(std::optional<std::string>, commit)       \
    F(std::optional<std::string>, upstream)     \
    F(std::optional<std::int64_t>, ahead)       \
    F(std::optional<std::int64_t>, behind)      \
    F(std::int64_t, staged)                     \
    F(std::int64_t, unstaged)                   \
    F(std::int64_t, untracked)                  \
    F(bool, dirty)
QOV_MESSAGE(GitStatus)

#define QOV_VALUES_UrlSchemeSource(V) V(no_preference, 0) V(invocation, 1) V(workspace, 2)
QOV_WIRE_ENUM(UrlSchemeSource)

#define QOV_FIELDS_MemberUrlResolution(F) \
    F(std::string, recorded_url)          \
    F(std::string, effective_url)         \
    F(UrlScheme, url_scheme)              \
    F(UrlSchemeSource, scheme_source)     \
    F(bool, rewritten)                    \
    F(bool, known_host)
QOV_MESSAGE(MemberUrlResolution)

// Only receiving_objects and resolving_deltas are written; 0 to 2 keep their numbers.
#define QOV_VALUES_TransferStage(V) \
    V(reserved_0, 0) V(reserved_1, 1) V(reserved_2, 2) V(receiving_objects, 3) V(resolving_deltas, 4)
QOV_WIRE_ENUM(TransferStage)

#define QOV_FIELDS_GitTransferProgress(F)             \
    F(TransferStage, stage)                           \
    F(std::optional<std::int64_t>, received_objects)  \
    F(std::optional<std::int64_t>, total_objects)     \
    F(std::optional<std::int64_t>, received_bytes)    \
    F(std::optional<std::int64_t>, indexed_deltas)    \
    F(std::optional<std::int64_t>, total_deltas)
QOV_MESSAGE(GitTransferProgress)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in member_rows.cpp.
#define QOV_CODECS_member_rows(C)                           \
    C(messages::PlannedChange)                             \
    C(messages::RemoteSpec)                                \
    C(messages::ResolvedMemberState)                       \
    C(messages::GitStatus)                                 \
    C(messages::MemberUrlResolution)                       \
    C(messages::GitTransferProgress)

namespace qov_core::protocol {
QOV_CODECS_member_rows(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
