#include "local_clone/family_merge/family_merge.hpp"
#include "road.hpp"
#include "workspace_ops/merge/runtime/front_door.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::native::dispatch {

namespace msg = protocol::messages;
namespace ops = operation::operations;

namespace merge {

namespace {

// A failed merge is written into its record before it is answered; when even that is refused,
// the refusal is the answer.
BoundaryError recorded(ops::OperationRecorder& recorder, const msg::RequestMeta& meta, BoundaryError failure) {
    Result<void> finished =
        failure.model ? recorder.finish_model_error(meta, msg::ActionKind::Merge, *failure.model)
                      : recorder.finish_error(meta.request_id, meta.schema_version, msg::ActionKind::Merge,
                                              failure.type_and_text());
    if (!finished) return BoundaryError::store_refusal(std::move(finished).error());
    return failure;
}

}  // namespace

namespace {

// The workspace merge: the front door resolves the invocation itself and frames everything past
// it with the operation's started and finished events, delivered to the operation's record.
codec::Outcome<msg::MergeResponse> workspace_merge(const workspace_ops::run_operation::Grounds& grounds,
                                                   const std::filesystem::path& dir, msg::MergeRequest request,
                                                   std::string operation_id) {
    return shims::handled(workspace_ops::merge::runtime::dispatch::handle_merge_with_events(
        *grounds.git, dir, std::move(request), std::move(operation_id), *grounds.events));
}

// The local family's merge takes the same arguments, frames its own events the same way and hands
// the merge itself to the front door.
codec::Outcome<msg::MergeResponse> family_merge(const workspace_ops::run_operation::Grounds& grounds,
                                                const std::filesystem::path& dir, msg::MergeRequest request,
                                                std::string operation_id) {
    return shims::handled(local_clone::family_merge::handle(*grounds.git, dir, std::move(request),
                                                            std::move(operation_id), *grounds.events));
}

}  // namespace

codec::Outcome<msg::MergeResponse> run(msg::MergeRequest request, const std::filesystem::path& invocation_dir,
                                       std::string operation_id, ops::OperationRecorder& recorder) {
    const msg::RequestMeta meta = request.meta;
    auto grounds = shims::request_grounds(Carries::events);
    grounds.events = &recorder;
    // Only the local source name decides: a status or abort of a family merge goes there too.
    auto response = request.local_source_name
                        ? family_merge(grounds, invocation_dir, std::move(request), std::move(operation_id))
                        : workspace_merge(grounds, invocation_dir, std::move(request), std::move(operation_id));
    if (!response) return std::unexpected(recorded(recorder, meta, std::move(response).error()));
    if (auto finished = recorder.finish_merge(*response); !finished) {
        return std::unexpected(BoundaryError::store_refusal(std::move(finished).error()));
    }
    return response;
}

codec::Outcome<cbor::Bytes> submit(const CallInput& input, msg::MergeRequest request,
                                   const submitted::Launch& launch) {
    std::string operation_id = shims::operation_id_for(request.meta.request_id);
    auto recorder = submitted::register_submitted(operation_id);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    msg::MergeResponse accepted;
    accepted.envelope = submitted::accepted_envelope(request.meta, msg::ActionKind::Merge, operation_id);
    accepted.state = msg::MergeOperationState::Executing;
    accepted.open = false;
    auto bytes = codec::encode_message(accepted, "encode accepted MergeResponse");
    const msg::RequestMeta meta = request.meta;
    if (!bytes) {
        shims::record_failure(*recorder, meta, msg::ActionKind::Merge, bytes.error());
        return bytes;
    }

    struct SubmittedMerge {
        msg::MergeRequest request;
        std::filesystem::path invocation_dir;
        std::string operation_id;
        ops::OperationRecorder recorder;
    };
    auto run = std::make_shared<SubmittedMerge>(
        SubmittedMerge{std::move(request), input.invocation_dir, std::move(operation_id), std::move(*recorder)});
    auto started = launch.start([run, meta, launch] {
        auto outcome = launch.run_merge(std::move(run->request), run->invocation_dir, run->operation_id, run->recorder);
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
