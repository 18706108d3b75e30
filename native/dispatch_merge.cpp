#include "dispatch.hpp"
#include "family_road.hpp"
#include "handlers.hpp"
#include "workspace_ops/request_preamble.hpp"

namespace qov_core::native::dispatch::merge {

namespace gen = protocol::generated;
namespace ops = operation::operations;

namespace {

// A failed merge is written into its record before it is answered; when even that is refused,
// the refusal is the answer.
BoundaryError recorded(ops::OperationRecorder& recorder, const gen::RequestMeta& meta, BoundaryError failure) {
    Result<void> finished =
        failure.model ? recorder.finish_model_error(meta, gen::ActionKind::Merge, *failure.model)
                      : recorder.finish_error(meta.request_id, meta.schema_version, gen::ActionKind::Merge,
                                              failure.type_and_text());
    if (!finished) return BoundaryError::runtime(std::move(finished).error().message);
    return failure;
}

}  // namespace

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    if (spec.name != "merge") return std::unexpected(BoundaryError::unsupported_method(spec.name));
    auto request = checked_request<gen::MergeRequest>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    std::string operation_id = shims::operation_id_for(request->meta.request_id);
    // A second merge under the same id is refused here; nothing of it runs or is recorded.
    auto recorder = ops::store().begin_exclusive(operation_id);
    if (!recorder) return std::unexpected(BoundaryError::runtime(std::move(recorder).error().message));
    auto response = run(std::move(*request), input.invocation_dir, std::move(operation_id), *recorder);
    return encoded(response, spec);
}

codec::Outcome<gen::MergeResponse> run(gen::MergeRequest request, const std::filesystem::path& invocation_dir,
                                       std::string operation_id, ops::OperationRecorder& recorder) {
    const gen::RequestMeta meta = request.meta;
    auto response = shims::backend_with_recorder(
        operation_id, recorder,
        [&] { return workspace_ops::request_preamble::invocation_start(invocation_dir, request.meta); },
        [&](git::Git2Repository& repository, const std::filesystem::path& dir, std::string id,
            shims::EventSink& sink) {
            // Only the local source name decides: a status or abort of a family merge goes there too.
            if (request.local_source_name) {
                return invoke_handler("merge", local_clone::family_merge::handle, repository, dir,
                                      std::move(request), std::move(id), sink);
            }
            return invoke_handler("merge", workspace_ops::merge::runtime::dispatch::handle_merge_with_events,
                                  repository, dir, std::move(request), std::move(id), sink);
        });
    if (!response) return std::unexpected(recorded(recorder, meta, std::move(response).error()));
    if (auto finished = recorder.finish_merge(*response); !finished) {
        return std::unexpected(BoundaryError::runtime(std::move(finished).error().message));
    }
    return response;
}

}  // namespace qov_core::native::dispatch::merge
