/*
 * Builds merge answers and turns the small numbers used by the merge model and merge records into
 * protocol enums. A number with no protocol counterpart becomes null instead of an error, so
 * callers must test the result before using it.
 */
#include "protocol/generated/merge.hpp"

#include <array>

namespace qov_core::protocol::generated {

MergeResponse idle_merge_response(ResponseEnvelope envelope) {
    MergeResponse out;
    out.envelope = std::move(envelope);
    out.state = MergeOperationState::Idle;
    out.open = false;
    return out;
}

std::optional<std::vector<MergePreservation>> preservation_rows(std::vector<MergePreservation> rows) {
    // No rows become null, not an empty list.
    if (rows.empty()) return std::nullopt;
    return rows;
}

namespace {

using Kind = MergeParticipantDriftKind;

// Indexed by the merge model's drift kind number.
constexpr std::array<Kind, 14> protocol_drift_kinds = {
    Kind::branch_changed,       Kind::head_advanced,         Kind::head_rewound,
    Kind::head_diverged,        Kind::object_missing,        Kind::target_ref_changed,
    Kind::worktree_modified,    Kind::index_modified,        Kind::merge_state_missing,
    Kind::merge_head_changed,   Kind::new_integration_state, Kind::foreign_integration_state,
    Kind::pending_action_ambiguous, Kind::repository_missing,
};

}  // namespace

std::optional<MergeParticipantDriftKind> participant_drift_kind_to_protocol(std::uint8_t model_kind) {
    // The bound keeps the index inside the array: 4 gives object_missing, 13 repository_missing
    // and 14 null. Reordering the array would change what each number means.
    if (model_kind >= protocol_drift_kinds.size()) return std::nullopt;
    return protocol_drift_kinds[model_kind];
}

std::optional<TargetKind> merge_target_kind_to_protocol(std::uint8_t model_kind) {
    // The numbers are spelled out, so this mapping does not depend on TargetKind's own values.
    switch (model_kind) {
        case 0: return TargetKind::Member;
        case 1: return TargetKind::Root;
        default: return std::nullopt;
    }
}

std::optional<MergeOperationState> merge_operation_state_from_record(std::uint8_t record_state) {
    // Idle is filtered before the conversion, so a record holding it gives null and not an Idle
    // state.
    if (record_state == static_cast<std::uint8_t>(MergeOperationState::Idle)) return std::nullopt;
    return enum_from_number<MergeOperationState>(record_state);
}

}  // namespace qov_core::protocol::generated
