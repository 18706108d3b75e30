#pragma once

// The one place where the forward half of a merge changes a participant repository: it runs
// exactly the pending action the participant's row has frozen and the engine has authorised, and
// decides nothing new. Before touching the repository it proves again that the persisted action is
// the authorised one and that the repository still stands at the action's retry point; afterwards
// it accepts only the result the frozen action promised. Whether the step counts as done is for
// the next observation to say.

#include <string_view>

#include "git/repository_support.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::forward::execute {

// Runs the authorised `action` of the participant. Backend refusals come back unchanged; an action
// that does not decode against its row, or a result outside its contract, is MergeRecoveryRequired.
// The check before it reads through `kept` (the runtime's kept repositories, none for fresh
// openings); the action writes through an opening of its own, after which the caller drops what
// `kept` holds of the participant.
Result<void> participant(const operation::OperationServices& services, const StoredV1Record& stored,
                         std::string_view member_id, const model::common::PendingMergeAction& action,
                         git::KeptRepositories* kept = nullptr);

// The backend's result is the one the plan promised: up to date at the before commit, a
// fast-forward at the source commit, an expected conflict with no commit, a merge with a commit.
// MergeRecoveryRequired "participant backend returned a result outside the frozen action contract"
// otherwise.
Result<void> validate_result(const model::common::MergeParticipantRecord& participant, const git::GitPreparedMerge& plan,
                             const git::GitIntegrateResult& result);

// Names the participant unless the error names a member already.
ModelError member(ModelError error, std::string_view member_id, const model::common::MergeParticipantRecord& participant);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::forward::execute
