#include "workspace_ops/merge/v1_lifecycle/reverse/runtime.hpp"

#include "git/repository_support.hpp"

#include "workspace_ops/merge/v1_lifecycle/observe/archive.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_execute.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_observe.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_execute.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_observe.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse {

namespace {

using authority::ExecutionDiagnostic;
using authority::PhysicalActionKind;
using K = authority::ObservationKindName;
using Q = authority::V1LifecycleRequest;
using Origin = model::v1::journal::RecoveryOriginStateV1;
using Route = ReverseObservationRoute;

std::unexpected<ModelError> unsupported_forward() {
    return std::unexpected(route_error("reverse runtime received an unsupported forward-lifecycle observation"));
}

// The repository an action writes besides the root: its member's, the root's for an action that
// names none, nothing known for a member the record lacks.
std::optional<std::filesystem::path> written_besides_root(const StoredV1Record& stored,
                                                          const PhysicalActionKind& action) {
    std::string id;
    if (const auto* preservation = std::get_if<PhysicalActionKind::Preservation>(&action.value)) {
        const auto& owner = preservation->action.owner();
        if (const auto* participant = std::get_if<model::v1::journal::PreservationOwnerV1::Participant>(&owner.value)) {
            id = participant->member_id;
        }
    } else if (const auto* rollback = std::get_if<PhysicalActionKind::Rollback>(&action.value)) {
        if (const auto* participant =
                std::get_if<model::v1::journal::PendingRollbackActionV1::Participant>(&rollback->action.value)) {
            id = participant->member_id;
        }
    }
    if (id.empty()) return stored.root;
    const auto* row = model::common::find_participant(stored.record.participants, id);
    if (row == nullptr) return std::nullopt;
    return stored.root / row->path;
}

}  // namespace

ModelError route_error(std::string message) { return ModelError(ErrorCode::MergePhaseUnsupported, std::move(message)); }

Result<ReverseObservationRoute> observation_route(Q request, K kind, std::optional<Origin> origin) {
    switch (kind) {
        case K::ParticipantAction:
            if (request == Q::Abort) return Route::Rollback;
            if (request == Q::Preserve) return Route::Preservation;
            return unsupported_forward();
        case K::PreservationEntry:
            if (request == Q::Preserve) return Route::Preservation;
            return unsupported_forward();
        case K::PreservationCursor:
            if (request != Q::Status) return Route::Preservation;
            return unsupported_forward();
        case K::RollbackEntry:
            if (request == Q::Abort) return Route::Rollback;
            return unsupported_forward();
        case K::RollbackCursor:
            if (request != Q::Status) return Route::Rollback;
            return unsupported_forward();
        case K::Recovery:
            if (!origin) return std::unexpected(route_error("recovery observation has no recorded origin"));
            switch (*origin) {
                case Origin::Preserving: return Route::Preservation;
                case Origin::RollingBack: return Route::Rollback;
                case Origin::Executing:
                case Origin::AwaitingResolution:
                case Origin::Halted:
                case Origin::Finalizing: return Route::ForwardRecovery;
            }
            break;
        case K::Archive:
            if (request == Q::Archive) return Route::Archive;
            return unsupported_forward();
        case K::ParticipantPreparation:
        case K::ParticipantsComplete:
        case K::Acceptance:
        case K::Publication: break;
    }
    return unsupported_forward();
}

Result<resolve::BoundExactObservation> ReverseRuntime::observe(const StoredV1Record& stored,
                                                                 const authority::BoundObservationRequest& request) {
    const auto& key = request.key();
    std::optional<Origin> origin;
    if (stored.record.recovery_context) origin = stored.record.recovery_context->origin_state;
    switch (QOV_TRY(observation_route(key.request, key.kind.name, origin))) {
        // A lane observation only reads, and it asks the same repositories many questions (every
        // owner's plan, every rolled-back participant): each is opened once for all of them.
        // They stay open for the next observation, until an action writes them.
        case Route::Preservation: {
            const git::KeptRepositories::Reads reads(&kept_);
            const operation::KeptThreads::Use threads(&threads_);
            const git::RepositoryReuse reuse;
            return preservation::observe(services_, context_, stored, request);
        }
        case Route::Rollback: {
            const git::KeptRepositories::Reads reads(&kept_);
            const operation::KeptThreads::Use threads(&threads_);
            const git::RepositoryReuse reuse;
            return rollback::observe(services_, context_, stored, request);
        }
        case Route::ForwardRecovery:
            // Nothing ran a participant in this invocation, so no conflict evidence is recorded
            // here; and no sibling preflight, which only continue runs.
            return observe::forward::observe_forward(services_, context_, stored, request, false);
        case Route::Archive: return observe::observe_archive(stored, request);
    }
    return unsupported_forward();
}

ExecutionDiagnostic ReverseRuntime::execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                            const PhysicalActionKind& action) {
    const auto refused = [](ModelError error) { return forward::diagnostic_of(std::unexpected(std::move(error))); };
    if (!lease.covers(stored.root, stored.record_path)) {
        return refused(route_error("reverse action is outside the retained mutation lease"));
    }
    const bool preservation = std::holds_alternative<PhysicalActionKind::Preservation>(action.value);
    if (!preservation && !std::holds_alternative<PhysicalActionKind::Rollback>(action.value)) {
        return refused(route_error("reverse runtime received a forward or archive physical action"));
    }
    // The executor's own checks before it acts read through the kept repositories; what it then
    // writes, it writes through repositories of its own, so the kept ones of the member it acts
    // on and of the root (whose files the root steps and the record's neighbours change) are
    // dropped once it is done, whatever it reports.
    // Its check that the prefix is still exact plans every owner again, or checks every
    // participant already rolled back again, on the kept threads.
    const operation::KeptThreads::Use threads(&threads_);
    auto diagnostic = preservation ? preservation::execute(services_, lease, stored, action, &kept_)
                                   : rollback::execute(services_, lease, stored, action, &kept_);
    if (const auto member = written_besides_root(stored, action)) {
        kept_.forget(*member);
        kept_.forget(stored.root);
    } else {
        kept_.forget_all();
    }
    return diagnostic;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse
