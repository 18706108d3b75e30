/*
 * Compares the live repositories with what the merge record says should come next, and turns the
 * result into an issued fact bound to the request that asked for it. A participant meets this code
 * in two steps: preparation freezes its next action into a copy of its row, and once the record
 * holds that action, the action observation reconciles it with the repository as settled,
 * conflicted, not started or ambiguous. Errors in the ambiguity class become the ambiguity fact in
 * those two steps, while recovery verification reports them as an evidence mismatch. The pending
 * action ties it together: it marks the participant that owns the current step, and an outcome row
 * clears it.
 */
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "git/repository.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/status/observe.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::forward {

namespace {

using model::common::PendingMergeActionKind;
using model::v1::IntegrationIntent;
using model::v1::PreparedIntegration;
using Reconciliation = status::PendingActionReconciliation;
using K = ObservationKindName;

// Passes a success through untouched and names the participant on a failure. An error that already
// names a member keeps that name, because member_error leaves it alone.
template <class T>
Result<T> in_member(Result<T> result, std::string_view member_id, const MergeParticipantRecord& participant) {
    if (!result) return fail(member_error(std::move(result).error(), member_id, participant));
    return result;
}

std::string blockers(const std::vector<model::common::ParticipantDriftKind>& kinds) {
    return model::common::display_drift_kinds(kinds);
}

// ------------------------------------------------------------------ preparation

// The next upstream step of a planned, failed or unattempted participant.
Result<PendingMergeAction> prepare_upstream(const OperationServices& services,
                                            const operation::OperationContext& context,
                                            const MergeOperationRecordV1& record,
                                            const std::filesystem::path& repository,
                                            const MergeParticipantRecord& participant, IntegrationIntent intent) {
    const auto& git = *services.git;
    // Checked before the analysis so that a missing source commit gets its own message. MergeDrift
    // is in the ambiguity class, so preparation() answers with an ambiguity fact and does not mark
    // the participant Failed.
    if (!QOV_TRY(git.commit_exists(repository, participant.source_commit))) {
        return fail(ErrorCode::MergeDrift, "recorded merge source commit is not available locally");
    }
    const auto analysis = QOV_TRY(git.merge_analysis(repository, participant.target_branch, participant.source_commit));
    // The plan below is only valid for the recorded inputs. If the record says the target stood at
    // A and the branch has since moved to B, target_commit comes back as B and the step is refused
    // before anything is planned.
    if (analysis.target_branch != participant.target_branch || analysis.target_commit != participant.before_commit ||
        analysis.source_commit != participant.source_commit) {
        return fail(ErrorCode::MergeDrift, "recorded merge inputs no longer match the live repository");
    }
    // A refusal here is MergeValidationFailed, outside the ambiguity class, so the participant
    // ends as a recorded preparation failure.
    QOV_TRY(validate_mode(record.mode, analysis.merge_class));
    const bool no_ff = record.mode == MergeExecutionMode::NoFf;
    const auto plan =
        QOV_TRY(git.prepare_merge_upstream_mode_checked(repository, participant.target_branch, participant.before_commit,
                                                        participant.source_commit, no_ff, context.attribution));
    // With no_ff, a history that could fast-forward is planned as a real merge commit, so its
    // class is raised to TrueMerge to agree with the plan. The other classes pass unchanged; an
    // up-to-date target, for instance, is not turned into a merge.
    const auto merge_class = no_ff && analysis.merge_class == git::GitMergeClass::FastForward
                                 ? git::GitMergeClass::TrueMerge
                                 : analysis.merge_class;
    // from_merge can refuse a class and plan that do not fit together. The refusal carries
    // MergeRecoveryRequired, so it too surfaces as ambiguity and no action is frozen from it.
    auto prepared = PreparedIntegration::from_merge(std::move(intent), static_cast<int>(merge_class), plan);
    if (!prepared) {
        return fail(ErrorCode::MergeRecoveryRequired, fmt::format("prepared merge result is inconsistent: {}", prepared.error()));
    }
    return prepared->to_pending();
}

// Steps 2 to 6: the frozen next action, or why there is none.
Result<PendingMergeAction> prepare_action(const OperationServices& services, const operation::OperationContext& context,
                                          const StoredV1Record& stored, const std::string& member_id,
                                          const MergeParticipantRecord& participant) {
    const auto observation = QOV_TRY(status::observe_participant(services, stored.root, member_id, participant));
    const bool conflicted = participant.state == ParticipantState::Conflicted;
    // This case must come before the general test below, which would also match it and report
    // MergeDrift. An undrifted conflict that is merely unresolved is ordinary user work: the plain
    // validation error leaves the record as it is, whereas drift would send the merge to
    // ambiguity.
    if (conflicted && observation.drift.empty() && !observation.continue_ready) {
        return fail(ErrorCode::MergeValidationFailed,
                    "conflict resolution is not ready; resolve and stage every conflict before continuing");
    }
    // Reached with drift in any state, or with an undrifted participant other than a conflicted
    // one that is not ready. Both count as drift.
    if (!observation.drift.empty() || !observation.continue_ready) {
        return fail(ErrorCode::MergeDrift, fmt::format("participant is not ready for its exact forward action; blockers: {}",
                                                       blockers(observation.continue_blockers)));
    }
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, stored.root, member_id, participant));
    auto intent = IntegrationIntent::from_record(participant);
    // Only states with work still ahead have a forward action. A failed or unattempted participant
    // starts again from the same upstream step as a planned one, since its recorded before and
    // source commits still define the merge.
    switch (participant.state) {
        case ParticipantState::Planned:
        case ParticipantState::Failed:
        case ParticipantState::Unattempted:
            return prepare_upstream(services, context, stored.record, repository, participant, std::move(intent));
        case ParticipantState::Conflicted: {
            // Prepares the commit that concludes the user's resolution, against the recorded
            // target position. A row without an expected merge head falls back to the source
            // commit, which is the same value outcome_row stores when it records a conflict.
            const auto commit = QOV_TRY(services.git->prepare_merge_resolution_checked(
                repository, participant.target_branch, participant.before_commit,
                participant.expected_merge_head.value_or(participant.source_commit), context.attribution));
            return PreparedIntegration::resolution(std::move(intent), commit).to_pending();
        }
        // Settled, aborted and rolled-back participants land here. The code is in the ambiguity
        // class, so preparation() reports ambiguity for them.
        default:
            return fail(ErrorCode::MergeRecoveryRequired,
                        fmt::format("participant state {} has no forward action", model::lifecycle::display_name(participant.state)));
    }
}

