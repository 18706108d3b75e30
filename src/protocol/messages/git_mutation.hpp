/*
 * Carries the operands of the Git-changing commands to the core and the listing rows back. Tag,
 * stash and branch each use one request for several operations, selected by `op`, so operands that
 * only some operations need are optional. Their responses put the shared envelope first and add an
 * optional list of rows; stage, commit, push and pull answer with the envelope-only types of
 * envelope.hpp. A stash bundle nests member, warning and drift rows, and each member keeps its
 * participation, push progress and restore state as three separate values. Nested rows are defined
 * before the messages that hold them.
 */
#pragma once

// The messages of the commands that change Git state across the selected members and the root
// (tag, stage, commit, push, pull, stash, branch), with the rows of their listing responses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// ------------------------------------------------------------------ tag

#define QOV_VALUES_TagOp(V) V(create, 0) V(list, 1) V(fetch, 2) V(push, 3) V(delete_, 4)
// Each operation enumeration has its own numbering, so an `op` number means something only
// together with its request type. The number 0 is create for TagOp, push for StashOp and list for
// BranchOp, and deletion is 4 for tags but 2 for branches. The trailing underscore in delete_ is
// there because delete is a C++ keyword; signed_ and switch_ have it for the same reason. The `op`
// field is not optional in any of the three requests, so code that builds one must set it
// deliberately rather than rely on a default.
QOV_WIRE_ENUM(TagOp)

// `extra_flag` is carried but read by no command.
#define QOV_FIELDS_TagRequest(F)            \
    F(RequestMeta, meta)                    \
    F(TagOp, op)                            \
    F(std::optional<std::string>, name)     \
    F(std::optional<std::string>, message)  \
    F(std::optional<bool>, signed_)         \
    F(std::optional<std::string>, remote)   \
    F(std::optional<bool>, extra_flag)
QOV_MESSAGE(TagRequest)

#define QOV_FIELDS_TagInfo(F) \
    F(std::string, name)      \
    F(std::int64_t, member_count)
QOV_MESSAGE(TagInfo)

#define QOV_FIELDS_TagResponse(F) \
    F(ResponseEnvelope, envelope) \
    F(std::optional<std::vector<TagInfo>>, tags)
QOV_MESSAGE(TagResponse)

// ------------------------------------------------------------------ stage, commit, push, pull

#define QOV_FIELDS_StageRequest(F)          \
    F(RequestMeta, meta)                    \
    F(std::string, cwd)                     \
    F(std::vector<std::string>, pathspecs)  \
    F(std::optional<bool>, all)
QOV_MESSAGE(StageRequest)

#define QOV_FIELDS_CommitRequest(F) \
    F(RequestMeta, meta)            \
    F(std::string, message)         \
    F(std::optional<bool>, all)     \
    F(std::optional<bool>, marker)
QOV_MESSAGE(CommitRequest)

#define QOV_FIELDS_PushRequest(F)          \
    F(RequestMeta, meta)                   \
    F(std::optional<std::string>, remote)  \
    F(std::optional<std::string>, refspec)
QOV_MESSAGE(PushRequest)

// How pull integrates comes from the meta's policy.
using PullHeadRequest = MetaOnlyRequest<"PullHeadRequest">;

// A field's wire key is its position in the list, counted from 1: meta is 1 and snapshot_id is 2.
// New fields therefore go at the end, because one inserted before snapshot_id would push it to key
// 3, where an older peer does not look for it. This is also why unread fields keep their place. In
// StashRequest, extra_flag holds key 7 and index key 8; dropping extra_flag would move index to 7,
// and as both are optional booleans the types would not reveal the mix-up.
#define QOV_FIELDS_PullSnapshotRequest(F) \
    F(RequestMeta, meta)                  \
    F(std::string, snapshot_id)
