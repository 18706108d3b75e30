#pragma once

// The rollback lane's exact observer: everything that undoes a merge is looked at here, one step
// at a time, in the rollback's fixed order (the publication evidence, then the participants from
// the last selected target to the first, then the selected root's manifest and lock, then the
// end). It answers a participant action an abort found in flight, the entry into the rollback, the
// rollback cursor and the recovery of a rollback, each with exactly one fact bound to the record
// and the request: the next journal entry, its proof of not having started or of being done, the
// prepared entry, the exhaustion, or the ambiguity that sends the record to recovery. A live state
// that is neither before nor after is that ambiguity, never an error and never a repair. Reads
// only.

#include <string>
#include <string_view>

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/handoff.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

using resolve::BoundExactObservation;
using authority::BoundObservationRequest;
using resolve::ExactObservationFact;
using model::common::MergeParticipantRecord;
using operation::OperationServices;

// ParticipantAction and RollbackEntry under Abort, RollbackCursor, and Recovery; anything else is
// MergeRecoveryRequired "rollback lane received a non-rollback observation".
Result<BoundExactObservation> observe(const OperationServices& services, const operation::OperationContext& context,
                                      const StoredV1Record& stored, const BoundObservationRequest& request);

// The member's row, or MergeRecordUnreadable "rollback participant '{}' is missing".
Result<const MergeParticipantRecord*> participant(const model::v1::MergeOperationRecordV1& record,
                                                  std::string_view member_id);

// MergeRecoveryRequired with `message`, naming the participant.
ModelError member_error(std::string_view member_id, const MergeParticipantRecord& row, std::string message);

// The ambiguity of the record's current step, which the engine turns into recovery.
Result<ExactObservationFact> ambiguity(const StoredV1Record& stored);

// The verified end of the rollback: the cursor is complete (or at the selected root's metadata,
// which then holds the baseline, whose digests it reports) and `prefix` is this record's.
Result<authority::VerifiedRollbackExhausted> rollback_exhausted(const OperationServices& services,
                                                                const StoredV1Record& stored,
                                                                const authority::VerifiedRollbackPrefix& prefix);

// The rollback entry that retires a participant predecessor (its outcome recorded, or its unstarted
// action dropped) in the same rewrite.
Result<authority::PreparedRollbackEntry> prepare_entry(const OperationServices& services, const StoredV1Record& stored,
                                                       const transition::reverse_entry::EntryPredecessor& predecessor);

// The rollback's own reverse-entry visitor: the hand-off it is given must describe the previewed
// entry, then the rollback preflight and the publication-evidence preflight run on the anticipated
// record, and the verified entry preflight is issued with the prefix at the entry.
class RollbackEntryHandoffVisitor final
    : public transition::reverse_entry::SealedReverseEntryVisitor<authority::VerifiedRollbackEntryPreflight> {
  public:
    RollbackEntryHandoffVisitor(OperationServices services, const authority::VerifiedPublicationHandoff& handoff)
        : services_(std::move(services)), handoff_(handoff) {}

  private:
    Result<authority::VerifiedRollbackEntryPreflight> inspect(const StoredV1Record& stored,
                                                              const model::v1::MergeOperationRecordV1& anticipated,
                                                              authority::V1LifecycleRequest request,
                                                              authority::ReverseEntryKind kind,
                                                              const authority::PayloadDigest& anticipated_sha256) const override;

    OperationServices services_;
    const authority::VerifiedPublicationHandoff& handoff_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