// Freezes the next action, or sorts the failure three ways: an ambiguity-class error becomes the
// ambiguity fact, another error on a conflicted participant is returned as it stands, and the rest
// become a preparation failure fact.
Result<ExactObservationFact> preparation(const OperationServices& services, const operation::OperationContext& context,
                                         const StoredV1Record& stored, const std::string& member_id) {
    const auto* found = QOV_TRY(participant(stored.record, member_id));
    auto action = prepare_action(services, context, stored, member_id, *found);
    if (!action) {
        auto error = std::move(action).error();
        if (ambiguity_class(error)) return finalization::ambiguity(stored);
        // A conflicted participant must not be turned into a Failed row: preparation_failure
        // clears the conflict paths and expected merge head, and the next attempt would then plan
        // the upstream merge afresh instead of concluding the resolution.
        if (found->state == ParticipantState::Conflicted) return fail(member_error(std::move(error), member_id, *found));
        return preparation_failure(stored, member_id, *found, std::move(error));
    }
    // Works on a copy, so the stored record is unchanged and the action travels only in the token.
    // State and any earlier error stay as they were in this row; outcome_row resets them once the
    // action has a result.
    auto row = *found;
    row.pending_action = std::move(*action);
    auto token = QOV_TRY(PreparedParticipantAction::issue(AuthorityIssuer(stored), member_id, "prepare_participant",
                                                          "prepared", ParticipantActionPayload{member_id, std::move(row)}));
    return ExactObservationFact{
        CompletedObservation{ParticipantFact{ParticipantFact::PreparedAction{std::move(token)}}}};
}

// ------------------------------------------------------------------ action outcome

