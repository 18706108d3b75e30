/*
 * Decides what a merge command does next from the stored record and the request, without carrying
 * it out. next_action checks both enum values against the table bounds, then tries the ordered
 * rules: pending work leads straight to the observation that must settle it, and everything else
 * goes through from_table to a state and request cell. The answer is an observation, a transition,
 * a response or a refusal. Observations are issued through observe, which binds the key to the
 * exact record version, so a request issued before a commit no longer matches after it.
 */
#include "workspace_ops/merge/v1_lifecycle/authority/dispatcher.hpp"

#include <array>

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

namespace {

using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;
using model::v1::MergeOperationRecordV1;
using Request = V1LifecycleRequest;

// What the state x request table decides for a record without pending work.
enum class Cell : std::uint8_t {
    ExecutingTable,          // the executing rules below
    FinalizingTable,         // Acceptance until the workspace is accepted, then Publication
    PrepareFirstConflicted,  // prepare the first conflicted selected target again
    Stopped,
    Resume,
    RollbackEntry,
    PreservationEntry,
    PreservationCursor,
    RollbackCursor,
    Recovery,
    ObserveArchive,
    Terminal,
    StatusReport,
    RejectOpen,
    RejectStopped,
};

// The table dimensions follow the word lists, so a new state or request enlarges the table by
// itself. Cells left unwritten are then zero-filled, and zero is ExecutingTable, so the compiler
// does not report a missing row; add it in the same change.
constexpr std::size_t state_count = std::size(model::lifecycle::OperationState_yaml_words);
constexpr std::size_t request_count = std::size(V1LifecycleRequest_yaml_words);

using C = Cell;
// Rows by operation state, columns ResumeStart, Continue, Abort, Preserve, Status, Archive.
constexpr std::array<std::array<Cell, request_count>, state_count> decisions{{
    /* executing */ {C::ExecutingTable, C::ExecutingTable, C::RollbackEntry, C::PreservationEntry, C::StatusReport, C::RejectOpen},
    /* awaiting_resolution */ {C::Stopped, C::PrepareFirstConflicted, C::RollbackEntry, C::PreservationEntry, C::StatusReport, C::RejectStopped},
    /* halted */ {C::Stopped, C::Resume, C::RollbackEntry, C::PreservationEntry, C::StatusReport, C::RejectStopped},
    /* finalizing */ {C::FinalizingTable, C::FinalizingTable, C::RollbackEntry, C::PreservationEntry, C::StatusReport, C::RejectOpen},
    /* preserving */ {C::PreservationCursor, C::PreservationCursor, C::PreservationCursor, C::PreservationCursor, C::StatusReport, C::PreservationCursor},
    /* rolling_back */ {C::RollbackCursor, C::RollbackCursor, C::RollbackCursor, C::RollbackCursor, C::StatusReport, C::RollbackCursor},
    /* completed */ {C::Terminal, C::Terminal, C::Terminal, C::Terminal, C::StatusReport, C::ObserveArchive},
    /* aborted */ {C::Terminal, C::Terminal, C::Terminal, C::Terminal, C::StatusReport, C::ObserveArchive},
    /* recovery_required */ {C::Recovery, C::Recovery, C::Recovery, C::Recovery, C::StatusReport, C::Recovery},
}};

// The rules in the order they are tried; the first that applies decides. A rule either reads the
// table or names the observation that pending work requires.
enum class Outcome : std::uint8_t { Table, PreservationCursor, RollbackCursor, ParticipantAction };
struct Rule {
    std::string_view name;
    bool (*applies)(const MergeOperationRecordV1&, Request);
    Outcome outcome;
};
// The order carries meaning. Status comes first so that pending work never turns a report into an
// observation. Terminal and recovery states come before the pending checks, so a pending entry
// left in such a record is not followed. Pending work then outranks the table: Abort on an
// executing record with pending_rollback set yields RollbackCursor, not the RollbackEntry its cell
// holds. The last rule accepts everything.
constexpr Rule rules[] = {
    {"status request", [](const MergeOperationRecordV1&, Request q) { return q == Request::Status; }, Outcome::Table},
    {"terminal state",
     [](const MergeOperationRecordV1& r, Request) {
         return r.state == OperationState::Completed || r.state == OperationState::Aborted;
     },
     Outcome::Table},
    {"recovery required", [](const MergeOperationRecordV1& r, Request) { return r.state == OperationState::RecoveryRequired; },
     Outcome::Table},
    {"pending preservation", [](const MergeOperationRecordV1& r, Request) { return r.pending_preservation.has_value(); },
     Outcome::PreservationCursor},
    {"pending rollback", [](const MergeOperationRecordV1& r, Request) { return r.pending_rollback.has_value(); },
     Outcome::RollbackCursor},
    {"participant pending action", [](const MergeOperationRecordV1& r, Request) { return pending_participant(r) != nullptr; },
     Outcome::ParticipantAction},
    {"by state", [](const MergeOperationRecordV1&, Request) { return true; }, Outcome::Table},
};

// The first selected target whose participant is in one of the given states.
template <class Pred>
const std::string* first_selected(const MergeOperationRecordV1& record, Pred pred) {
    // Walks the selection order, not the order of the participants, and passes over ids that have
    // no participant row. The result points into the record, so it lasts only as long as the
    // record stays alive and unchanged.
    for (const std::string& id : record.selected_targets) {
        const auto* participant = model::common::find_participant(record.participants, id);
        if (participant != nullptr && pred(participant->state)) return &id;
    }
    return nullptr;
}

// Looks at all participants, including those outside selected_targets.
bool any_conflicted(const MergeOperationRecordV1& record) {
    for (const auto& [id, participant] : record.participants) {
        if (participant.state == ParticipantState::Conflicted) return true;
    }
    return false;
}

// Preparation of remaining targets comes before any stop. Take selected targets a (Conflicted, no
// error) and b (Planned): Continue prepares a again, while ResumeStart skips a and prepares b.
// Once b needs no more work, ResumeStart finds no target, sees no halt cause and answers
// AwaitResolution because of a.
Result<V1NextAction> executing(const StoredV1Record& stored, Request request) {
    const MergeOperationRecordV1& record = stored.record;
    const bool cont = request == Request::Continue;
    const std::string* next = first_selected(record, [&](ParticipantState s) {
        return s == ParticipantState::Planned || s == ParticipantState::Failed || s == ParticipantState::Unattempted ||
               (cont && s == ParticipantState::Conflicted);
    });
    if (next != nullptr) return observe(stored, request, ObservationKind::participant_preparation(*next));
    // Must be tested before the plain conflict check, since a conflicted participant with an error
    // satisfies both and has to halt. A selected Failed target was already picked for preparation
    // above, so a Failed participant causes a halt here only when it is outside the selection.
    if (has_halt_cause(record)) return V1NextAction{V1NextAction::Transition{Halt{}}};
    if (any_conflicted(record)) return V1NextAction{V1NextAction::Transition{AwaitResolution{}}};
    return observe(stored, request, ObservationKind::of(ObservationKindName::ParticipantsComplete));
}

V1NextAction respond(ResponseDisposition disposition, OperationState state) {
    return V1NextAction{V1NextAction::Respond{disposition, state}};
}

// Indexes the table without a bounds check and relies on next_action having checked both values.
Result<V1NextAction> from_table(const StoredV1Record& stored, Request request) {
    const MergeOperationRecordV1& record = stored.record;
    const auto kind = [&](ObservationKindName name) { return observe(stored, request, ObservationKind::of(name)); };
    switch (decisions[static_cast<std::size_t>(record.state)][static_cast<std::size_t>(request)]) {
        case Cell::ExecutingTable: return executing(stored, request);
        case Cell::FinalizingTable:
            return kind(record.accepted_workspace ? ObservationKindName::Publication : ObservationKindName::Acceptance);
        case Cell::PrepareFirstConflicted: {
            const std::string* conflicted =
                first_selected(record, [](ParticipantState s) { return s == ParticipantState::Conflicted; });
            // Only selected targets count here. An awaiting record without a conflicted one
            // contradicts itself, so this is an error and not a Reject answer.
            if (conflicted == nullptr) return std::unexpected(dispatch_error("awaiting-resolution has no conflicted owner"));
            return observe(stored, request, ObservationKind::participant_preparation(*conflicted));
        }
        case Cell::Stopped: return respond(ResponseDisposition::Stopped, record.state);
        case Cell::Resume: return V1NextAction{V1NextAction::Transition{ResumeExecution{}}};
        case Cell::RollbackEntry: return kind(ObservationKindName::RollbackEntry);
        case Cell::PreservationEntry: return kind(ObservationKindName::PreservationEntry);
        case Cell::PreservationCursor: return kind(ObservationKindName::PreservationCursor);
        case Cell::RollbackCursor: return kind(ObservationKindName::RollbackCursor);
        case Cell::Recovery: return kind(ObservationKindName::Recovery);
        case Cell::ObserveArchive: return kind(ObservationKindName::Archive);
        case Cell::Terminal: return respond(ResponseDisposition::Terminal, record.state);
        case Cell::StatusReport: return respond(ResponseDisposition::StatusReport, OperationState{});
        case Cell::RejectOpen: return reject("an open merge cannot be archived");
        case Cell::RejectStopped: return reject("request is not legal while the merge is stopped");
    }
    // Reached only if a cell holds a value that no case above names.
    return std::unexpected(dispatch_error("record state is outside the dispatch table"));
}

}  // namespace

