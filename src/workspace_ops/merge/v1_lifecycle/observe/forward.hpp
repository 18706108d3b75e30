#pragma once

// The exact observer of one participant's forward lane. Before the engine may change a participant
// repository it freezes the participant's next step from the live repository and the frozen
// inputs of the record (preparation); after the engine has authorised, and perhaps run, that step
// it decides between "not started", "completed" with the settled row, and ambiguous (action
// outcome); and when a merge resumes from recovery it proves that the live workspace still is what
// the record says it left (recovery origin). Every answer is a fact bound to the record and the
// request it answers. Reads only: repositories through the status observation and the Git
// backend, never writing either; a refusal leaves record and repositories as they were.
//
// A refusal about a participant carries its member id and path (`member_error`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/merge_support_records.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/vocabulary.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_participant.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::forward {

using model::common::ConflictFileEvidence;
using model::common::MergeParticipantRecord;
using model::common::PendingMergeAction;
using model::lifecycle::MergeExecutionMode;
using model::lifecycle::ParticipantState;
using model::v1::MergeOperationRecordV1;
using operation::OperationServices;

// ParticipantPreparation, ParticipantAction and Recovery. `executed` says that this invocation
// started the participant's action: only then does an expected conflict record its file evidence.
Result<BoundExactObservation> observe_forward(const OperationServices& services,
                                              const operation::OperationContext& context,
                                              const StoredV1Record& stored, const BoundObservationRequest& request,
                                              bool executed);

// Before `continue` prepares anything: every other selected target must be ready to continue;
// the first that is not refuses with MergeDrift "participant is not ready to continue; blockers:
// {}".
Result<void> preflight_continue_siblings(const OperationServices& services, const StoredV1Record& stored,
                                         std::string_view member_id);

// Right before the participant's action runs: the persisted pending action is still the authorised
// one and the repository is still at its retry point. Every refusal is MergeRecoveryRequired.
Result<void> verify_participant_action(const OperationServices& services, const StoredV1Record& stored,
                                       std::string_view member_id, const PendingMergeAction& action);

// The participant row, or MergeRecordUnreadable "merge record is missing participant '{}'".
Result<const MergeParticipantRecord*> participant(const MergeOperationRecordV1& record, std::string_view member_id);

// Names the participant unless the error names a member already.
ModelError member_error(ModelError error, std::string_view member_id, const MergeParticipantRecord& participant);

// `member_error`, after re-coding an error of the ambiguity class as RecoveryEvidenceMismatch (its
// earlier member is replaced).
ModelError recovery_mismatch(ModelError error, std::string_view member_id, const MergeParticipantRecord& participant);

// DirtyMember, MergeDrift, MergeRecoveryRequired and AcceptanceInputDrift: the live repository is
// not what the record expects, which makes the step ambiguous rather than failed.
bool ambiguity_class(const ModelError& error);

// The state a participant settles in once its pending action of this kind has completed.
ParticipantState settled_state(model::common::PendingMergeActionKind kind);

// The settled row: state, resulting commit, conflict paths and evidence replaced, the expected
// merge head the source commit exactly when conflicted, error and pending action cleared.
MergeParticipantRecord outcome_row(const MergeParticipantRecord& participant, ParticipantState state,
                                   std::optional<std::string> resulting_commit, std::vector<std::string> conflict_paths,
                                   std::vector<ConflictFileEvidence> conflict_evidence);

// The settled row bound as a completed participant outcome.
Result<ExactObservationFact> participant_outcome(const StoredV1Record& stored, const std::string& member_id,
                                                 MergeParticipantRecord row);

// The participant failed to prepare: its failed row with the error, and the planned targets after
// it, which become unattempted.
Result<ExactObservationFact> preparation_failure(const StoredV1Record& stored, const std::string& member_id,
                                                 const MergeParticipantRecord& participant, ModelError error);

// The ids, in the given order, whose participant exists and is still planned: the reducer's own
// rule, so that a failure it is handed passes its check.
using transition::reduce::participant::later_planned;

// MergeValidationFailed "ff_only cannot prepare a true merge" for a true merge under ff_only.
Result<void> validate_mode(MergeExecutionMode mode, git::GitMergeClass merge_class);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::forward
