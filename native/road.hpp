#pragma once

// The road every method takes, made from its row of the method table: the request-name check,
// the response-name check, decoding, the operation the row's handler works with (its context,
// file system, backend, crash points, event record or output registry), the handler, the
// record's finish step for the event methods, encoding; and the same road up to acceptance for
// `submit`. Only the family units include this:
// each makes the roads of its own rows, once (QOV_NATIVE_METHOD_ENTRY).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "boundary_error.hpp"
#include "codec.hpp"
#include "dispatch.hpp"
#include "methods.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "output_streams.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/local_family.hpp"
#include "protocol/messages/merge.hpp"
#include "shims.hpp"
#include "submit.hpp"
#include "workspace_ops/run_operation.hpp"

namespace qov_core::native::dispatch {

// The first text of the request holding a NUL byte, past the fields whose own check refuses one
// later with its own code and text: the merge message and family merge source, the local clone's
// name and destination, and the name a dispose is given.
template <class Request>
std::optional<std::string> guarded_text_with_nul(const Request& request) {
    namespace msg = protocol::messages;
    if constexpr (std::is_same_v<Request, msg::MergeRequest>) {
        if (!request.message && !request.local_source_name) return protocol::text_with_nul(request, "");
        Request rest = request;
        rest.message.reset();
        rest.local_source_name.reset();
        return protocol::text_with_nul(rest, "");
    } else if constexpr (std::is_same_v<Request, msg::CloneLocalWorkspaceRequest>) {
        Request rest = request;
        rest.name.clear();
        rest.dest.reset();
        return protocol::text_with_nul(rest, "");
    } else if constexpr (std::is_same_v<Request, msg::LocalFamilyRequest>) {
        Request rest = request;
        rest.name.reset();
        return protocol::text_with_nul(rest, "");
    } else {
        return protocol::text_with_nul(request, "");
    }
}

// The request-name check, then the response-name check, then decoding. A text holding a NUL byte
// is refused here, once for every method, before any of it reaches Git or the file system, unless
// its field has a refusal of its own.
template <class Request>
codec::Outcome<Request> checked_request(const CallInput& input, const MethodSpec& spec) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    auto request = codec::decode_message<Request>(input.request_bytes, {"decode", spec.request});
    if (!request) return request;
    if (const auto field = guarded_text_with_nul(*request)) {
        return std::unexpected(BoundaryError::from_model(model::ModelError::make(
            ErrorCode::InvalidRequest,
            fmt::format("{} field '{}' holds a NUL byte, where Git and the file system would cut the text; remove it",
                        spec.request, *field))));
    }
    return request;
}

template <class Response>
codec::Outcome<cbor::Bytes> encoded(const codec::Outcome<Response>& response, const MethodSpec& spec) {
    if (!response) return std::unexpected(response.error());
    return codec::encode_message(*response, {"encode", spec.response});
}

namespace handed {

// Calls the handler with what its road hands over; the failure as it leaves the module (a
// handler's model error keeps its fields).
template <class Response, class Handler, class... Params>
codec::Outcome<Response> call(const Handler& handler, Params&&... args) {
    static_assert(std::is_invocable_r_v<Result<Response>, const Handler&, Params...>,
                  "the handler takes what its row's road hands over (methods.hpp)");
    auto response = std::invoke(handler, std::forward<Params>(args)...);
    if (!response) return std::unexpected(BoundaryError::from_model(std::move(response).error()));
    return std::move(*response);
}

// The operation of the call, built from the row over `grounds`, then the handler.
template <class Response, class Handler, class Request>
codec::Outcome<Response> call_with_operation(const MethodSpec& spec, const Handler& handler,
                                             const workspace_ops::run_operation::Grounds& grounds,
                                             const std::filesystem::path& dir, Request request) {
    namespace run = workspace_ops::run_operation;
    std::string operation_id = shims::operation_id_for(request.meta.request_id);
    static_assert(std::is_invocable_r_v<Result<Response>, const Handler&, const operation::Operation&, Request>,
                  "the handler takes (const Operation&, Request) (methods.hpp)");
    auto response = run::run(*spec.action, grounds, dir, std::move(request), std::move(operation_id), handler);
    if (!response) return std::unexpected(BoundaryError::from_model(std::move(response).error()));
    return std::move(*response);
}

}  // namespace handed

