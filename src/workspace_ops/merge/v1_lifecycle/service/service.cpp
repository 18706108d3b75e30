/*
 * Runs a merge command as a loop over one stored record: ask the invocation for the next action,
 * then commit a transition, or observe the workspace and resolve what was seen. `run` first
 * decides without a lease and takes one only when there is something to do; from then on `current`
 * is the record the steps read and the commits replace. A physical action passes through
 * `execute_owned`, and its attempt is handed to the next resolution.
 */
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"

#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::service {

namespace {

using authority::ObservationKindName;
using resolve::ObservationResolution;
using authority::ResponseDisposition;
using resolve::ResponsePair;
using authority::V1LifecycleRequest;
using authority::V1NextAction;
using model::lifecycle::OperationState;

// The lease the request needs: forward requests on a volume that supports crash recovery also
// activate the checked catalog.
Result<store::V1MutationLease> take_lease(const operation::OperationServices& services,
                                          const std::filesystem::path& root, V1LifecycleRequest request,
                                          const std::optional<checked_artifact::entry::CrashRecoveryDecision>& decision) {
    // A missing decision counts as supported: Continue without one activates the catalog, Continue
    // with an unsupported one takes the plain lease. For the other requests the decision is not
    // looked at, so an Archive run can pass none.
    const bool forward = request == V1LifecycleRequest::ResumeStart || request == V1LifecycleRequest::Continue;
    if (forward && (!decision || decision->supported())) return store::V1MutationLease::acquire_activated_in(services, root);
    return store::V1MutationLease::acquire_in(services, root);
}

// Prepared under the lease against the current record, announced, committed, announced.
Result<StoredV1Record> commit(const store::V1MutationLease& lease, const store::CheckedV1Store& store,
                              const StoredV1Record& current, transition::V1Transition next, LifecycleEvents& events) {
    auto prepared = QOV_TRY(transition::prepare(lease, current, std::move(next)));
    // The prepared record has to be read here, since the next step moves it into the store. When
    // that commit fails, `committed` is not reached: a start may have been announced, but no
    // result.
    events.before_commit(current, prepared.record.record());
    auto committed = QOV_TRY(store.commit(lease, current, std::move(prepared)));
    events.committed(current, committed);
    return committed;
}

}  // namespace

Outcome outcome_of(ResponsePair response) {
    return {static_cast<std::uint8_t>(response.disposition), static_cast<std::uint8_t>(response.state)};
}

Result<void> complete_response(const store::V1MutationLease& lease, const store::CheckedV1Store& store,
                               const StoredV1Record& stored, ResponseDisposition disposition, OperationState,
                               LifecycleEvents& events) {
    if (disposition != ResponseDisposition::Archived) return {};
    // The event follows the move, so a failed archive returns its error and reports no artifact.
    QOV_TRY(store.archive(lease, stored));
    events.archived(stored.record.merge_id);
    return {};
}

namespace execution {

// Empty for a preservation step whose owner is not a participant, a rollback action that is not a
// participant's, and the remaining kinds; the caller then announces no start.
std::optional<std::string> member_owner(const authority::PhysicalActionKind& action) {
    using Kind = authority::PhysicalActionKind;
    if (const auto* participant = std::get_if<Kind::Participant>(&action.value)) return participant->member_id;
    if (const auto* preservation = std::get_if<Kind::Preservation>(&action.value)) {
        const auto& owner = std::visit([](const auto& a) -> const auto& { return a.owner; }, preservation->action.value);
        if (const auto* member = std::get_if<model::v1::journal::PreservationOwnerV1::Participant>(&owner.value)) {
            return member->member_id;
        }
        return std::nullopt;
    }
    if (const auto* rollback = std::get_if<Kind::Rollback>(&action.value)) {
        using Pending = model::v1::journal::PendingRollbackActionV1;
        if (const auto* participant = std::get_if<Pending::Participant>(&rollback->action.value)) {
            return participant->member_id;
        }
    }
    return std::nullopt;
}

Result<Executed> execute_owned(const store::V1MutationLease& lease, const store::CheckedV1Store& store,
                               const StoredV1Record& stored, resolve::BoundPhysicalAction action,
                               resolve::V1Invocation& invocation, Runtime runtime, LifecycleEvents& events) {
    // Authorisation against the stored record and the invocation's own check both come before any
    // effect, so a refusal from either leaves the workspace untouched by this action.
    auto kind = QOV_TRY(action.authorize(stored));
    QOV_TRY(invocation.before_execute(kind));
    // The archive move goes through the store and not the executor, and it ends the command: there
    // is no open record left for a further pass to observe.
    if (std::holds_alternative<authority::PhysicalActionKind::Archive>(kind.value)) {
        QOV_TRY(store.archive(lease, stored));
        events.archived(stored.record.merge_id);
        return Executed{Executed::Stop{outcome_of({ResponseDisposition::Archived, stored.record.state})}};
    }
    if (auto member = member_owner(kind)) events.before_action(stored, *member);
    auto diagnostic = runtime.executor.execute(lease, stored, kind);
    // A failed diagnostic does not stop the command; it is bound into the attempt for the next
    // resolution to judge. The attempt is recorded before `kind` and `diagnostic` are moved into
    // the invocation, because it still reads the diagnostic.
    auto attempt = QOV_TRY(std::move(action).record_attempt(stored, diagnostic));
    invocation.record_execution(std::move(kind), std::move(diagnostic));
    return Executed{Executed::Continue{std::move(attempt)}};
}

}  // namespace execution

