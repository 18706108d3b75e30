#pragma once

// The finalization observer: the three observations that follow the participants once all have
// settled (every participant complete, the accepted workspace, the root publication) and the
// verification of a merge that went to recovery while finalizing. It also owns the one ambiguous
// fact every forward observer answers with when the live workspace is neither the "before" nor
// the "after" of the step the record expects.
//
// The observation of the finalization and the verification of a finalizing recovery origin are
// not built yet: both refuse with MergePhaseUnsupported and say so, so that a merge whose
// participants have all settled stops there with its record intact.

#include "git/operation_services.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/resolve/facts.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority::observation::finalization {

// The record's current state as the recovery origin, bound with ("@operation", "enter_recovery",
// "ambiguous"); a completed, aborted or recovery-required record has no new origin and is refused
// with the authority refusal "terminal/recovery state has no new ambiguity origin".
Result<ExactObservationFact> ambiguity(const StoredV1Record& stored);

// ParticipantsComplete, Acceptance and Publication.
Result<BoundExactObservation> observe_finalization(const operation_context::OperationServices& services,
                                                   const operation::OperationContext& context,
                                                   const StoredV1Record& stored, const BoundObservationRequest& request);

// A recovery whose recorded origin is finalizing still stands on the live workspace.
Result<void> verify_finalization_recovery_origin(const operation_context::OperationServices& services,
                                                 const StoredV1Record& stored);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority::observation::finalization