Result<ExactObservationFact> expected_conflict(const OperationServices& services, const StoredV1Record& stored,
                                               const std::string& member_id, const MergeParticipantRecord& participant,
                                               std::vector<std::string> paths, bool executed) {
    // Only a true merge can legitimately stop in conflict, so a conflict under any other frozen
    // action contradicts the record. The dereference relies on action_outcome having already
    // refused a row with no pending action.
    if (participant.pending_action->kind != PendingMergeActionKind::TrueMerge) return finalization::ambiguity(stored);
    const auto repository = QOV_TRY(in_member(
        status::validated_participant_path(*services.fs, stored.root, member_id, participant), member_id, participant));
    // The snapshot is taken even when its rows will not be kept, because it must succeed for the
    // conflict to be accepted. Drift-like failures become ambiguity; others are returned against
    // the participant.
    auto snapshot =
        services.git->merge_conflict_snapshot(repository, participant.before_commit, participant.source_commit);
    if (!snapshot) {
        if (ambiguity_class(snapshot.error())) return finalization::ambiguity(stored);
        return fail(member_error(std::move(snapshot).error(), member_id, participant));
    }
    std::vector<ConflictFileEvidence> evidence;
    // Only the invocation that ran the merge saw the files as the merge left them; a later one may
    // look at files the user has already edited.
    if (executed) {
        for (auto& row : *snapshot) evidence.push_back(ConflictFileEvidence{std::move(row.path), std::move(row.sha256)});
    }
    return participant_outcome(
        stored, member_id,
        outcome_row(participant, ParticipantState::Conflicted, std::nullopt, std::move(paths), std::move(evidence)));
}

// Translates the reconciliation of the persisted action into a fact. Mismatch, exact completion
// and expected conflict are handled in turn, so the code after them deals with an action still at
// its retry point.
Result<ExactObservationFact> action_outcome(const OperationServices& services, const StoredV1Record& stored,
                                            const std::string& member_id, bool executed) {
    const auto* found = QOV_TRY(participant(stored.record, member_id));
    const auto& p = *found;
    // An action can only be judged against the one the record holds. With none there is nothing to
    // reconcile, and the record itself is reported as unreadable.
    if (!p.pending_action) {
        return fail(member_error(
            ModelError(ErrorCode::MergeRecordUnreadable, "participant action observation has no persisted action"),
            member_id, p));
    }
    const auto kind = p.pending_action->kind;
    auto reconciled = QOV_TRY(status::reconcile_pending_action(services, stored.root, member_id, p));
    auto& outcome = reconciled.outcome;
    if (std::holds_alternative<Reconciliation::Mismatch>(outcome)) return finalization::ambiguity(stored);
    if (auto* completed = std::get_if<Reconciliation::CompletedExactly>(&outcome)) {
        return participant_outcome(stored, member_id,
                                   outcome_row(p, settled_state(kind), std::move(completed->commit), {}, {}));
    }
    if (auto* conflict = std::get_if<Reconciliation::ExpectedConflict>(&outcome)) {
        return expected_conflict(services, stored, member_id, p, std::move(conflict->conflict_paths), executed);
    }
    // Without this branch an up-to-date participant would be answered as not started. It settles
    // with before_commit as its result, since the target branch does not move.
    if (kind == PendingMergeActionKind::VerifyUpToDate) {
        // Nothing to run: being at the retry point is the verification.
        return participant_outcome(stored, member_id, outcome_row(p, ParticipantState::UpToDate, p.before_commit, {}, {}));
    }
    // The fact carries a copy of the persisted action, so whoever runs it gets exactly what was
    // frozen. verify_participant_action compares an action with the record again.
    return ExactObservationFact{NotStartedObservation{NotStartedObservation::Participant{member_id, *p.pending_action}}};
}

// ------------------------------------------------------------------ recovery origin

using model::v1::journal::RecoveryOriginStateV1;

ModelError evidence_mismatch(std::string message) {
    return ModelError(ErrorCode::RecoveryEvidenceMismatch, std::move(message));
}

