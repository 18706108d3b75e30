/*
 * Describes what a caller must supply to create or clone a workspace, add or sync repositories,
 * and take or restore snapshots. The requests all begin with the meta, and two building blocks are
 * shared between them: SourceUrl serves both initialisation from several sources and the cloning
 * of one member, and MaterializeTarget is optional when initialising but required when
 * materializing. A change to either block therefore reaches two commands. The listing responses
 * put their rows beside the envelope in an optional vector, so an absent list can be told from an
 * empty one.
 */
#pragma once

// The messages of the commands that create workspaces, change their membership and record or
// restore their members' state, with the rows of the two listing responses. The readers check
// only the wire form; the commands check ids, paths, names and combinations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/qov_error.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// The requests whose operands all come from the meta: {1: meta}.
#define QOV_FIELDS_MetaOnlyRequest(F) F(RequestMeta, meta)
QOV_NAMED_MESSAGE(MetaOnlyRequest)

using AttachRepoMemberRequest = MetaOnlyRequest<"AttachRepoMemberRequest">;
using DetachRepoMemberRequest = MetaOnlyRequest<"DetachRepoMemberRequest">;
using CaptureRequest = MetaOnlyRequest<"CaptureRequest">;
using ListSnapshotsRequest = MetaOnlyRequest<"ListSnapshotsRequest">;

// Keys follow position, not name: path is 2 and workspace_id is 3 here, whereas
// InitFromSourcesRequest has sources and target in between, which puts its workspace_id at key 5.
// Reordering the fields to make the two requests look alike would change the wire form.
#define QOV_FIELDS_CreateWorkspaceRequest(F) \
    F(RequestMeta, meta)                     \
    F(std::string, path)                     \
    F(std::optional<std::string>, workspace_id)
// An absent workspace_id and an empty one are different states of the optional, so code must test
// for presence rather than compare with an empty string. A request that was read successfully may
// still hold an empty or unusable path, because that check is left to the command.
QOV_MESSAGE(CreateWorkspaceRequest)

#define QOV_FIELDS_SourceUrl(F)              \
    F(std::string, url)                      \
    F(std::optional<std::string>, path)      \
    F(std::optional<std::string>, remote)    \
    F(std::optional<std::string>, branch)
QOV_MESSAGE(SourceUrl)

#define QOV_VALUES_MaterializeTargetKind(V) \
    V(lock, 0) V(head, 1) V(snapshot, 2) V(tag, 3) V(reserved, 4) V(branch, 5)
QOV_WIRE_ENUM(MaterializeTargetKind)

// `qualifier` is carried but read by no command.
#define QOV_FIELDS_MaterializeTarget(F)     \
    F(MaterializeTargetKind, kind)          \
    F(std::optional<std::string>, name)     \
    F(std::optional<std::string>, qualifier)
QOV_MESSAGE(MaterializeTarget)

#define QOV_FIELDS_InitFromSourcesRequest(F)     \
    F(RequestMeta, meta)                         \
    F(std::string, path)                         \
    F(std::vector<SourceUrl>, sources)           \
    F(std::optional<MaterializeTarget>, target)  \
    F(std::optional<std::string>, workspace_id)
QOV_MESSAGE(InitFromSourcesRequest)

#define QOV_FIELDS_AddExistingRepoRequest(F)  \
    F(RequestMeta, meta)                      \
    F(std::string, repository_path)           \
    F(std::optional<std::string>, member_path) \
    F(std::optional<std::string>, member_id)  \
    F(std::optional<std::string>, source_id)
QOV_MESSAGE(AddExistingRepoRequest)

#define QOV_FIELDS_CreateRepoRequest(F)      \
    F(RequestMeta, meta)                     \
    F(std::string, member_path)              \
    F(std::optional<std::string>, branch)    \
    F(std::optional<std::string>, member_id) \
    F(std::optional<std::string>, source_id)
QOV_MESSAGE(CreateRepoRequest)

#define QOV_FIELDS_CloneWorkspaceRequest(F) \
    F(RequestMeta, meta)                    \
    F(std::string, url)                     \
    F(std::string, path)
QOV_MESSAGE(CloneWorkspaceRequest)

#define QOV_FIELDS_CloneRepoMemberRequest(F) \
    F(RequestMeta, meta)                     \
    F(SourceUrl, source)                     \
    F(std::optional<std::string>, member_id) \
    F(std::optional<std::string>, source_id)
QOV_MESSAGE(CloneRepoMemberRequest)

#define QOV_FIELDS_RepoSyncRequest(F) \
    F(RequestMeta, meta)              \
    F(std::optional<bool>, private_)
QOV_MESSAGE(RepoSyncRequest)

// Also the request of resolve_forall_targets.
#define QOV_FIELDS_LsRequest(F) \
    F(RequestMeta, meta)        \
    F(std::optional<bool>, include_unmaterialized)
QOV_MESSAGE(LsRequest)

#define QOV_FIELDS_MaterializeRequest(F) \
    F(RequestMeta, meta)                 \
    F(MaterializeTarget, target)
QOV_MESSAGE(MaterializeRequest)

#define QOV_VALUES_SnapshotSourceKind(V) V(current, 0) V(branch, 1)
QOV_WIRE_ENUM(SnapshotSourceKind)

#define QOV_FIELDS_SnapshotSource(F) \
    F(SnapshotSourceKind, kind)      \
    F(std::optional<std::string>, branch)
QOV_MESSAGE(SnapshotSource)

#define QOV_FIELDS_SnapshotRequest(F) \
    F(RequestMeta, meta)              \
    F(std::string, snapshot_id)       \
    F(std::optional<SnapshotSource>, source)
QOV_MESSAGE(SnapshotRequest)

// One listed target; `target_kind` is the integer 0 for the root and 1 for a member.
#define QOV_FIELDS_MemberEntry(F)  \
    F(std::string, id)             \
    F(std::string, path)           \
    F(std::string, absolute_path)  \
    F(bool, materialized)          \
    F(std::optional<TargetKind>, target_kind)
QOV_MESSAGE(MemberEntry)

#define QOV_FIELDS_LsResponse(F)   \
    F(ResponseEnvelope, envelope)  \
    F(std::optional<std::vector<MemberEntry>>, entries)
QOV_MESSAGE(LsResponse)

#define QOV_FIELDS_SnapshotInfo(F) \
    F(std::string, snapshot_id)    \
    F(std::string, created_at)     \
    F(std::string, created_by)     \
    F(std::int64_t, member_count)
QOV_MESSAGE(SnapshotInfo)

#define QOV_FIELDS_ListSnapshotsResponse(F) \
    F(ResponseEnvelope, envelope)           \
    F(std::optional<std::vector<SnapshotInfo>>, snapshots)
QOV_MESSAGE(ListSnapshotsResponse)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in lifecycle.cpp.
#define QOV_CODECS_lifecycle(C)                             \
    C(messages::AttachRepoMemberRequest)                   \
    C(messages::DetachRepoMemberRequest)                   \
    C(messages::CaptureRequest)                            \
    C(messages::ListSnapshotsRequest)                      \
    C(messages::CreateWorkspaceRequest)                    \
    C(messages::SourceUrl)                                 \
    C(messages::MaterializeTarget)                         \
    C(messages::InitFromSourcesRequest)                    \
    C(messages::AddExistingRepoRequest)                    \
    C(messages::CreateRepoRequest)                         \
    C(messages::CloneWorkspaceRequest)                     \
    C(messages::CloneRepoMemberRequest)                    \
    C(messages::RepoSyncRequest)                           \
    C(messages::LsRequest)                                 \
    C(messages::MaterializeRequest)                        \
    C(messages::SnapshotSource)                            \
    C(messages::SnapshotRequest)                           \
    C(messages::MemberEntry)                               \
    C(messages::LsResponse)                                \
    C(messages::SnapshotInfo)                              \
    C(messages::ListSnapshotsResponse)

namespace qov_core::protocol {
// The four aliases of MetaOnlyRequest declared above are listed by their own names, since the
// template has no codec until it is given a name. Row types such as SourceUrl, MemberEntry and
// SnapshotInfo need entries as well, because the messages that contain them are read and written
// through them.
QOV_CODECS_lifecycle(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
