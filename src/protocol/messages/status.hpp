/*
 * Declares the status request, its response and the Git state records between them. The response
 * pairs an envelope with an optional WorkspaceGitStatus, which gathers file changes, branch rows,
 * branch groups and differences for members, and a separate status and file list for the workspace
 * root. Member rows each repeat member_id and member_path, so a row can be read without its
 * neighbours; root rows have no member to name. Lists are plain vectors, so an empty one is
 * written as an empty array, and a null in its place is refused. The root's counts and flags are
 * required, but the root record as a whole may be null.
 */
#pragma once

// The messages of the status method and the records of the Git state of members and of the
// workspace root that its workspace part carries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// Only the presence of a mode matters; both values give the same response.
#define QOV_VALUES_StatusMode(V) V(compact, 0) V(full, 1)
// The request holds this as an optional, so null, compact (0) and full (1) are three different
// encodings, and code that tests the mode should ask whether it has a value, not which one. Any
// other number fails the read of the whole request. The neighbouring include flags are optional
// too: a null reaches the handler as unset, not as false, because the reader fills in no default.
QOV_WIRE_ENUM(StatusMode)

#define QOV_VALUES_StatusPathStyle(V) V(repository, 0) V(workspace, 1)
QOV_WIRE_ENUM(StatusPathStyle)

#define QOV_FIELDS_StatusRequest(F)             \
    F(RequestMeta, meta)                        \
    F(std::optional<StatusMode>, mode)          \
    F(std::optional<bool>, include_files)       \
    F(std::optional<bool>, include_branches)    \
    F(std::optional<StatusPathStyle>, path_style)
QOV_MESSAGE(StatusRequest)

#define QOV_FIELDS_GitFileChange(F)   \
    F(std::string, member_id)         \
    F(std::string, member_path)       \
    F(std::string, path)              \
    F(std::string, display_path)      \
    F(std::string, index_status)      \
    F(std::string, worktree_status)   \
    F(std::optional<std::string>, rename_from)
QOV_MESSAGE(GitFileChange)

#define QOV_FIELDS_WorkspaceRootFileChange(F) \
    F(std::string, path)                      \
    F(std::string, display_path)              \
    F(std::string, index_status)              \
    F(std::string, worktree_status)           \
    F(std::optional<std::string>, rename_from)
QOV_MESSAGE(WorkspaceRootFileChange)

// upstream, ahead and behind are always written as null.
#define QOV_FIELDS_GitMemberBranchStatus(F)  \
    F(std::string, member_id)                \
    F(std::string, member_path)              \
    F(std::string, label)                    \
    F(std::optional<std::string>, branch)    \
    F(bool, detached)                        \
    F(bool, unborn)                          \
    F(std::optional<std::string>, commit)    \
    F(std::optional<std::string>, upstream)  \
    F(std::optional<std::int64_t>, ahead)    \
    F(std::optional<std::int64_t>, behind)
QOV_MESSAGE(GitMemberBranchStatus)

#define QOV_FIELDS_GitBranchGroup(F)         \
    F(std::string, label)                    \
    F(std::vector<std::string>, member_ids)  \
    F(std::vector<std::string>, member_paths)
QOV_MESSAGE(GitBranchGroup)

#define QOV_FIELDS_GitBranchDifference(F)         \
    F(std::string, label)                         \
    F(std::optional<std::string>, majority_label) \
    F(std::vector<std::string>, member_ids)       \
    F(std::vector<std::string>, member_paths)     \
    F(std::optional<std::string>, message)
QOV_MESSAGE(GitBranchDifference)

#define QOV_FIELDS_WorkspaceRootGitStatus(F) \
    F(std::optional<std::string>, branch)    \
    F(bool, detached)                        \
    F(std::optional<std::string>, commit)    \
    F(std::int64_t, staged)                  \
    F(std::int64_t, unstaged)                \
    F(std::int64_t, untracked)               \
    F(bool, dirty)                           \
    F(bool, unborn)
QOV_MESSAGE(WorkspaceRootGitStatus)

#define QOV_FIELDS_WorkspaceGitStatus(F)                     \
    F(bool, clean)                                           \
    F(std::vector<GitFileChange>, files)                     \
    F(std::vector<GitMemberBranchStatus>, member_branches)   \
    F(std::vector<GitBranchGroup>, branch_groups)            \
    F(std::vector<GitBranchDifference>, branch_differences)  \
    F(std::optional<WorkspaceRootGitStatus>, root)           \
    F(std::vector<WorkspaceRootFileChange>, root_files)
QOV_MESSAGE(WorkspaceGitStatus)

#define QOV_FIELDS_StatusResponse(F) \
    F(ResponseEnvelope, envelope)    \
    F(std::optional<WorkspaceGitStatus>, workspace)
QOV_MESSAGE(StatusResponse)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in status.cpp.
#define QOV_CODECS_status(C)                                \
    C(messages::StatusRequest)                             \
    C(messages::GitFileChange)                             \
    C(messages::WorkspaceRootFileChange)                   \
    C(messages::GitMemberBranchStatus)                     \
    C(messages::GitBranchGroup)                            \
    C(messages::GitBranchDifference)                       \
    C(messages::WorkspaceRootGitStatus)                    \
    C(messages::WorkspaceGitStatus)                        \
    C(messages::StatusResponse)

namespace qov_core::protocol {
// The nested records are listed beside the request and response because the codecs call each other
// per message: reading a WorkspaceGitStatus calls the reader of GitFileChange for each file. A new
// record belongs in the list as well, or every unit that uses it compiles its own copy. The byte
// reader also derives each row's least size from its fields, to bound what it reserves for a list:
// a GitFileChange takes at least 15 bytes, 1 for the map head and 2 for each of its 7 keys.
QOV_CODECS_status(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