Result<RunResult> run(const store::CheckedV1Store& store, const std::filesystem::path& root, std::string_view merge_id,
                      V1LifecycleRequest request,
                      const std::optional<checked_artifact::entry::CrashRecoveryDecision>& decision, Runtime runtime,
                      LifecycleEvents& events) {
    // Without the lease: a command that only answers takes none and writes nothing.
    auto loaded = QOV_TRY(store.load_open(root, merge_id));
    // A transition or an observation proposed here is dropped. It only shows that there is work to
    // do, and the loop decides again once the lease is held.
    auto first = QOV_TRY(authority::next_action(loaded, request));
    if (const auto* respond = std::get_if<V1NextAction::Respond>(&first.value)) {
        return RunResult{std::move(loaded), outcome_of({respond->disposition, respond->state})};
    }
    if (auto* reject = std::get_if<V1NextAction::Reject>(&first.value)) return std::unexpected(std::move(reject->error));
    const auto lease = QOV_TRY(take_lease(loaded.services, root, request, decision));
    // Loaded a second time because another command may have changed the record between the first
    // load and the lease.
    auto current = QOV_TRY(store.load_open(root, merge_id));
    resolve::V1Invocation invocation;
    // Set after an executed action and taken by the next resolution; empty when no action ran
    // since the last one.
    std::optional<resolve::BoundExecutionAttempt> attempt;

    // Commits a transition and asks the invocation whether the command goes on.
    const auto commit_then = [&](transition::V1Transition next) -> Result<std::optional<Outcome>> {
        current = QOV_TRY(commit(lease, store, current, std::move(next), events));
        // Asked only after `current` holds the committed record, so a response that ends the
        // command returns that record. An empty result means the loop goes on.
        if (const auto response = invocation.after_commit(current)) return outcome_of(*response);
        return std::nullopt;
    };

    for (;;) {
        auto decided = QOV_TRY(invocation.next_action(current, request));
        if (const auto* respond = std::get_if<V1NextAction::Respond>(&decided.value)) {
            return RunResult{std::move(current), outcome_of({respond->disposition, respond->state})};
        }
        if (auto* reject = std::get_if<V1NextAction::Reject>(&decided.value)) return std::unexpected(std::move(reject->error));
        if (auto* proposed = std::get_if<V1NextAction::Transition>(&decided.value)) {
            auto next = std::visit([](auto t) { return transition::V1Transition{transition::OperationTransition{t}}; },
                                   proposed->transition);
            if (const auto outcome = QOV_TRY(commit_then(std::move(next)))) return RunResult{std::move(current), *outcome};
            continue;
        }
        // The other three alternatives were handled above. A new alternative of `V1NextAction`
        // needs its own branch before this line, or `std::get` throws.
        auto& observe = std::get<V1NextAction::Observe>(decided.value);
        const auto& kind = observe.request.key().kind;
        // Noted before the observation, so that a transition resolved from it can announce the
        // member's start in `before_commit`. `kind` refers into the request, which is moved into
        // the resolver below, so it must not be used after that.
        if (kind.names_participant()) events.selected(kind.member_id);
        QOV_TRY(invocation.observe(current, observe.request));
        auto observation = QOV_TRY(runtime.observer.observe(current, observe.request));
        // Taken out with the exchange so that one attempt serves one resolution: an observation
        // after a later transition does not see it again.
        auto pending = std::exchange(attempt, std::nullopt);
        auto resolution = QOV_TRY(resolve::resolve_observation(current, request, std::move(observe.request),
                                                                 std::move(observation), std::move(pending)));
        if (auto* t = std::get_if<ObservationResolution::Transition>(&resolution.value)) {
            if (const auto outcome = QOV_TRY(commit_then(std::move(t->transition)))) {
                return RunResult{std::move(current), *outcome};
            }
            continue;
        }
        if (auto* execute = std::get_if<ObservationResolution::Execute>(&resolution.value)) {
            auto executed = QOV_TRY(
                execution::execute_owned(lease, store, current, std::move(execute->action), invocation, runtime, events));
            if (auto* stop = std::get_if<execution::Executed::Stop>(&executed.value)) {
                return RunResult{std::move(current), stop->outcome};
            }
            attempt.emplace(std::move(std::get<execution::Executed::Continue>(executed.value).attempt));
            // The action itself committed no transition, so the next pass starts from the same
            // record, read again from the store. An error here ends the command although the
            // action already ran.
            current = QOV_TRY(store.reload_unchanged(std::move(current)));
            continue;
        }
        if (const auto* respond = std::get_if<ObservationResolution::Respond>(&resolution.value)) {
            // For an Archived disposition the record is moved before the outcome is returned, so a
            // failed move is an error and not a reported success. The other dispositions pass
            // through without a write.
            QOV_TRY(complete_response(lease, store, current, respond->disposition, current.record.state, events));
            return RunResult{std::move(current), outcome_of({respond->disposition, current.record.state})};
        }
        auto& then_fail = std::get<ObservationResolution::TransitionThenFail>(resolution.value);
        // The transition is committed first, so the record already holds it when the command
        // fails. If the commit itself fails, its error is returned in place of the resolver's.
        // `commit_then` is not used because the command ends here in either case.
        current = QOV_TRY(commit(lease, store, current, std::move(then_fail.transition), events));
        return std::unexpected(std::move(then_fail.error));
    }
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::service
