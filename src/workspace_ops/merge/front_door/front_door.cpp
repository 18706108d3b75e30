#include "workspace_ops/merge/runtime/front_door.hpp"

#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/gc/gc.hpp"
#include "workspace_ops/merge/request/validate.hpp"
#include "workspace_ops/merge/runtime/dispatch.hpp"
#include "workspace_ops/merge/runtime/router.hpp"
#include "workspace_ops/merge/start/durable.hpp"
#include "workspace_ops/merge/status/snapshot.hpp"
#include "workspace_runtime/dispatch.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

namespace msg = protocol::messages;
using operation::eventemitter::EventEmitter;

namespace {

// Everything between the started and the finished event.
Result<msg::MergeResponse> route(const git::Git2Repository& backend, const operation_context::OperationServices& services,
                                 const std::filesystem::path& start, const msg::MergeRequest& request,
                                 const std::string& operation_id, OperationScopedIds& ids, EventEmitter& emitter) {
    const bool starting = request.op == msg::MergeOp::start;
    if (starting && request.message) QOV_TRY(acceptance::validate_custom_commit_message(*request.message));
    const operation::OperationContext context =
        QOV_TRY(operation::OperationRequest(msg::ActionKind::Merge, request.meta).context(operation_id));

    if (starting) {
        const bool dry_run = request.meta.dry_run.value_or(false);
        auto guarded = QOV_TRY(mutation_guard::guarded_workspace_root_for_request_in(
            services, start, request.meta, mutation_guard::WorkspaceMutationKind::merge, dry_run));
        // The guard is taken before the fields are judged, so a busy workspace answers as busy.
        QOV_TRY(validate::validate_merge_request(request));
        const SystemClock clock;
        AuthorityV1Router router(backend);
        return merge::start::handle_start_durable({backend, clock, ids}, guarded.root, request, context, emitter,
                                                  router, std::move(guarded.guard));
    }

    QOV_TRY(validate::validate_merge_request(request));
    const std::filesystem::path root = QOV_TRY(resolve_recovery_root(*services.fs, start, request));
    const auto open = QOV_TRY(open_record::classify_open_record_in(*services.fs, root));
    if (open) {
        QOV_TRY(open->refuse_if_pre_014());
        return merge::start::handle_v1_command(backend, root, open->merge_id, request, context, emitter);
    }
    switch (request.op) {
        case msg::MergeOp::status:
            return status::snapshot::handle_status(*services.fs, root, request.merge_id, context);
        case msg::MergeOp::gc:
            return gc::handle_gc(services, root, request.merge_id, context);
        case msg::MergeOp::continue_:
            return fail(no_open_merge(request, "there is no open merge to continue"));
        case msg::MergeOp::abort:
            return fail(no_open_merge(request, "no coordinated merge is open"));
        case msg::MergeOp::start:
            break;
    }
    return fail(ErrorCode::InternalError, "merge start reached the open merge's routing");
}

}  // namespace

Result<msg::MergeResponse> handle_merge_with_events(const git::Git2Repository& backend,
                                                    const std::filesystem::path& process_dir, msg::MergeRequest request,
                                                    std::string operation_id,
                                                    operation::eventemitter::EventSink& sink) {
    // A request that cannot say where it was made is refused before it counts as an operation.
    const std::filesystem::path start = QOV_TRY(request_preamble::invocation_start(process_dir, request.meta));
    const operation_context::OperationServices services = backend.operation_services();
    OperationScopedIds ids(operation_id);
    EventEmitter emitter = EventEmitter::from_request_meta(operation_id, request.meta, sink, 0);
    emitter.operation_started();
    auto answer = route(backend, services, start, request, operation_id, ids, emitter);
    emitter.operation_finished();
    return answer;
}

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
