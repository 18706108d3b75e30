/*
 * Reads the record and the live state to prove which fact about an abort or its rollback holds
 * now, and returns that fact bound to the request. observe dispatches on the requested kind:
 * settle a participant in flight, prepare the rollback entry, follow the rollback cursor or verify
 * a recovery origin. Entry preparation runs preview, hand-off and preflight in that order, since
 * each step needs the result of the one before. The cursor path checks the aggregate prefix first,
 * then either proposes the next journal entry or classifies the pending one. The stored record is
 * taken as const throughout, so progress reaches a later observation through a newer record.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_observe.hpp"

#include <utility>

#include <fmt/format.h>

#include "git/repository.hpp"
#include "workspace_ops/merge/v1_validate/journal.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/rollback/preflight.hpp"
#include "workspace_ops/merge/rollback/root_metadata.hpp"
#include "workspace_ops/merge/status/observe.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_entry.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_prefix.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

namespace {

namespace lane = merge::rollback;
namespace journal = model::v1::journal;
namespace entry = transition::reverse_entry;
namespace handoff = observe::finalization::handoff;
namespace forward = observe::forward;
using authority::AuthorityIssuer;
using resolve::CompletedObservation;
using resolve::NotStartedObservation;
using authority::ParticipantActionPayload;
using resolve::ParticipantFact;
using resolve::RollbackFact;
using model::common::PendingMergeActionKind;
using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;
using Pending = journal::PendingRollbackActionV1;
using Cursor = journal::RollbackCursor;
using Reconciliation = status::PendingActionReconciliation;
using K = authority::ObservationKindName;
using Q = authority::V1LifecycleRequest;
using Record = model::v1::MergeOperationRecordV1;
using lane::StepObservation;

Result<ExactObservationFact> rollback_fact(RollbackFact fact) {
    return ExactObservationFact{CompletedObservation{std::move(fact)}};
}

// Lets callers pass the result of an issue call straight in: a failed issue keeps its error, a
// token becomes a completed rollback fact. The inner call picks the plain overload above, because
// a RollbackFact is not a Result and cannot match this template.
template <class Token>
Result<ExactObservationFact> rollback_fact(Result<Token> token) {
    if (!token) return std::unexpected(std::move(token).error());
    return rollback_fact(RollbackFact{std::move(*token)});
}

// The fact carries the pending entry itself, so the reader knows exactly which journalled step was
// found still at its before state.
Result<ExactObservationFact> not_started(const Pending& pending) {
    return ExactObservationFact{NotStartedObservation{NotStartedObservation::Rollback{pending}}};
}

std::unexpected<ModelError> non_rollback() {
    return std::unexpected(ModelError(ErrorCode::MergeRecoveryRequired, "rollback lane received a non-rollback observation"));
}

// ------------------------------------------------------------------ the entry

// The publication hand-off the live root shows for the previewed entry, or the evidence commit
// the engine must record first.
Result<handoff::HandoffAuthority> inspect_handoff(const OperationServices& services, const StoredV1Record& stored,
                                                  const entry::PreparedReverseEntryView& view) {
    // The permit is moved into the visit and so serves one visit. prepare_from_handoff therefore
    // issues its own for the second visit of the same view.
    auto permit = QOV_TRY(authority::ReverseEntryInspectionPermit::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
    return entry::visit_reverse_entry(std::move(permit), stored, view, handoff::PublicationHandoffVisitor(services));
}

Result<authority::PreparedRollbackEntry> prepare_from_handoff(const OperationServices& services,
                                                              const StoredV1Record& stored,
                                                              const entry::PreparedReverseEntryView& view,
                                                              authority::VerifiedPublicationHandoff verified) {
    auto permit = QOV_TRY(authority::ReverseEntryInspectionPermit::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
    // The visitor compares the hand-off with the preview while it runs, so the hand-off is moved
    // into the final entry only after this visit has returned.
    auto preflight = QOV_TRY(
        entry::visit_reverse_entry(std::move(permit), stored, view, RollbackEntryHandoffVisitor(services, verified)));
    return prepare_direct_rollback_entry(stored, view, std::move(verified), std::move(preflight));
}

Result<ExactObservationFact> rollback_entry(const OperationServices& services, const StoredV1Record& stored) {
    // No participant action precedes this entry, so the preview is built as action-free.
    // prepare_entry is the counterpart for an entry that follows a settled or abandoned
    // participant.
    const auto view = QOV_TRY(entry::preview_reverse_entry(stored, Q::Abort, entry::ActionFree{}));
    auto found = QOV_TRY(inspect_handoff(services, stored, view));
    // When the hand-off shows an evidence commit that still has to be recorded, that result is the
    // whole observation and no entry is prepared. The entry has to come from a later observation,
    // made on a record that already holds the evidence.
    if (auto* evidence = std::get_if<authority::VerifiedEvidenceResult>(&found)) {
        return ExactObservationFact{CompletedObservation{
            resolve::PublicationFact{resolve::PublicationFact::EvidenceResult{std::move(*evidence)}}}};
    }
    auto prepared =
        QOV_TRY(prepare_from_handoff(services, stored, view, std::get<authority::VerifiedPublicationHandoff>(std::move(found))));
    return ExactObservationFact{CompletedObservation{std::move(prepared)}};
}

// ------------------------------------------------------------------ a participant in flight

// The settled outcome; a halted merge turns around into the rollback in the same rewrite.
Result<ExactObservationFact> outcome_with_entry(const OperationServices& services, const StoredV1Record& stored,
                                                const std::string& member_id, MergeParticipantRecord settled) {
    // The outcome is issued before the state is looked at because both branches need it: alone
    // when the merge is not halted, and as the predecessor of the previewed entry when it is. It
    // is moved into the fact only after the entry has been built from it.
    auto outcome = QOV_TRY(authority::VerifiedParticipantOutcome::issue(
        AuthorityIssuer(stored), member_id, "participant_outcome", "completed",
        ParticipantActionPayload{member_id, std::move(settled)}));
    if (stored.record.state != OperationState::Halted) {
        return ExactObservationFact{CompletedObservation{ParticipantFact{ParticipantFact::Outcome{std::move(outcome)}}}};
    }
    auto prepared = QOV_TRY(prepare_entry(services, stored, entry::ParticipantOutcome{outcome}));
    return ExactObservationFact{CompletedObservation{
        ParticipantFact{ParticipantFact::OutcomeWithRollback{std::move(outcome), std::move(prepared)}}}};
}

Result<ExactObservationFact> expected_conflict(const OperationServices& services, const StoredV1Record& stored,
                                               const std::string& member_id, const MergeParticipantRecord& row,
                                               std::vector<std::string> paths) {
    // A conflict is an expected result only of a true merge. For another kind of action the same
    // finding does not explain the live state, so it is reported as ambiguous instead of being
    // settled as conflicted.
    if (row.pending_action->kind != PendingMergeActionKind::TrueMerge) return ambiguity(stored);
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, stored.root, member_id, row));
    auto snapshot = services.git->merge_conflict_snapshot(repository, row.before_commit, row.source_commit);
    if (!snapshot) {
        // Errors in the ambiguity class mean the live state could not be matched, and they become
        // an ambiguity fact. Other errors stay errors and gain the member they belong to.
        if (forward::ambiguity_class(snapshot.error())) return ambiguity(stored);
        return fail(forward::member_error(std::move(snapshot).error(), member_id, row));
    }
    // The conflict paths come from the reconciliation, while the hash for each file comes from the
    // snapshot just taken. The settled row stores both, along with the Conflicted state and no
    // result commit.
    std::vector<model::common::ConflictFileEvidence> evidence;
    for (auto& file : *snapshot) evidence.push_back({std::move(file.path), std::move(file.sha256)});
    return outcome_with_entry(
        services, stored, member_id,
        forward::outcome_row(row, ParticipantState::Conflicted, std::nullopt, std::move(paths), std::move(evidence)));
}

// A participant action an interrupted forward run left unfinished is settled before the rollback.
Result<ExactObservationFact> participant_action(const OperationServices& services, const StoredV1Record& stored,
                                                const std::string& member_id) {
    const auto* row = QOV_TRY(participant(stored.record, member_id));
    // Without a pending action there is nothing to reconcile, and kind is read from it just below,
    // so a row lacking one is refused with the member's id and path.
    if (!row->pending_action) return fail(member_error(member_id, *row, "abort participant has no retained forward owner"));
    const auto kind = row->pending_action->kind;
    auto reconciled = QOV_TRY(status::reconcile_pending_action(services, stored.root, member_id, *row));
    auto& outcome = reconciled.outcome;
    // The cases are taken in order: a mismatch proves nothing, a conflict or an exact completion
    // settles the row, and what falls through is an action whose effect is not there yet.
    if (std::holds_alternative<Reconciliation::Mismatch>(outcome)) return ambiguity(stored);
    if (auto* conflict = std::get_if<Reconciliation::ExpectedConflict>(&outcome)) {
        return expected_conflict(services, stored, member_id, *row, std::move(conflict->conflict_paths));
    }
    if (auto* completed = std::get_if<Reconciliation::CompletedExactly>(&outcome)) {
        return outcome_with_entry(services, stored, member_id,
                                  forward::outcome_row(*row, forward::settled_state(kind), std::move(completed->commit), {}, {}));
    }
    if (kind == PendingMergeActionKind::VerifyUpToDate) {
        // Being at the retry point is the verification: nothing runs.
        return outcome_with_entry(services, stored, member_id,
                                  forward::outcome_row(*row, ParticipantState::UpToDate, row->before_commit, {}, {}));
    }
    // The action has not taken effect, so it is given up instead of run. The entry is previewed
    // with this abandonment as its predecessor, and both travel in one fact. Unlike
    // outcome_with_entry, this path prepares the entry whatever state the record is in.
    auto abandoned = QOV_TRY(authority::VerifiedParticipantNotStarted::issue(
        AuthorityIssuer(stored), member_id, "participant_action", "not_started", member_id));
    auto prepared = QOV_TRY(prepare_entry(services, stored, entry::ParticipantAbandonment{abandoned}));
    return ExactObservationFact{ExactObservationFact::Entry{std::move(prepared), std::move(abandoned)}};
}

// ------------------------------------------------------------------ the cursor

Result<ExactObservationFact> evidence_intent(const StoredV1Record& stored) {
    // A new evidence rollback is journalled at EvidenceCommit; evidence_step later moves it on one
    // step per observation.
    return rollback_fact(authority::PreparedEvidenceRollback::issue(
        AuthorityIssuer(stored), Pending{Pending::PublicationEvidence{journal::EvidenceRollbackStepV1::EvidenceCommit}}));
}

// The cursor decides how the participant is undone: with reset true the entry says
// ResetIntegrated, otherwise AbortConflict. The terminal state is written into the entry too, so
// participant_step can finish the row from the journal without working it out again.
Result<ExactObservationFact> participant_intent(const StoredV1Record& stored, const Cursor::Participant& next) {
    const auto action = next.reset ? journal::ParticipantRollbackKindV1::ResetIntegrated
                                   : journal::ParticipantRollbackKindV1::AbortConflict;
    return rollback_fact(authority::PreparedParticipantRollback::issue(
        AuthorityIssuer(stored), next.target_id, "begin_participant_rollback", "prepared",
        Pending{Pending::Participant{next.target_id, action, next.terminal_state}}));
}

// Journalling starts at Manifest although next_entry has just observed the Complete step: that
// observation asks whether the whole sequence is done, while this entry begins it.
Result<ExactObservationFact> root_intent(const StoredV1Record& stored) {
    return rollback_fact(authority::PreparedRootMetadataRollback::issue(
        AuthorityIssuer(stored), Pending{Pending::SelectedRootMetadata{journal::RootMetadataRollbackStepV1::Manifest}}));
}

// Derives the cursor from the record again, so the token's target is the one the record names and
// not one handed in by a caller. It reads no live state; next_entry verifies the participant
// before calling it.
Result<authority::VerifiedNoMutationAbort> no_mutation_abort(const StoredV1Record& stored) {
    const Cursor cursor = v1_validate::journal::rollback_cursor(stored.record);
    const auto* none = std::get_if<Cursor::NoMutationParticipant>(&cursor.value);
    if (none == nullptr) return fail(authority::authority_error("rollback cursor does not identify a no-mutation participant"));
    return authority::VerifiedNoMutationAbort::issue(AuthorityIssuer(stored), none->target_id,
                                                     "record_no_mutation_abort", "cursor_verified", none->target_id);
}

// The prefix proof has to be issued first, because rollback_exhausted refuses to issue its token
// without a proof that matches this same record.
Result<ExactObservationFact> exhausted_with_backend(const OperationServices& services, const StoredV1Record& stored) {
    const auto prefix = QOV_TRY(issue_verified_rollback_prefix(services, stored, position(stored.record)));
    return rollback_fact(rollback_exhausted(services, stored, prefix));
}

// No entry pending: the next one the rollback order names, or the end.
Result<ExactObservationFact> next_entry(const OperationServices& services, const StoredV1Record& stored) {
    const Record& record = stored.record;
    const Cursor cursor = v1_validate::journal::rollback_cursor(record);
    if (std::holds_alternative<Cursor::PublicationEvidence>(cursor.value)) return evidence_intent(stored);
    if (const auto* next = std::get_if<Cursor::Participant>(&cursor.value)) return participant_intent(stored, *next);
    if (const auto* none = std::get_if<Cursor::NoMutationParticipant>(&cursor.value)) {
        const auto* row = QOV_TRY(participant(record, none->target_id));
        // This live check must pass before the token is issued, since no_mutation_abort looks at
        // the record alone. A failure here returns its error and no abort is recorded.
        QOV_TRY(lane::verify_v1_no_mutation_participant(services, stored.root, record, none->target_id, *row));
        return rollback_fact(no_mutation_abort(stored));
    }
    if (std::holds_alternative<Cursor::SelectedRootMetadata>(cursor.value)) {
        // Asks about the final step to learn whether root metadata still needs work. After means
        // it is already restored, so the rollback is exhausted with no journal entry; Before means
        // an entry has to be journalled first.
        switch (QOV_TRY(lane::observe_v1_root_metadata_rollback(services, stored.root, record,
                                                                journal::RootMetadataRollbackStepV1::Complete))) {
            case StepObservation::After: return exhausted_with_backend(services, stored);
            case StepObservation::Before: return root_intent(stored);
            case StepObservation::Ambiguous: break;
        }
        // No entry is pending that an ambiguity could be tied to, so this is an error and not an
        // ambiguity fact. cursor makes the same distinction when the prefix has drifted.
        return fail(ErrorCode::MergeRecoveryRequired, "selected-root metadata is ambiguous between rollback actions");
    }
    // What remains should be a complete cursor. rollback_exhausted derives the cursor again and
    // refuses one that is neither complete nor at the root metadata.
    return exhausted_with_backend(services, stored);
}

Result<ExactObservationFact> evidence_step(const OperationServices& services, const StoredV1Record& stored,
                                           const Pending& pending, journal::EvidenceRollbackStepV1 step) {
    // One observation advances the journal by at most one step. If EvidenceCommit is found at
    // After and a step follows it, the token names EvidenceCommit as done and carries an entry for
    // the following step; if none follows, the completion token ends the evidence rollback.
    switch (QOV_TRY(lane::observe_v1_evidence_rollback(services, stored.root, stored.record, step))) {
        case StepObservation::Before: return not_started(pending);
        case StepObservation::After:
            if (const auto next = journal::next_evidence_rollback_step(step)) {
                return rollback_fact(authority::issue_evidence_rollback_step(AuthorityIssuer(stored), step,
                                                                             Pending{Pending::PublicationEvidence{*next}}));
            }
            return rollback_fact(
                authority::VerifiedEvidenceRollbackCompletion::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
        case StepObservation::Ambiguous: break;
    }
    return ambiguity(stored);
}

Result<ExactObservationFact> root_step(const OperationServices& services, const StoredV1Record& stored,
                                       const Pending& pending, journal::RootMetadataRollbackStepV1 step) {
    // Observes the journalled step itself, unlike next_entry, which asks about Complete. An entry
    // at Manifest found at Before is reported as not started with that same entry; found at After,
    // it is replaced by an entry for the step that follows, or by completion after the last.
    switch (QOV_TRY(lane::observe_v1_root_metadata_rollback(services, stored.root, stored.record, step))) {
        case StepObservation::Before: return not_started(pending);
        case StepObservation::After:
            if (const auto next = journal::next_root_metadata_rollback_step(step)) {
                return rollback_fact(authority::issue_root_metadata_rollback_step(
                    AuthorityIssuer(stored), step, Pending{Pending::SelectedRootMetadata{*next}}));
            }
            return rollback_fact(
                authority::VerifiedRootMetadataRollbackCompletion::issue(AuthorityIssuer(stored), authority::EmptyPayload{}));
        case StepObservation::Ambiguous: break;
    }
    return ambiguity(stored);
}

Result<ExactObservationFact> participant_step(const OperationServices& services, const StoredV1Record& stored,
                                              const Pending& pending, const Pending::Participant& step) {
    const auto* row = QOV_TRY(participant(stored.record, step.member_id));
    // Between the steps of a rollback already entered: the entry compared every participant in
    // full, and the answer that the step is done is compared in full again.
    switch (QOV_TRY(lane::observe_v1_participant_rollback(services, stored.root, stored.record, step.member_id, *row,
                                                          step.action, git::CheckoutProof::Witnessed))) {
        case StepObservation::Before: return not_started(pending);
        case StepObservation::After: {
            // Works on a copy of the row and changes two fields: the state becomes the journalled
            // terminal state and the pending action is cleared. Everything else the row recorded
            // about the merge is carried over as it was.
            auto done = *row;
            done.state = step.terminal_state;
            done.pending_action.reset();
            return rollback_fact(authority::VerifiedParticipantRollback::issue(
                AuthorityIssuer(stored), step.member_id, "finish_participant_rollback", "completed",
                ParticipantActionPayload{step.member_id, std::move(done)}));
        }
        case StepObservation::Ambiguous: break;
    }
    return ambiguity(stored);
}

Result<ExactObservationFact> cursor(const OperationServices& services, const StoredV1Record& stored) {
    const auto& pending = stored.record.pending_rollback;
    // The prefix is checked before the pending step is read, because a step's before or after
    // state proves nothing if what was already rolled back has moved. With an entry pending the
    // drift becomes an ambiguity fact; with none it is an error.
    if (!QOV_TRY(classify_rollback_aggregate(services, stored, position(stored.record), git::CheckoutProof::Witnessed))) {
        if (!pending) return fail(ErrorCode::MergeRecoveryRequired, "live rollback aggregate prefix has drifted");
        return ambiguity(stored);
    }
    if (!pending) return next_entry(services, stored);
    if (const auto* evidence = std::get_if<Pending::PublicationEvidence>(&pending->value)) {
        return evidence_step(services, stored, *pending, evidence->next_step);
    }
    if (const auto* root = std::get_if<Pending::SelectedRootMetadata>(&pending->value)) {
        return root_step(services, stored, *pending, root->next_step);
    }
    // The other two alternatives have returned above, so the entry must be a participant here;
    // std::get would throw on a different one.
    return participant_step(services, stored, *pending, std::get<Pending::Participant>(pending->value));
}

}  // namespace

Result<BoundExactObservation> observe(const OperationServices& services, const operation::OperationContext&,
                                      const StoredV1Record& stored, const BoundObservationRequest& request) {
    const auto& key = request.key();
    // The lambda gives QOV_TRY a place to return to, so an error in any case lands in fact and a
    // success in every case passes through the single issue call that binds it to the record and
    // request.
    auto fact = [&]() -> Result<ExactObservationFact> {
        switch (key.kind.name) {
            case K::ParticipantAction:
                // Settling a participant and entering the rollback are accepted only for an abort
                // request. The cursor and recovery cases do not look at the request, so they
                // answer for other requests as well.
                if (key.request != Q::Abort) return non_rollback();
                return participant_action(services, stored, key.kind.member_id);
            case K::RollbackEntry:
                if (key.request != Q::Abort) return non_rollback();
                return rollback_entry(services, stored);
            case K::RollbackCursor: return cursor(services, stored);
            case K::Recovery: {
                auto verified = QOV_TRY(verify_recovery_origin(services, stored));
                return ExactObservationFact{CompletedObservation{std::move(verified)}};
            }
            default: return non_rollback();
        }
    }();
    if (!fact) return std::unexpected(std::move(fact).error());
    return BoundExactObservation::issue(stored, request, std::move(*fact));
}

// On success the pointer is not null, so callers dereference it without a check. It refers to a
// row of the given record and must not outlive it.
Result<const MergeParticipantRecord*> participant(const Record& record, std::string_view member_id) {
    const auto* found = model::common::find_participant(record.participants, std::string(member_id));
    if (found == nullptr) {
        return fail(ErrorCode::MergeRecordUnreadable, fmt::format("rollback participant '{}' is missing", member_id));
    }
    return found;
}

ModelError member_error(std::string_view member_id, const MergeParticipantRecord& row, std::string message) {
    return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)).with_member(member_id, row.path);
}

// The record's current state is the origin: rolling_back for every step of the rollback itself,
// and the forward state an abort found a participant in flight in, which is the only origin the
// recovery entry accepts from that state.
Result<ExactObservationFact> ambiguity(const StoredV1Record& stored) {
    return observe::finalization::ambiguity(stored);
}

Result<authority::VerifiedRollbackExhausted> rollback_exhausted(const OperationServices& services,
                                                                const StoredV1Record& stored,
                                                                const authority::VerifiedRollbackPrefix& prefix) {
    // A proof issued for a different record says nothing about this one, so it is refused before
    // the cursor is even derived.
    if (!prefix.matches(stored)) {
        return fail(authority::authority_error("rollback exhaustion lacks its exact aggregate prefix proof"));
    }
    const Cursor cursor = v1_validate::journal::rollback_cursor(stored.record);
    authority::RollbackExhaustedPayload payload;
    // Two cursors count as the end. At the root metadata the live baseline is observed and its
    // manifest and lock digests go into the payload; at Complete the payload keeps its default
    // values. Another cursor means there is still something to roll back.
    if (std::holds_alternative<Cursor::SelectedRootMetadata>(cursor.value)) {
        auto digests = QOV_TRY(lane::observe_v1_selected_root_baseline(*services.fs, stored.root, stored.record));
        payload.selected_root_manifest_sha256 = std::move(digests.manifest_sha256);
        payload.selected_root_lock_sha256 = std::move(digests.lock_sha256);
    } else if (!std::holds_alternative<Cursor::Complete>(cursor.value)) {
        return fail(authority::authority_error("rollback cursor is not complete"));
    }
    return authority::VerifiedRollbackExhausted::issue(AuthorityIssuer(stored), std::move(payload));
}

Result<authority::PreparedRollbackEntry> prepare_entry(const OperationServices& services, const StoredV1Record& stored,
                                                       const entry::EntryPredecessor& predecessor) {
    const auto view = QOV_TRY(entry::preview_reverse_entry(stored, Q::Abort, predecessor));
    auto found = QOV_TRY(inspect_handoff(services, stored, view));
    auto* verified = std::get_if<authority::VerifiedPublicationHandoff>(&found);
    // rollback_entry can return an evidence result as its own fact, but the callers here need an
    // entry to pair with a participant's outcome or abandonment, so evidence that still has to be
    // recorded is an error.
    if (verified == nullptr) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    "rollback entry must record publication evidence before participant retirement");
    }
    return prepare_from_handoff(services, stored, view, std::move(*verified));
}

Result<authority::VerifiedRollbackEntryPreflight> RollbackEntryHandoffVisitor::inspect(
    const StoredV1Record& stored, const Record& anticipated, authority::V1LifecycleRequest request,
    authority::ReverseEntryKind kind, const authority::PayloadDigest& anticipated_sha256) const {
    const auto& offered = handoff_.payload();
    // The request, the kind and the digest of the anticipated record must all agree. The digest
    // matters most: a hand-off made for another preview can share the request and kind yet
    // describe a different resulting record.
    if (offered.request != request || offered.kind != kind || offered.anticipated_model_sha256.bytes != anticipated_sha256) {
        return fail(ErrorCode::MergeRecoveryRequired, "rollback handoff does not match the preview");
    }
    // Both preflights test the record as it will be after the entry, while the prefix below is
    // proved on the stored record at the reverse-entry position. The first failure ends the
    // inspection, so a preflight token implies that all three held.
    QOV_TRY(lane::preflight_v1_rollback(services_, stored.root, anticipated));
    QOV_TRY(lane::preflight_v1_evidence(services_, stored.root, anticipated));
    auto prefix = QOV_TRY(
        issue_verified_rollback_prefix(services_, stored, RollbackAggregatePosition{RollbackAggregatePosition::ReverseEntry{}}));
    // The lane, step and status labels are taken from the token's slot, which keeps them in one
    // place instead of repeating them as literals here.
    const auto& slot = authority::slot_of(authority::TokenId::VerifiedRollbackEntryPreflight);
    return authority::VerifiedRollbackEntryPreflight::issue(AuthorityIssuer(stored), std::string(slot.lane),
                                                            std::string(slot.step), std::string(slot.status), offered,
                                                            std::move(prefix));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
