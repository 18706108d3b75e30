/*
 * Works out which part of a rollback the record counts as done and checks that part against the
 * live workspace. The record is first turned into a position, from its pending entry or else from
 * the rollback cursor, and the position decides which selected targets form the completed prefix.
 * Classification then checks the evidence, the root metadata and those participants, in that
 * order. Drift comes back as an empty optional and a failed observation as an error; issuing the
 * verified prefix is what turns drift into an error. A payload that passes carries a digest over
 * everything that was concluded, so a new conclusion belongs in the digest too.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_prefix.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "git/checkout_witness.hpp"
#include "workspace_ops/merge/v1_validate/journal.hpp"
#include "operation/par_map.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/rollback/root_metadata.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

namespace {

namespace lane = merge::rollback;
namespace journal = model::v1::journal;
using model::common::MergeParticipantRecord;
using model::lifecycle::ParticipantState;
using Position = RollbackAggregatePosition;
using Pending = journal::PendingRollbackActionV1;
using Cursor = journal::RollbackCursor;
using Record = model::v1::MergeOperationRecordV1;
using journal::RootMetadataRollbackStepV1;

const std::string root_id(qov_core::model::root_member_id);

ModelError evidence_mismatch(std::string message) {
    return ModelError(ErrorCode::RecoveryEvidenceMismatch, std::move(message));
}

// Carries the step or action of the journal entry over unchanged, so the position says how far
// inside the entry the rollback stands and not just which entry it is.
Position of_pending(const Pending& pending) {
    if (const auto* evidence = std::get_if<Pending::PublicationEvidence>(&pending.value)) {
        return {Position::EvidencePending{evidence->next_step}};
    }
    if (const auto* root = std::get_if<Pending::SelectedRootMetadata>(&pending.value)) {
        return {Position::SelectedRootMetadataPending{root->next_step}};
    }
    // The participant is the remaining alternative; std::get throws if the variant holds something
    // else, so a new kind of pending action needs its own branch above.
    const auto& participant = std::get<Pending::Participant>(pending.value);
    return {Position::ParticipantPending{participant.member_id, participant.action}};
}

// A target without a row counts as not terminal, so it is left out of the prefix instead of
// raising an error here.
bool terminal(const Record& record, const std::string& id) {
    const auto* row = model::common::find_participant(record.participants, id);
    return row != nullptr && (row->state == ParticipantState::Aborted || row->state == ParticipantState::RolledBack);
}

// The participant a position stands at, when it stands at one.
const std::string* member_at(const Position& position) {
    if (const auto* between = std::get_if<Position::BetweenParticipants>(&position.value)) return &between->member_id;
    if (const auto* pending = std::get_if<Position::ParticipantPending>(&position.value)) return &pending->member_id;
    if (const auto* none = std::get_if<Position::NoMutationParticipant>(&position.value)) return &none->member_id;
    if (const auto* recovery = std::get_if<Position::RecoveryPending>(&position.value)) {
        if (const auto* participant = std::get_if<Pending::Participant>(&recovery->action.value)) {
            return &participant->member_id;
        }
    }
    return nullptr;
}

// Every participant is behind a position at the root metadata or the end.
bool participants_done(const Position& position) {
    if (std::holds_alternative<Position::SelectedRootMetadataPending>(position.value) ||
        std::holds_alternative<Position::Exhaustion>(position.value)) {
        return true;
    }
    const auto* recovery = std::get_if<Position::RecoveryPending>(&position.value);
    return recovery != nullptr && std::holds_alternative<Pending::SelectedRootMetadata>(recovery->action.value);
}

// The root participant's own rollback, pending at this position, is already done.
Result<bool> root_pending_landed(const OperationServices& services, const StoredV1Record& stored,
                                 const Position& position) {
    // Stays empty unless the pending or recovering action belongs to the root, so a position at
    // another participant costs no live observation.
    std::optional<journal::ParticipantRollbackKindV1> action;
    if (const auto* pending = std::get_if<Position::ParticipantPending>(&position.value);
        pending != nullptr && pending->member_id == root_id) {
        action = pending->kind;
    }
    if (const auto* recovery = std::get_if<Position::RecoveryPending>(&position.value)) {
        if (const auto* participant = std::get_if<Pending::Participant>(&recovery->action.value);
            participant != nullptr && participant->member_id == root_id) {
            action = participant->action;
        }
    }
    if (!action) return false;
    const auto* row = model::common::find_participant(stored.record.participants, root_id);
    if (row == nullptr) return fail(evidence_mismatch("selected-root rollback participant disappeared"));
    // Only After counts as landed. Before and Ambiguous both give false, and the caller then goes
    // on with the complete evidence check.
    return QOV_TRY(lane::observe_v1_participant_rollback(services, stored.root, stored.record, root_id, *row, *action)) ==
           lane::StepObservation::After;
}

// The root metadata step the position looks at.
RootMetadataRollbackStepV1 projection_step(const Position& position) {
    if (const auto* pending = std::get_if<Position::SelectedRootMetadataPending>(&position.value)) return pending->step;
    if (const auto* recovery = std::get_if<Position::RecoveryPending>(&position.value)) {
        if (const auto* root = std::get_if<Pending::SelectedRootMetadata>(&recovery->action.value)) return root->next_step;
    }
    // Reached at the end of the rollback and at participant positions, where no metadata entry is
    // pending.
    return RootMetadataRollbackStepV1::Complete;
}

// The flag alone is not enough: without a publication, its candidate and its composition commit,
// the evidence is not treated as rolled back and is not checked.
bool evidence_rolled_back(const Record& record) {
    const auto& publication = record.publication;
    return publication && publication->candidate && publication->composition_commit && publication->evidence_rolled_back;
}

}  // namespace

RollbackAggregatePosition position(const Record& record) {
    // A pending entry wins over the cursor, because its action may already have been started and
    // has to be settled before a next step is named.
    if (record.pending_rollback) return of_pending(*record.pending_rollback);
    const Cursor cursor = v1_validate::journal::rollback_cursor(record);
    if (const auto* participant = std::get_if<Cursor::Participant>(&cursor.value)) {
        return {Position::BetweenParticipants{participant->target_id}};
    }
    if (const auto* none = std::get_if<Cursor::NoMutationParticipant>(&cursor.value)) {
        return {Position::NoMutationParticipant{none->target_id}};
    }
    if (std::holds_alternative<Cursor::PublicationEvidence>(cursor.value)) {
        // With nothing pending, the evidence rollback is taken from its EvidenceCommit step.
        return {Position::EvidencePending{journal::EvidenceRollbackStepV1::EvidenceCommit}};
    }
    if (std::holds_alternative<Cursor::SelectedRootMetadata>(cursor.value)) {
        // No metadata entry is pending here, so the position carries Complete, and the metadata
        // observation is later asked about that same step.
        return {Position::SelectedRootMetadataPending{RootMetadataRollbackStepV1::Complete}};
    }
    return {Position::Exhaustion{}};
}

Result<RollbackAggregatePosition> recovery_position(const Record& record) {
    // Unlike position(), this does not fall back to the cursor: recovery may resume only an action
    // the journal names.
    if (!record.pending_rollback) return fail(evidence_mismatch("rollback recovery has no exact pending action"));
    return RollbackAggregatePosition{Position::RecoveryPending{*record.pending_rollback}};
}

std::vector<std::string> completed_prefix(const Record& record, const RollbackAggregatePosition& position) {
    std::vector<std::string> prefix;
    const auto& targets = record.selected_targets;
    if (const std::string* stop = member_at(position)) {
        // Walks backwards because participants are rolled back from the last target to the first.
        // With targets a, b, c and the position at a, the result is c, b; with the position at c
        // it is empty. The stopping target itself is never included, and targets passed on the way
        // that are not terminal are skipped.
        for (auto it = targets.rbegin(); it != targets.rend() && *it != *stop; ++it) {
            if (terminal(record, *it)) prefix.push_back(*it);
        }
    } else if (participants_done(position)) {
        // Here the order is first to last, so targets a, b, c give a, b, c and not c, b, a. The
        // order reaches the projection digest, so changing it in either branch would change what
        // the digest is computed from.
        std::ranges::copy_if(targets, std::back_inserter(prefix), [&](const std::string& id) { return terminal(record, id); });
    }
    return prefix;
}

Result<std::optional<RollbackAggregatePayload>> classify_rollback_aggregate(const OperationServices& services,
                                                                            const StoredV1Record& stored,
                                                                            const RollbackAggregatePosition& position) {
    // Callers that name no proof get the full comparison; a weaker proof has to be asked for
    // explicitly.
    return classify_rollback_aggregate(services, stored, position, git::CheckoutProof::Full);
}

Result<std::optional<RollbackAggregatePayload>> classify_rollback_aggregate(const OperationServices& services,
                                                                            const StoredV1Record& stored,
                                                                            const RollbackAggregatePosition& position,
                                                                            git::CheckoutProof proof) {
    using Mismatch = std::optional<RollbackAggregatePayload>;
    const Record& record = stored.record;
    auto prefix = completed_prefix(record, position);
    const bool root_in_prefix = std::ranges::find(prefix, root_id) != prefix.end();
    // The root's rollback can be done live while the record still holds it as pending. Both cases
    // count as landed, since the evidence check below depends on the state of the checkout and not
    // on what the journal has recorded so far. The live question is asked only when the prefix
    // does not already settle it.
    const bool root_landed = root_in_prefix || QOV_TRY(root_pending_landed(services, stored, position));

    bool evidence_complete = false;
    if (evidence_rolled_back(record)) {
        // Once the root itself is rolled back its checkout is the root participant's, so only the
        // evidence's own remains can still be told apart.
        const bool holds =
            root_landed ? QOV_TRY(lane::v1_evidence_residue_after_selected_root_is_exact(services, stored.root, record))
                        : QOV_TRY(lane::observe_v1_evidence_rollback(services, stored.root, record,
                                                                     journal::EvidenceRollbackStepV1::Complete)) ==
                              lane::StepObservation::After;
        // An empty optional means drift, which the caller words for itself; errors are kept for
        // observations that could not be made.
        if (!holds) return Mismatch{};
        evidence_complete = true;
    }

    std::optional<RootMetadataRollbackStepV1> projection;
    // The root can be in the prefix while other participants are still waiting: with targets a,
    // root, b and the position at a, the prefix is b, root. Until the root is in it, the
    // projection stays empty and the metadata is not looked at.
    if (root_in_prefix) {
        const auto step = projection_step(position);
        // Before and After both pass, because the step may or may not have been carried out yet;
        // only a state that is neither counts as drift.
        if (QOV_TRY(lane::observe_v1_root_metadata_rollback(services, stored.root, record, step)) ==
            lane::StepObservation::Ambiguous) {
            return Mismatch{};
        }
        projection = step;
    }

    // The participants up to the first whose row is gone, each with its overlay: the root's
    // manifest and lock belong to the root metadata rollback, which comes after.
    struct Terminal {
        // Points into the stored record, which has to stay alive and unchanged until the checks
        // below have finished.
        const MergeParticipantRecord* row;
        git::GitCheckoutOverlay overlay;
    };
    std::vector<Terminal> terminals;
    for (const auto& id : prefix) {
        const auto* row = model::common::find_participant(record.participants, id);
        // Stops without failing, so that the participants before the gap are still checked and a
        // drift among them is reported ahead of the missing row.
        if (row == nullptr) break;
        git::GitCheckoutOverlay overlay;
        // Only the root gets ignored paths; every other participant is checked with an empty
        // overlay.
        if (id == root_id) {
            for (const auto path : {observe::finalization::manifest_path,
                                    observe::finalization::lock_path}) {
                overlay.worktree_ignored.emplace_back(path);
                overlay.index_ignored.emplace_back(path);
            }
        }
        terminals.push_back({row, std::move(overlay)});
    }
    // Every completed participant is checked again at every step, each in its own repository by
    // reads alone: with the native backend and file system they are checked side by side (on the
    // threads the command keeps, where it keeps some: most of these checks are a witness's few
    // reads, far cheaper than starting a thread), and the verdicts are taken in prefix order, so
    // the first drift or failure met is the one a check in order meets. Another backend (a
    // test's, which may count what it is asked) is asked in order.
    // The files outside every worktree that each check would look for (the attributes files of the
    // library's search paths) are looked at once for all of them.
    const git::WitnessRound round(services.git, *services.fs);
    // Sized before any check runs, so each check writes its own slot and the vector never grows
    // while threads hold references into it.
    std::vector<std::optional<Result<bool>>> verdicts(terminals.size());
    const auto check = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            verdicts[i] = lane::terminal_v1_participant_is_exact(services, stored.root, prefix[i], *terminals[i].row,
                                                                 terminals[i].overlay, proof);
        }
    };
    if (operation::reads_side_by_side(*services.git, *services.fs)) {
        operation::side_by_side_runs(terminals.size(), operation::repository_reads_per_thread, check);
    } else {
        check(0, terminals.size());
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Reached when the loop above broke off early. With three ids in the prefix and the second
        // row missing, terminals holds one entry, the first verdict is taken and the failure comes
        // at index 1, before an absent verdict could be read.
        if (i == terminals.size()) return fail(evidence_mismatch("terminal rollback participant disappeared"));
        if (!QOV_TRY(std::move(*verdicts[i]))) return Mismatch{};
    }

    // Computed before the next statement moves the prefix away; swapping the two would digest an
    // emptied list.
    const auto digest = QOV_TRY(authority::rollback_projection_sha256(position, prefix, evidence_complete, projection));
    return Mismatch{RollbackAggregatePayload{position, std::move(prefix), evidence_complete, projection,
                                             authority::DigestBytes{digest}}};
}

Result<authority::VerifiedRollbackPrefix> issue_verified_rollback_prefix(const OperationServices& services,
                                                                         const StoredV1Record& stored,
                                                                         const RollbackAggregatePosition& position) {
    // Uses the overload without a proof argument, so a verified prefix always rests on the full
    // checkout comparison.
    auto classified = QOV_TRY(classify_rollback_aggregate(services, stored, position));
    if (!classified) return fail(prefix_drifted());
    return authority::VerifiedRollbackPrefix::issue(authority::AuthorityIssuer(stored), std::move(*classified));
}

ModelError prefix_drifted() { return evidence_mismatch("live rollback aggregate prefix has drifted"); }

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
