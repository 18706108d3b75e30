#pragma once

// The exact look at one participant's live repository that every decision about it starts from:
// its live facts, their comparison with the record, and where an interrupted pending action
// stands. Reads only; nothing here changes a repository or the record. Errors of the repository
// carry the participant as member (unless they already name one).

#include <filesystem>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/status.hpp"
#include "workspace_ops/merge/status/live_state.hpp"

namespace qov_core::workspace_ops::merge::status {

// The participant's observation for status and the forward lifecycle. A participant whose
// directory is missing or is no repository is observed as missing; a pending action is
// reconciled; a conflicted participant without drift has its native merge checked.
Result<model::status::MergeParticipantObservation> observe_participant(
    const operation::OperationServices& services, const std::filesystem::path& root,
    std::string_view member_id, const model::common::MergeParticipantRecord& participant);

// The live facts of the repository at `repository`. A failed read of the native merge is kept
// as its message, not returned.
Result<ParticipantLiveState> read_live_participant(const operation::OperationServices& services,
                                                   const std::filesystem::path& repository, std::string_view member_id,
                                                   const model::common::MergeParticipantRecord& participant);

// The recorded commits the repository lacks, each id asked about once, under its first label.
Result<std::vector<MissingObject>> missing_recorded_objects(const operation::OperationServices& services,
                                                           const std::filesystem::path& repository,
                                                           std::string_view member_id,
                                                           const model::common::MergeParticipantRecord& participant);

// Where the participant's pending action stands; a missing repository is a Mismatch that says so.
Result<PendingActionReconciliation> reconcile_pending_action(const operation::OperationServices& services,
                                                             const std::filesystem::path& root,
                                                             std::string_view member_id,
                                                             const model::common::MergeParticipantRecord& participant);
Result<PendingActionReconciliation> reconcile_pending_action_from_live(
    const operation::OperationServices& services, const std::filesystem::path& repository,
    std::string_view member_id, const model::common::MergeParticipantRecord& participant,
    const ParticipantLiveState& live);

}  // namespace qov_core::workspace_ops::merge::status
