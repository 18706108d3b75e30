#pragma once

// The participant transitions (kinds 8 to 18): a participant's pending action installed before its
// physical step, its verified outcome recorded after it, an action that never started dropped, a
// failure that halts the merge with the later planned participants made unattempted, and a
// participant without mutation recorded as aborted during rollback. Five of them also move the
// operation, so that an outcome and the decision that follows it are committed together. Every
// refusal is "v1 transition predecessor or authority mismatch"; every token's lane is the member id.

#include <cstdint>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::participant {

Result<TransitionEffect> apply(const StoredV1Record& source, MergeOperationRecordV1& next,
                               ParticipantTransition transition, std::uint8_t kind);

// Settles the member's pending action into the token's row: from executing or halted (halted only
// with the flag), the token in ("participant_outcome", "completed"), the source row with a pending
// action, the new row in a successful or conflicted state without one.
Result<void> record_outcome(const StoredV1Record& source, MergeOperationRecordV1& next,
                            const authority::VerifiedParticipantOutcome& token, bool halted_only);

// Records a failure and halts the merge. `existing_action`: the member's row holds a pending
// action; `owned_resolution`: the row stays conflicted with the same pending action.
Result<void> failure_batch(const StoredV1Record& source, MergeOperationRecordV1& next,
                           const authority::ParticipantFailurePayload& payload, bool existing_action,
                           bool owned_resolution);

TransitionEffect failure_effect(std::uint8_t kind, const authority::ParticipantFailurePayload& payload);

// The ids, in the given order, whose participant exists and is still planned.
std::vector<std::string> later_planned(const MergeOperationRecordV1& record, const std::vector<std::string>& ids);

// The selected targets after the member whose participant is still planned, in order: those a
// failure of the member makes unattempted. None when the member is not a selected target.
std::vector<std::string> planned_after(const MergeOperationRecordV1& record, const std::string& member_id);

// The member is a selected target and `later` lists, in order, exactly the selected targets after
// it whose participant exists and is still planned.
bool exact_later_planned(const MergeOperationRecordV1& source, const std::string& member_id,
                         const std::vector<std::string>& later);

// Drops the member's pending action that never started: from executing or halted, the token in
// ("participant_action", "not_started").
Result<void> abandon(const StoredV1Record& source, MergeOperationRecordV1& next,
                     const authority::VerifiedParticipantNotStarted& token);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::participant
