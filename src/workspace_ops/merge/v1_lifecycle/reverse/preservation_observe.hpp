#pragma once

// The preservation lane's exact observer: an abort that keeps the post-merge work enters the lane
// here. It answers the entry (the workspace may begin to preserve, or the publication evidence the
// engine must record first), a participant action an interrupted forward run left pending when
// preservation is asked for (its outcome or its abandonment joined to the entry in one rewrite),
// the cursor of a record already preserving (the phases and the cursor answer it), and the recovery
// of an interrupted preservation. Each answer is one fact bound to the record and the request. A
// refusal changes nothing: the entry is prepared from observations only.

#include <string>
#include <string_view>

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

// ParticipantAction and PreservationEntry under Preserve, PreservationCursor, and Recovery of a
// preserving origin. Any other observation is PreservationEvidenceMismatch "preservation lane
// received another observation"; the recovery refusals are RecoveryEvidenceMismatch.
Result<resolve::BoundExactObservation> observe(const operation::OperationServices& services,
                                                 const operation::OperationContext& context,
                                                 const StoredV1Record& stored,
                                                 const authority::BoundObservationRequest& request);

// No participant action pending: the prepared preservation entry, or the publication evidence to
// record first.
Result<resolve::ExactObservationFact> observe_entry(const operation::OperationServices& services,
                                                      const StoredV1Record& stored);

// A participant action of `member_id` pending when preservation is asked for: not started, it is
// abandoned in the entry's rewrite; settled in a halted merge, its outcome is recorded in it;
// anything else the forward observation found comes back unchanged.
Result<resolve::ExactObservationFact> observe_preserve_participant(
    const operation::OperationServices& services, const operation::OperationContext& context,
    const StoredV1Record& stored, const authority::BoundObservationRequest& request, std::string_view member_id);

// The entry that retires the participant predecessor in the same rewrite; publication evidence
// still to be recorded refuses ("participant preservation entry must first record publication
// evidence").
Result<authority::PreparedPreservationEntry> prepare_participant_entry(
    const operation::OperationServices& services, const StoredV1Record& stored,
    const transition::reverse_entry::EntryPredecessor& predecessor);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
