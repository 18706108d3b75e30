#pragma once

// The messages of the merge method: the request that names a coordinated merge operation and the
// answer that reports the merge as a whole, one row per participant, drift, preservation
// evidence, the projection of the durable merge record and the crash-recovery support of the
// workspace. Only the request is read; everything else is only written.
//
// Several integers of these messages are numbers of merge-model enumerations (participant state,
// publication step, pending-action kind, operation drift kind) carried unchanged; they are plain
// integers here because their tables belong to the merge model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/merge_acceptance.hpp"
#include "protocol/messages/qov_error.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

// The merge-model values that the conversions below read. The conversions are defined beside the
// merge model (workspace_ops/merge/model/protocol_conversions.cpp), so the protocol includes none
// of its headers.
namespace qov_core::workspace_ops::merge::model {
namespace common {
enum class ParticipantDriftKind : std::uint8_t;
struct ParticipantDrift;
struct OperationDrift;
}  // namespace common
namespace lifecycle {
enum class OperationState : std::uint8_t;
enum class MergeTargetKind : std::uint8_t;
}  // namespace lifecycle
namespace status {
struct PendingActionObservation;
}  // namespace status
}  // namespace qov_core::workspace_ops::merge::model

namespace qov_core::protocol::messages {

namespace merge_model = ::qov_core::workspace_ops::merge::model;

// ------------------------------------------------------------------ request

#define QOV_VALUES_MergeOp(V) V(start, 0) V(continue_, 1) V(abort, 2) V(status, 3) V(gc, 4)
QOV_WIRE_ENUM(MergeOp)

#define QOV_VALUES_MergeMode(V) V(normal, 0) V(ff_only, 1) V(no_ff, 2)
QOV_WIRE_ENUM(MergeMode)

// Which fields each operation accepts is decided by the merge front door, not by the reader.
#define QOV_FIELDS_MergeRequest(F)                   \
    F(RequestMeta, meta)                             \
    F(MergeOp, op)                                   \
    F(std::optional<std::string>, source_ref)        \
    F(std::optional<std::string>, merge_id)          \
    F(std::optional<MergeMode>, mode)                \
    F(std::optional<std::string>, message)           \
    F(std::optional<bool>, preserve)                 \
    F(std::optional<bool>, filesystem_strict)        \
    F(std::optional<std::string>, local_source_name)
QOV_MESSAGE(MergeRequest)

// ------------------------------------------------------------------ response rows

// 0-8 are the merge record's operation states in the record's own order; Idle exists only here.
#define QOV_VALUES_MergeOperationState(V)                                                         \
    V(Executing, 0) V(AwaitingResolution, 1) V(Halted, 2) V(Finalizing, 3) V(Preserving, 4)       \
    V(RollingBack, 5) V(Completed, 6) V(Aborted, 7) V(RecoveryRequired, 8) V(Idle, 9)
QOV_WIRE_ENUM(MergeOperationState)

// One count per participant state of the merge model, in that enumeration's order.
#define QOV_FIELDS_MergeParticipantCounts(F) \
    F(std::int64_t, total)                   \
    F(std::int64_t, planned)                 \
    F(std::int64_t, up_to_date)              \
    F(std::int64_t, fast_forwarded)          \
    F(std::int64_t, merged)                  \
    F(std::int64_t, conflicted)              \
    F(std::int64_t, failed)                  \
    F(std::int64_t, unattempted)             \
    F(std::int64_t, continued)               \
    F(std::int64_t, aborted)                 \
    F(std::int64_t, rolled_back)
QOV_MESSAGE(MergeParticipantCounts)

// Not the merge model's order: see participant_drift_kind_to_protocol.
#define QOV_VALUES_MergeParticipantDriftKind(V)                                                   \
    V(branch_changed, 0) V(head_advanced, 1) V(head_rewound, 2) V(target_ref_changed, 3)          \
    V(worktree_modified, 4) V(index_modified, 5) V(merge_state_missing, 6)                        \
    V(merge_head_changed, 7) V(new_integration_state, 8) V(repository_missing, 9)                 \
    V(head_diverged, 10) V(object_missing, 11) V(foreign_integration_state, 12)                   \
    V(pending_action_ambiguous, 13)
QOV_WIRE_ENUM(MergeParticipantDriftKind)

#define QOV_FIELDS_MergeParticipantDrift(F)               \
    F(MergeParticipantDriftKind, kind)                    \
    F(std::string, message)                               \
    F(std::optional<std::string>, expected_branch)        \
    F(std::optional<std::string>, live_branch)            \
    F(std::optional<std::string>, expected_head)          \
    F(std::optional<std::string>, live_head)              \
    F(std::optional<std::string>, expected_merge_head)    \
    F(std::optional<std::string>, live_merge_head)

struct MergeParticipantDrift {
    QOV_DETAIL_MESSAGE_BODY(MergeParticipantDrift)

    // A participant's drift row of the merge record: the texts as they are, the kind renumbered.
    static MergeParticipantDrift from(const merge_model::common::ParticipantDrift& row);
};

// `kind` is the merge model's operation drift kind number, unchanged.
#define QOV_FIELDS_MergeOperationDrift(F) \
    F(std::int64_t, kind)                 \
    F(std::string, message)

struct MergeOperationDrift {
    QOV_DETAIL_MESSAGE_BODY(MergeOperationDrift)

    // An operation drift row of the merge record, as it is.
    static MergeOperationDrift from(const merge_model::common::OperationDrift& row);
};

#define QOV_FIELDS_MergePreservation(F)              \
    F(std::string, member_id)                        \
    F(std::string, path)                             \
    F(std::optional<std::string>, backup_ref)        \
    F(std::optional<std::string>, backup_commit)     \
    F(std::optional<std::string>, stash_id)          \
    F(std::optional<std::string>, stash_object_id)
QOV_MESSAGE(MergePreservation)

#define QOV_VALUES_MergePendingActionOutcome(V) \
    V(retry_point_matched, 0) V(expected_conflict_reached, 1) V(completed_exactly, 2) V(blocked, 3)
QOV_WIRE_ENUM(MergePendingActionOutcome)

// `kind` is the merge model's pending-action kind number, unchanged.
#define QOV_FIELDS_MergePendingActionSummary(F) \
    F(std::int64_t, kind)                       \
    F(MergePendingActionOutcome, outcome)       \
    F(std::optional<std::string>, message)

struct MergePendingActionSummary {
    QOV_DETAIL_MESSAGE_BODY(MergePendingActionSummary)