Result<BoundObservationRequest> BoundObservationRequest::issue(const StoredV1Record& stored, ObservationKey key) {
    // Copied out before the key is moved into the bound value, so that the lane and the owner
    // inside the key stay equal.
    std::string lane = key.owner;
    auto bound = BoundValue<ObservationKey>::make(stored, std::move(lane), std::string(observe_step),
                                                  std::string(observe_requested), std::move(key));
    if (!bound) return std::unexpected(std::move(bound).error());
    return BoundObservationRequest(std::move(*bound));
}

bool BoundObservationRequest::matches(const StoredV1Record& stored, V1LifecycleRequest request) const {
    // The request is compared separately because the bound value only proves that its own key is
    // unchanged; it cannot tell which request the caller is serving now.
    return key().request == request && bound_.matches(stored, key().owner, observe_step, observe_requested);
}

Result<V1NextAction> observe(const StoredV1Record& stored, V1LifecycleRequest request, ObservationKind kind) {
    auto bound = BoundObservationRequest::issue(stored, ObservationKey::make(request, std::move(kind)));
    // Binding fails when the key cannot be written as YAML, for example with a member id that is
    // not UTF-8; that error is passed on unchanged.
    if (!bound) return std::unexpected(std::move(bound).error());
    return V1NextAction{V1NextAction::Observe{std::move(*bound)}};
}

