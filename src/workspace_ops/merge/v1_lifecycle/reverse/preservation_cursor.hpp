#pragma once

// Where an aborting merge's preservation stands, recomputed at every observation from the owner
// plans, each owner's evidence row and the record's one pending preservation step. The cursor walks
// the owners twice: first each owner's backup ref and then its stash (or the artifact no-op of a
// clean owner), then each owner's branch reset (or its no-op); when every owner is done it hands
// over to the rollback. It answers the next step's intent, the pending step's observation (the
// phases), or the rollback entry; a durable prefix that is no longer exact (the bundle, an earlier
// owner's step, a later owner's evidence) is refused, never repaired. Reads only.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_phases.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

using resolve::ExactObservationFact;
using authority::PreservationCursorPosition;
using model::common::PreservationEvidence;
using operation::OperationServices;
using preserve::plan::V1PreservationOwnerPlan;

// The cursor's fact for a record in preserving: the pending step's observation, else the next
// step's intent or no-op, else the rollback entry once every owner is done.
Result<resolve::ExactObservationFact> observe_cursor(const operation::OperationServices& services,
                                                       const operation::OperationContext& context,
                                                       const StoredV1Record& stored);

// Whether a record in recovery from preserving may resume: its pending step, on an exact prefix, is
// not started, done or pending durability. No pending step is refused.
Result<bool> pending_recovery_is_exact(const operation::OperationServices& services,
                                       const StoredV1Record& stored);

// The durable prefix before `action` is still exact; the executor asks it before acting.
Result<void> execution_prefix_is_exact(const operation::OperationServices& services,
                                       const StoredV1Record& stored,
                                       const model::v1::journal::PendingPreservationActionV1& action);
// The same, answering the owners it planned, which are the executor's owners: nothing changes
// between the check and the step.
Result<std::vector<V1PreservationOwnerPlan>> exact_execution_owners(
    const operation::OperationServices& services, const StoredV1Record& stored,
    const model::v1::journal::PendingPreservationActionV1& action);

// The plan of the action's owner; "pending preservation owner is outside the frozen owner order"
// when there is none.
Result<const preserve::plan::V1PreservationOwnerPlan*> plan_for_action(
    std::span<const preserve::plan::V1PreservationOwnerPlan> owners,
    const model::v1::journal::PendingPreservationActionV1& action);

// ---- the cursor's parts, each over the owner's evidence row (none counts as an empty row)

Result<bool> backup_complete(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);
Result<bool> stash_complete(LiveOwners& live, const V1PreservationOwnerPlan& plan);
Result<bool> artifact_noop_needed(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);
Result<bool> reset_complete(LiveOwners& live, const V1PreservationOwnerPlan& plan);
Result<bool> reset_noop_needed(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);

Result<ExactObservationFact> backup_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);
Result<ExactObservationFact> stash_intent(LiveOwners& live, const V1PreservationOwnerPlan& plan);
Result<ExactObservationFact> reset_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);
Result<ExactObservationFact> artifact_noop_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);
Result<ExactObservationFact> reset_noop_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan);

// The verified prefix token for the owner at `position`.
Result<authority::VerifiedPreservationCursorPrefix> issue_prefix(const StoredV1Record& stored,
                                                                 const V1PreservationOwnerPlan& plan,
                                                                 const PreservationCursorPosition& position);

// The position a pending action stands at.
PreservationCursorPosition position_of(const model::v1::journal::PendingPreservationActionV1& action);

// The owner's row with the no-op commit (its backup commit, else its protected commit) and the
// reset commit (its protected commit) set where asked and not yet there.
Result<PreservationEvidence> marker_row(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan,
                                        bool set_noop, bool set_reset);

// The plan's owner id and member path on an error that names no member yet.
ModelError attach_plan(ModelError error, const V1PreservationOwnerPlan* plan);

// The bundle file is exactly the bundle of every owner's durable stash.
Result<void> verify_bundle_prefix(LiveOwners& live);
// Everything before the pending action is done and still exact: the bundle, and each owner's
// steps the action's position assumes.
Result<void> verify_pending_prefix(LiveOwners& live, const V1PreservationOwnerPlan& pending_owner,
                                   const model::v1::journal::PendingPreservationActionV1& action);
// Before a backup or stash intent for the owner at `index`: no later owner has evidence yet.
Result<void> reject_later_durable_owner(const StoredV1Record& stored, std::span<const V1PreservationOwnerPlan> owners,
                                        std::size_t index, const V1PreservationOwnerPlan& plan);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
