#include "workspace_ops/merge/v1_lifecycle/forward/runtime.hpp"

#include <optional>

#include "git/repository_support.hpp"
#include "git/status_reuse.hpp"
#include "git/worktree_scan.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"
#include "workspace_ops/merge/v1_lifecycle/finalization/execute.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/execute.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::forward {

namespace {

using authority::ExecutionDiagnostic;
using authority::PhysicalActionKind;
using K = authority::ObservationKindName;

bool covers(const store::V1MutationLease& lease, const StoredV1Record& stored) {
    return lease.covers(stored.root, stored.record_path);
}

}  // namespace

// Member, path, context and meta of the error are dropped: the diagnostic is bound into the
// attempt, which names its action already.
ExecutionDiagnostic diagnostic_of(const Result<void>& done) {
    if (done) return ExecutionDiagnostic::success();
    return ExecutionDiagnostic::failed(done.error().code, done.error().message);
}

// Whatever it reports, the action may have written the participant (the workspace root, when it
// is the one). One whose path cannot be found has nothing kept for it left either.
void ForwardRuntime::forget_written(const StoredV1Record& stored, const std::string& member_id) {
    const auto* row = model::common::find_participant(stored.record.participants, member_id);
    if (row == nullptr) return kept_.forget_all();
    const auto repository = status::validated_participant_path(*services_.fs, stored.root, member_id, *row);
    if (!repository) return kept_.forget_all();
    kept_.forget(*repository);
}

Result<resolve::BoundExactObservation> ForwardRuntime::observe(const StoredV1Record& stored,
                                                                 const authority::BoundObservationRequest& request) {
    namespace lane = observe::forward;
    const auto& key = request.key();
    // An observation only reads, and it asks each repository it looks at several questions (its
    // state, HEAD, status, the recorded commits): each is opened once for all of them, and stays
    // open for the next observation until an action writes it.
    const git::KeptRepositories::Reads reads(&kept_);
    const git::RepositoryReuse reuse;
    const git::worktree_scan::KeptScanThreads scans(&scan_threads_);
    // A preparation's status, asked again by the planner's own clean-worktree check, is scanned
    // once. Other observations read afresh: an outcome check sets its witness before it reads.
    std::optional<git::StatusReuse> statuses;
    if (key.kind.name == K::ParticipantPreparation) statuses.emplace();
    switch (key.kind.name) {
        case K::ParticipantsComplete:
        case K::Acceptance:
        case K::Publication:
            return observe::finalization::observe_finalization(services_, context_, stored, request);
        case K::ParticipantPreparation:
            if (key.request == authority::V1LifecycleRequest::Continue && !continue_preflight_done_) {
                QOV_TRY(lane::preflight_continue_siblings(services_, stored, key.kind.member_id));
                continue_preflight_done_ = true;
            }
            return lane::observe_forward(services_, context_, stored, request, false);
        case K::ParticipantAction:
            return lane::observe_forward(services_, context_, stored, request,
                                            executed_.contains(key.kind.member_id));
        case K::Recovery: return lane::observe_forward(services_, context_, stored, request, false);
        case K::PreservationEntry:
        case K::PreservationCursor:
        case K::RollbackEntry:
        case K::RollbackCursor:
        case K::Archive: break;
    }
    return fail(ErrorCode::MergePhaseUnsupported, "v1 forward runtime received an unsupported reverse-lifecycle observation");
}

ExecutionDiagnostic ForwardRuntime::execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                            const PhysicalActionKind& action) {
    if (!covers(lease, stored)) {
        return ExecutionDiagnostic::failed(ErrorCode::MergeRecoveryRequired,
                                           "v1 forward action is outside the retained mutation lease");
    }
    if (const auto* participant = std::get_if<PhysicalActionKind::Participant>(&action.value)) {
        // Counted before it runs: an attempt that fails has still been started by this run.
        executed_.insert(participant->member_id);
        const git::worktree_scan::KeptScanThreads scans(&scan_threads_);
        auto done = execute::participant(services_, stored, participant->member_id, participant->action, &kept_);
        forget_written(stored, participant->member_id);
        return diagnostic_of(done);
    }
    if (const auto* publication = std::get_if<PhysicalActionKind::Publication>(&action.value)) {
        if (!covers(lease, stored)) {
            return ExecutionDiagnostic::failed(ErrorCode::MergeRecoveryRequired,
                                               "v1 finalization action is outside the retained mutation lease");
        }
        auto done = finalization::execute::publication(services_, stored, publication->action);
        // The publication writes the root, and its witness checks may have opened any participant.
        kept_.forget_all();
        return diagnostic_of(done);
    }
    return ExecutionDiagnostic::failed(ErrorCode::MergePhaseUnsupported,
                                       "v1 forward runtime received a reverse or archive physical action");
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::forward
