// The merge model's values in the merge method's messages: the conversions that
// protocol/messages/merge.hpp declares, kept beside the model whose tables they read so that the
// protocol needs none of its headers.

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/model/common/participant_rows.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "workspace_ops/merge/model/status.hpp"

namespace qov_core::protocol::messages {

namespace {

using Kind = MergeParticipantDriftKind;
using ModelKind = merge_model::common::ParticipantDriftKind;

// Every model kind with its protocol kind, in the model's order.
constexpr std::array<std::pair<ModelKind, Kind>, std::size(merge_model::common::ParticipantDriftKind_yaml_words)>
    drift_kinds{{
        {ModelKind::BranchChanged, Kind::branch_changed},
        {ModelKind::HeadAdvanced, Kind::head_advanced},
        {ModelKind::HeadRewound, Kind::head_rewound},
        {ModelKind::HeadDiverged, Kind::head_diverged},
        {ModelKind::ObjectMissing, Kind::object_missing},
        {ModelKind::TargetRefChanged, Kind::target_ref_changed},
        {ModelKind::WorktreeModified, Kind::worktree_modified},
        {ModelKind::IndexModified, Kind::index_modified},
        {ModelKind::MergeStateMissing, Kind::merge_state_missing},
        {ModelKind::MergeHeadChanged, Kind::merge_head_changed},
        {ModelKind::NewIntegrationState, Kind::new_integration_state},
        {ModelKind::ForeignIntegrationState, Kind::foreign_integration_state},
        {ModelKind::PendingActionAmbiguous, Kind::pending_action_ambiguous},
        {ModelKind::RepositoryMissing, Kind::repository_missing},
    }};

// A model kind added without its row here leaves a zero row at its place.
constexpr bool rows_in_model_order() {
    for (std::size_t i = 0; i < drift_kinds.size(); ++i) {
        // Compares each row's model kind with its index. Without the HeadRewound row, index 2
        // would hold HeadDiverged, which is 3, and the check fails. The protocol side of a pair is
        // not compared, so a new row's second value has to be chosen with care.
        if (static_cast<std::size_t>(drift_kinds[i].first) != i) return false;
    }
    return true;
}
// The lookup by index in participant_drift_kind_to_protocol relies on this order.
static_assert(rows_in_model_order(), "every participant drift kind needs its protocol kind, in the model's order");

// Idle's number must equal the count of record states, which leaves the numbers below it to them
// and lets merge_operation_state_from_record cast. Only the count is compared, so the order of the
// states has to be kept equal on both sides by hand.
static_assert(std::size(merge_model::lifecycle::OperationState_yaml_words) ==
                  static_cast<std::size_t>(MergeOperationState::Idle),
              "the protocol numbers the record's operation states as the record does, then Idle");

// Maps by name, so the two enums may number their outcomes differently.
MergePendingActionOutcome outcome_to_protocol(merge_model::status::PendingActionOutcome outcome) {
    using Outcome = merge_model::status::PendingActionOutcome;
    switch (outcome) {
        case Outcome::RetryPointMatched: return MergePendingActionOutcome::retry_point_matched;
        case Outcome::ExpectedConflictReached: return MergePendingActionOutcome::expected_conflict_reached;
        case Outcome::CompletedExactly: return MergePendingActionOutcome::completed_exactly;
        // Blocked leaves the switch for the shared return, which also gives a value outside the
        // enumerators a defined answer. With no default label, a compiler can warn when a new
        // outcome has no case.
        case Outcome::Blocked: break;
    }
    return MergePendingActionOutcome::blocked;
}

}  // namespace

// Uses the kind's number as the row index, so the kind must be a declared one: HeadDiverged is 3,
// and row 3 yields head_diverged.
MergeParticipantDriftKind participant_drift_kind_to_protocol(merge_model::common::ParticipantDriftKind kind) {
    return drift_kinds[static_cast<std::size_t>(kind)].second;
}

TargetKind merge_target_kind_to_protocol(merge_model::lifecycle::MergeTargetKind kind) {
    // Every kind other than Root becomes Member, including one added later.
    return kind == merge_model::lifecycle::MergeTargetKind::Root ? TargetKind::Root : TargetKind::Member;
}

MergeOperationState merge_operation_state_from_record(merge_model::lifecycle::OperationState state) {
    // A plain cast, valid because both enums number these states alike. Idle has no counterpart in
    // the record, so a caller with no open operation has to set it without this function.
    return static_cast<MergeOperationState>(state);
}

// The kind goes through the table because its protocol number can differ from its model number;
// the texts are copied unchanged, and absent ones stay absent.
MergeParticipantDrift MergeParticipantDrift::from(const merge_model::common::ParticipantDrift& row) {
    return MergeParticipantDrift{
        .kind = participant_drift_kind_to_protocol(row.kind),
        .message = row.message,
        .expected_branch = row.expected_branch,
        .live_branch = row.live_branch,
        .expected_head = row.expected_head,
        .live_head = row.live_head,
        .expected_merge_head = row.expected_merge_head,
        .live_merge_head = row.live_merge_head,
    };
}

MergeOperationDrift MergeOperationDrift::from(const merge_model::common::OperationDrift& row) {
    // Unlike a participant's drift kind, this one is sent as the model's own number, so
    // renumbering the model enum would change the message.
    return MergeOperationDrift{.kind = static_cast<std::int64_t>(row.kind), .message = row.message};
}

MergePendingActionSummary MergePendingActionSummary::from(
    const merge_model::status::PendingActionObservation& observation) {
    // The action kind is sent as its model number, for example 2 for TrueMerge, while the outcome
    // is translated by name.
    return MergePendingActionSummary{
        .kind = static_cast<std::int64_t>(observation.kind),
        .outcome = outcome_to_protocol(observation.outcome),
        .message = observation.message,
    };
}

}  // namespace qov_core::protocol::messages
