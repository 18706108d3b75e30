/*
 * Takes one rollback action through a series of gates and hands it to the lane executor that fits
 * its journal entry. Inside run, the lease and the durable state are checked first, then the
 * action against the pending entry, then the live prefix, so a mismatch visible in the record is
 * refused before the prefix is classified. The pending entry's alternative then picks the
 * participant, evidence or root metadata executor. Success and error both leave through execute as
 * a diagnostic.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_execute.hpp"

#include "git/repository_support.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/rollback/root_metadata.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_prefix.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

namespace {

namespace lane = merge::rollback;
using Pending = model::v1::journal::PendingRollbackActionV1;

std::unexpected<ModelError> unsupported(std::string message) {
    return std::unexpected(ModelError(ErrorCode::MergePhaseUnsupported, std::move(message)));
}

Result<void> run(const OperationServices& services, const store::V1MutationLease& lease, const StoredV1Record& stored,
                 const authority::PhysicalActionKind& action, git::KeptRepositories* kept) {
    const auto& record = stored.record;
    if (!lease.covers(stored.root, stored.record_path) ||
        record.state != model::lifecycle::OperationState::RollingBack) {
        return unsupported("rollback execution is outside its checked lease or durable state");
    }
    const auto* rollback = std::get_if<authority::PhysicalActionKind::Rollback>(&action.value);
    if (rollback == nullptr) return unsupported("rollback executor received another action kind");
    // The entries are compared by value, not just by kind: an action holding one evidence step is
    // refused once the journal names the next one.
    if (!record.pending_rollback || *record.pending_rollback != rollback->action) {
        return unsupported("rollback executor action does not match the persisted journal");
    }
    {
        // Only reads; the scope ends before the lane executor changes anything.
        const git::KeptRepositories::Reads reads(kept);
        const git::RepositoryReuse reuse;
        // False means the prefix was read and has moved, which gets its own refusal; an error
        // while reading it is returned unchanged.
        if (!QOV_TRY(classify_rollback_aggregate(services, stored, position(record), git::CheckoutProof::Witnessed))) {
            return fail(prefix_drifted());
        }
    }

    const auto& entry = rollback->action.value;
    if (const auto* participant = std::get_if<Pending::Participant>(&entry)) {
        const auto* row = model::common::find_participant(record.participants, participant->member_id);
        if (row == nullptr) return unsupported("rollback participant is missing from the checked record");
        return lane::execute_v1_participant_rollback(services, stored.root, record, participant->member_id, *row,
                                                     participant->action);
    }
    if (const auto* evidence = std::get_if<Pending::PublicationEvidence>(&entry)) {
        return lane::execute_v1_evidence_rollback(services, stored.root, record, evidence->next_step);
    }
    // The participant and evidence alternatives have already returned, so this get relies on root
    // metadata being the last one. A further alternative in the entry would throw here unless it
    // gets its own branch above.
    return lane::execute_v1_root_metadata_rollback(services, stored.root, record,
                                                   std::get<Pending::SelectedRootMetadata>(entry).next_step);
}

}  // namespace

authority::ExecutionDiagnostic execute(const OperationServices& services, const store::V1MutationLease& lease,
                                       const StoredV1Record& stored, const authority::PhysicalActionKind& action,
                                       git::KeptRepositories* kept) {
    return forward::diagnostic_of(run(services, lease, stored, action, kept));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
