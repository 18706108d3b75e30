/*
 * Runs merges, directly or on a thread of their own, and keeps each one's operation record in step
 * with its answer. A direct run goes through the handler, which picks the family or the workspace
 * merge by the local source name. A submitted merge is registered first, then its accepted answer
 * is encoded, and only then is its thread started. Outcomes are written to the record before they
 * are returned, so a store that refuses the write replaces the answer.
 */
#include "local_clone/family_merge/family_merge.hpp"
#include "road.hpp"
#include "workspace_ops/merge/front_door/front_door.hpp"

namespace qov_core::native::dispatch {

namespace msg = protocol::messages;
namespace ops = operation::operations;

namespace merge {

namespace {

// A failed merge is written into its record before it is answered; when even that is refused,
// the refusal is the answer.
BoundaryError recorded_failure(ops::OperationRecorder& recorder, const msg::RequestMeta& meta,
                               BoundaryError failure) {
    // A model error is stored with its fields; any other failure has only its text, stored as
    // "RuntimeError: ..." or the like.
    Result<void> finished =
        failure.model ? recorder.finish_model_error(meta, msg::ActionKind::Merge, *failure.model)
                      : recorder.finish_error(meta.request_id, meta.schema_version, msg::ActionKind::Merge,
                                              failure.type_and_text());
    if (!finished) return BoundaryError::store_refusal(std::move(finished).error());
    return failure;
}

}  // namespace

Result<msg::MergeResponse> handle(const operation::Operation& operation, msg::MergeRequest request) {
    // Only the local source name decides: a status or abort of a family merge goes there too.
    if (request.local_source_name) return local_clone::family_merge::handle(operation, std::move(request));
    return workspace_ops::merge::front_door::handle_merge_with_events(operation, std::move(request));
}

Result<msg::MergeResponse> refuse_unbuilt(const std::filesystem::path& invocation_dir, const msg::MergeRequest& request,
                                          const std::string& operation_id, operation::eventemitter::EventSink& sink,
                                          ModelError refusal) {
    // Has to stay the same test as in `handle`, or a refusal would be framed by a merge that would
    // not have run.
    if (request.local_source_name) {
        return local_clone::family_merge::refuse_unbuilt(request, operation_id, sink, std::move(refusal));
    }
    return workspace_ops::merge::front_door::refuse_unbuilt(invocation_dir, request, operation_id, sink,
                                                            std::move(refusal));
}

codec::Outcome<msg::MergeResponse> recorded(ops::OperationRecorder& recorder, const msg::RequestMeta& meta,
                                            Result<msg::MergeResponse> response) {
    auto answer = shims::handled(std::move(response));
    // `handled` has turned a handler's model error into a BoundaryError, the form the record step
    // and the caller both take.
    if (!answer) return std::unexpected(recorded_failure(recorder, meta, std::move(answer).error()));
    // When the store refuses the result, the caller gets that refusal even though the merge itself
    // has answered.
    if (auto finished = recorder.finish_merge(*answer); !finished) {
        return std::unexpected(BoundaryError::store_refusal(std::move(finished).error()));
    }
    return answer;
}

codec::Outcome<msg::MergeResponse> run(msg::MergeRequest request, const std::filesystem::path& invocation_dir,
                                       std::string operation_id, ops::OperationRecorder& recorder) {
    // The table must keep a row named "merge": the lookup is dereferenced without a test.
    return run_registered_merge(*find_method("merge"), handle, invocation_dir, std::move(request), operation_id,
                                recorder);
}

codec::Outcome<cbor::Bytes> submit(const CallInput& input, msg::MergeRequest request,
                                   const submitted::Launch& launch) {
    // Registration comes before everything else, so a refused one ends the submission with no
    // thread started and no record to close.
    std::string operation_id = shims::operation_id_for(request.meta.request_id);
    auto recorder = submitted::register_submitted(operation_id);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    msg::MergeResponse accepted;
    accepted.envelope = submitted::accepted_envelope(request.meta, msg::ActionKind::Merge, operation_id);
    accepted.state = msg::MergeOperationState::Executing;
    accepted.open = false;
    // Encoded before the thread starts: if this fails, no merge runs, and the record just
    // registered is closed with the failure.
    auto bytes = codec::encode_message(accepted, "encode accepted MergeResponse");
    // A copy, because the request is moved into the run below while the failure paths and the
    // thread still need its meta.
    const msg::RequestMeta meta = request.meta;
    if (!bytes) {
        shims::record_failure(*recorder, meta, msg::ActionKind::Merge, bytes.error());
        return bytes;
    }

    // What the thread needs after this call has returned, owned here so that nothing refers back
    // to `input` or to locals.
    struct SubmittedMerge {
        msg::MergeRequest request;
        std::filesystem::path invocation_dir;
        std::string operation_id;
        ops::OperationRecorder recorder;
    };
    // Shared between the closure and this function: from here the recorder lives only in `run`,
    // and the spawn failure below still has to reach it.
    auto run = std::make_shared<SubmittedMerge>(
        SubmittedMerge{std::move(request), input.invocation_dir, std::move(operation_id), std::move(*recorder)});
    auto started = launch.start([run, meta, launch] {
        auto outcome = launch.run_merge(std::move(run->request), run->invocation_dir, run->operation_id, run->recorder);
        // The submitter has already been answered, so a failure here can be reported only through
        // the record.
        if (!outcome) shims::record_failure(run->recorder, meta, msg::ActionKind::Merge, outcome.error());
    });
    if (!started) {
        return std::unexpected(
            submitted::spawn_failure(run->recorder, meta, msg::ActionKind::Merge, started.error()));
    }
    return bytes;
}

}  // namespace merge

QOV_NATIVE_MERGE_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
