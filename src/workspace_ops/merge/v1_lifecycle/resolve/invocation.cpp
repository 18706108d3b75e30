/*
 * Keeps the memory of one command: which members it has prepared and which physical actions it has
 * run, with what each reported. That memory steers the next decision past conflicts the command
 * has just met, refuses a repeated preparation or execution that would loop without progress, and
 * decides after a commit whether the command stops. The guards work only if observe() sees each
 * observation request and record_execution() follows each run that before_execute() let through.
 */
#include "workspace_ops/merge/v1_lifecycle/resolve/invocation.hpp"

#include <algorithm>

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

namespace {

using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;

// The member a preparation observation names, or none for any other decision.
const std::string* preparation_owner(const V1NextAction& action) {
    // The returned pointer refers into the given action, so it is valid only while that action
    // lives and is not moved from.
    const auto* observe = std::get_if<V1NextAction::Observe>(&action.value);
    if (observe == nullptr) return nullptr;
    const ObservationKind& kind = observe->request.key().kind;
    return kind.name == ObservationKindName::ParticipantPreparation ? &kind.member_id : nullptr;
}

}  // namespace

bool V1Invocation::was_prepared(const std::string& member_id) const {
    return std::ranges::find(prepared_, member_id) != prepared_.end();
}

Result<V1NextAction> V1Invocation::next_action(const StoredV1Record& stored, V1LifecycleRequest request) const {
    auto action = QOV_TRY(authority::next_action(stored, request));
    const std::string* owner = preparation_owner(action);
    // Memory matters only when the plain decision would prepare a member a second time; any other
    // decision passes through unchanged.
    if (owner == nullptr || !was_prepared(*owner)) return action;
    const auto* participant = model::common::find_participant(stored.record.participants, *owner);
    if (participant == nullptr) return std::unexpected(dispatch_error("preparation owner is missing from the record"));
    // A member prepared before and not conflicted keeps its repeated request, which observe() then
    // refuses as lacking progress.
    if (participant->state != ParticipantState::Conflicted) return action;
    // Prepared in this command and conflicted: the targets after it are prepared next.
    const auto& targets = stored.record.selected_targets;
    const auto at = std::ranges::find(targets, *owner);
    // Starts after the owner, in target order. The check against the end avoids advancing past it
    // when the owner is not a selected target; the loop then does not run. With targets a, b, c,
    // where a has just conflicted and b is already settled, a Planned c is the one requested.
    for (auto it = at == targets.end() ? at : std::next(at); it != targets.end(); ++it) {
        const auto* next = model::common::find_participant(stored.record.participants, *it);
        if (next == nullptr) continue;
        const auto state = next->state;
        // A conflicted target is taken up again only on Continue, and only if this command has not
        // prepared it yet. Without that last test two conflicted targets could be retried in turn.
        const bool preparable = state == ParticipantState::Planned || state == ParticipantState::Failed ||
                                state == ParticipantState::Unattempted ||
                                (request == V1LifecycleRequest::Continue && state == ParticipantState::Conflicted &&
                                 !was_prepared(*it));
        if (preparable) return authority::observe(stored, request, ObservationKind::participant_preparation(*it));
    }
    // No later target can be prepared, so the operation moves on to waiting for its conflicts to
    // be resolved.
    return V1NextAction{V1NextAction::Transition{AwaitResolution{}}};
}

Result<void> V1Invocation::observe(const StoredV1Record& stored, const BoundObservationRequest& request) {
    const ObservationKind& kind = request.key().kind;
    // Other kinds of observation may repeat freely, and once the record awaits resolution a
    // preparation request is neither remembered nor refused.
    if (kind.name != ObservationKindName::ParticipantPreparation ||
        stored.record.state == OperationState::AwaitingResolution) {
        return {};
    }
    if (was_prepared(kind.member_id)) {
        if (const auto* participant = model::common::find_participant(stored.record.participants, kind.member_id)) {
            return std::unexpected(dispatch_error("participant preparation made no progress within this invocation")
                                       .with_member(kind.member_id, participant->path));
        }
        return std::unexpected(dispatch_error("repeated preparation owner is missing"));
    }
    // Remembered when the request is made, before its outcome is known, so a preparation that
    // changes nothing is still caught the second time.
    prepared_.push_back(kind.member_id);
    return {};
}

Result<void> V1Invocation::before_execute(const PhysicalActionKind& action) const {
    // Actions are compared by their whole value, so a different action for the same member is not
    // held back. If the earlier run failed, its own code and message are returned, which tells the
    // user more than the general refusal below.
    const auto done = std::ranges::find_if(executions_, [&](const auto& execution) { return execution.first == action; });
    if (done == executions_.end()) return {};
    if (const auto* failed = std::get_if<ExecutionDiagnostic::Failed>(&done->second.value)) {
        return fail(failed->code, failed->message);
    }
    return std::unexpected(dispatch_error("owned action made no observable progress; refusing a second execution"));
}

void V1Invocation::record_execution(PhysicalActionKind action, ExecutionDiagnostic diagnostic) {
    executions_.emplace_back(std::move(action), std::move(diagnostic));
}

std::optional<ResponsePair> V1Invocation::after_commit(const StoredV1Record& committed) const {
    const auto state = committed.record.state;
    // Recovery stops the command whoever caused it, so it is answered before the command's own
    // part is looked at.
    if (state == OperationState::RecoveryRequired) return ResponsePair{ResponseDisposition::Stopped, state};
    // This command caused the halt: a participant it prepared failed with nothing left to do, or
    // a participant whose action it ran carries an error and still holds the action.
    bool caused_halt = false;
    for (const auto& id : prepared_) {
        const auto* participant = model::common::find_participant(committed.record.participants, id);
        if (participant && participant->state == ParticipantState::Failed && participant->error &&
            !participant->pending_action) {
            caused_halt = true;
        }
    }
    // Only participant actions count here; other action families name no member to look up.
    for (const auto& [action, diagnostic] : executions_) {
        const auto* run = std::get_if<PhysicalActionKind::Participant>(&action.value);
        if (run == nullptr) continue;
        const auto* participant = model::common::find_participant(committed.record.participants, run->member_id);
        if (participant && participant->error && participant->pending_action) caused_halt = true;
    }
    if (state != OperationState::AwaitingResolution) {
        // A halt stops the command only if the command brought it about. A record already halted
        // by an earlier failure gives no response here, so that the command can go on working on
        // it.
        if (state == OperationState::Halted && caused_halt) return ResponsePair{ResponseDisposition::Stopped, state};
        return std::nullopt;
    }
    // Waiting ends the command only when a member it prepared itself is conflicted. If b was
    // conflicted beforehand and this command prepared only a, which merged, no response is given.
    for (const auto& id : prepared_) {
        const auto* participant = model::common::find_participant(committed.record.participants, id);
        if (participant && participant->state == ParticipantState::Conflicted) {
            return ResponsePair{ResponseDisposition::Stopped, state};
        }
    }
    return std::nullopt;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
