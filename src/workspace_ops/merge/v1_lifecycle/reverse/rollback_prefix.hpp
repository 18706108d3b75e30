#pragma once

// The prefix of a rollback that the record says is done, held against the live workspace. Every
// rollback step rests on what was rolled back before it staying exactly as the rollback left it:
// the participants already aborted or rolled back, the publication evidence once it is rolled
// back, and the selected root's metadata once the root is rolled back itself. Before a step is
// chosen, run, declared the last one, entered or resumed from recovery, the live workspace is
// classified against that prefix; a prefix that moved is reported, never repaired, and the caller
// refuses or enters recovery in its own words. Reads only.

#include <optional>
#include <string>
#include <vector>

#include "git/checkout_proof.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

using authority::RollbackAggregatePayload;
using authority::RollbackAggregatePosition;
using operation::OperationServices;

// Where the rollback of the record stands: its pending journal entry, or else the next step the
// rollback order names.
RollbackAggregatePosition position(const model::v1::MergeOperationRecordV1& record);

// A rolling-back recovery resumes at its pending entry; without one RecoveryEvidenceMismatch
// "rollback recovery has no exact pending action".
Result<RollbackAggregatePosition> recovery_position(const model::v1::MergeOperationRecordV1& record);

// The selected targets already aborted or rolled back before `position`: from the last target
// backwards up to the pending or next participant, or every target, first to last, once the
// participants are done; none before the participants.
std::vector<std::string> completed_prefix(const model::v1::MergeOperationRecordV1& record,
                                          const RollbackAggregatePosition& position);

// The completed prefix as it stands live, with its projection digest; nothing when the live
// workspace no longer matches it. A completed participant whose row is gone is
// RecoveryEvidenceMismatch "terminal rollback participant disappeared"; errors of the
// observations pass through.
Result<std::optional<RollbackAggregatePayload>> classify_rollback_aggregate(const OperationServices& services,
                                                                            const StoredV1Record& stored,
                                                                            const RollbackAggregatePosition& position);

// The same, where the completed participants' checkouts may be proved by this invocation's
// witnesses: between the steps of a rollback already entered, never at its entry, before its end
// or in recovery, which compare in full.
Result<std::optional<RollbackAggregatePayload>> classify_rollback_aggregate(const OperationServices& services,
                                                                            const StoredV1Record& stored,
                                                                            const RollbackAggregatePosition& position,
                                                                            git::CheckoutProof proof);

// The classification bound with ("@operation", "rollback_prefix", "aggregate_verified"); a
// mismatch is RecoveryEvidenceMismatch "live rollback aggregate prefix has drifted".
Result<authority::VerifiedRollbackPrefix> issue_verified_rollback_prefix(const OperationServices& services,
                                                                         const StoredV1Record& stored,
                                                                         const RollbackAggregatePosition& position);

// RecoveryEvidenceMismatch "live rollback aggregate prefix has drifted".
ModelError prefix_drifted();

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