// This is a message of its own, where PullHeadRequest is an alias of the meta-only template,
// because it has an operand besides the meta. Since snapshot_id is a plain string, the struct has
// no separate state for a missing id: an empty string is a possible value, and nothing in the
// declaration rules it out. The macro takes just the message name and finds the fields through
// QOV_FIELDS_ plus that name, so the field list has to come first and the two names must match.
// The answer, PullSnapshotResponse, is the envelope alone, so results per member appear in its
// rows.
QOV_MESSAGE(PullSnapshotRequest)

// ------------------------------------------------------------------ stash

#define QOV_VALUES_StashOp(V) V(push, 0) V(list, 1) V(apply, 2) V(pop, 3) V(drop, 4)
QOV_WIRE_ENUM(StashOp)

// `extra_flag` is carried but read by no command.
#define QOV_FIELDS_StashRequest(F)                 \
    F(RequestMeta, meta)                           \
    F(StashOp, op)                                 \
    F(std::optional<std::string>, stash_id)        \
    F(std::optional<std::string>, message)         \
    F(std::optional<bool>, include_untracked)      \
    F(std::optional<bool>, include_ignored)        \
    F(std::optional<bool>, extra_flag)             \
    F(std::optional<bool>, index)
QOV_MESSAGE(StashRequest)

// Numbered in the order of the stash bundle record's own value names.
#define QOV_VALUES_StashParticipation(V) V(stashed, 0) V(empty, 1) V(skipped, 2)
QOV_WIRE_ENUM(StashParticipation)

#define QOV_VALUES_StashPushLifecycle(V) V(unattempted, 0) V(saving, 1) V(saved, 2) V(empty, 3) V(failed, 4)
QOV_WIRE_ENUM(StashPushLifecycle)

#define QOV_VALUES_StashRestoreState(V) \
    V(pending, 0) V(applied, 1) V(popped, 2) V(dropped, 3) V(noop, 4) V(missing, 5)
QOV_WIRE_ENUM(StashRestoreState)

#define QOV_FIELDS_StashDirtySummary(F) \
    F(bool, staged)                     \
    F(bool, unstaged)                   \
    F(bool, untracked)                  \
    F(bool, ignored)
QOV_MESSAGE(StashDirtySummary)

#define QOV_FIELDS_StashErrorDetail(F) \
    F(std::string, code)               \
    F(std::string, message)
QOV_MESSAGE(StashErrorDetail)

#define QOV_FIELDS_StashBundleMember(F)                        \
    F(std::string, member_id)                                  \
    F(std::string, path)                                       \
    F(StashParticipation, participation)                       \
    F(StashPushLifecycle, push_lifecycle)                      \
    F(StashRestoreState, restore_state)                        \
    F(std::optional<std::string>, branch_before)               \
    F(std::optional<std::string>, head_before)                 \
    F(std::string, full_stash_message)                         \
    F(StashDirtySummary, dirty_summary)                        \
    F(std::optional<std::string>, native_stash_object_id)      \
    F(std::optional<std::string>, native_stash_display_ref)    \
    F(std::optional<StashErrorDetail>, error)
QOV_MESSAGE(StashBundleMember)

#define QOV_FIELDS_StashWarning(F) \
    F(std::string, code)           \
    F(std::string, message)        \
    F(std::optional<std::string>, member_id)
QOV_MESSAGE(StashWarning)

#define QOV_FIELDS_StashDrift(F) \
    F(std::string, code)         \
    F(std::string, message)      \
    F(std::string, member_id)
QOV_MESSAGE(StashDrift)

// The protocol form of a stash bundle record, field for field.
#define QOV_FIELDS_StashBundle(F)                  \
    F(std::string, schema)                         \
    F(std::string, workspace_id)                   \
    F(std::string, stash_id)                       \
    F(std::string, created_at)                     \
    F(std::string, message_suffix)                 \
    F(bool, include_untracked)                     \
    F(bool, include_ignored)                       \
    F(std::vector<StashBundleMember>, members)     \
    F(std::vector<StashWarning>, warnings)         \
    F(std::vector<StashDrift>, drift)              \
    F(std::vector<std::string>, selected_members)