Result<V1NextAction> next_action(const StoredV1Record& stored, V1LifecycleRequest request) {
    // Done before any rule runs, so an out-of-range value is refused even when pending work would
    // have decided without the table.
    if (static_cast<std::size_t>(stored.record.state) >= state_count ||
        static_cast<std::size_t>(request) >= request_count) {
        return std::unexpected(dispatch_error("record state or request is outside the dispatch table"));
    }
    for (const Rule& rule : rules) {
        if (!rule.applies(stored.record, request)) continue;
        switch (rule.outcome) {
            case Outcome::Table: return from_table(stored, request);
            case Outcome::PreservationCursor:
                return observe(stored, request, ObservationKind::of(ObservationKindName::PreservationCursor));
            case Outcome::RollbackCursor:
                return observe(stored, request, ObservationKind::of(ObservationKindName::RollbackCursor));
            case Outcome::ParticipantAction:
                // The rule applied because pending_participant found an id in this same record, so
                // the pointer is not null here.
                return observe(stored, request, ObservationKind::participant_action(*pending_participant(stored.record)));
        }
    }
    return from_table(stored, request);
}

// A conflict alone is no halt cause; it becomes one when the participant also carries an error.
// Failed counts with or without one.
bool has_halt_cause(const MergeOperationRecordV1& record) {
    for (const auto& [id, participant] : record.participants) {
        if (participant.state == ParticipantState::Failed) return true;
        if (participant.state == ParticipantState::Conflicted && participant.error) return true;
    }
    return false;
}

// If several participants have a pending action, the first in the record's participant order is
// returned, so they are taken up one at a time. The pointer refers into the record.
const std::string* pending_participant(const MergeOperationRecordV1& record) {
    for (const auto& [id, participant] : record.participants) {
        if (participant.pending_action) return &id;
    }
    return nullptr;
}

// Shared by broken-record errors and table refusals, so both carry the same code and prefix and
// differ in the reason text and in how they are returned.
ModelError dispatch_error(std::string_view reason) {
    return ModelError(ErrorCode::MergeRecoveryRequired, "v1 lifecycle dispatch rejected: " + std::string(reason));
}

// A refusal is a decision, so it travels as a successful result holding Reject; a caller that
// checks only for an error will not notice it.
V1NextAction reject(std::string_view reason) { return V1NextAction{V1NextAction::Reject{dispatch_error(reason)}}; }

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
