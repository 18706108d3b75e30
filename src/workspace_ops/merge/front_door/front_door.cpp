#include "workspace_ops/merge/front_door/front_door.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/gc/gc.hpp"
#include "workspace_ops/merge/request/validate.hpp"
#include "workspace_ops/merge/runtime/dispatch.hpp"
#include "workspace_ops/merge/start/durable.hpp"
#include "workspace_ops/merge/status/snapshot.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/open_status.hpp"
#include "workspace_runtime/dispatch.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_runtime/runtime_bootstrap.hpp"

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

// A status answer that a merge command running beside the read can cause: the record or a
// participant changed under both of its reads, a file was read while it was rewritten, or the
// record moved on before it was read.
bool written_under_read(const ModelError& error) {
    switch (error.code) {
        case ErrorCode::MergeRecoveryRequired:
        case ErrorCode::OperationNotFound:
        case ErrorCode::GitCommandFailed:
        case ErrorCode::MergeRecordUnreadable:
        case ErrorCode::IoError:
            return true;
        default:
            return false;
    }
}

// Of those, the answers that only a writer gives: a record seen to change between two reads, or
// gone between finding it and reading it. A torn record or repository stays as it is.
bool seen_written(const ModelError& error) {
    const std::string_view text = error.message;
    // An open record found and then not there to read was archived by the command that holds or
    // just released the lease: an abort or completion ending between the two reads.
    static const std::string gone = fmt::format("(os error {})", ENOENT);
    return error.code == ErrorCode::OperationNotFound || text.ends_with("changed during both status attempts") ||
           text.ends_with("changed during observation") ||
           (error.code == ErrorCode::MergeRecordUnreadable && text.ends_with(gone));
}

// The status of the open merge, observed live or as its record was last committed, or of the
// archived merge the request names.
Result<msg::MergeResponse> status_once(const operation::Operation& operation, const std::filesystem::path& root,
                                       const msg::MergeRequest& request, EventEmitter& emitter, bool live) {
    const auto open = QOV_TRY(open_record::classify_open_record_in(operation.fs(), root));
    if (!open) return status::snapshot::handle_status(operation.fs(), root, request.merge_id, operation.context);
    QOV_TRY(open->refuse_if_pre_014());
    if (live) {
        return start::handle_v1_command(operation.services, root, open->merge_id, request, operation.context,
                                        emitter);
    }
    QOV_TRY(validate::validate_open_merge_id(request.merge_id, open->merge_id));
    return v1_lifecycle::status::committed_status(operation.services, root, open->merge_id, operation.context);
}

// A merge command in another process changes the record and the participants under every
// observation, and that is not a merge that needs recovery. While that command holds the lease,
// the answer is the record as it last committed it; once no one holds it, the live answer stands
// as it is, so a merge really left torn is still answered as one.
Result<msg::MergeResponse> status_beside_writers(const operation::Operation& operation,
                                                 const std::filesystem::path& root, const msg::MergeRequest& request,
                                                 EventEmitter& emitter) {
    auto answer = status_once(operation, root, request, emitter, true);
    if (answer || !written_under_read(answer.error())) return answer;
    const auto held = [&] {
        return checked_artifact::bootstrap::runtime::lease_held_elsewhere_in(operation.services, root);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const auto writer = held();
        if (!writer) return answer;
        if (*writer) {
            auto committed = status_once(operation, root, request, emitter, false);
            if (committed || !written_under_read(committed.error())) return committed;
        } else {
            // The command may have just ended; another may start and end within this read, which
            // only a change it saw can tell.
            answer = status_once(operation, root, request, emitter, true);
            if (answer || !written_under_read(answer.error())) return answer;
            if (!seen_written(answer.error())) {
                const auto again = held();
                if (!again || !*again) return answer;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!*writer) return answer;
            return fail(ErrorCode::OpenOperation,
                        "a merge command running in another process changed the merge under every read; run merge "
                        "status again when it has finished");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    if (request.op == msg::MergeOp::status) return status_beside_writers(operation, root, request, emitter);
    const auto open = QOV_TRY(open_record::classify_open_record_in(operation.fs(), root));
    if (open) {
        QOV_TRY(open->refuse_if_pre_014());
        return start::handle_v1_command(services, root, open->merge_id, request, context, emitter);
    }
    switch (request.op) {
        case msg::MergeOp::gc:
            return gc::handle_gc(services, root, request.merge_id, context);
        case msg::MergeOp::continue_:
            return fail(dispatch::no_open_merge(request, "there is no open merge to continue"));
        case msg::MergeOp::abort:
            return fail(dispatch::no_open_merge(request, "no coordinated merge is open"));
        case msg::MergeOp::status:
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