QOV_MESSAGE(StashBundle)

#define QOV_FIELDS_StashResponse(F) \
    F(ResponseEnvelope, envelope)   \
    F(std::optional<std::vector<StashBundle>>, bundles)
QOV_MESSAGE(StashResponse)

// ------------------------------------------------------------------ branch

// The branch command refuses `merge` as deprecated.
#define QOV_VALUES_BranchOp(V) V(list, 0) V(create, 1) V(delete_, 2) V(merge, 3)
QOV_WIRE_ENUM(BranchOp)

#define QOV_FIELDS_BranchRequest(F)            \
    F(RequestMeta, meta)                       \
    F(BranchOp, op)                            \
    F(std::optional<std::string>, name)        \
    F(std::optional<std::string>, start_ref)   \
    F(std::optional<bool>, switch_)
QOV_MESSAGE(BranchRequest)

#define QOV_VALUES_BranchAction(V) V(listed, 0) V(created, 1) V(exists, 2) V(deleted, 3) V(switched, 4)
QOV_WIRE_ENUM(BranchAction)

// Keys 10 to 16 are written empty by every command.
#define QOV_FIELDS_BranchRepoSummary(F)            \
    F(std::string, member_id)                      \
    F(std::string, member_path)                    \
    F(SourceKind, source_kind)                     \
    F(BranchAction, action)                        \
    F(std::optional<std::string>, branch)          \
    F(std::optional<std::string>, head_branch)     \
    F(bool, detached)                              \
    F(bool, unborn)                                \
    F(std::optional<std::string>, commit)          \
    F(std::optional<std::string>, upstream)        \
    F(std::optional<std::int64_t>, ahead)          \
    F(std::optional<std::int64_t>, behind)         \
    F(std::optional<std::string>, extra_text_1)    \
    F(std::optional<std::string>, extra_text_2)    \
    F(std::optional<std::string>, extra_text_3)    \
    F(std::vector<std::string>, extra_list)
QOV_MESSAGE(BranchRepoSummary)

#define QOV_FIELDS_BranchResponse(F) \
    F(ResponseEnvelope, envelope)    \
    F(std::optional<std::vector<BranchRepoSummary>>, repos)
QOV_MESSAGE(BranchResponse)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in git_mutation.cpp.
#define QOV_CODECS_git_mutation(C)                          \
    C(messages::TagRequest)                                \
    C(messages::TagInfo)                                   \
    C(messages::TagResponse)                               \
    C(messages::StageRequest)                              \
    C(messages::CommitRequest)                             \
    C(messages::PushRequest)                               \
    C(messages::PullHeadRequest)                           \
    C(messages::PullSnapshotRequest)                       \
    C(messages::StashRequest)                              \
    C(messages::StashDirtySummary)                         \
    C(messages::StashErrorDetail)                          \
    C(messages::StashBundleMember)                         \
    C(messages::StashWarning)                              \
    C(messages::StashDrift)                                \
    C(messages::StashBundle)                               \
    C(messages::StashResponse)                             \
    C(messages::BranchRequest)                             \
    C(messages::BranchRepoSummary)                         \
    C(messages::BranchResponse)

namespace qov_core::protocol {
// The list names the nested rows as well as the requests and responses: a StashResponse can only
// be read or written if StashBundle, StashBundleMember, StashDirtySummary, StashErrorDetail,
// StashWarning and StashDrift have codecs too. PullHeadRequest belongs here although its template
// lives in lifecycle.hpp, because the alias is declared in this header. ResponseEnvelope is left
// out, as envelope.hpp already lists it; a type belongs to one group's list only, so that its
// codec is compiled in one place. Enumerations have no entries.
QOV_CODECS_git_mutation(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
