#include "workspace_ops/merge/front_door/front_door.hpp"

#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/gc/gc.hpp"
#include "workspace_ops/merge/request/validate.hpp"
#include "workspace_ops/merge/runtime/dispatch.hpp"
#include "workspace_ops/merge/start/durable.hpp"
#include "workspace_ops/merge/status/snapshot.hpp"
#include "workspace_runtime/dispatch.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::merge::front_door {

namespace msg = protocol::messages;
namespace dispatch = runtime::dispatch;
using operation::eventemitter::EventEmitter;

namespace {

// The one check of the request made before its context: a start's custom commit message.
Result<void> check_message(const msg::MergeRequest& request) {
    if (request.op != msg::MergeOp::start || !request.message) return {};
    return acceptance::validate_custom_commit_message(*request.message);
}

// Everything between the started and the finished event.
Result<msg::MergeResponse> route(const operation::Operation& operation, const msg::MergeRequest& request,
                                 dispatch::OperationScopedIds& ids, EventEmitter& emitter) {
    QOV_TRY(check_message(request));
    const operation::OperationServices& services = operation.services;
    const operation::OperationContext& context = operation.context;

    if (request.op == msg::MergeOp::start) {
        const bool dry_run = request.meta.dry_run.value_or(false);
        auto guarded = QOV_TRY(runtime::mutation_guard::guarded_workspace_root_for_request_in(
            services, operation.start, request.meta, runtime::mutation_guard::WorkspaceMutationKind::merge, dry_run));
        // The guard is taken before the fields are judged, so a busy workspace answers as busy.
        QOV_TRY(validate::validate_merge_request(request));
        const dispatch::SystemClock clock;
        return start::handle_start_durable({services, clock, ids}, guarded.root, request, context, emitter,
                                           std::move(guarded.guard));
    }

    QOV_TRY(validate::validate_merge_request(request));
    const std::filesystem::path root =
        QOV_TRY(dispatch::resolve_recovery_root(operation.fs(), operation.start, request));
    const auto open = QOV_TRY(open_record::classify_open_record_in(operation.fs(), root));
    if (open) {
        QOV_TRY(open->refuse_if_pre_014());
        return start::handle_v1_command(services, root, open->merge_id, request, context, emitter);
    }
    switch (request.op) {
        case msg::MergeOp::status:
            return status::snapshot::handle_status(operation.fs(), root, request.merge_id, context);
        case msg::MergeOp::gc:
            return gc::handle_gc(services, root, request.merge_id, context);
        case msg::MergeOp::continue_:
            return fail(dispatch::no_open_merge(request, "there is no open merge to continue"));
        case msg::MergeOp::abort:
            return fail(dispatch::no_open_merge(request, "no coordinated merge is open"));
        case msg::MergeOp::start:
            break;
    }
    return fail(ErrorCode::InternalError, "merge start reached the open merge's routing");
}

}  // namespace

Result<msg::MergeResponse> handle_merge_with_events(const operation::Operation& operation, msg::MergeRequest request) {
    const std::string& operation_id = operation.context.operation_id;
    dispatch::OperationScopedIds ids(operation_id);
    EventEmitter emitter = EventEmitter::from_request_meta(operation_id, request.meta, operation.sink(), 0);
    emitter.operation_started();
    auto answer = route(operation, request, ids, emitter);
    emitter.operation_finished();
    return answer;
}

Result<msg::MergeResponse> refuse_unbuilt(const std::filesystem::path& process_dir, const msg::MergeRequest& request,
                                          const std::string& operation_id, operation::eventemitter::EventSink& sink,
                                          ModelError refusal) {
    // A request that cannot say where it was made is refused before it counts as an operation.
    if (!request_preamble::invocation_start(process_dir, request.meta)) return fail(std::move(refusal));
    EventEmitter emitter = EventEmitter::from_request_meta(operation_id, request.meta, sink, 0);
    emitter.operation_started();
    Result<void> message = check_message(request);
    emitter.operation_finished();
    if (!message) return fail(std::move(message).error());
    return fail(std::move(refusal));
}

}  // namespace qov_core::workspace_ops::merge::front_door
