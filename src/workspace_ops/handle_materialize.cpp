#include "workspace_ops/handle_materialize.hpp"

#include <utility>

#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::handle_materialize {

using merge::runtime::mutation_guard::WorkspaceMutationKind;
using operation::eventemitter::EventEmitter;

// Everything from the guard to the answer; the guard is released when this returns, before the
// road attaches the transport attempts.
Result<msg::MaterializeResponse> handle_materialize(const operation::Operation& operation,
                                                    msg::MaterializeRequest request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::materialize, context.dry_run));
    const std::filesystem::path& root = workspace.root;
    const artifact::ManifestArtifact& manifest = workspace.manifest;
    if (request.target.kind == msg::MaterializeTargetKind::branch) {
        return msg::MaterializeResponse{
            QOV_TRY(handle_materialize_branch(fs, git, root, manifest, request, context))};
    }

    std::optional<msg::UrlScheme> requested;
    if (request.meta.transport) requested = request.meta.transport->url_scheme;
    const auto scheme = QOV_TRY(url_scheme_state::resolve_url_scheme_in(fs, root, requested));
    auto prepared = QOV_TRY(prepare_materialize_execution(
        fs, git, root, manifest, request, scheme,
        context.dry_run ? InterruptedCheckouts::Leave : InterruptedCheckouts::PutBack));
    QOV_TRY(validate_materialize_identities(git, manifest, prepared.plans, {}));

    if (context.dry_run) {
        std::vector<msg::MemberResponse> rows;
        rows.reserve(prepared.plans.size());
        for (auto& plan : prepared.plans) rows.push_back(std::move(plan.planned_row));
        return msg::MaterializeResponse{
            preamble_records::response_envelope(context, msg::AggregateStatus::Accepted, std::move(rows))};
    }

    const auto& policy = request.meta.policy;
    std::int64_t interval = -1;
    if (policy && policy->progress_min_interval_ms) interval = *policy->progress_min_interval_ms;
    const bool lock_target = request.target.kind == msg::MaterializeTargetKind::lock;
    const MaterializeApplyOptions options{policy, scheme.scheme, prepared.update_lock, lock_target, lock_target};

    EventEmitter emitter(context, operation.sink(), interval);
    emitter.operation_started();
    auto applied = apply_materialize_plans(fs, git, root, manifest, std::move(prepared.plans), options, context, emitter);
    emitter.operation_finished();
    if (!applied) return std::unexpected(std::move(applied).error());
    QOV_TRY(url_scheme_state::record_workspace_url_scheme_in(fs, root, scheme, "materialize"));
    return msg::MaterializeResponse{std::move(*applied)};
}

// Materialize with a snapshot target over the same operation (its backend already bound to the
// transport), answered under this action's own ids.
Result<msg::PullSnapshotResponse> handle_pull_snapshot(const operation::Operation& operation,
                                                       msg::PullSnapshotRequest request) {
    msg::MaterializeRequest materialize;
    materialize.meta = request.meta;
    materialize.target = msg::MaterializeTarget{msg::MaterializeTargetKind::snapshot, std::move(request.snapshot_id),
                                                std::nullopt};
    operation::Operation as_materialize = operation;
    as_materialize.context =
        QOV_TRY(operation::OperationRequest::materialize(materialize).context(operation.context.operation_id));
    auto answer = QOV_TRY(handle_materialize(as_materialize, std::move(materialize)));

    msg::ResponseEnvelope envelope = std::move(answer.envelope);
    const auto own = preamble_records::response_envelope(operation.context, envelope.meta.aggregate_status, {});
    envelope.meta.request_id = own.meta.request_id;
    envelope.meta.schema_version = own.meta.schema_version;
    envelope.meta.operation_id = own.meta.operation_id;
    envelope.meta.action = own.meta.action;
    envelope.meta.attribution = own.meta.attribution;
    return msg::PullSnapshotResponse{std::move(envelope)};
}

}  // namespace qov_core::workspace_ops::handle_materialize