// Finds a conflict that still waits for the user. A conflicted row with a pending action is
// excluded because its next step is already frozen, and one with an error because it did not
// simply stop in conflict.
bool some_resolvable_conflict(const MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) {
        const auto& row = entry.second;
        return row.state == ParticipantState::Conflicted && !row.pending_action && !row.error;
    });
}

// The owner's pending action stands exactly at one of its recovery points.
Result<void> verify_owner(const OperationServices& services, const StoredV1Record& stored, const std::string& owner) {
    // Accepts the owner before its action, after its exact completion, or in the expected
    // conflict, since a recovery may have begun at any of these points. Only a mismatch, or a
    // failure to read the evidence, refuses.
    const auto* found = QOV_TRY(participant(stored.record, owner));
    const auto& p = *found;
    const auto reconciled = QOV_TRY(status::reconcile_pending_action(services, stored.root, owner, p));
    if (const auto* mismatch = std::get_if<Reconciliation::Mismatch>(&reconciled.outcome)) {
        return fail(member_error(evidence_mismatch(mismatch->reason), owner, p));
    }
    // The snapshot's content is discarded; taking it proves that the conflict still belongs to the
    // recorded before and source commits. recovery_mismatch turns drift-like failures into
    // RecoveryEvidenceMismatch, which is what a failed origin check must report.
    if (std::holds_alternative<Reconciliation::ExpectedConflict>(reconciled.outcome)) {
        const auto repository = QOV_TRY(
            in_member(status::validated_participant_path(*services.fs, stored.root, owner, p), owner, p));
        auto snapshot = services.git->merge_conflict_snapshot(repository, p.before_commit, p.source_commit);
        if (!snapshot) return fail(recovery_mismatch(std::move(snapshot).error(), owner, p));
    }
    return {};
}

// A sibling of the owner is exactly what its durable state says.
Result<void> verify_sibling(const OperationServices& services, const StoredV1Record& stored, const std::string& id) {
    const auto* found = QOV_TRY(participant(stored.record, id));
    const auto observation = QOV_TRY(status::observe_participant(services, stored.root, id, *found));
    bool exact = false;
    if (observation.drift.empty()) {
        // What counts as exact depends on the state. Participants with upstream work left must be
        // ready to run it, a conflicted one is held to exact_ready instead of readiness to
        // continue, and a settled one needs only the absence of drift. Aborted and rolled-back
        // rows never match, because they cannot belong to a forward origin.
        switch (found->state) {
            case ParticipantState::Planned:
            case ParticipantState::Failed:
            case ParticipantState::Unattempted: exact = observation.continue_ready; break;
            case ParticipantState::Conflicted: exact = observation.exact_ready; break;
            case ParticipantState::UpToDate:
            case ParticipantState::FastForwarded:
            case ParticipantState::Merged:
            case ParticipantState::Continued: exact = true; break;
            case ParticipantState::Aborted:
            case ParticipantState::RolledBack: exact = false; break;
        }
    }
    if (!exact) {
        return fail(member_error(evidence_mismatch("live participant state does not exactly match the recorded recovery origin"),
                                 id, *found));
    }
    return {};
}

