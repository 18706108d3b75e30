/*
 * Carries one journalled preservation step through to a single checked Git or bundle call and
 * folds the result into a diagnostic. Control passes a row of gates, then the planning of the
 * owners, then a dispatch on the kind of action. Stash and reset steps ask for a root preservation
 * spec: with one, the phase is translated into a root step, and without one a single phase is
 * legal. The expected commits and digests come from the journalled action, so a workspace that has
 * moved since the journal was written is for the checked calls to refuse.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_execute.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "git/repository.hpp"
#include "git/repository_support.hpp"
#include "workspace_ops/merge/preserve/artifacts.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_cursor.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_phases.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/runtime.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

namespace {

namespace journal = model::v1::journal;
using Action = journal::PendingPreservationActionV1;
using StashPhase = journal::PreservationStashPhaseV1;
using ResetPhase = journal::PreservationRefResetPhaseV1;

// Each refusal built here is returned before the mutating call of its path, so it leaves the
// workspace as it was.
std::unexpected<ModelError> unsupported(std::string message) { return std::unexpected(route_error(std::move(message))); }

// Drops the value of a checked Git call and keeps its error. The executor reports no evidence of
// its own; the stash object, for example, is read back by the next observation.
template <class T>
Result<void> done(Result<T> result) {
    if (!result) return std::unexpected(std::move(result).error());
    return {};
}

// The bundle phase is taken first because it is the same call for root and plain owners, and
// because it needs the whole owner list, where the other phases need just this owner's plan.
Result<void> stash(const operation::OperationServices& services, const StoredV1Record& stored,
                   std::span<const V1PreservationOwnerPlan> owners, const V1PreservationOwnerPlan& plan,
                   const Action::Stash& step) {
    const auto& record = stored.record;
    if (step.phase == StashPhase::WriteBundle) {
        return preserve::checked_bundle::v1_write_bundle_checked(*services.fs, *services.git, stored.root, record,
                                                                 owners, step.owner);
    }
    if (step.phase == StashPhase::Complete) return unsupported("complete stash phase has no physical mutation");
    // The spec is built from the same record, plan and head commit as in observe_stash. Both sides
    // must choose the same route, or a step would be run one way and judged another.
    const auto spec = QOV_TRY(preserve::artifacts::v1_root_preservation_spec(*services.git, record, plan, step.head_commit));
    if (spec) {
        return done(services.git->execute_root_preservation_step_checked(
            plan.repository_path, *spec, QOV_TRY(stash_step(step.phase, record.merge_id)),
            stash_guard(step.phase, step.preimage_sha256)));
    }
    // A plain owner has no managed files to normalise or restore, so a journal that stands at
    // NormalizeMarker for one is refused here instead of being run as a stash.
    if (step.phase != StashPhase::CreateStash) return unsupported("non-root stash carries a root-only phase");
    return done(services.git->stash_for_merge_preservation_checked(plan.repository_path, record.merge_id,
                                                                   plan.recorded_branch, step.head_commit,
                                                                   step.preimage_sha256, true));
}

// A reset moves the recorded branch from expected_commit to restore_commit. No image digest goes
// with the root step, unlike the stash phases up to CreateStash.
Result<void> reset(const operation::OperationServices& services, const StoredV1Record& stored,
                   const V1PreservationOwnerPlan& plan, const Action::ResetAttachedRef& step) {
    if (step.phase == ResetPhase::Complete) return unsupported("complete reset phase has no physical mutation");
    const auto spec =
        QOV_TRY(preserve::artifacts::v1_root_preservation_spec(*services.git, stored.record, plan, step.expected_commit));
    if (spec) {
        return done(services.git->execute_root_preservation_step_checked(plan.repository_path, *spec,
                                                                         QOV_TRY(reset_step(step.phase)), std::nullopt));
    }
    if (step.phase != ResetPhase::ResetRef) return unsupported("non-root reset carries a root-only phase");
    // Both ends of the move are passed, so the call can tell a branch still at the expected commit
    // from one that has gone elsewhere.
    return done(services.git->set_branch_target_checked(plan.repository_path, step.branch, step.expected_commit,
                                                        step.restore_commit));
}

Result<void> run(const operation::OperationServices& services, const store::V1MutationLease& lease,
                 const StoredV1Record& stored, const authority::PhysicalActionKind& kind, git::KeptRepositories* kept) {
    const auto& record = stored.record;
    // The lease must cover the root and the record path together, and the durable state must
    // already be Preserving; a record that is still halted may not have its work touched.
    if (!lease.covers(stored.root, stored.record_path) || record.state != model::lifecycle::OperationState::Preserving) {
        return unsupported("preservation execution is outside its checked lease or durable state");
    }
    const auto* preservation = std::get_if<authority::PhysicalActionKind::Preservation>(&kind.value);
    if (preservation == nullptr) return unsupported("preservation executor received another action kind");
    const Action& action = preservation->action;
    // The whole action is compared, phase included. A caller holding CreateStash while the record
    // has advanced to WriteBundle is refused, so a stale action cannot repeat an earlier step.
    if (!record.pending_preservation || *record.pending_preservation != action) {
        return unsupported("preservation executor action does not match the persisted journal");
    }
    std::vector<V1PreservationOwnerPlan> owners;
    {
        // The prefix check and the owners' plans only read, and plan every owner: each repository
        // is opened once for them (or kept from the observations), and the scope ends before the
        // step changes anything.
        const git::KeptRepositories::Reads reads(kept);
        const git::RepositoryReuse reuse;
        owners = QOV_TRY(exact_execution_owners(services, stored, action));
    }
    const auto index = preserve::plan::find_owner_plan(owners, action.owner());
    if (!index) return unsupported("preservation owner is outside the frozen owner order");
    // This reference points into the local vector, which must stay unchanged until the chosen step
    // has returned.
    const V1PreservationOwnerPlan& plan = owners[*index];

    if (const auto* backup = std::get_if<Action::BackupRef>(&action.value)) {
        // The target commit is given for the branch and for the new ref alike. This matches
        // observe_backup, which reports the action as not started while the recorded branch is
        // attached at that same commit.
        return services.git->create_backup_ref_checked(plan.repository_path, plan.recorded_branch, backup->target_commit,
                                                       backup->name, backup->target_commit);
    }
    if (const auto* step = std::get_if<Action::Stash>(&action.value)) {
        // The bundle's write lists the stashes of every owner before this one: through the kept
        // repositories, which the observations just read, instead of opening each again.
        const git::KeptRepositories::Reads reads(step->phase == StashPhase::WriteBundle ? kept : nullptr);
        return stash(services, stored, owners, plan, *step);
    }
    // The reset is what remains after the two tests above. A further kind of action would need its
    // own branch, since std::get throws on another alternative.
    return reset(services, stored, plan, std::get<Action::ResetAttachedRef>(action.value));
}

}  // namespace

authority::ExecutionDiagnostic execute(const operation::OperationServices& services,
                                       const store::V1MutationLease& lease, const StoredV1Record& stored,
                                       const authority::PhysicalActionKind& action, git::KeptRepositories* kept) {
    return forward::diagnostic_of(run(services, lease, stored, action, kept));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
