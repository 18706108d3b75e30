/*
 * Checks a rewritten merge record against the effect declared for it. verify_known_diff settles
 * the writer version and the immutable data, then compares two sets: footprint::actual, built by
 * comparing the source and next records, and footprint::expected, chosen by subject type and then
 * by numeric kind. Helpers in the unnamed namespace compute the expected sets that depend on
 * record content, and outcome_differs serves both sides so they agree on what an outcome is.
 * retired() works from kind and subject alone. No state is kept and neither record is altered;
 * refusals are returned as errors built by footprint::rejected.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/effect.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/wire.hpp"
#include "workspace_runtime/merge_record/version.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition {

namespace {

using model::common::MergeParticipantRecord;
using model::v1::MergeOperationRecordV1;
using journal_action = model::v1::journal::PendingPreservationActionV1;
using qov_core::model::ModelError;

// Also returned when the subject's member id has no row in one of the two records, so this text
// can mean a missing participant as well as a kind paired with the wrong subject type.
constexpr std::string_view wrong_subject = "transition effect has the wrong typed subject";
// Returned when the pending actions of the two records do not fit the step: wrong alternative,
// wrong owner, wrong phase, or an action present where none may be.
constexpr std::string_view preservation_shape = "preservation effect does not match its typed owner or phase";

std::string_view name_of(ParticipantField field) {
    switch (field) {
        case ParticipantField::PendingAction: return "PendingAction";
        case ParticipantField::Outcome: return "Outcome";
        case ParticipantField::Error: return "Error";
        case ParticipantField::Preservation: return "Preservation";
        case ParticipantField::Drift: return "Drift";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when one is added.
    return "?";
}

std::string_view name_of(PublicationField field) {
    switch (field) {
        case PublicationField::Decision: return "Decision";
        case PublicationField::Candidate: return "Candidate";
        case PublicationField::Evidence: return "Evidence";
        case PublicationField::Step: return "Step";
        case PublicationField::Preservation: return "Preservation";
        case PublicationField::EvidenceRollback: return "EvidenceRollback";
    }
    return "?";
}

KnownField publication(PublicationField field) { return {KnownField::Publication{field}}; }

// Defines the Outcome group for both the actual footprint and the failure batches. Splitting the
// two would let them disagree about the same change. A new mutable participant field has to join
// this comparison or one of those in footprint::actual, otherwise a change to it passes unnoticed.
bool outcome_differs(const MergeParticipantRecord& a, const MergeParticipantRecord& b) {
    return a.state != b.state || a.resulting_commit != b.resulting_commit ||
           a.expected_merge_head != b.expected_merge_head || a.conflict_paths != b.conflict_paths ||
           a.conflict_snapshot != b.conflict_snapshot;
}

// Covers the participant data that no effect can own. Unknown keys are included, so a transition
// may not add, drop or edit them in the typed row.
bool participant_immutable_equal(const MergeParticipantRecord& a, const MergeParticipantRecord& b) {
    return a.path == b.path && a.target_kind == b.target_kind && a.target_branch == b.target_branch &&
           a.before_commit == b.before_commit && a.source_commit == b.source_commit &&
           a.commit_message == b.commit_message && a.unknown_fields == b.unknown_fields;
}

// Compares keys pairwise in iteration order; a different number of participants also makes the
// result false. verify_known_diff relies on this before it looks up source ids in the next record.
bool same_participant_ids(const MergeOperationRecordV1& a, const MergeOperationRecordV1& b) {
    return std::ranges::equal(a.participants, b.participants,
                              [](const auto& x, const auto& y) { return x.first == y.first; });
}

// The pointer refers into the record's own map, so it lasts only as long as that record and row
// do.
const MergeParticipantRecord* row_of(const MergeOperationRecordV1& record, const std::string& member_id) {
    const auto found = record.participants.find(member_id);
    return found == record.participants.end() ? nullptr : &found->second;
}

// A participant's outcome may clear its existing error, never set or change one.
Result<void> error_retirement(Footprint& set, const MergeParticipantRecord& source, const MergeParticipantRecord& next,
                              const std::string& member_id, std::string_view refusal) {
    // Two cases are refused: an error appearing where there was none, and an error replaced by a
    // different one. Keeping an equal error passes and adds nothing to the set.
    if ((!source.error && next.error) || (source.error && next.error && *source.error != *next.error)) {
        return std::unexpected(footprint::rejected(refusal));
    }
    // After the check above, clearing is the only difference left, so the Error field is expected
    // exactly when footprint::actual will report it.
    if (source.error && !next.error) set.insert(footprint::participant(member_id, ParticipantField::Error));
    return {};
}

// Expected set for kinds 9 to 12. It reads the records because the operation state and the error
// may or may not change with the result, and equality of the sets leaves no room for optional
// entries.
Result<Footprint> participant_result_with_error_retirement(const MergeOperationRecordV1& source,
                                                           const MergeOperationRecordV1& next,
                                                           const std::string& member_id) {
    // These two are unconditional: a next record that leaves the pending action or the outcome as
    // it was fails the final comparison.
    Footprint set{footprint::participant(member_id, ParticipantField::PendingAction),
                  footprint::participant(member_id, ParticipantField::Outcome)};
    // The operation state is expected only if it changed, so a result that leaves the operation in
    // its present state is accepted too.
    footprint::mark(set, source.state != next.state, {KnownField::OperationState{}});
    const auto* before = row_of(source, member_id);
    const auto* after = row_of(next, member_id);
    if (!before || !after) return std::unexpected(footprint::rejected(wrong_subject));
    QOV_TRY(error_retirement(set, *before, *after, member_id,
                             "participant outcome may only clear the participant's existing error"));
    return set;
}

// Differs from the forward result in two ways: the record-level pending rollback must change
// instead of the participant's pending action, and the operation state is never added, so changing
// it here is a mismatch.
Result<Footprint> rollback_participant_result(const MergeOperationRecordV1& source, const MergeOperationRecordV1& next,
                                              const std::string& member_id) {
    Footprint set{{KnownField::PendingRollback{}}, footprint::participant(member_id, ParticipantField::Outcome)};
    const auto* before = row_of(source, member_id);
    const auto* after = row_of(next, member_id);
    if (!before || !after) return std::unexpected(footprint::rejected(wrong_subject));
    QOV_TRY(error_retirement(set, *before, *after, member_id,
                             "participant rollback may only clear the participant's existing error"));
    return set;
}

// Expected set for a failure batch. The operation state must change, the failed member's error and
// outcome are optional, and the outcome of each unattempted member must change.
Result<Footprint> failure_fields(const MergeOperationRecordV1& source, const MergeOperationRecordV1& next,
                                 const EffectSubject::ParticipantFailure& failure, bool outcome_may_change) {
    const auto* before = row_of(source, failure.member_id);
    const auto* after = row_of(next, failure.member_id);
    if (!before || !after) return std::unexpected(footprint::rejected(wrong_subject));
    Footprint set{{KnownField::OperationState{}}};
    // A repeated failure may leave an equal error in place; then the Error field is left out, just
    // as footprint::actual leaves it out.
    footprint::mark(set, before->error != after->error, footprint::participant(failure.member_id, ParticipantField::Error));
    if (outcome_differs(*before, *after)) {
        // False for kind 17 only. Refusing here gives a specific message; leaving the field out
        // would also fail, but only as a general set mismatch.
        if (!outcome_may_change) {
            return std::unexpected(footprint::rejected("owned resolution failure may not change participant outcome fields"));
        }
        set.insert(footprint::participant(failure.member_id, ParticipantField::Outcome));
    }
    // Listing a member whose outcome stays the same causes a mismatch, so the list must hold just
    // the rows the batch really changed. Duplicates collapse in the set.
    for (const auto& member : failure.unattempted) set.insert(footprint::participant(member, ParticipantField::Outcome));
    return set;
}

// The pending preservation action of this alternative and owner, or nullptr.
template <class Action>
const Action* pending_of(const MergeOperationRecordV1& record, const std::optional<std::string>& owner) {
    if (!record.pending_preservation) return nullptr;
    const auto* action = std::get_if<Action>(&record.pending_preservation->value);
    if (!action) return nullptr;
    const auto* participant = std::get_if<model::v1::journal::PreservationOwnerV1::Participant>(&action->owner.value);
    // With an owner, the action must belong to that very member; without one, it must not belong
    // to a participant. For example, owner "m1" matches an action of participant "m1" but not of
    // "m2", and an empty owner matches neither.
    const bool same = owner ? participant && participant->member_id == *owner : !participant;
    return same ? action : nullptr;
}

// Besides listing fields, this checks the move from source to next: 33, 35 and 38 start an action,
// 36 and 39 keep one of the same type, 34, 37 and 40 finish one, and 41 and 42 run with none
// pending. The footprint alone could not tell these apart, because it records only that the
// pending action differs.
Result<Footprint> preservation_footprint(std::uint8_t kind, const MergeOperationRecordV1& source,
                                         const MergeOperationRecordV1& next, const std::optional<std::string>& owner) {
    using BackupRef = journal_action::BackupRef;
    using Stash = journal_action::Stash;
    using Reset = journal_action::ResetAttachedRef;
    using StashPhase = model::v1::journal::PreservationStashPhaseV1;
    using ResetPhase = model::v1::journal::PreservationRefResetPhaseV1;
    const bool source_none = !source.pending_preservation;
    const bool next_none = !next.pending_preservation;
    // Starting point for kinds 33 to 40, which must change the pending action. Kinds 41 and 42
    // replace this set.
    Footprint set{{KnownField::PendingPreservation{}}};
    const auto owner_rows = footprint::preservation_owner(owner);
    bool shape = false;
    switch (kind) {
        case 33: shape = source_none && pending_of<BackupRef>(next, owner); break;
        case 34:
            // Finishing a backup ref must change the owner's preservation group in the same
            // rewrite that clears the pending action.
            set.insert(owner_rows);
            shape = pending_of<BackupRef>(source, owner) && next_none;
            break;
        case 35: shape = source_none && pending_of<Stash>(next, owner); break;
        case 36: {
            // Read without checking the owner, since it only selects the phase. The pending_of
            // calls below then require both records to hold a stash action of this owner.
            const auto* before = source.pending_preservation
                                     ? std::get_if<Stash>(&source.pending_preservation->value)
                                     : nullptr;
            // Only the step that leaves from CreateStash must change the owner's preservation
            // group. From another phase, touching that group is a mismatch.
            if (before && before->phase == StashPhase::CreateStash) set.insert(owner_rows);
            shape = pending_of<Stash>(source, owner) && pending_of<Stash>(next, owner);
            break;
        }
        case 37: {
            const auto* before = pending_of<Stash>(source, owner);
            // A stash may be cleared only from its Complete phase. The owner's preservation group
            // is not expected here, so it has to stay as it was.
            shape = before && before->phase == StashPhase::Complete && next_none;
            break;
        }
        case 38: shape = source_none && pending_of<Reset>(next, owner); break;
        // Staying within the reset must still alter the action, because PendingPreservation is in
        // the set; an identical action in both records is refused later by the comparison.
        case 39: shape = pending_of<Reset>(source, owner) && pending_of<Reset>(next, owner); break;
        case 40: {
            // Unlike the stash, a finished reset changes the owner's preservation group at the
            // moment it is cleared, and only from Complete.
            set.insert(owner_rows);
            const auto* before = pending_of<Reset>(source, owner);
            shape = before && before->phase == ResetPhase::Complete && next_none;
            break;
        }
        case 41:
        case 42:
            // Assignment drops PendingPreservation from the set, leaving the owner's group as the
            // sole expected change; a pending action in either record is refused.
            set = {owner_rows};
            shape = source_none && next_none;
            break;
        default: return std::unexpected(footprint::rejected(wrong_subject));
    }
    // The shape is tested before the set is returned, so a misfit step gets this message rather
    // than a footprint mismatch.
    if (!shape) return std::unexpected(footprint::rejected(preservation_shape));
    return set;
}

bool handoff_differs(const MergeOperationRecordV1& a, const MergeOperationRecordV1& b) {
    // The hand-off's equality is its variant and, for a candidate, the prefix and index.
    return a.preservation_publication_handoff != b.preservation_publication_handoff;
}

}  // namespace

// The visitor needs an overload for every alternative of the variant, otherwise std::visit does
// not compile. Participant and Publication also print their payload, so two entries of the same
// type can be told apart.
std::string debug_string(const KnownField& field) {
    struct Render {
        std::string operator()(const KnownField::WriterVersion&) const { return "WriterVersion"; }
        std::string operator()(const KnownField::OperationState&) const { return "OperationState"; }
        std::string operator()(const KnownField::RecoveryContext&) const { return "RecoveryContext"; }
        std::string operator()(const KnownField::Acceptance&) const { return "Acceptance"; }
        std::string operator()(const KnownField::PendingRollback&) const { return "PendingRollback"; }
        std::string operator()(const KnownField::PendingPreservation&) const { return "PendingPreservation"; }
        std::string operator()(const KnownField::PreservationPublicationHandoff&) const {
            return "PreservationPublicationHandoff";
        }
        std::string operator()(const KnownField::Participant& p) const {
            return protocol::debug_struct("Participant", {{"member_id", protocol::debug_string(p.member_id)},
                                                          {"field", std::string(name_of(p.field))}});
        }
        std::string operator()(const KnownField::Publication& p) const {
            return protocol::debug_tuple("Publication", name_of(p.field));
        }
        std::string operator()(const KnownField::OperationDrift&) const { return "OperationDrift"; }
    };
    return std::visit(Render{}, field.value);
}

// Entries come out in set order, not insertion order, so equal footprints print the same text and
// the two sides of a mismatch message can be compared by eye. An empty footprint prints as {}.
std::string debug_string(const Footprint& footprint) {
    std::string out = "{";
    bool first = true;
    for (const auto& field : footprint) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(field);
    }
    return out + "}";
}

namespace footprint {

ModelError rejected(std::string_view text) {
    return ModelError(ErrorCode::MergeRecoveryRequired, fmt::format("v1 transition effect rejected: {}", text));
}

// A false condition removes the field, so the last call for a field decides whether it is in the
// set, whatever was inserted earlier.
void mark(Footprint& set, bool condition, KnownField field) {
    if (condition) {
        set.insert(std::move(field));
    } else {
        set.erase(field);
    }
}

KnownField participant(std::string member_id, ParticipantField field) {
    return {KnownField::Participant{std::move(member_id), field}};
}

KnownField preservation_owner(const std::optional<std::string>& owner) {
    if (owner) return participant(*owner, ParticipantField::Preservation);
    return publication(PublicationField::Preservation);
}

// Reports differences only in the groups an effect can own, plus the writer version. Immutable
// data is not looked at, so an empty result does not prove the records equal; verify_known_diff
// checks that data separately.
Footprint actual(const MergeOperationRecordV1& source, const MergeOperationRecordV1& next) {
    Footprint set;
    // The source is compared with the current version, not with next. This equals a real
    // difference only because verify_known_diff has already required next to carry the current
    // version.
    mark(set, source.writer_version != model::version::current_writer_version, {KnownField::WriterVersion{}});
    mark(set, source.state != next.state, {KnownField::OperationState{}});
    mark(set, source.recovery_context != next.recovery_context, {KnownField::RecoveryContext{}});
    mark(set, source.accepted_workspace != next.accepted_workspace, {KnownField::Acceptance{}});
    mark(set, source.pending_rollback != next.pending_rollback, {KnownField::PendingRollback{}});
    mark(set, source.pending_preservation != next.pending_preservation, {KnownField::PendingPreservation{}});
    mark(set, source.operation_drift != next.operation_drift, {KnownField::OperationDrift{}});
    for (const auto& [id, before] : source.participants) {
        const auto* after = row_of(next, id);
        // Participants missing from next are skipped, and ids found only in next are not visited.
        // Changes to the set of participants are caught by same_participant_ids instead.
        if (!after) continue;
        mark(set, before.pending_action != after->pending_action, participant(id, ParticipantField::PendingAction));
        mark(set, outcome_differs(before, *after), participant(id, ParticipantField::Outcome));
        mark(set, before.error != after->error, participant(id, ParticipantField::Error));
        mark(set, before.preservation != after->preservation, participant(id, ParticipantField::Preservation));
        mark(set, before.drift != after->drift, participant(id, ParticipantField::Drift));
    }
    // When publication appears or disappears, Decision is the only entry, whatever the object
    // contains. A publication created with a step and a candidate yields {Publication(Decision)},
    // not Step or Candidate as well.
    if (source.publication.has_value() != next.publication.has_value()) {
        set.insert(publication(PublicationField::Decision));
    } else if (source.publication) {
        // Both sides are present here: the first branch took unequal presence, and this one tested
        // the source.
        const auto& a = *source.publication;
        const auto& b = *next.publication;
        mark(set, a.step != b.step, publication(PublicationField::Step));
        mark(set,
             a.candidate != b.candidate || a.candidate_marker_path != b.candidate_marker_path ||
                 a.candidate_lock_sha256 != b.candidate_lock_sha256,
             publication(PublicationField::Candidate));
        mark(set,
             a.composition_commit != b.composition_commit || a.composition_tree != b.composition_tree ||
                 a.root_merge_commit != b.root_merge_commit || a.candidate_hashes != b.candidate_hashes,
             publication(PublicationField::Evidence));
        mark(set, a.root_preservation != b.root_preservation || a.preservation_prefix != b.preservation_prefix,
             publication(PublicationField::Preservation));
        mark(set, a.evidence_rolled_back != b.evidence_rolled_back, publication(PublicationField::EvidenceRollback));
    }
    mark(set, handoff_differs(source, next), {KnownField::PreservationPublicationHandoff{}});
    return set;
}

// The subject type is tried first and the kind second, so a known kind with a foreign subject is
// refused: 22 is accepted with Record but not with Participant. The set returned is exact rather
// than an upper limit, so a listed field that did not change fails just as an unlisted one that
// did.
Result<Footprint> expected(const TransitionEffect& effect, const MergeOperationRecordV1& source,
                           const MergeOperationRecordV1& next) {
    const auto kind = effect.kind;
    const auto wrong = [] { return std::unexpected(rejected(wrong_subject)); };
    const KnownField state{KnownField::OperationState{}};
    const KnownField handoff{KnownField::PreservationPublicationHandoff{}};
    const KnownField rollback{KnownField::PendingRollback{}};
    if (std::holds_alternative<EffectSubject::Record>(effect.subject.value)) {
        switch (kind) {
            case 0: case 1: case 2: case 3: case 5: case 6: case 7: return Footprint{state};
            // Among these state changes, only kind 4 must also change the publication hand-off.
            case 4: return Footprint{state, handoff};
            case 19: return Footprint{{KnownField::Acceptance{}}};
            case 20: case 21: return Footprint{publication(PublicationField::Decision)};
            case 22: case 23: case 24: case 26: case 28: case 29: case 30:
                return Footprint{publication(PublicationField::Step)};
            case 25: return Footprint{publication(PublicationField::Candidate)};
            case 27: return Footprint{publication(PublicationField::Evidence)};
            case 31: case 32: return Footprint{state, {KnownField::RecoveryContext{}}};
            case 45: case 46: case 48: case 49: case 50: return Footprint{rollback};
            // Of the record-level rollback kinds, this one must also flip the evidence rollback
            // flag; the others may change only the pending rollback.
            case 47: return Footprint{rollback, publication(PublicationField::EvidenceRollback)};
            default: return wrong();
        }
    }
    if (const auto* subject = std::get_if<EffectSubject::Participant>(&effect.subject.value)) {
        const auto& m = subject->member_id;
        switch (kind) {
            case 8: return Footprint{participant(m, ParticipantField::PendingAction)};
            case 9: case 10: case 11: return participant_result_with_error_retirement(source, next, m);
            // Same rules as kinds 9 to 11, with the hand-off required to change too.
            case 12: {
                auto set = QOV_TRY(participant_result_with_error_retirement(source, next, m));
                set.insert(handoff);
                return set;
            }
            // Unlike a participant result, the operation state must change here, and the outcome
            // and error must not.
            case 13: return Footprint{participant(m, ParticipantField::PendingAction), state};
            case 14: return Footprint{participant(m, ParticipantField::PendingAction), state, handoff};
            case 18: return Footprint{participant(m, ParticipantField::Outcome)};
            case 43: return Footprint{rollback};
            case 44: return rollback_participant_result(source, next, m);
            default: return wrong();
        }
    }
    if (const auto* subject = std::get_if<EffectSubject::ParticipantFailure>(&effect.subject.value)) {
        if (kind < 15 || kind > 17) return wrong();
        // The last argument lets kinds 15 and 16 change the failed member's outcome and forbids it
        // for 17.
        return failure_fields(source, next, *subject, kind != 17);
    }
    if (const auto* subject = std::get_if<EffectSubject::Preservation>(&effect.subject.value)) {
        if (kind < 33 || kind > 42) return wrong();
        return preservation_footprint(kind, source, next, subject->owner);
    }
    if (const auto* subject = std::get_if<EffectSubject::ParticipantDrift>(&effect.subject.value)) {
        if (kind != 51 && kind != 52) return wrong();
        return Footprint{participant(subject->member_id, ParticipantField::Drift)};
    }
    // The five subject types handled above have returned, which leaves OperationDrift. A new
    // subject alternative needs its own branch before this point or it would be treated as
    // operation drift.
    if (kind != 53 && kind != 54) return wrong();
    return Footprint{{KnownField::OperationDrift{}}};
}

}  // namespace footprint

Result<void> TransitionEffect::verify_known_diff(const MergeOperationRecordV1& source,
                                                 const MergeOperationRecordV1& next) const {
    // Must come first: footprint::actual takes the current version for granted in next, and the
    // WriterVersion entry is discarded below.
    if (next.writer_version != model::version::current_writer_version) {
        return std::unexpected(footprint::rejected("transition did not install the current writer version"));
    }
    // Unknown record keys count as immutable, and so does the set of participant ids: a transition
    // cannot add or remove a participant.
    const bool immutable_equal =
        source.schema == next.schema && source.record_schema_version == next.record_schema_version &&
        source.workspace_id == next.workspace_id && source.merge_id == next.merge_id &&
        source.operation_id == next.operation_id && source.source_ref == next.source_ref && source.mode == next.mode &&
        source.created_at == next.created_at && source.baseline == next.baseline &&
        source.selected_targets == next.selected_targets && source.unknown_fields == next.unknown_fields &&
        same_participant_ids(source, next);
    if (!immutable_equal) return std::unexpected(footprint::rejected("immutable record data changed"));
    auto actual = footprint::actual(source, next);
    for (const auto& [id, before] : source.participants) {
        // The lookup with at() cannot miss, because equal participant ids were established above.
        if (!participant_immutable_equal(before, next.participants.at(id))) {
            return std::unexpected(footprint::rejected("immutable participant data changed"));
        }
    }
    // Upgrading the version may accompany a transition without being declared. If the source is
    // older, actual holds WriterVersion, which expected never returns, so it is removed before the
    // comparison.
    actual.erase(KnownField{KnownField::WriterVersion{}});
    if (handoff_differs(source, next)) actual.insert(KnownField{KnownField::PreservationPublicationHandoff{}});
    const auto expected = QOV_TRY(footprint::expected(*this, source, next));
    // Equality works in both directions. For kind 22, changing the step and the operation state
    // gives {OperationState, Publication(Step)} against {Publication(Step)} and is refused;
    // changing nothing gives {} and is refused as well.
    if (actual != expected) {
        return std::unexpected(footprint::rejected(fmt::format("transition effect mismatch: actual={}, expected={}",
                                                               debug_string(actual), debug_string(expected))));
    }
    return {};
}

// Selects by kind first and then checks the subject, the reverse of footprint::expected. It sees
// no records, so a container is listed even if the source never held it; callers cannot read the
// list as proof of presence.
Result<std::vector<RetiredContainer>> TransitionEffect::retired() const {
    using R = RetiredContainer;
    const auto wrong = [] { return std::unexpected(footprint::rejected(wrong_subject)); };
    const bool record = std::holds_alternative<EffectSubject::Record>(subject.value);
    const auto* participant = std::get_if<EffectSubject::Participant>(&subject.value);
    switch (kind) {
        case 32:
            if (!record) return wrong();
            return std::vector<R>{{R::RecoveryContext{}}};
        case 47:
        case 50:
            if (!record) return wrong();
            return std::vector<R>{{R::PendingRollback{}}};
        case 34:
        case 37:
        case 40:
            if (!std::holds_alternative<EffectSubject::Preservation>(subject.value)) return wrong();
            return std::vector<R>{{R::PendingPreservation{}}};
        // The error is listed for these kinds although clearing it is optional, so the list can
        // name an error that the next record still holds.
        case 9: case 10: case 11: case 12:
            if (!participant) return wrong();
            return std::vector<R>{{R::ParticipantPendingAction{participant->member_id}},
                                  {R::ParticipantConflictSnapshot{participant->member_id}},
                                  {R::ParticipantError{participant->member_id}}};
        // The pending action retired here is the record-level rollback, not the participant's own
        // pending action as in kinds 9 to 12.
        case 44:
            if (!participant) return wrong();
            return std::vector<R>{{R::PendingRollback{}},
                                  {R::ParticipantConflictSnapshot{participant->member_id}},
                                  {R::ParticipantError{participant->member_id}}};
        case 13:
        case 14:
            if (!participant) return wrong();
            return std::vector<R>{{R::ParticipantPendingAction{participant->member_id}}};
        case 15: case 16: case 17: {
            const auto* failure = std::get_if<EffectSubject::ParticipantFailure>(&subject.value);
            if (!failure) return wrong();
            // Only the failed member is named; the unattempted members change their outcome but
            // retire no container.
            return std::vector<R>{{R::ParticipantError{failure->member_id}}};
        }
        case 52: {
            const auto* drift = std::get_if<EffectSubject::ParticipantDrift>(&subject.value);
            if (!drift) return wrong();
            // The identity singles out one drift row of the member. Kind 51, the other participant
            // drift kind, retires nothing and falls to the default.
            return std::vector<R>{{R::ParticipantDriftRow{drift->member_id, drift->identity}}};
        }
        case 54: {
            const auto* drift = std::get_if<EffectSubject::OperationDrift>(&subject.value);
            if (!drift) return wrong();
            return std::vector<R>{{R::OperationDriftRow{drift->kind}}};
        }
        // No subject check happens here, and kinds outside the range also get an empty list.
        // Rejecting an unknown kind or a wrong pairing for these is left to footprint::expected.
        default: return std::vector<R>{};
    }
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition
