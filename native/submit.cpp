#include "submit.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "dispatch_road.hpp"
#include "protocol/generated/envelope.hpp"
#include "protocol/generated/git_mutation.hpp"
#include "protocol/generated/lifecycle.hpp"
#include "protocol/generated/local_family.hpp"
#include "shims.hpp"

namespace qov_core::native::dispatch {

namespace submitted {

namespace {

namespace gen = protocol::generated;
namespace ops = operation::operations;

// Everything the thread of a generic submitted operation owns; it shares only the record.
struct SubmittedCall {
    CallInput input;
    gen::RequestMeta meta;
    gen::ActionKind action;
    ops::OperationRecorder recorder;
};

struct SubmittedMerge {
    gen::MergeRequest request;
    std::filesystem::path invocation_dir;
    std::string operation_id;
    ops::OperationRecorder recorder;
};

gen::ResponseEnvelope accepted_envelope(const gen::RequestMeta& meta, gen::ActionKind action,
                                        std::string operation_id) {
    gen::ResponseEnvelope envelope;
    envelope.meta.request_id = meta.request_id;
    envelope.meta.schema_version = meta.schema_version;
    envelope.meta.action = action;
    envelope.meta.aggregate_status = gen::AggregateStatus::Accepted;
    envelope.meta.operation_id = std::move(operation_id);
    // As the request carried it: nothing of the request is checked before acceptance.
    envelope.meta.attribution = meta.attribution;
    return envelope;
}

codec::Outcome<ops::OperationRecorder> register_submitted(const std::string& operation_id) {
    auto recorder = ops::store().begin_exclusive(operation_id);
    if (!recorder) return std::unexpected(BoundaryError::runtime(std::move(recorder).error().message));
    return std::move(*recorder);
}

// A registration whose thread never started is finished with the failure, so nobody waits on it.
BoundaryError spawn_failure(ops::OperationRecorder& recorder, const gen::RequestMeta& meta, gen::ActionKind action,
                            const std::string& reason) {
    BoundaryError failure = BoundaryError::runtime(fmt::format("failed to spawn thread: {}", reason));
    shims::record_failure(recorder, meta, action, failure);
    return failure;
}

void run_call_on_thread(SubmittedCall& run, const Launch& launch) {
    run.input.submitted_run = &run.recorder;
    auto outcome = launch.run_call(run.input);
    // A successful run has recorded its result; its encoded answer has no reader.
    if (!outcome) shims::record_failure(run.recorder, run.meta, run.action, outcome.error());
}

template <class Request, class Response>
codec::Outcome<cbor::Bytes> submit_call(const CallInput& input, const MethodSpec& spec, gen::ActionKind action,
                                        const Launch& launch) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    auto request = codec::decode_message<Request>(input.request_bytes, fmt::format("decode {}", spec.request));
    if (!request) return std::unexpected(std::move(request).error());

    const std::string operation_id = shims::operation_id_for(request->meta.request_id);
    auto recorder = register_submitted(operation_id);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    Response accepted;
    accepted.envelope = accepted_envelope(request->meta, action, operation_id);

    auto run = std::make_shared<SubmittedCall>(SubmittedCall{input, request->meta, action, std::move(*recorder)});
    auto started = launch.start([run, launch] { run_call_on_thread(*run, launch); });
    if (!started) return std::unexpected(spawn_failure(run->recorder, run->meta, action, started.error()));
    return codec::encode_message(accepted, "encode accepted response");
}

codec::Outcome<cbor::Bytes> submit_merge(const CallInput& input, const MethodSpec& spec, const Launch& launch) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    auto request = codec::decode_message<gen::MergeRequest>(input.request_bytes, "decode MergeRequest");
    if (!request) return std::unexpected(std::move(request).error());

    std::string operation_id = shims::operation_id_for(request->meta.request_id);
    auto recorder = register_submitted(operation_id);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    gen::MergeResponse accepted;
    accepted.envelope = accepted_envelope(request->meta, gen::ActionKind::Merge, operation_id);
    accepted.state = gen::MergeOperationState::Executing;
    accepted.open = false;
    auto bytes = codec::encode_message(accepted, "encode accepted MergeResponse");
    const gen::RequestMeta meta = request->meta;
    if (!bytes) {
        shims::record_failure(*recorder, meta, gen::ActionKind::Merge, bytes.error());
        return bytes;
    }

    auto run = std::make_shared<SubmittedMerge>(
        SubmittedMerge{std::move(*request), input.invocation_dir, std::move(operation_id), std::move(*recorder)});
    auto started = launch.start([run, meta, launch] {
        auto outcome = launch.run_merge(std::move(run->request), run->invocation_dir, run->operation_id, run->recorder);
        if (!outcome) shims::record_failure(run->recorder, meta, gen::ActionKind::Merge, outcome.error());
    });
    if (!started) return std::unexpected(spawn_failure(run->recorder, meta, gen::ActionKind::Merge, started.error()));
    return bytes;
}

}  // namespace

Launch production_launch() {
    return Launch{
        .run_call = [](const CallInput& input) { return dispatch::call(input); },
        .run_merge =
            [](gen::MergeRequest request, const std::filesystem::path& dir, std::string operation_id,
               ops::OperationRecorder& recorder) {
                return merge::run(std::move(request), dir, std::move(operation_id), recorder);
            },
        .start = start_detached,
    };
}

std::expected<void, std::string> start_detached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return {};
}

codec::Outcome<cbor::Bytes> submit(const CallInput& input, const Launch& launch) {
    const MethodSpec* spec = find_method(input.method);
    if (spec == nullptr || !spec->submittable) return std::unexpected(BoundaryError::unsupported_method(input.method));
    using Kind = gen::ActionKind;
    const std::string_view name = spec->name;
    if (name == "merge") return submit_merge(input, *spec, launch);
    if (name == "push") return submit_call<gen::PushRequest, gen::PushResponse>(input, *spec, Kind::Push, launch);
    if (name == "pull_head") {
        return submit_call<gen::PullHeadRequest, gen::PullHeadResponse>(input, *spec, Kind::PullHead, launch);
    }
    if (name == "materialize") {
        return submit_call<gen::MaterializeRequest, gen::MaterializeResponse>(input, *spec, Kind::Materialize, launch);
    }
    if (name == "pull_snapshot") {
        return submit_call<gen::PullSnapshotRequest, gen::PullSnapshotResponse>(input, *spec, Kind::PullSnapshot,
                                                                                launch);
    }
    if (name == "clone_workspace") {
        return submit_call<gen::CloneWorkspaceRequest, gen::CloneWorkspaceResponse>(input, *spec,
                                                                                    Kind::CloneWorkspace, launch);
    }
    if (name == "init_from_sources") {
        return submit_call<gen::InitFromSourcesRequest, gen::InitFromSourcesResponse>(input, *spec,
                                                                                      Kind::InitFromSources, launch);
    }
    if (name == "clone_repo_member") {
        return submit_call<gen::CloneRepoMemberRequest, gen::CloneRepoMemberResponse>(input, *spec,
                                                                                      Kind::CloneRepoMember, launch);
    }
    if (name == "clone_local_workspace") {
        return submit_call<gen::CloneLocalWorkspaceRequest, gen::CloneLocalWorkspaceResponse>(
            input, *spec, Kind::CloneLocalWorkspace, launch);
    }
    // Every submittable row of the method table is named above.
    return std::unexpected(BoundaryError::unsupported_method(input.method));
}

}  // namespace submitted

codec::Outcome<cbor::Bytes> submit(const CallInput& input) {
    return submitted::submit(input, submitted::production_launch());
}

}  // namespace qov_core::native::dispatch
