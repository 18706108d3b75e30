/*
 * Computes the next merge record by copying the stored one, letting the reducer for the
 * transition's family edit the copy, and validating the outcome. Guards read the stored record
 * while writes go to the copy, so a refusal at any point simply drops the copy. Each reducer also
 * returns an effect stating which part of the record it claims to have changed, which the caller
 * can hold against the real difference. The helpers at the end are shared with the reducers of the
 * other families and give them one common refusal.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

#include <algorithm>

#include "workspace_ops/merge/model/v1/journal/record_rules.hpp"
#include "workspace_ops/merge/v1_validate/publication.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_journal.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_participant.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_preservation.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_publication.hpp"
#include "workspace_runtime/merge_record/version.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce {

namespace {

namespace rules = model::v1::journal;
using model::common::MergeParticipantRecord;
using model::lifecycle::OperationState;
using qov_core::model::ModelError;

// Lane for tokens that speak for the merge as a whole; tokens about one participant's drift use
// that member's id as the lane instead.
constexpr std::string_view operation_lane = "@operation";

bool one_of(OperationState state, std::initializer_list<OperationState> states) {
    return std::ranges::find(states, state) != states.end();
}

// Every selected target has a participant in a state acceptance takes.
bool selected_targets_ready(const MergeOperationRecordV1& record) {
    // all_of is true for an empty range, so without this line a record with no selected targets
    // would count as ready to finalize.
    if (record.selected_targets.empty()) return false;
    return std::ranges::all_of(record.selected_targets, [&](const std::string& id) {
        const auto found = record.participants.find(id);
        return found != record.participants.end() && model::lifecycle::acceptance_ready(found->second.state);
    });
}

bool rollback_open(const MergeOperationRecordV1& record) { return record.pending_rollback.has_value(); }
bool preservation_open(const MergeOperationRecordV1& record) { return record.pending_preservation.has_value(); }

// Handles the moves of the operation state itself. Each overload of the visitor checks the source
// state, the open work and, where the transition carries one, its token, and only then writes to
// the copy. ResumeExecution, AwaitResolution and Halt are judged from the record alone.
Result<TransitionEffect> operation(const StoredV1Record& stored, MergeOperationRecordV1& next,
                                   OperationTransition transition, std::uint8_t kind) {
    const auto& source = stored.record;
    const auto state = source.state;
    const auto effect = TransitionEffect::record(kind);
    struct Apply {
        const StoredV1Record& stored;
        const MergeOperationRecordV1& source;
        MergeOperationRecordV1& next;
        OperationState state;

        Result<void> operator()(const ResumeExecution&) const {
            // Work resumes only from a pause, and not while a rollback or preservation entry is
            // still open.
            QOV_TRY(require(one_of(state, {OperationState::AwaitingResolution, OperationState::Halted})));
            QOV_TRY(require(no_pending_journal(source)));
            next.state = OperationState::Executing;
            return {};
        }
        Result<void> operator()(const AwaitResolution&) const {
            QOV_TRY(require(state == OperationState::Executing && no_pending_journal(source)));
            using PS = model::lifecycle::ParticipantState;
            const auto& rows = source.participants;
            const bool conflicted =
                std::ranges::any_of(rows, [](const auto& entry) { return entry.second.state == PS::Conflicted; });
            // Waiting for resolution needs at least one conflict and nothing left to run: each row
            // must be conflicted or acceptance-ready, with no pending action and no error. One
            // conflicted row beside one ready row passes; the same pair with an error on either
            // row is refused, as is a set of ready rows without a conflict.
            const bool settled = std::ranges::all_of(rows, [](const auto& entry) {
                const auto& row = entry.second;
                return !row.pending_action && !row.error &&
                       (row.state == PS::Conflicted || model::lifecycle::acceptance_ready(row.state));
            });
            QOV_TRY(require(conflicted && settled));
            next.state = OperationState::AwaitingResolution;
            return {};
        }
        Result<void> operator()(const Halt&) const {
            // The cause must already stand in the stored record; the transition itself does not
            // supply one.
            QOV_TRY(require(state == OperationState::Executing && has_halt_cause(source)));
            next.state = OperationState::Halted;
            return {};
        }
        Result<void> operator()(const EnterFinalizing& t) const {
            QOV_TRY(require(state == OperationState::Executing));
            // Readiness covers only the selected targets, so the other two checks are needed to
            // catch a pending action on any other participant and an open journal entry.
            QOV_TRY(require(selected_targets_ready(source) && no_forward(source) && no_pending_journal(source)));
            QOV_TRY(require(t.token.matches(stored, operation_lane, "enter_finalizing", "executing")));
            next.state = OperationState::Finalizing;
            return {};
        }
        Result<void> operator()(const BeginPreservation& t) const {
            // Converted before any guard runs because the rule below judges the hand-off together
            // with the state, the open journals and the publication progress.
            const auto handoff = record_handoff(t.entry.entry().value().authority.publication);
            QOV_TRY(require(rules::begin_preservation_allowed(
                {state, source.participants, rollback_open(source), preservation_open(source),
                 source.preservation_publication_handoff.has_value(), source.publication},
                handoff)));
            QOV_TRY(bound(t.entry, stored, operation_lane, "begin_preservation", "preflight"));
            // The token also carries an expectation of the model, which must agree with the source
            // record; matching lane, step and status alone is not enough.
            QOV_TRY(require(t.entry.anticipated_model_matches(source)));
            // Installed while the copy still has its old state, so the compatibility check sees
            // the record as it was before preservation began.
            QOV_TRY(install_preservation_handoff(next, handoff));
            next.state = OperationState::Preserving;
            return {};
        }
        Result<void> operator()(const BeginRollback& t) const {
            // These are the states a rollback can start from; one that is already rolling back,
            // finished or waiting for recovery is refused here.
            QOV_TRY(require(one_of(state, {OperationState::Executing, OperationState::AwaitingResolution,
                                           OperationState::Halted, OperationState::Finalizing,
                                           OperationState::Preserving})));
            QOV_TRY(require(rules::rollback_state_change_allowed(source.participants, rollback_open(source),
                                                                   preservation_open(source))));
            QOV_TRY(bound(t.entry, stored, operation_lane, "begin_rollback", "preflight"));
            QOV_TRY(require(t.entry.anticipated_model_matches(source)));
            const bool from_preserving = state == OperationState::Preserving;
            // The comparison works in both directions: a token prepared from preservation is
            // refused in any other state, and an ordinary token is refused while preserving.
            QOV_TRY(require(after_preservation(t.entry) == from_preserving));
            if (from_preserving) {
                // An absent hand-off compares unequal to any value, so this refuses a missing one
                // as well as one that differs from the token's.
                QOV_TRY(require(source.preservation_publication_handoff ==
                                record_handoff(t.entry.entry().value().authority.publication)));
            } else {
                // Outside preservation no hand-off may be on record, which keeps the field tied to
                // merges that went through the preserving state.
                QOV_TRY(require(!source.preservation_publication_handoff));
            }
            next.state = OperationState::RollingBack;
            return {};
        }
        Result<void> operator()(const CompletePublication& t) const {
            // Completion requires the accepted workspace that the acceptance transition stores
            // earlier, also in the finalizing state.
            QOV_TRY(require(state == OperationState::Finalizing && source.accepted_workspace.has_value()));
            QOV_TRY(require(no_forward(source) && no_pending_journal(source)));
            QOV_TRY(require(t.token.matches(stored, operation_lane, "publication_complete", "verified")));
            next.state = OperationState::Completed;
            return {};
        }
        Result<void> operator()(const ExhaustRollback& t) const {
            QOV_TRY(require(state == OperationState::RollingBack));
            // The same journal rule that guards the start of a rollback guards its end, so both
            // depend on the participants and on which entries are open.
            QOV_TRY(require(rules::rollback_state_change_allowed(source.participants, rollback_open(source),
                                                                   preservation_open(source))));
            QOV_TRY(require(t.token.matches(stored, operation_lane, "rollback_exhausted", "cursor_verified")));
            next.state = OperationState::Aborted;
            return {};
        }
    };
    // A refusal from the visitor returns here, before the effect is handed out.
    QOV_TRY(std::visit(Apply{stored, source, next, state}, transition));
    return effect;
}

// Freezes the accepted workspace during finalizing. The operation state stays as it is; the one
// field written is the payload taken out of the token.
Result<TransitionEffect> acceptance(const StoredV1Record& stored, MergeOperationRecordV1& next,
                                    AcceptanceTransition transition, std::uint8_t kind) {
    const auto& source = stored.record;
    auto& freeze = std::get<FreezeAcceptance>(transition);
    QOV_TRY(require(source.state == OperationState::Finalizing && selected_targets_ready(source)));
    // Both must still be unset, so a second freeze is refused, and so is one that comes after
    // publication has begun.
    QOV_TRY(require(!source.accepted_workspace && !source.publication));
    QOV_TRY(require(no_forward(source) && no_pending_journal(source)));
    QOV_TRY(require(freeze.token.matches(stored, operation_lane, "freeze_acceptance", "prepared")));
    // Taking the payload consumes the token, so this has to follow the match above.
    next.accepted_workspace = std::move(freeze.token).into_payload();
    return TransitionEffect::record(kind);
}

// Enters or leaves the recovery state. Entry stores an origin in the recovery context, and
// resuming uses that origin to find the state to go back to, so the two branches must stay mirror
// images.
Result<TransitionEffect> recovery(const StoredV1Record& stored, MergeOperationRecordV1& next,
                                  RecoveryTransition transition, std::uint8_t kind) {
    const auto& source = stored.record;
    if (const auto* enter = std::get_if<EnterRecovery>(&transition)) {
        const auto origin = enter->token.payload();
        const auto entry = rules::recovery_entry_origin(source.state, rollback_open(source), preservation_open(source));
        // The origin is worked out again from the state and the open journals and must equal the
        // token's. The last test maps it back to the current state, which guarantees that a later
        // resume returns to the state being left now.
        QOV_TRY(require(entry && *entry == origin && rules::operation_state_of(origin) == source.state));
        QOV_TRY(require(enter->token.matches(stored, operation_lane, "enter_recovery", "ambiguous")));
        next.state = OperationState::RecoveryRequired;
        next.recovery_context = rules::RecoveryContextV1{origin};
    } else {
        const auto& resume = std::get<ResumeRecovery>(transition);
        const auto origin = resume.token.payload();
        // The rule compares the token's origin with the stored context, so the target state is not
        // chosen by the token alone.
        QOV_TRY(require(rules::recovery_resume_allowed(source.state, source.recovery_context, origin)));
        QOV_TRY(require(resume.token.matches(stored, operation_lane, "resume_recovery", "verified")));
        next.state = rules::operation_state_of(origin);
        // Cleared together with the state change, so the context does not outlive the recovery it
        // describes.
        next.recovery_context.reset();
    }
    return TransitionEffect::record(kind);
}

// Adds, replaces or removes drift entries. Participant drift is addressed by an identity with an
// occurrence number, since several entries in one row may match the same identity; operation drift
// is keyed by its kind when recorded and by its whole value when cleared.
Result<TransitionEffect> drift(const StoredV1Record& stored, MergeOperationRecordV1& next, DriftTransition transition,
                               std::uint8_t kind) {
    if (auto* record = std::get_if<RecordParticipantDrift>(&transition)) {
        const auto& payload = record->token.payload();
        QOV_TRY(require(record->token.matches(stored, payload.member_id, "record_drift", "observed")));
        // The identity is used to find the entry and the drift is what gets written, so both must
        // describe the same thing; otherwise one entry could be overwritten with the contents of
        // another.
        QOV_TRY(require(payload.identity.matches(payload.drift)));
        auto* row = QOV_TRY(participant_row(next, payload.member_id));
        // Counts the entries already matching, to place the occurrence. With two matches,
        // occurrence 0 or 1 replaces an existing entry, 2 appends the next one, and 3 is refused
        // because it would leave a gap.
        const auto matching = static_cast<std::uint64_t>(
            std::ranges::count_if(row->drift, [&](const auto& drift) { return payload.identity.matches(drift); }));
        const auto k = payload.identity.occurrence;
        if (k < matching) {
            // The position is dereferenced without a test, relying on the occurrence being below
            // the number of matches just counted.
            row->drift[*payload.identity.select(row->drift)] = payload.drift;
        } else if (k == matching) {
            row->drift.push_back(payload.drift);
        } else {
            return std::unexpected(rejected());
        }
        return TransitionEffect::participant_drift(kind, payload.member_id, payload.identity);
    }
    if (auto* clear = std::get_if<ClearParticipantDrift>(&transition)) {
        const auto& payload = clear->token.payload();
        QOV_TRY(require(clear->token.matches(stored, payload.member_id, "clear_drift", "verified")));
        QOV_TRY(require(payload.identity.matches(payload.drift)));
        auto* row = QOV_TRY(participant_row(next, payload.member_id));
        // Erasing needs an existing entry, so an absent position is refused rather than ignored.
        // The remaining entries keep their order, so later matches move up by one: after
        // occurrence 0 of two is cleared, the other becomes occurrence 0.
        const auto position = payload.identity.select(row->drift);
        QOV_TRY(require(position.has_value()));
        row->drift.erase(row->drift.begin() + static_cast<std::ptrdiff_t>(*position));
        return TransitionEffect::participant_drift(kind, payload.member_id, payload.identity);
    }
    if (auto* record = std::get_if<RecordOperationDrift>(&transition)) {
        const auto& payload = record->token.payload();
        QOV_TRY(require(record->token.matches(stored, operation_lane, "record_drift", "observed")));
        // A repeat observation of a kind overwrites the entry found for it, so recording adds at
        // most one entry per kind.
        const auto same_kind = std::ranges::find(next.operation_drift, payload.kind, &model::common::OperationDrift::kind);
        if (same_kind != next.operation_drift.end()) {
            *same_kind = payload;
        } else {
            next.operation_drift.push_back(payload);
        }
        return TransitionEffect{kind, {EffectSubject::OperationDrift{payload.kind}}};
    }
    const auto& clear = std::get<ClearOperationDrift>(transition);
    const auto& payload = clear.token.payload();
    QOV_TRY(require(clear.token.matches(stored, operation_lane, "clear_drift", "verified")));
    // Compares the whole value, not just the kind, so a clear prepared for older contents is
    // refused once the entry has been replaced by different ones.
    const auto found = std::ranges::find(next.operation_drift, payload);
    QOV_TRY(require(found != next.operation_drift.end()));
    next.operation_drift.erase(found);
    return TransitionEffect{kind, {EffectSubject::OperationDrift{payload.kind}}};
}

}  // namespace

ModelError rejected() {
    return ModelError(ErrorCode::MergeRecoveryRequired, "v1 transition predecessor or authority mismatch");
}

// Turns a plain condition into a result, so that QOV_TRY can leave the calling reducer with the
// shared refusal.
Result<void> require(bool condition) {
    if (condition) return {};
    return std::unexpected(rejected());
}

// The pointer refers to the row inside the given record, so edits through it land there directly.
// It must not be used after the record is moved or the row is erased.
Result<MergeParticipantRecord*> participant_row(MergeOperationRecordV1& record, const std::string& member_id) {
    const auto found = record.participants.find(member_id);
    if (found == record.participants.end()) return std::unexpected(rejected());
    return &found->second;
}

Result<const MergeParticipantRecord*> participant_row(const MergeOperationRecordV1& record,
                                                      const std::string& member_id) {
    const auto found = record.participants.find(member_id);
    if (found == record.participants.end()) return std::unexpected(rejected());
    return &found->second;
}

bool no_forward(const MergeOperationRecordV1& record) { return authority::pending_participant(record) == nullptr; }

bool no_pending_journal(const MergeOperationRecordV1& record) {
    return !record.pending_rollback && !record.pending_preservation;
}

rules::PreservationPublicationHandoffV1 record_handoff(const authority::PublicationHandoffFact& fact) {
    using H = rules::PreservationPublicationHandoffV1;
    using F = authority::PublicationHandoffFact;
    // The three forms are tried in turn, and the std::get below throws if a new alternative is
    // added without a branch here.
    if (std::holds_alternative<F::NoCandidate>(fact.value)) return {H::NoCandidate{}};
    if (std::holds_alternative<F::EvidencePending>(fact.value)) return {H::EvidencePending{}};
    // The casts carry the bare enumerator value across, so adding or reordering a step in one
    // enumeration without the other would silently change the recorded meaning.
    const auto& candidate = std::get<F::Candidate>(fact.value);
    // The payload's words and the record's words list the same steps in the same order.
    return H::candidate(static_cast<rules::PublicationPrefixV1>(candidate.prefix),
                        static_cast<rules::PublicationIndexFormV1>(candidate.index));
}

Result<void> install_preservation_handoff(MergeOperationRecordV1& next,
                                          const rules::PreservationPublicationHandoffV1& handoff) {
    // Refusing an existing hand-off makes this a one-time write; replacing one needs it cleared
    // first.
    QOV_TRY(require(!next.preservation_publication_handoff &&
                    v1_validate::publication::preservation_handoff_is_compatible(next, handoff)));
    next.preservation_publication_handoff = handoff;
    return {};
}

bool after_preservation(const authority::PreparedRollbackEntry& entry) {
    return entry.entry().value().origin == authority::RollbackEntryOrigin::FromPreserving;
}

// Takes the transition by value because the reducers move payloads out of its tokens. The source
// stays const, and the copy becomes visible to the caller only as a validated record.
Result<Reduced> apply(const StoredV1Record& source, V1Transition transition, std::uint8_t kind) {
    MergeOperationRecordV1 next = source.record;
    // Routes each family to its reducer. The overloads take non-const references so that the
    // visited alternative can be moved on instead of copied.
    struct Family {
        const StoredV1Record& source;
        MergeOperationRecordV1& next;
        std::uint8_t kind;

        Result<TransitionEffect> operator()(OperationTransition& t) const { return operation(source, next, std::move(t), kind); }
        Result<TransitionEffect> operator()(ParticipantTransition& t) const {
            return participant::apply(source, next, std::move(t), kind);
        }
        Result<TransitionEffect> operator()(AcceptanceTransition& t) const { return acceptance(source, next, std::move(t), kind); }
        Result<TransitionEffect> operator()(PublicationTransition& t) const {
            return publication::apply(source, next, std::move(t), kind);
        }
        Result<TransitionEffect> operator()(RecoveryTransition& t) const { return recovery(source, next, std::move(t), kind); }
        Result<TransitionEffect> operator()(PreservationTransition& t) const {
            return preservation::apply(source, next, std::move(t), kind);
        }
        // This reducer has its own require and rejected, so refusals of rollback steps mostly
        // carry a different message from those of the other families.
        Result<TransitionEffect> operator()(RollbackTransition& t) const {
            return reduce::journal::rollback(source, next, std::move(t), kind);
        }
        Result<TransitionEffect> operator()(DriftTransition& t) const { return drift(source, next, std::move(t), kind); }
    };
    auto effect = QOV_TRY(std::visit(Family{source, next, kind}, transition.family));
    // Set after the reducer and before validation, so the validator sees the exact record that
    // will be returned.
    next.writer_version = std::string(model::version::current_writer_version);
    // Null when the stored record has no derivations; otherwise a borrowed pointer, valid because
    // the source outlives this call.
    const auto* accepted = source.derivations ? source.derivations->validated.get() : nullptr;
    auto validated = QOV_TRY(v1_validate::validate_v1_record(std::move(next), accepted));
    return Reduced{std::move(validated), std::move(effect)};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce
