/*
 * Gives the answers one common shape by describing enumerations and messages as macro lists, which
 * the wire macros turn into types and codecs. A MemberResponse gathers the outcome for one target,
 * and ResponseEnvelope collects those rows beside the meta and the errors. Richer responses in
 * other headers embed the envelope as their first field, while the aliases here consist of it
 * alone. Definition order matters, because a message holds its parts by value and their types must
 * already be known. The codec list at the end is expanded twice, here as declarations and in
 * envelope.cpp as definitions.
 */
#pragma once

// The spine of every answer: the response envelope (meta, member rows, errors), the member row
// with its enumerations, and the responses that are the envelope alone.

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/qov_error.hpp"
#include "protocol/messages/response_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// The number beside each name is what stands for it on the wire. A new status therefore takes the
// next free number, 7, and the existing ones keep theirs: renumbering would make a peer built with
// the old list misread a row. The parameter V is itself a macro applied to each pair, so V(ok, 1)
// ties the name ok to 1.
#define QOV_VALUES_MemberStatus(V) \
    V(planned, 0) V(ok, 1) V(noop, 2) V(skipped, 3) V(rejected, 4) V(failed, 5) V(conflicted, 6)
// Only the bare name is passed, so the value list must already exist as QOV_VALUES_ plus exactly
// that name. Names shared between enumerations do not share numbers: no_lock_row is 3 in
// LockMatchState but 4 in LockDifferenceReason, where 3 means detached. Convert between the two by
// name, never by casting the number.
QOV_WIRE_ENUM(MemberStatus)

#define QOV_VALUES_LockMatchState(V) V(not_observed, 0) V(matches, 1) V(differs, 2) V(no_lock_row, 3)
QOV_WIRE_ENUM(LockMatchState)

#define QOV_VALUES_LockDifferenceReason(V) \
    V(dirty, 0) V(commit, 1) V(branch, 2) V(detached, 3) V(no_lock_row, 4) V(not_observed, 5)
QOV_WIRE_ENUM(LockDifferenceReason)

// One row per member or workspace root that a command reports on.
#define QOV_FIELDS_MemberResponse(F)                                       \
    F(std::string, member_id)                                              \
    F(std::string, member_path)                                            \
    F(SourceKind, source_kind)                                             \
    F(MemberStatus, status)                                                \
    F(std::optional<QovError>, error)                                      \
    F(std::optional<PlannedChange>, planned_change)                        \
    F(std::optional<ResolvedMemberState>, resolved_state)                  \
    F(std::optional<GitStatus>, git_status)                                \
    F(std::optional<LockMatchState>, lock_match)                           \
    F(std::optional<TargetKind>, target_kind)                              \
    F(std::optional<std::vector<LockDifferenceReason>>, lock_differences)  \
    F(std::optional<MemberUrlResolution>, url_resolution)
QOV_MESSAGE(MemberResponse)

#define QOV_FIELDS_ResponseEnvelope(F)      \
    F(ResponseMeta, meta)                   \
    F(std::vector<MemberResponse>, members) \
    F(std::vector<QovError>, errors)
QOV_MESSAGE(ResponseEnvelope)

// The responses that are {1: envelope} and nothing else.
#define QOV_FIELDS_EnvelopeOnlyResponse(F) F(ResponseEnvelope, envelope)
QOV_NAMED_MESSAGE(EnvelopeOnlyResponse)

using PushResponse = EnvelopeOnlyResponse<"PushResponse">;
using PullHeadResponse = EnvelopeOnlyResponse<"PullHeadResponse">;
using PullSnapshotResponse = EnvelopeOnlyResponse<"PullSnapshotResponse">;
using StageResponse = EnvelopeOnlyResponse<"StageResponse">;
using CommitResponse = EnvelopeOnlyResponse<"CommitResponse">;
using CaptureResponse = EnvelopeOnlyResponse<"CaptureResponse">;
using SnapshotResponse = EnvelopeOnlyResponse<"SnapshotResponse">;
using MaterializeResponse = EnvelopeOnlyResponse<"MaterializeResponse">;
using AttachRepoMemberResponse = EnvelopeOnlyResponse<"AttachRepoMemberResponse">;
using DetachRepoMemberResponse = EnvelopeOnlyResponse<"DetachRepoMemberResponse">;
using CloneRepoMemberResponse = EnvelopeOnlyResponse<"CloneRepoMemberResponse">;
using RepoSyncResponse = EnvelopeOnlyResponse<"RepoSyncResponse">;
using CreateRepoResponse = EnvelopeOnlyResponse<"CreateRepoResponse">;
using AddExistingRepoResponse = EnvelopeOnlyResponse<"AddExistingRepoResponse">;
using CloneWorkspaceResponse = EnvelopeOnlyResponse<"CloneWorkspaceResponse">;
using InitFromSourcesResponse = EnvelopeOnlyResponse<"InitFromSourcesResponse">;
using CreateWorkspaceResponse = EnvelopeOnlyResponse<"CreateWorkspaceResponse">;
using CloneLocalWorkspaceResponse = EnvelopeOnlyResponse<"CloneLocalWorkspaceResponse">;

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in envelope.cpp.
#define QOV_CODECS_envelope(C)                              \
    C(messages::MemberResponse)                            \
    C(messages::ResponseEnvelope)                          \
    C(messages::PushResponse)                              \
    C(messages::PullHeadResponse)                          \
    C(messages::PullSnapshotResponse)                      \
    C(messages::StageResponse)                             \
    C(messages::CommitResponse)                            \
    C(messages::CaptureResponse)                           \
    C(messages::SnapshotResponse)                          \
    C(messages::MaterializeResponse)                       \
    C(messages::AttachRepoMemberResponse)                  \
    C(messages::DetachRepoMemberResponse)                  \
    C(messages::CloneRepoMemberResponse)                   \
    C(messages::RepoSyncResponse)                          \
    C(messages::CreateRepoResponse)                        \
    C(messages::AddExistingRepoResponse)                   \
    C(messages::CloneWorkspaceResponse)                    \
    C(messages::InitFromSourcesResponse)                   \
    C(messages::CreateWorkspaceResponse)                   \
    C(messages::CloneLocalWorkspaceResponse)

namespace qov_core::protocol {
// Expanded inside qov_core::protocol because the entries are written as messages::X and resolve
// from there. The EnvelopeOnlyResponse aliases are listed singly, since each name makes a type of
// its own; a new alias needs its entry here too.
QOV_CODECS_envelope(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
