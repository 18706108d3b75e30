/*
 * Judges a merge record by its state, participants and open journal entries: which blocks may be
 * present, which rollback step comes next, and where a recovery may resume. Rollback runs from
 * rollback_cursor, which finds the place, through due_rollback_entry, which turns it into a
 * journal entry, to rollback_entry_is_due, which checks a given entry against it. The functions
 * keep no state of their own, so equal facts give equal answers.
 */
#include "workspace_ops/merge/model/v1/journal/record_rules.hpp"

#include <algorithm>
#include <array>

#include "model/error.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

namespace {

using lifecycle::OperationState;
using lifecycle::ParticipantState;
using Origin = RecoveryOriginStateV1;

bool any_participant(const common::MergeParticipants& participants, bool (*test)(const common::MergeParticipantRecord&)) {
    return std::any_of(participants.begin(), participants.end(), [&](const auto& entry) { return test(entry.second); });
}

bool holds_pending_action(const common::MergeParticipantRecord& p) { return p.pending_action.has_value(); }

using lifecycle::acceptance_ready;

// The origin rules in the order they are tried; the first that matches decides. A finalizing
// origin is legal only where the finalization resumes in one way.
struct OriginRule {
    // A plain function pointer, so a rule's lambda cannot capture and must take all it needs from
    // the facts.
    bool (*matches)(const RecoveryOriginFacts&);
    Origin origin;
};

// Order carries meaning. With one participant conflicted without an error and another holding a
// pending action, the fourth rule answers executing before the fifth can answer
// awaiting_resolution. The last rule matches anything, so it must stay at the end.
constexpr std::array<OriginRule, 7> origin_rules{{
    {[](const RecoveryOriginFacts& f) { return f.preservation_open; }, Origin::Preserving},
    {[](const RecoveryOriginFacts& f) { return f.rollback_open; }, Origin::RollingBack},
    {[](const RecoveryOriginFacts& f) {
         return any_participant(f.participants, [](const common::MergeParticipantRecord& p) {
             // A conflict with an error recorded counts as halted; one without falls to the later
             // rules.
             return p.state == ParticipantState::Failed || (p.state == ParticipantState::Conflicted && p.error);
         });
     },
     Origin::Halted},
    {[](const RecoveryOriginFacts& f) { return any_participant(f.participants, holds_pending_action); },
     Origin::Executing},
    {[](const RecoveryOriginFacts& f) {
         return any_participant(f.participants, [](const common::MergeParticipantRecord& p) {
             return p.state == ParticipantState::Conflicted;
         });
     },
     Origin::AwaitingResolution},
    {[](const RecoveryOriginFacts& f) {
         if (f.has_publication || f.has_accepted_workspace) return true;
         // all_of is true for an empty map, so without this test a record with no participants
         // would read as finalizing instead of executing.
         return !f.participants.empty() &&
                std::all_of(f.participants.begin(), f.participants.end(),
                            [](const auto& entry) { return acceptance_ready(entry.second.state); });
     },
     Origin::Finalizing},
    {[](const RecoveryOriginFacts&) { return true; }, Origin::Executing},
}};

// No participant step and no journal step is in flight.
bool nothing_in_flight(const common::MergeParticipants& participants, bool rollback_open, bool preservation_open) {
    return !rollback_open && !preservation_open && !any_participant(participants, holds_pending_action);
}

constexpr std::array<OperationState, 4> preservation_predecessors{
    OperationState::Executing, OperationState::AwaitingResolution, OperationState::Halted, OperationState::Finalizing};

// Journal presence by state; recovery_required is decided by its origin below.
struct PresenceRow {
    OperationState state;
    JournalPresence presence;
};

constexpr BlockPresence forbidden = BlockPresence::Forbidden;
constexpr BlockPresence allowed = BlockPresence::Allowed;
constexpr BlockPresence required = BlockPresence::Required;

// The first column is the rollback's open entry, the second the preservation's. Each is merely
// allowed while its own state runs, since no entry is open between two steps. The third column is
// required throughout preserving and may still be set in rolling_back and aborted.
constexpr std::array<PresenceRow, 8> presence_by_state{{
    {OperationState::Executing, {forbidden, forbidden, forbidden}},
    {OperationState::AwaitingResolution, {forbidden, forbidden, forbidden}},
    {OperationState::Halted, {forbidden, forbidden, forbidden}},
    {OperationState::Finalizing, {forbidden, forbidden, forbidden}},
    {OperationState::Preserving, {forbidden, allowed, required}},
    {OperationState::RollingBack, {allowed, forbidden, allowed}},
    {OperationState::Completed, {forbidden, forbidden, forbidden}},
    {OperationState::Aborted, {forbidden, forbidden, allowed}},
}};

// In recovery_required the open entry is the origin's own, and must be there.
struct OriginPresenceRow {
    Origin origin;
    JournalPresence presence;
};

// Differs from the state table only in that the origin's own entry turns from allowed to required;
// recovery_entry_origin applies the same condition on the way in.
constexpr std::array<OriginPresenceRow, 6> presence_by_origin{{
    {Origin::Executing, {forbidden, forbidden, forbidden}},
    {Origin::AwaitingResolution, {forbidden, forbidden, forbidden}},
    {Origin::Halted, {forbidden, forbidden, forbidden}},
    {Origin::Finalizing, {forbidden, forbidden, forbidden}},
    {Origin::Preserving, {forbidden, required, required}},
    {Origin::RollingBack, {required, forbidden, allowed}},
}};

}  // namespace

JournalPresence journal_presence(OperationState state, std::optional<RecoveryOriginStateV1> origin) {
    if (state == OperationState::RecoveryRequired) {
        for (const OriginPresenceRow& row : presence_by_origin) {
            if (origin && row.origin == *origin) return row.presence;
        }
        // Reached when recovery_required comes without an origin, or with one that has no row.
        return {};
    }
    for (const PresenceRow& row : presence_by_state) {
        if (row.state == state) return row.presence;
    }
    return {};
}

bool presence_holds(BlockPresence rule, bool present) {
    switch (rule) {
        case BlockPresence::Forbidden: return !present;
        case BlockPresence::Allowed: return true;
        case BlockPresence::Required: return present;
    }
    // Only a value outside the enumeration gets here, and it never holds.
    return false;
}

RollbackCursor rollback_cursor(const std::optional<common::PublicationProgress>& publication,
                               std::span<const std::string> selected_targets,
                               const common::MergeParticipants& participants) {
    // Evidence is undone before any participant, and only if a candidate and a composition commit
    // exist and it has not been rolled back yet.
    if (publication && publication->candidate && publication->composition_commit && !publication->evidence_rolled_back) {
        return {RollbackCursor::PublicationEvidence{}};
    }
    // Targets are undone in reverse order of selection. For a, b, c with a conflicted, b merged
    // and c rolled_back, c is passed over and b is due with a reset to rolled_back; once b is
    // recorded so, a is due with an abort to aborted.
    for (auto target = selected_targets.rbegin(); target != selected_targets.rend(); ++target) {
        const auto found = participants.find(*target);
        // A target missing from the map stops the walk instead of being skipped, so no earlier
        // target is undone past it.
        if (found == participants.end()) return {RollbackCursor::NoMutationParticipant{*target}};
        switch (found->second.state) {
            case ParticipantState::Aborted:
            case ParticipantState::RolledBack:
                continue;
            case ParticipantState::Conflicted:
                return {RollbackCursor::Participant{*target, ParticipantState::Aborted, false}};
            case ParticipantState::FastForwarded:
            case ParticipantState::Merged:
            case ParticipantState::Continued:
                return {RollbackCursor::Participant{*target, ParticipantState::RolledBack, true}};
            case ParticipantState::Planned:
            case ParticipantState::UpToDate:
            case ParticipantState::Failed:
            case ParticipantState::Unattempted:
                // Such a participant has nothing to reset or abort, yet it holds the cursor until
                // its state becomes aborted or rolled_back.
                return {RollbackCursor::NoMutationParticipant{*target}};
        }
        return {RollbackCursor::NoMutationParticipant{*target}};
    }
    const bool root_selected =
        std::find(selected_targets.begin(), selected_targets.end(), qov_core::model::root_member_id) != selected_targets.end();
    // Reached once every selected target is aborted or rolled_back. With the root selected this is
    // the answer each time, as nothing here tells whether its metadata is already restored;
    // complete is returned only without the root.
    if (root_selected) return {RollbackCursor::SelectedRootMetadata{}};
    return {RollbackCursor::Complete{}};
}

std::optional<PendingRollbackActionV1> due_rollback_entry(const RollbackCursor& cursor) {
    using Entry = PendingRollbackActionV1;
    if (std::holds_alternative<RollbackCursor::PublicationEvidence>(cursor.value)) {
        // A new entry opens at this step; the same holds for the manifest step of the root
        // metadata below.
        return Entry{Entry::PublicationEvidence{EvidenceRollbackStepV1::EvidenceCommit}};
    }
    if (const auto* p = std::get_if<RollbackCursor::Participant>(&cursor.value)) {
        const auto action = p->reset ? ParticipantRollbackKindV1::ResetIntegrated : ParticipantRollbackKindV1::AbortConflict;
        return Entry{Entry::Participant{p->target_id, action, p->terminal_state}};
    }
    if (std::holds_alternative<RollbackCursor::SelectedRootMetadata>(cursor.value)) {
        return Entry{Entry::SelectedRootMetadata{RootMetadataRollbackStepV1::Manifest}};
    }
    // A participant without mutation and a complete rollback both need no journal entry.
    return std::nullopt;
}

bool rollback_entry_is_due(const PendingRollbackActionV1& entry, const RollbackCursor& cursor) {
    const auto due = due_rollback_entry(cursor);
    // The kinds are compared first, which also makes the get below valid.
    if (!due || due->value.index() != entry.value.index()) return false;
    if (const auto* p = std::get_if<PendingRollbackActionV1::Participant>(&entry.value)) {
        return *p == std::get<PendingRollbackActionV1::Participant>(due->value);
    }
    // The other two kinds match whatever step the entry stands at, because the due entry names
    // only the opening step and an entry further along is still the one in progress.
    return true;
}

std::optional<RecoveryOriginStateV1> legal_recovery_origin(const RecoveryOriginFacts& facts) {
    for (const OriginRule& rule : origin_rules) {
        if (!rule.matches(facts)) continue;
        // A finalization that could resume in more than one way yields no origin at all; it does
        // not fall through to the executing rule.
        if (rule.origin == Origin::Finalizing && !facts.finalization_resumes_uniquely) return std::nullopt;
        return rule.origin;
    }
    return std::nullopt;
}

std::optional<RecoveryOriginStateV1> recovery_entry_origin(OperationState state, bool rollback_open,
                                                           bool preservation_open) {
    const auto origin = recovery_origin_of(state);
    if (!origin) return std::nullopt;
    // Without its open entry, a preserving or rolling_back state has no step for a recovery to
    // resume, so no origin is given.
    if (*origin == Origin::Preserving && !preservation_open) return std::nullopt;
    if (*origin == Origin::RollingBack && !rollback_open) return std::nullopt;
    return origin;
}

bool recovery_resume_allowed(OperationState state, const std::optional<RecoveryContextV1>& context, Origin origin) {
    // The context is tested before it is read, and the requested origin must equal the recorded
    // one: a recovery entered from halted cannot resume as executing.
    return state == OperationState::RecoveryRequired && context && context->origin_state == origin;
}

bool rollback_state_change_allowed(const common::MergeParticipants& participants, bool rollback_open,
                                   bool preservation_open) {
    return nothing_in_flight(participants, rollback_open, preservation_open);
}

bool begin_preservation_allowed(const BeginPreservationFacts& facts, const PreservationPublicationHandoffV1& handoff) {
    const bool from_working_state = std::find(preservation_predecessors.begin(), preservation_predecessors.end(),
                                              facts.state) != preservation_predecessors.end();
    // A hand-off already recorded refuses a second beginning, so the first one is not replaced.
    // The hand-off must also fit the publication's progress as it stands now.
    return from_working_state && !facts.handoff_recorded &&
           nothing_in_flight(facts.participants, facts.rollback_open, facts.preservation_open) &&
           handoff_fits(facts.publication, handoff);
}

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