// Checks the durable record before the siblings' repositories: first whether the owner fits the
// origin, then the owner's live action, then the origin's own requirement, and last the remaining
// targets.
Result<void> verify_participant_origin(const OperationServices& services, const StoredV1Record& stored,
                                       RecoveryOriginStateV1 origin) {
    const auto& record = stored.record;
    // The owner is the first selected target whose row holds a pending action. It may be absent,
    // for example when the merge went to recovery between two participants' actions.
    const auto owner_at = std::ranges::find_if(record.selected_targets, [&](const std::string& id) {
        const auto* row = model::common::find_participant(record.participants, id);
        return row != nullptr && row->pending_action.has_value();
    });
    const std::string* owner = owner_at == record.selected_targets.end() ? nullptr : &*owner_at;
    const bool halt_cause = has_halt_cause(record);
    // With an owner, Executing fits, Halted fits only with a halt cause, and AwaitingResolution
    // never fits, since no action is in flight while waiting for the user. Without an owner,
    // Executing and AwaitingResolution fit, and Halted again needs its cause.
    const bool owner_fits = owner != nullptr ? origin == RecoveryOriginStateV1::Executing ||
                                                   (origin == RecoveryOriginStateV1::Halted && halt_cause)
                                             : origin != RecoveryOriginStateV1::Halted || halt_cause;
    if (!owner_fits) return fail(evidence_mismatch("durable participant owner does not match the recorded recovery origin"));
    if (owner != nullptr) QOV_TRY(verify_owner(services, stored, *owner));

    // AwaitingResolution also needs at least one conflict the user can still resolve. With every
    // conflicted row carrying an error, for instance, the origin is refused even though it passed
    // the owner test. Executing has no further requirement.
    const bool state_fits = origin == RecoveryOriginStateV1::AwaitingResolution ? some_resolvable_conflict(record)
                            : origin == RecoveryOriginStateV1::Halted           ? halt_cause
                                                                                : true;
    if (!state_fits) return fail(evidence_mismatch("durable participant state does not match the recorded recovery origin"));
    const auto& targets = record.selected_targets;
    return operation::check_repositories(services, targets.size(), [&](std::size_t i) -> Result<void> {
        // The owner was already judged by its pending action. It may legitimately have moved past
        // its durable state, so the sibling rule, which demands an exact match with that state,
        // would wrongly refuse it.
        if (owner != nullptr && targets[i] == *owner) return {};
        return verify_sibling(services, stored, targets[i]);
    });
}

Result<ExactObservationFact> recovery_origin(const OperationServices& services, const StoredV1Record& stored) {
    const auto& context = stored.record.recovery_context;
    if (!context) return fail(evidence_mismatch("recovery-required record has no exact origin context"));
    const auto origin = context->origin_state;
    // Each origin is verified by the phase it belongs to, and the switch has no default, so a
    // newly added origin needs its own case here or it would reach the token below unverified.
    switch (origin) {
        case RecoveryOriginStateV1::Preserving:
        case RecoveryOriginStateV1::RollingBack:
            return fail(ErrorCode::MergePhaseUnsupported,
                        "reverse-lifecycle recovery verification is owned by the preservation/rollback phase");
        case RecoveryOriginStateV1::Finalizing:
            QOV_TRY(finalization::verify_finalization_recovery_origin(services, stored));
            break;
        case RecoveryOriginStateV1::Executing:
        case RecoveryOriginStateV1::AwaitingResolution:
        case RecoveryOriginStateV1::Halted: QOV_TRY(verify_participant_origin(services, stored, origin)); break;
    }
    // Issued only once the verification above has returned successfully, so holding the token
    // means the live state matched the recorded origin.
    auto token = QOV_TRY(VerifiedRecoveryOrigin::issue(AuthorityIssuer(stored), origin));
    return ExactObservationFact{CompletedObservation{std::move(token)}};
}

}  // namespace

// ------------------------------------------------------------------ the observer

Result<BoundExactObservation> observe_forward(const OperationServices& services,
                                              const operation::OperationContext& context,
                                              const StoredV1Record& stored, const BoundObservationRequest& request,
                                              bool executed) {
    const auto& kind = request.key().kind;
    // The immediately called lambda gives the three observers one result type and one exit, so a
    // fact from any of them passes through the same binding to the request below. A kind outside
    // these three is refused here.
    auto fact = [&]() -> Result<ExactObservationFact> {
        switch (kind.name) {
            case K::ParticipantPreparation: return preparation(services, context, stored, kind.member_id);
            case K::ParticipantAction: return action_outcome(services, stored, kind.member_id, executed);
            case K::Recovery: return recovery_origin(services, stored);
            default:
                return fail(ErrorCode::MergePhaseUnsupported, "v1 forward runtime received a non-forward observation");
        }
    }();
    if (!fact) return std::unexpected(std::move(fact).error());
    return BoundExactObservation::issue(stored, request, std::move(*fact));
}

// Before one participant continues, every other selected target must be ready too, so that the
// merge does not advance beside a sibling that has drifted. The named member is skipped because
// its own readiness is judged during preparation.
Result<void> preflight_continue_siblings(const OperationServices& services, const StoredV1Record& stored,
                                         std::string_view member_id) {
    const auto& targets = stored.record.selected_targets;
    return operation::check_repositories(services, targets.size(), [&](std::size_t i) -> Result<void> {
        const auto& id = targets[i];
        if (id == member_id) return {};
        const auto* found = QOV_TRY(participant(stored.record, id));
        const auto observation = QOV_TRY(status::observe_participant(services, stored.root, id, *found));
        if (!observation.continue_ready) {
            return fail(member_error(ModelError(ErrorCode::MergeDrift,
                                                fmt::format("participant is not ready to continue; blockers: {}; {}",
                                                            blockers(observation.continue_blockers),
                                                            status::way_out(stored.root, *found, "continue"))),
                                     id, *found));
        }
        return {};
    });
}

// Lets an action run only if it is the persisted one and the repository still stands at its retry
// point. An exact completion or an expected conflict is refused as well: running again would
// repeat a step whose result has yet to be recorded.
Result<void> verify_participant_action(const OperationServices& services, const StoredV1Record& stored,
                                       std::string_view member_id, const PendingMergeAction& action) {
    const auto* found = QOV_TRY(participant(stored.record, member_id));
    const auto& p = *found;
    const auto refuse = [&](std::string message) {
        return fail(member_error(ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)), member_id, p));
    };
    // Compares the whole action, not just its kind, so authority obtained for an earlier plan
    // cannot run after the record has been given a different one.
    if (!p.pending_action || *p.pending_action != action) {
        return refuse("persisted participant action no longer matches its execution authority");
    }
    const auto reconciled = QOV_TRY(status::reconcile_pending_action(services, stored.root, member_id, p));
    if (std::holds_alternative<Reconciliation::RetryPoint>(reconciled.outcome)) return {};
    if (const auto* mismatch = std::get_if<Reconciliation::Mismatch>(&reconciled.outcome)) {
        return refuse(fmt::format("participant action is ambiguous: {}", mismatch->reason));
    }
    return refuse("participant action already has an observable result and must be reconciled");
}

ParticipantState settled_state(model::common::PendingMergeActionKind kind) {
    switch (kind) {
        case model::common::PendingMergeActionKind::VerifyUpToDate: return ParticipantState::UpToDate;
        case model::common::PendingMergeActionKind::FastForward: return ParticipantState::FastForwarded;
        case model::common::PendingMergeActionKind::TrueMerge: return ParticipantState::Merged;
        // ResolveConflict leaves the switch and takes the return below, which gives Continued.
        case model::common::PendingMergeActionKind::ResolveConflict: break;
    }
    return ParticipantState::Continued;
}

// On success the pointer is never null. It is borrowed from the record, so the record must outlive
// it and its participants must not be changed while it is in use.
Result<const MergeParticipantRecord*> participant(const MergeOperationRecordV1& record, std::string_view member_id) {
    const auto* found = model::common::find_participant(record.participants, std::string(member_id));
    if (found == nullptr) {
        ModelError error(ErrorCode::MergeRecordUnreadable, fmt::format("merge record is missing participant '{}'", member_id));
        // Only the member id is set. The path comes from the participant's row, which is exactly
        // what could not be found.
        error.member_id = std::string(member_id);
        return fail(std::move(error));
    }
    return found;
}

// The first name wins: an error raised closer to the cause may name a more precise member, and
// callers can wrap repeatedly without overwriting it.
ModelError member_error(ModelError error, std::string_view member_id, const MergeParticipantRecord& participant) {
    if (error.member_id) return error;
    return std::move(error).with_member(member_id, participant.path);
}

// Decides whether a failure means that live state no longer agrees with the record. Adding a code
// here moves it from a returned error or a Failed row to the ambiguity fact, and in recovery to
// RecoveryEvidenceMismatch. MergeValidationFailed is left out, so an unresolved conflict or a mode
// refusal stays an ordinary failure.
bool ambiguity_class(const ModelError& error) {
    return error.code == ErrorCode::DirtyMember || error.code == ErrorCode::MergeDrift ||
           error.code == ErrorCode::MergeRecoveryRequired || error.code == ErrorCode::AcceptanceInputDrift;
}

// Unlike member_error, the drift-like branch builds a new error that keeps only the message, so
// the participant given here replaces any member named before. Other errors keep their code.
ModelError recovery_mismatch(ModelError error, std::string_view member_id, const MergeParticipantRecord& participant) {
    if (ambiguity_class(error)) {
        return ModelError(ErrorCode::RecoveryEvidenceMismatch, std::move(error.message)).with_member(member_id, participant.path);
    }
    return member_error(std::move(error), member_id, participant);
}

// Builds the row that replaces the participant's after its action. Clearing the pending action
// releases its ownership of the step, and clearing the error keeps an earlier failed attempt from
// clinging to a row that has now succeeded.
MergeParticipantRecord outcome_row(const MergeParticipantRecord& participant, ParticipantState state,
                                   std::optional<std::string> resulting_commit, std::vector<std::string> conflict_paths,
                                   std::vector<ConflictFileEvidence> conflict_evidence) {
    auto row = participant;
    row.state = state;
    row.resulting_commit = std::move(resulting_commit);
    // Only a conflict still has a merge to conclude. prepare_action later reads this head when it
    // prepares the resolution commit, so a settled row must not carry one.
    row.expected_merge_head =
        state == ParticipantState::Conflicted ? std::optional<std::string>(participant.source_commit) : std::nullopt;
    row.conflict_paths = std::move(conflict_paths);
    row.conflict_snapshot = std::move(conflict_evidence);
    row.error.reset();
    row.pending_action.reset();
    return row;
}

Result<ExactObservationFact> participant_outcome(const StoredV1Record& stored, const std::string& member_id,
                                                 MergeParticipantRecord row) {
    auto token = QOV_TRY(VerifiedParticipantOutcome::issue(AuthorityIssuer(stored), member_id, "participant_outcome",
                                                           "completed", ParticipantActionPayload{member_id, std::move(row)}));
    return ExactObservationFact{CompletedObservation{ParticipantFact{ParticipantFact::Outcome{std::move(token)}}}};
}

// Turns the failure into a recorded outcome: the row becomes Failed, with traces of any result,
// conflict or pending action removed, and keeps the error's code and message. prepare_action
// accepts Failed, so the participant can be tried again.
Result<ExactObservationFact> preparation_failure(const StoredV1Record& stored, const std::string& member_id,
                                                 const MergeParticipantRecord& participant, ModelError error) {
    error = member_error(std::move(error), member_id, participant);
    auto row = participant;
    row.state = ParticipantState::Failed;
    row.resulting_commit.reset();
    row.expected_merge_head.reset();
    row.pending_action.reset();
    row.conflict_paths.clear();
    row.conflict_snapshot.clear();
    row.error = model::common::MergeRecordError{error.code, std::move(error.message), std::nullopt};

    const auto& targets = stored.record.selected_targets;
    // Selects the targets after the failed one. With targets a, b, c and a failure at b,
    // later_planned receives only c; a failure at c gives it an empty list. A member that is not
    // among the targets yields the whole list.
    auto after = std::ranges::find(targets, member_id);
    after = after == targets.end() ? targets.begin() : std::next(after);
    auto later = later_planned(stored.record, std::vector<std::string>(after, targets.end()));

    auto token = QOV_TRY(PreparationFailure::issue(AuthorityIssuer(stored), member_id, "preparation_failure", "verified",
                                                   ParticipantFailurePayload{member_id, std::move(row), std::move(later)}));
    return ExactObservationFact{
        CompletedObservation{ParticipantFact{ParticipantFact::PreparationFailed{std::move(token)}}}};
}

// Refuses only a true merge under ff_only; up-to-date and fast-forward histories pass, as does
// every class in the other modes. The caller passes the class found by analysis, before no_ff
// raises a fast-forward to a true merge.
Result<void> validate_mode(MergeExecutionMode mode, git::GitMergeClass merge_class) {
    if (mode == MergeExecutionMode::FfOnly && merge_class == git::GitMergeClass::TrueMerge) {
        return fail(ErrorCode::MergeValidationFailed, "ff_only cannot prepare a true merge");
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::forward