    // What status observation found of a participant's pending action: its kind, the outcome and
    // the explanation, as they are.
    static MergePendingActionSummary from(const merge_model::status::PendingActionObservation& observation);
};

// One participant; also the payload of the per-member merge event. `state` and `planned_action`
// are merge-model numbers (participant state, pending-action kind).
#define QOV_FIELDS_MergeRepoSummary(F)                          \
    F(std::string, member_id)                                   \
    F(TargetKind, target_kind)                                  \
    F(std::string, path)                                        \
    F(std::string, source_ref)                                  \
    F(std::string, source_commit)                               \
    F(std::string, target_branch)                               \
    F(std::string, before_commit)                               \
    F(std::optional<std::string>, resulting_commit)             \
    F(std::optional<std::string>, live_head)                    \
    F(std::int64_t, state)                                      \
    F(std::optional<std::int64_t>, planned_action)              \
    F(std::optional<bool>, simulated)                           \
    F(std::vector<std::string>, conflict_paths)                 \
    F(std::optional<bool>, continuable)                         \
    F(std::optional<bool>, abortable)                           \
    F(std::vector<MergeParticipantDrift>, drift)                \
    F(std::optional<QovError>, error)                           \
    F(std::optional<MergePendingActionSummary>, pending_action)
QOV_MESSAGE(MergeRepoSummary)

// Where an open record in recovery stands; computed by the record projection, never read back.
#define QOV_FIELDS_MergeRecoveryPosition(F) \
    F(std::int64_t, origin_state)           \
    F(std::int64_t, publication_stage)      \
    F(std::int64_t, recovery_code)          \
    F(std::int64_t, resume_point)
QOV_MESSAGE(MergeRecoveryPosition)

#define QOV_FIELDS_MergeRecordProjection(F)                   \
    F(std::int64_t, record_version)                           \
    F(bool, archived)                                         \
    F(std::optional<std::int64_t>, terminal_outcome)          \
    F(std::optional<MergeAcceptanceProjection>, acceptance)   \
    F(std::optional<MergeRecoveryPosition>, recovery)
QOV_MESSAGE(MergeRecordProjection)

#define QOV_FIELDS_MergeCrashRecovery(F)        \
    F(bool, supported)                          \
    F(std::optional<std::string>, volume)       \
    F(std::optional<std::int64_t>, reason)      \
    F(std::optional<bool>, handle_capable)
QOV_MESSAGE(MergeCrashRecovery)

// ------------------------------------------------------------------ response

// `preservation` is null when there is no evidence, never an empty array: fill it through
// preservation_rows.
#define QOV_FIELDS_MergeResponse(F)                                      \
    F(ResponseEnvelope, envelope)                                        \
    F(std::optional<std::string>, merge_id)                              \
    F(MergeOperationState, state)                                        \
    F(bool, open)                                                        \
    F(MergeParticipantCounts, counts)                                    \
    F(std::vector<MergeRepoSummary>, repos)                              \
    F(std::vector<MergeOperationDrift>, operation_drift)                 \
    F(std::optional<std::vector<MergePreservation>>, preservation)       \
    F(std::optional<std::int64_t>, publication_step)                     \
    F(std::optional<MergeRecordProjection>, record)                      \
    F(std::optional<MergeCrashRecovery>, crash_recovery)
QOV_MESSAGE(MergeResponse)

// The answer when no merge is open and none is asked for: state Idle, not open, every count 0,
// no rows, and every optional part null. The envelope is the caller's.
MergeResponse idle_merge_response(ResponseEnvelope envelope);

// The `preservation` field for these evidence rows: null when there are none.
std::optional<std::vector<MergePreservation>> preservation_rows(std::vector<MergePreservation> rows);

// ------------------------------------------------------------------ merge-model numbers

// The protocol drift kind of a merge-model participant drift kind. The two numberings differ
// (the model's head_diverged, 3, is 10 here; its repository_missing, 13, is 9): this is the one
// table between them.
MergeParticipantDriftKind participant_drift_kind_to_protocol(merge_model::common::ParticipantDriftKind kind);

// The protocol target kind of a merge-model target kind: the model numbers member 0 and root 1,
// the protocol the other way round.
TargetKind merge_target_kind_to_protocol(merge_model::lifecycle::MergeTargetKind kind);

// The protocol state of a merge record's operation state: the same number, Idle never.
MergeOperationState merge_operation_state_from_record(merge_model::lifecycle::OperationState state);

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in merge.cpp.
#define QOV_CODECS_merge(C)                                 \
    C(messages::MergeRequest)                              \
    C(messages::MergeParticipantCounts)                    \
    C(messages::MergeParticipantDrift)                     \
    C(messages::MergeOperationDrift)                       \
    C(messages::MergePreservation)                         \
    C(messages::MergePendingActionSummary)                 \
    C(messages::MergeRepoSummary)                          \
    C(messages::MergeRecoveryPosition)                     \
    C(messages::MergeRecordProjection)                     \
    C(messages::MergeCrashRecovery)                        \
    C(messages::MergeResponse)

namespace qov_core::protocol {
QOV_CODECS_merge(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
