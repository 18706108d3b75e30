#include "workspace_ops/handle_materialize.hpp"

#include <utility>

#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace {

using merge::runtime::mutation_guard::WorkspaceMutationKind;
using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;

// Everything from the guard to the answer; the guard is released when this returns, before the
// transport attempts are attached.
Result<msg::ResponseEnvelope> run_materialize(const git::Git2Repository& git, const std::filesystem::path& start,
                                              const msg::MaterializeRequest& request,
                                              const operation::OperationContext& context, EventSink& sink) {
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        git, start, request.meta, WorkspaceMutationKind::materialize, context.dry_run));
    const std::filesystem::path& root = workspace.root;
    const artifact::ManifestArtifact& manifest = workspace.manifest;
    if (request.target.kind == msg::MaterializeTargetKind::branch) {
        return handle_materialize_branch(*git.file_system(), git, root, manifest, request, context);
    }

    std::optional<msg::UrlScheme> requested;
    if (request.meta.transport) requested = request.meta.transport->url_scheme;
    const auto scheme = QOV_TRY(url_scheme_state::resolve_url_scheme(root, requested));
    auto prepared = QOV_TRY(prepare_materialize_execution(git, root, manifest, request, scheme));
    QOV_TRY(validate_materialize_identities(git, manifest, prepared.plans, {}));

    if (context.dry_run) {
        std::vector<msg::MemberResponse> rows;
        rows.reserve(prepared.plans.size());
        for (auto& plan : prepared.plans) rows.push_back(std::move(plan.planned_row));
        return preamble_records::response_envelope(context, msg::AggregateStatus::Accepted, std::move(rows));
    }

    const auto& policy = request.meta.policy;
    std::int64_t interval = -1;
    if (policy && policy->progress_min_interval_ms) interval = *policy->progress_min_interval_ms;
    const bool lock_target = request.target.kind == msg::MaterializeTargetKind::lock;
    const MaterializeApplyOptions options{policy, scheme.scheme, prepared.update_lock, lock_target, lock_target};

    EventEmitter emitter(context, sink, interval);
    emitter.operation_started();
    auto applied = apply_materialize_plans(*git.file_system(), git, root, manifest, std::move(prepared.plans), options, context, emitter);
    emitter.operation_finished();
    if (!applied) return applied;
    QOV_TRY(url_scheme_state::record_workspace_url_scheme_in(*git.file_system(), root, scheme, "materialize"));
    return applied;
}

}  // namespace

Result<msg::MaterializeResponse> handle_materialize(git::Git2Repository& git, const std::filesystem::path& cwd,
                                                    msg::MaterializeRequest request, std::string operation_id,
                                                    EventSink& sink) {
    const auto start = QOV_TRY(request_preamble::invocation_start(cwd, request.meta));
    const auto context = QOV_TRY(operation::OperationRequest::materialize(request).context(std::move(operation_id)));
    return msg::MaterializeResponse{QOV_TRY(publication::run_with_transport(
        git, start, request.meta.transport, context,
        [&](const git::Git2Repository& transport) { return run_materialize(transport, start, request, context, sink); }))};
}

Result<msg::PullSnapshotResponse> handle_pull_snapshot(git::Git2Repository& git, const std::filesystem::path& cwd,
                                                       msg::PullSnapshotRequest request, std::string operation_id,
                                                       EventSink& sink) {
    const auto start = QOV_TRY(request_preamble::invocation_start(cwd, request.meta));
    const auto context =
        QOV_TRY(operation::OperationRequest(msg::ActionKind::PullSnapshot, request.meta).context(operation_id));
    auto transport = QOV_TRY(git.with_transport(start, request.meta.transport));
    const auto services = transport.operation_services();

    msg::MaterializeRequest materialize;
    materialize.meta = request.meta;
    materialize.target = msg::MaterializeTarget{msg::MaterializeTargetKind::snapshot, std::move(request.snapshot_id),
                                                std::nullopt};
    auto answer = handle_materialize(transport, start, std::move(materialize), std::move(operation_id), sink);
    if (!answer) return fail(publication::attach_transport_error(services, std::move(answer).error(), context));

    msg::ResponseEnvelope envelope = std::move(answer->envelope);
    const auto own = preamble_records::response_envelope(context, envelope.meta.aggregate_status, {});
    envelope.meta.request_id = own.meta.request_id;
    envelope.meta.schema_version = own.meta.schema_version;
    envelope.meta.operation_id = own.meta.operation_id;
    envelope.meta.action = own.meta.action;
    envelope.meta.attribution = own.meta.attribution;
    publication::attach_transport(services, envelope.meta);
    return msg::PullSnapshotResponse{std::move(envelope)};
}

}  // namespace qov_core::workspace_ops::handle_materialize
