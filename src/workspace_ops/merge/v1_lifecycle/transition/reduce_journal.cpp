/*
 * Moves the single pending rollback entry of a merge through its life: begin, advance where the
 * entry has sub-steps, and finish. Participant entries go straight from begin to finish, while
 * publication evidence and root metadata entries walk through ordered sub-steps. For each move the
 * shared journal rules compute the entry that follows from the stored record, and a token must
 * match that same record before the copy is returned. Refusals use a message of their own, which
 * tells journal failures apart from those of the other reducers.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_journal.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::journal {

namespace {

namespace rules = model::v1::journal;
using model::lifecycle::OperationState;
using rules::PendingRollbackActionV1;
using rules::RollbackJournalTransition;

// The journal after the move, as the journal tables allow it, or the refusal.
Result<std::optional<PendingRollbackActionV1>> journal_after(const MergeOperationRecordV1& record,
                                                             RollbackJournalTransition move,
                                                             PendingRollbackActionV1 named) {
    // Two levels of absence matter here: no result means the move is not allowed, while a result
    // with an empty entry is a valid answer that leaves no rollback pending.
    const auto after = rules::apply_rollback_transition(
        {record.state, record.pending_rollback, move, std::move(named), record.publication.has_value()});
    if (!after) return std::unexpected(rejected());
    return after->entry;
}

// Defined again in this namespace so that a mismatch goes through the local require and gets the
// journal message.
template <class Token>
Result<void> bound(const Token& token, const StoredV1Record& source, std::string_view lane, std::string_view step,
                   std::string_view status) {
    return require(token.matches(source, lane, step, status));
}

// The sub-step the open entry of this kind stands at, or the refusal.
template <class Entry>
Result<const Entry*> open_entry(const MergeOperationRecordV1& record) {
    // Null both when nothing is pending and when the open entry is of another kind, so an evidence
    // move cannot act on a root metadata entry. The pointer refers into the stored record, which
    // stays unchanged while the copy is edited.
    const auto* entry = record.pending_rollback ? std::get_if<Entry>(&record.pending_rollback->value) : nullptr;
    if (!entry) return std::unexpected(rejected());
    return entry;
}

}  // namespace

// Hides the function of the same name in the enclosing namespace. Helpers defined there, such as
// participant_row, still refuse with the enclosing message.
qov_core::model::ModelError rejected() {
    return qov_core::model::ModelError(ErrorCode::MergeRecoveryRequired,
                                       "v1 journal transition predecessor or authority mismatch");
}

Result<void> require(bool condition) {
    if (condition) return {};
    return std::unexpected(rejected());
}

std::optional<rules::EvidenceRollbackStepV1> next_evidence(rules::EvidenceRollbackStepV1 step) {
    return rules::next_evidence_rollback_step(step);
}

std::string_view phase_evidence(rules::EvidenceRollbackStepV1 step) { return authority::evidence_rollback_status(step); }

// The branches test one alternative after another, and the last is assumed by elimination. Several
// write the copy's journal before checking the token; a refusal then returns an error and the
// caller drops the copy, so the order has no lasting effect.
Result<TransitionEffect> rollback(const StoredV1Record& source, MergeOperationRecordV1& next,
                                  RollbackTransition transition, std::uint8_t kind) {
    const auto& record = source.record;
    QOV_TRY(require(record.state == OperationState::RollingBack));
    using Participant = PendingRollbackActionV1::Participant;
    using Evidence = PendingRollbackActionV1::PublicationEvidence;
    using RootMetadata = PendingRollbackActionV1::SelectedRootMetadata;
    if (const auto* t = std::get_if<BeginParticipantRollback>(&transition)) {
        const auto& action = t->token.payload();
        const auto* participant = std::get_if<Participant>(&action.value);
        // Must come before the member id is read below, since the payload can hold another kind of
        // entry.
        QOV_TRY(require(participant != nullptr));
        next.pending_rollback = QOV_TRY(journal_after(record, RollbackJournalTransition::BeginParticipant, action));
        QOV_TRY(bound(t->token, source, participant->member_id, "begin_participant_rollback", "prepared"));
        return TransitionEffect::participant(kind, participant->member_id);
    }
    if (const auto* t = std::get_if<FinishParticipantRollback>(&transition)) {
        // The finished row comes whole from the token and replaces the one in the copy; the member
        // id serves as the token's lane and as the key of the row, so all three must agree.
        const auto& payload = t->token.payload();
        // Only the member id of the finished entry is compared: the token vouches for the row.
        next.pending_rollback = QOV_TRY(journal_after(record, RollbackJournalTransition::CompleteParticipant,
                                                      {Participant{payload.member_id, {}, {}}}));
        QOV_TRY(bound(t->token, source, payload.member_id, "finish_participant_rollback", "completed"));
        *QOV_TRY(participant_row(next, payload.member_id)) = payload.row;
        return TransitionEffect::participant(kind, payload.member_id);
    }
    const auto effect = TransitionEffect::record(kind);
    if (const auto* t = std::get_if<BeginEvidenceRollback>(&transition)) {
        const auto& action = t->token.payload();
        const auto* evidence = std::get_if<Evidence>(&action.value);
        // An evidence rollback has to open at its first sub-step; an entry naming a later one
        // would skip work that was not done.
        QOV_TRY(require(evidence && evidence->next_step == rules::EvidenceRollbackStepV1::EvidenceCommit));
        next.pending_rollback = QOV_TRY(journal_after(record, RollbackJournalTransition::BeginPublicationEvidence, action));
        QOV_TRY(bound(t->token, source, "@publication", "begin_evidence_rollback", "prepared"));
        return effect;
    }
    if (const auto* t = std::get_if<AdvanceEvidenceRollback>(&transition)) {
        const auto* open = QOV_TRY(open_entry<Evidence>(record));
        // The sub-step after the open one is worked out here, and the token's entry must name
        // exactly that, so steps cannot be skipped or repeated. At Complete there is no following
        // step, and only the finish transition can go on.
        const auto following = next_evidence(open->next_step);
        const auto* named = std::get_if<Evidence>(&t->token.payload().value);
        QOV_TRY(require(following && named && named->next_step == *following));
        next.pending_rollback =
            QOV_TRY(journal_after(record, RollbackJournalTransition::PublicationEvidenceStep, t->token.payload()));
        // The status word comes from the sub-step that was open, not from the new one. With
        // EvidenceCommit open, the token must carry the word for EvidenceCommit while its payload
        // names the step after it.
        QOV_TRY(bound(t->token, source, "@publication", "advance_evidence_rollback", phase_evidence(open->next_step)));
        return effect;
    }
    if (const auto* t = std::get_if<FinishEvidenceRollback>(&transition)) {
        const auto* open = QOV_TRY(open_entry<Evidence>(record));
        QOV_TRY(require(open->next_step == rules::EvidenceRollbackStepV1::Complete));
        // The finish token supplies no entry, so the open one is named as the entry being closed.
        // The dereference holds because open_entry has already refused an empty journal.
        next.pending_rollback =
            QOV_TRY(journal_after(record, RollbackJournalTransition::CompletePublicationEvidence, *record.pending_rollback));
        QOV_TRY(bound(t->token, source, "@publication", "finish_evidence_rollback", "complete"));
        QOV_TRY(require(next.publication.has_value()));
        // This flag is the one change outside the journal in the evidence steps, and it is set
        // only on finishing, so a partly undone publication is not marked as rolled back.
        next.publication->evidence_rolled_back = true;
        return effect;
    }
    if (const auto* t = std::get_if<BeginRootMetadataRollback>(&transition)) {
        const auto& action = t->token.payload();
        const auto* root = std::get_if<RootMetadata>(&action.value);
        // Root metadata has its own sequence of sub-steps, which has to open at Manifest.
        QOV_TRY(require(root && root->next_step == rules::RootMetadataRollbackStepV1::Manifest));
        next.pending_rollback = QOV_TRY(journal_after(record, RollbackJournalTransition::BeginSelectedRootMetadata, action));
        QOV_TRY(bound(t->token, source, "@root", "begin_root_metadata_rollback", "prepared"));
        return effect;
    }
    if (const auto* t = std::get_if<AdvanceRootMetadataRollback>(&transition)) {
        const auto* open = QOV_TRY(open_entry<RootMetadata>(record));
        // Same rule as for evidence: exactly one step forward, with the token's status taken from
        // the step still open in the stored record.
        const auto following = rules::next_root_metadata_rollback_step(open->next_step);
        const auto* named = std::get_if<RootMetadata>(&t->token.payload().value);
        QOV_TRY(require(following && named && named->next_step == *following));
        next.pending_rollback =
            QOV_TRY(journal_after(record, RollbackJournalTransition::SelectedRootMetadataStep, t->token.payload()));
        QOV_TRY(bound(t->token, source, "@root", "advance_root_metadata_rollback",
                      authority::root_metadata_rollback_status(open->next_step)));
        return effect;
    }
    // The only alternative left; std::get throws if a new rollback transition is added without a
    // branch above.
    const auto& finish = std::get<FinishRootMetadataRollback>(transition);
    const auto* open = QOV_TRY(open_entry<RootMetadata>(record));
    QOV_TRY(require(open->next_step == rules::RootMetadataRollbackStepV1::Complete));
    // Closing this entry changes nothing but the journal, unlike the evidence finish, which also
    // marks the publication.
    next.pending_rollback =
        QOV_TRY(journal_after(record, RollbackJournalTransition::CompleteSelectedRootMetadata, *record.pending_rollback));
    QOV_TRY(bound(finish.token, source, "@root", "finish_root_metadata_rollback", "complete"));
    return effect;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::journal