// The merge's road once its operation id is registered: the operation built from the row over the
// record as its event sink, the handler, and the outcome written to the record. A request whose
// operation cannot be built is answered as the merge would have answered it.
template <class Handler>
codec::Outcome<protocol::messages::MergeResponse> run_registered_merge(
    const MethodSpec& spec, const Handler& handler, const std::filesystem::path& dir,
    protocol::messages::MergeRequest request, const std::string& operation_id,
    operation::operations::OperationRecorder& recorder) {
    using Response = protocol::messages::MergeResponse;
    static_assert(std::is_invocable_r_v<Result<Response>, const Handler&, const operation::Operation&,
                                        protocol::messages::MergeRequest>,
                  "the handler takes (const Operation&, Request) (methods.hpp)");
    workspace_ops::run_operation::Grounds grounds = shims::request_grounds(spec.carries);
    grounds.events = &recorder;
    const protocol::messages::RequestMeta meta = request.meta;
    auto operation = workspace_ops::run_operation::prepare(*spec.action, grounds, dir, request, operation_id);
    Result<Response> response =
        operation ? std::invoke(handler, *operation, std::move(request))
                  : merge::refuse_unbuilt(dir, request, operation_id, recorder, std::move(operation).error());
    return merge::recorded(recorder, meta, std::move(response));
}

// The road's steps between decoding and encoding, by the row's road.
template <class Response, Road road, class Handler, class Request>
codec::Outcome<Response> run_handler(const CallInput& input, const MethodSpec& spec, const Handler& handler,
                                     Request request) {
    if constexpr (road == Road::pure) {
        return handed::call<Response>(handler, std::move(request));
    } else if constexpr (road == Road::operation) {
        const std::filesystem::path dir(input.invocation_dir);
        workspace_ops::run_operation::Grounds grounds = shims::request_grounds(spec.carries);
        if (!spec.recorder) return handed::call_with_operation<Response>(spec, handler, grounds, dir, std::move(request));
        // The answer's envelope becomes the operation's result before anything is encoded.
        const protocol::messages::RequestMeta meta = request.meta;
        auto run = shims::recorded(meta, *spec.action, input.submitted_run, [&](shims::EventSink& sink) {
            grounds.events = &sink;
            return handed::call_with_operation<Response>(spec, handler, grounds, dir, std::move(request));
        });
        if (!run) return std::unexpected(std::move(run).error());
        return shims::finish_run(std::move(*run), meta, *spec.action);
    } else {
        static_assert(road == Road::merge);
        const std::filesystem::path dir(input.invocation_dir);
        std::string operation_id = shims::operation_id_for(request.meta.request_id);
        // A second merge under the same id is refused here; nothing of it runs or is recorded.
        auto recorder = shims::register_run(operation_id, nullptr);
        if (!recorder) return std::unexpected(std::move(recorder).error());
        return run_registered_merge(spec, handler, dir, std::move(request), operation_id, *recorder);
    }
}

// The road of `call`.
template <class Request, class Response, Road road, auto& handler>
codec::Outcome<cbor::Bytes> call_road(const CallInput& input, const MethodSpec& spec) {
    auto request = checked_request<Request>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    return encoded(run_handler<Response, road>(input, spec, handler, std::move(*request)), spec);
}

// The road of `submit`: the same checks and decoding, then acceptance; the run itself is `call`'s
// road (for a merge, its road past the registration) on the operation's own thread.
template <class Request, class Response, Road road>
codec::Outcome<cbor::Bytes> submit_road(const CallInput& input, const MethodSpec& spec,
                                        const submitted::Launch& launch) {
    auto request = checked_request<Request>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    if constexpr (road == Road::merge) {
        return merge::submit(input, std::move(*request), launch);
    } else {
        return submitted::accept(input, request->meta, *spec.action, launch,
                                 [](protocol::messages::ResponseEnvelope envelope) {
                                     Response accepted;
                                     accepted.envelope = std::move(envelope);
                                     return codec::encode_message(accepted, "encode accepted response");
                                 });
    }
}

template <class Request, class Response, Road road, Accepts accepts, auto& handler>
constexpr MethodEntry method_entry() {
    if constexpr (accepts == Accepts::submit) {
        return {&call_road<Request, Response, road, handler>, &submit_road<Request, Response, road>};
    } else {
        return {&call_road<Request, Response, road, handler>, nullptr};
    }
}

}  // namespace qov_core::native::dispatch

// Makes the entry of one row; a family's unit expands its own list with it, in namespace
// qov_core::native::dispatch, after including its handlers' headers.
#define QOV_NATIVE_METHOD_ENTRY(family, name, request, response, road, carries, accepts, action, handler)                \
    static_assert(std::string_view(protocol::messages::request::message_name) == #request);                    \
    static_assert(std::string_view(protocol::messages::response::message_name) == #response);                  \
    constinit const MethodEntry entry_##name =                                                                  \
        method_entry<protocol::messages::request, protocol::messages::response, Road::road, Accepts::accepts, \
                     handler>();
