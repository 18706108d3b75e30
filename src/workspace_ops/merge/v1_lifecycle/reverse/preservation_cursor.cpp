/*
 * Finds the next step in preserving the owners' work before a merge is rolled back, and proves
 * that all earlier steps are really in place. observe_cursor plans the owners from the live
 * workspace; with a step pending it verifies everything before that step and observes it,
 * otherwise next_step looks for the first one due. A first pass over the owners handles backup
 * refs and stashes, and a second handles resets, so nothing is reset until every owner's work is
 * kept. Each call yields one fact, whose token binds the owner, the position and either a journal
 * action or an updated evidence row. When both passes find nothing, the rollback entry is
 * prepared.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_cursor.hpp"

#include <utility>

#include "git/preservation.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/handoff.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_entry.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_observe.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

namespace {

namespace journal = model::v1::journal;
namespace plan_ns = preserve::plan;
namespace bundle = preserve::checked_bundle;
namespace entry = transition::reverse_entry;
namespace handoff = observe::finalization::handoff;
using authority::AuthorityIssuer;
using resolve::CompletedObservation;
using authority::PreservationPayload;
using resolve::PreservationStepFact;
using Pending = journal::PendingPreservationActionV1;
using Position = PreservationCursorPosition;
using Q = authority::V1LifecycleRequest;

// Used where no owner can be blamed. Where one is known, owner_cursor_refusal builds the error
// from the owner and its member path instead.
std::unexpected<ModelError> cursor_refusal(std::string message) {
    return fail(ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

std::unexpected<ModelError> owner_cursor_refusal(const V1PreservationOwnerPlan& plan, std::string message) {
    return fail(plan_ns::owner_error(plan.owner, plan.member_path, std::move(message)));
}

// The owner's row, or an empty one.
Result<PreservationEvidence> row_of(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    // An absent row and an empty one look alike after this call. Code that must tell them apart,
    // such as reject_later_durable_owner, asks for the evidence directly.
    auto row = QOV_TRY(plan_ns::v1_owner_evidence(stored.record, plan.owner));
    return row.value_or(PreservationEvidence{});
}

template <class Token>
Result<ExactObservationFact> cursor_step(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan,
                                        std::string step, Position position, std::optional<Pending> pending,
                                        std::optional<PreservationEvidence> evidence) {
    // The prefix is issued before the position is moved into the payload, and both carry the same
    // owner and position. Issuing it later would read a moved-from position.
    auto prefix = QOV_TRY(issue_prefix(stored, plan, position));
    const auto& slot = authority::slot_of(Token::id);
    // An intent fills pending and leaves the evidence empty, while a no-op does the reverse: it
    // has no physical action to journal and only brings a new row.
    PreservationPayload payload{plan.owner, std::move(position), std::move(pending), std::move(evidence), std::nullopt};
    auto token = QOV_TRY(Token::issue(AuthorityIssuer(stored), authority::preservation_owner_lane(plan.owner),
                                      std::move(step), std::string(slot.status), std::move(payload), std::move(prefix)));
    return ExactObservationFact{CompletedObservation{PreservationStepFact{std::move(token)}}};
}

// Any one of the three counts as work, so an owner with nothing but untracked files still gets a
// stash.
bool shows_work(const git::GitPreimageDigest& image) { return image.staged || image.unstaged || image.untracked; }

// The same owner has a stash step pending.
bool stash_pending_for(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    const auto& pending = stored.record.pending_preservation;
    if (!pending) return false;
    const auto* stash = std::get_if<Pending::Stash>(&pending->value);
    // A pending stash of another owner does not count. The owner has to match because the caller
    // uses this to judge one owner's stash id.
    return stash != nullptr && stash->owner == plan.owner;
}

// Every owner of `owners` has its backup ref and its stash (or their no-ops) behind it.
Result<void> artifacts_done(LiveOwners& live, std::span<const V1PreservationOwnerPlan> owners) {
    for (const auto& earlier : owners) {
        // The backup is tested first, and the stash test, which may need a live image of the
        // worktree, runs only when the backup is complete. The error names the earlier owner,
        // which is the one left unfinished.
        if (!QOV_TRY(backup_complete(live.stored(), earlier)) || !QOV_TRY(stash_complete(live, earlier))) {
            return owner_cursor_refusal(earlier, "preservation cursor skips an unfinished earlier artifact");
        }
    }
    return {};
}

// Every owner is done: the rollback takes over, entered exactly as an abort enters it, with the
// proof that nothing is left to preserve.
Result<ExactObservationFact> exhausted(const OperationServices& services, const StoredV1Record& stored) {
    auto exhaustion = QOV_TRY(authority::VerifiedPreservationExhausted::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
    // The view is computed once and used for both visits and the final preparation, so all three
    // describe the same reverse entry.
    const auto view = QOV_TRY(entry::preview_reverse_entry(stored, Q::Abort, entry::ActionFree{}));
    auto permit = QOV_TRY(authority::ReverseEntryInspectionPermit::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
    // The permit is moved into the visit and thereby used up, which is why a second one is issued
    // before the next visit.
    auto found =
        QOV_TRY(entry::visit_reverse_entry(std::move(permit), stored, view, handoff::PublicationHandoffVisitor(services)));
    // The visit may also end without a verified handoff. At this point there is no later
    // preservation step that could settle it, so the entry is refused.
    auto* verified = std::get_if<authority::VerifiedPublicationHandoff>(&found);
    if (verified == nullptr) return cursor_refusal("preservation exhaustion cannot defer publication evidence");
    permit = QOV_TRY(authority::ReverseEntryInspectionPermit::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
    // The second visitor reads the verified handoff, so that handoff may be moved only afterwards,
    // in the preparation below.
    auto preflight = QOV_TRY(entry::visit_reverse_entry(std::move(permit), stored, view,
                                                        rollback::RollbackEntryHandoffVisitor(services, *verified)));
    auto prepared = QOV_TRY(rollback::prepare_exhausted_rollback_entry(stored, view, std::move(*verified),
                                                                       std::move(preflight), std::move(exhaustion)));
    return ExactObservationFact{CompletedObservation{PreservationStepFact{std::move(prepared)}}};
}

// No step pending: the first step the two passes find due, or the rollback.
Result<ExactObservationFact> next_step(LiveOwners& live) {
    const auto& stored = live.stored();
    const auto owners = live.owners();
    // The bundle is checked before any step is chosen, so a new step never starts on top of a
    // bundle that disagrees with the evidence.
    QOV_TRY(verify_bundle_prefix(live));
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const auto& plan = owners[i];
        // The order within one owner is backup, stash, then the no-op marker. For example, an
        // owner with a recorded backup and a clean worktree passes the first two tests and gets
        // the marker, because its row has neither a stash id nor a no-op commit. The next call
        // then moves on to the following owner.
        if (!QOV_TRY(backup_complete(stored, plan))) {
            // An unfinished owner is acceptable only while no later owner has evidence. Otherwise
            // the fixed order was already passed and starting this step would go backwards.
            QOV_TRY(reject_later_durable_owner(stored, owners, i, plan));
            return backup_intent(stored, plan);
        }
        if (!QOV_TRY(stash_complete(live, plan))) {
            QOV_TRY(reject_later_durable_owner(stored, owners, i, plan));
            return stash_intent(live, plan);
        }
        if (QOV_TRY(artifact_noop_needed(stored, plan))) return artifact_noop_intent(stored, plan);
    }
    // Resets wait for a pass of their own. Reaching this loop means every owner has its backup and
    // stash, or the markers that none was needed.
    for (const auto& plan : owners) {
        if (!QOV_TRY(reset_complete(live, plan))) return reset_intent(stored, plan);
        if (QOV_TRY(reset_noop_needed(stored, plan))) return reset_noop_intent(stored, plan);
    }
    // Both passes returned nothing, so each owner's row now holds a reset commit and either a
    // stash id or a no-op commit.
    return exhausted(live.services(), stored);
}

// The pending step's owner with its exact prefix and the verified position of the step.
struct PendingAt {
    // Points at an element of the owners held through live, so a PendingAt must not outlive the
    // LiveOwners it was made from.
    const V1PreservationOwnerPlan* plan;
    authority::VerifiedPreservationCursorPrefix prefix;
};

Result<PendingAt> pending_at(LiveOwners& live, const Pending& action) {
    const auto* plan = QOV_TRY(plan_for_action(live.owners(), action));
    // The workspace is verified before the prefix token is issued, so holding the token implies
    // that the earlier steps were found in place.
    QOV_TRY(verify_pending_prefix(live, *plan, action));
    auto prefix = QOV_TRY(issue_prefix(live.stored(), *plan, position_of(action)));
    return PendingAt{plan, std::move(prefix)};
}

}  // namespace

// ------------------------------------------------------------------ entry points

Result<resolve::ExactObservationFact> observe_cursor(const operation::OperationServices& services,
                                                       const operation::OperationContext&,
                                                       const StoredV1Record& stored) {
    auto live = QOV_TRY(LiveOwners::planned(services, stored));
    // A recorded step takes precedence over looking for a new one. Skipping it would start a
    // second action while the journal still names the first.
    if (const auto& pending = stored.record.pending_preservation) {
        auto at = QOV_TRY(pending_at(live, *pending));
        return observe_pending(live, *at.plan, *pending, at.prefix);
    }
    return next_step(live);
}

Result<bool> pending_recovery_is_exact(const operation::OperationServices& services,
                                       const StoredV1Record& stored) {
    const auto& pending = stored.record.pending_preservation;
    // Recovery from preserving makes sense only with the step that was interrupted; without it
    // there is no position to test.
    if (!pending) return cursor_refusal("preserving recovery has no retained preservation journal");
    auto live = QOV_TRY(LiveOwners::planned(services, stored));
    auto at = QOV_TRY(pending_at(live, *pending));
    const auto fact = QOV_TRY(observe_pending(live, *at.plan, *pending, at.prefix));
    // False means just that the pending step's state is ambiguous. A broken prefix or a failed
    // read comes back as an error, so a caller must handle both.
    return !std::holds_alternative<ExactObservationFact::PreservationAmbiguous>(fact.value);
}

Result<void> execution_prefix_is_exact(const operation::OperationServices& services,
                                       const StoredV1Record& stored,
                                       const model::v1::journal::PendingPreservationActionV1& action) {
    // Runs the full check and drops the owners, for callers that need only the verdict.
    QOV_TRY(exact_execution_owners(services, stored, action));
    return {};
}

Result<std::vector<V1PreservationOwnerPlan>> exact_execution_owners(
    const operation::OperationServices& services, const StoredV1Record& stored,
    const model::v1::journal::PendingPreservationActionV1& action) {
    // The owners are planned afresh from the workspace here rather than taken from an earlier
    // observation, so a change made since then is noticed before the action runs.
    auto live = QOV_TRY(LiveOwners::planned(services, stored));
    const auto* plan = QOV_TRY(plan_for_action(live.owners(), action));
    QOV_TRY(verify_pending_prefix(live, *plan, action));
    // The plans are copied because live ends with this function, and the caller needs them while
    // it executes.
    return std::vector<V1PreservationOwnerPlan>(live.owners().begin(), live.owners().end());
}

Result<const preserve::plan::V1PreservationOwnerPlan*> plan_for_action(
    std::span<const preserve::plan::V1PreservationOwnerPlan> owners,
    const model::v1::journal::PendingPreservationActionV1& action) {
    const auto found = plan_ns::find_owner_plan(owners, action.owner());
    if (!found) return cursor_refusal("pending preservation owner is outside the frozen owner order");
    // The result points into the caller's span and stays valid only as long as the storage behind
    // it. The position in that span is also the owner's place in the preservation order.
    return &owners[*found];
}

// ------------------------------------------------------------------ completion tests

Result<bool> backup_complete(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    const auto row = QOV_TRY(row_of(stored, plan));
    // An owner still at its merge result has no later commit to keep.
    return row.backup_ref || row.noop_commit || plan.rollback_anchor == plan.protected_commit;
}

Result<bool> stash_complete(LiveOwners& live, const V1PreservationOwnerPlan& plan) {
    const auto row = QOV_TRY(row_of(live.stored(), plan));
    // A no-op marker settles the question without looking at the worktree, so work that appears
    // after it was recorded does not reopen the stash.
    if (row.noop_commit) return true;
    // A stash id alone is not enough while the same owner's stash is pending, since later phases
    // of that step may still be open. In that case the live image decides.
    if (row.stash_id && !stash_pending_for(live.stored(), plan)) return true;
    return !shows_work(QOV_TRY(live.image(plan, plan.head_commit)));
}

Result<bool> artifact_noop_needed(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    const auto row = QOV_TRY(row_of(stored, plan));
    // A backup alone does not count here. An owner with a backup and no work to stash still needs
    // the marker, so that its row says the stash position was passed.
    return !row.stash_id && !row.noop_commit;
}

Result<bool> reset_complete(LiveOwners& live, const V1PreservationOwnerPlan& plan) {
    const auto row = QOV_TRY(row_of(live.stored(), plan));
    // A recorded reset is final and is not compared with the worktree again.
    if (row.reset_commit) return true;
    if (plan.head_commit != plan.protected_commit) return false;
    // Being at the protected commit does not prove the files followed. Take a protected commit A
    // and a backup B with the head at A: the ref has moved, but leftover staged or unstaged
    // changes show that the reset is not finished. When no other commit was backed up, nothing had
    // to move and the head alone suffices.
    if (row.backup_commit && *row.backup_commit != plan.protected_commit) {
        return !shows_work(QOV_TRY(live.image(plan, plan.protected_commit)));
    }
    return true;
}

Result<bool> reset_noop_needed(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    // A separate question from reset_complete, which can be true merely because the owner never
    // moved. The marker makes that durable in the row, so the exhausted state can be read from the
    // evidence.
    return !QOV_TRY(row_of(stored, plan)).reset_commit;
}

// ------------------------------------------------------------------ intents

Result<ExactObservationFact> backup_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    // The ref is to point at the rollback anchor, the commit the later reset would otherwise leave
    // behind.
    Pending pending{Pending::BackupRef{plan.owner, plan.backup_ref_name, plan.rollback_anchor}};
    return cursor_step<authority::PreparedBackupRefIntent>(stored, plan, "begin_backup_ref", Position{Position::BackupRef{}},
                                                          std::move(pending), std::nullopt);
}

Result<ExactObservationFact> stash_intent(LiveOwners& live, const V1PreservationOwnerPlan& plan) {
    // The image is taken against the rollback anchor, the same commit stored below as the stash's
    // head. Digest and head must share that base, or the journal would describe a state that never
    // existed.
    const auto image = QOV_TRY(live.image(plan, plan.rollback_anchor));
    // An empty stash would leave nothing to find afterwards. A clean owner belongs to the no-op
    // path.
    if (!shows_work(image)) return owner_cursor_refusal(plan, "clean owner cannot begin a preservation stash");
    const auto& merge_id = live.record().merge_id;
    Pending::Stash stash;
    stash.owner = plan.owner;
    // The first phase depends on whether the root has a publication handoff to deal with. The
    // position below is built from the same phase, so prefix and journal agree.
    stash.phase = journal::first_stash_phase(plan.root_publication_handoff.has_value());
    // The stash id joins the journal with the stash itself, when the step leaves create_stash.
    stash.message = git::preservation::stash_message(merge_id);
    stash.head_commit = plan.rollback_anchor;
    // The digest fixes what the worktree held when the stash was planned, giving later observation
    // something exact to compare with.
    stash.preimage_sha256 = image.digest;
    stash.root_publication_handoff = plan.root_publication_handoff;
    const Position at{Position::Stash{stash.phase}};
    return cursor_step<authority::PreparedStashIntent>(live.stored(), plan, "begin_stash", at, Pending{std::move(stash)},
                                                      std::nullopt);
}

Result<ExactObservationFact> reset_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    const auto row = QOV_TRY(row_of(stored, plan));
    // The reset names the backup commit as the value it expects to replace. Without a recorded
    // backup the branch could lose its only reference to that commit, so the step is refused.
    if (!row.backup_commit) return owner_cursor_refusal(plan, "reset owner has no durable backup target");
    Pending::ResetAttachedRef reset;
    reset.owner = plan.owner;
    reset.branch = plan.recorded_branch;
    // With a protected commit A and a backup B, the step expects the branch at B and restores it
    // to A. The expectation comes from durable evidence, not from the current head.
    reset.expected_commit = *row.backup_commit;
    reset.restore_commit = plan.protected_commit;
    reset.phase = journal::first_reset_phase(plan.root_publication_handoff.has_value());
    reset.root_publication_handoff = plan.root_publication_handoff;
    const Position at{Position::ResetAttachedRef{reset.phase}};
    return cursor_step<authority::PreparedRefResetIntent>(stored, plan, "begin_reset_attached_ref", at,
                                                         Pending{std::move(reset)}, std::nullopt);
}

Result<ExactObservationFact> artifact_noop_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    // Only the stash side is marked; the reset keeps its own marker for the second pass.
    auto row = QOV_TRY(marker_row(stored, plan, true, false));
    return cursor_step<authority::PreparedArtifactNoop>(stored, plan, "record_artifact_noop",
                                                       Position{Position::Stash{journal::PreservationStashPhaseV1::Complete}},
                                                       std::nullopt, std::move(row));
}

Result<ExactObservationFact> reset_noop_intent(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan) {
    const auto prior = QOV_TRY(row_of(stored, plan));
    // The no-op commit is added only if the row has neither it nor a stash id. Reached through
    // next_step this flag is false, because the first pass has already left one of them in every
    // row; the test keeps a recorded stash from being labelled a no-op.
    auto row = QOV_TRY(marker_row(stored, plan, !prior.noop_commit && !prior.stash_id, true));
    return cursor_step<authority::PreparedResetNoop>(
        stored, plan, "record_reset_noop",
        Position{Position::ResetAttachedRef{journal::PreservationRefResetPhaseV1::Complete}}, std::nullopt,
        std::move(row));
}

Result<authority::VerifiedPreservationCursorPrefix> issue_prefix(const StoredV1Record& stored,
                                                                 const V1PreservationOwnerPlan& plan,
                                                                 const PreservationCursorPosition& position) {
    // Step and status are taken from the token slot while the lane follows the owner. The resolver
    // matches the prefix by the same three values, so changing one side alone makes every prefix
    // fail.
    const auto& slot = authority::slot_of(authority::TokenId::VerifiedPreservationCursorPrefix);
    return authority::VerifiedPreservationCursorPrefix::issue(
        AuthorityIssuer(stored), authority::preservation_owner_lane(plan.owner), std::string(slot.step),
        std::string(slot.status), authority::PreservationCursorPrefix{plan.owner, position});
}

PreservationCursorPosition position_of(const model::v1::journal::PendingPreservationActionV1& action) {
    // Has to give the same answer as the resolver's own mapping from action to position, since a
    // prefix issued here is compared with that one for equality.
    if (const auto* stash = std::get_if<Pending::Stash>(&action.value)) return {Position::Stash{stash->phase}};
    if (const auto* reset = std::get_if<Pending::ResetAttachedRef>(&action.value)) {
        return {Position::ResetAttachedRef{reset->phase}};
    }
    return {Position::BackupRef{}};
}

Result<PreservationEvidence> marker_row(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan, bool set_noop,
                                        bool set_reset) {
    auto row = QOV_TRY(row_of(stored, plan));
    // Values already in the row are kept, so recording a marker twice changes nothing. With a
    // backup B and a protected commit A the no-op becomes B and the reset A; without a backup both
    // become A.
    if (set_noop && !row.noop_commit) row.noop_commit = row.backup_commit.value_or(plan.protected_commit);
    if (set_reset && !row.reset_commit) row.reset_commit = plan.protected_commit;
    return row;
}

ModelError attach_plan(ModelError error, const V1PreservationOwnerPlan* plan) {
    // A null plan stands for an empty owner set, and the error then passes through unchanged.
    if (plan == nullptr) return error;
    return plan_ns::attach_v1(std::move(error), *plan);
}

// ------------------------------------------------------------------ prefix checks

Result<void> verify_bundle_prefix(LiveOwners& live) {
    const auto& services = live.services();
    const auto& stored = live.stored();
    const auto owners = live.owners();
    // The whole owner set is checked at once, so a mismatch is reported against the last owner as
    // the end of the prefix. With no owners there is none to name.
    const auto* last = owners.empty() ? nullptr : &owners.back();
    auto exact = bundle::v1_bundle_cursor_is_exact(*services.fs, *services.git, stored.root, stored.record, owners,
                                                   owners.size());
    // A failed check and a false answer are different things: the first keeps its own error with
    // the owner attached, the second becomes a refusal.
    if (!exact) return fail(attach_plan(std::move(exact).error(), last));
    if (*exact) return {};
    if (last == nullptr) return cursor_refusal("preservation bundle exists for an empty owner set");
    return owner_cursor_refusal(*last, "preservation bundle does not match the exact durable cursor prefix");
}

Result<void> verify_pending_prefix(LiveOwners& live, const V1PreservationOwnerPlan& pending_owner,
                                   const model::v1::journal::PendingPreservationActionV1& action) {
    using SP = journal::PreservationStashPhaseV1;
    const auto& stored = live.stored();
    const auto owners = live.owners();
    const auto* stash = std::get_if<Pending::Stash>(&action.value);
    // In these phases the bundle may be caught before or after its update, so demanding the exact
    // durable prefix would reject a step that was merely interrupted. In every other phase the
    // strict check applies.
    const bool bundle_moving = stash != nullptr && (stash->phase == SP::RestoreIndex || stash->phase == SP::RestoreLock ||
                                                    stash->phase == SP::RestoreParent ||
                                                    stash->phase == SP::RestoreMarker || stash->phase == SP::WriteBundle);
    if (bundle_moving) {
        const auto observed = QOV_TRY(live.bundle_observation(pending_owner));
        // Either the prior or the completed bundle is acceptable. A third state cannot be
        // explained by the pending step and is refused.
        if (observed == bundle::BundleObservation::Neither) {
            return owner_cursor_refusal(pending_owner, "preservation bundle is neither the exact prior nor completed owner prefix");
        }
    } else {
        QOV_TRY(verify_bundle_prefix(live));
    }
    // If the owner were not found, the index would be the full size and all owners would count as
    // earlier, which makes the check stricter rather than looser.
    const auto index = plan_ns::find_owner_plan(owners, pending_owner.owner).value_or(owners.size());
    const auto before = owners.first(index);
    if (std::holds_alternative<Pending::BackupRef>(action.value)) {
        QOV_TRY(artifacts_done(live, before));
        // The ref evidence and the pending backup exclude each other: once the row has the ref,
        // the step is over and its journal entry should be gone.
        if (QOV_TRY(row_of(stored, pending_owner)).backup_ref) {
            return owner_cursor_refusal(pending_owner, "pending backup follows durable backup evidence");
        }
        return {};
    }
    if (stash != nullptr) {
        QOV_TRY(artifacts_done(live, before));
        // The pending owner's own backup must come before its stash. Its stash is not tested,
        // because that is the step still under way.
        if (!QOV_TRY(backup_complete(stored, pending_owner))) {
            return owner_cursor_refusal(pending_owner, "pending stash precedes its backup-ref position");
        }
        return {};
    }
    // A reset requires the artifacts of all owners, later ones included, because the resets form
    // the second pass. Suppose the second of three owners is being reset: all three need their
    // backup and stash, and the first also needs its reset.
    QOV_TRY(artifacts_done(live, owners));
    for (const auto& earlier : before) {
        if (!QOV_TRY(reset_complete(live, earlier))) {
            return owner_cursor_refusal(pending_owner, "pending reset skips an earlier reset owner");
        }
    }
    return {};
}

Result<void> reject_later_durable_owner(const StoredV1Record& stored, std::span<const V1PreservationOwnerPlan> owners,
                                        std::size_t index, const V1PreservationOwnerPlan& plan) {
    for (std::size_t later = index + 1; later < owners.size(); ++later) {
        // Mere presence of a row is the test, whatever it contains. If owner 0 is found unfinished
        // while owner 1 already has a row, new work appeared behind the cursor and the step is
        // refused. For the last owner the loop does not run.
        if (QOV_TRY(plan_ns::v1_owner_evidence(stored.record, owners[later].owner))) {
            return owner_cursor_refusal(plan, "preservation owner acquired new work ahead of a later durable owner");
        }
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
