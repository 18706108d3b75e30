#pragma once

// The road every method takes, made from its row of the method table: the request-name check,
// the response-name check, decoding, what the row's road hands the handler (operation id,
// backend, operation record), the handler, the record's finish step for the event methods,
// encoding; and the same road up to acceptance for `submit`. Only the family units include this:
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
#include "git/backend.hpp"
#include "methods.hpp"
#include "model/result.hpp"
#include "output_streams.hpp"
#include "protocol/messages/envelope.hpp"
#include "shims.hpp"
#include "submit.hpp"

namespace qov_core::native::dispatch {

// The stand-ins of a row's handler column. `not_built`: the handler has not landed; the road
// runs up to the call, checked against the handler's signature now, and the call answers the
// plain runtime error "<method> is not built yet", never a success. `not_routed`: the method's
// road is not routed yet; it answers the same error right after the name checks.
struct NotBuilt {};
inline constexpr NotBuilt not_built{};
struct NotRouted {};
inline constexpr NotRouted not_routed{};

// The request-name check, then the response-name check, then decoding. A text holding a NUL byte
// is refused here, once for every method, before any of it reaches Git or the file system.
template <class Request>
codec::Outcome<Request> checked_request(const CallInput& input, const MethodSpec& spec) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    auto request = codec::decode_message<Request>(input.request_bytes, {"decode", spec.request});
    if (!request) return request;
    if (const auto field = protocol::text_with_nul(*request, "")) {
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
using Dir = const std::filesystem::path&;
using Backend = git::Git2Repository&;
using Services = const operation_context::OperationServices&;
using Sink = shims::EventSink&;
using LogOutputs = operation::commit_log::handler::CommitLogOutputRegistry&;
using DiffLogs = diff::log_service::DiffLogRegistry&;

// Calls the handler as `Signature`, the one its road hands over; the failure as it leaves the
// module (a handler's model error keeps its fields).
template <class Signature>
struct As;

template <class Response, class... Params>
struct As<Result<Response>(Params...)> {
    template <class Handler>
    static codec::Outcome<Response> call(std::string_view method, const Handler& handler, Params... args) {
        if constexpr (std::is_same_v<Handler, NotBuilt>) {
            return std::unexpected(not_built_yet(method));
        } else {
            static_assert(std::is_invocable_r_v<Result<Response>, const Handler&, Params...>,
                          "the handler takes what its row's road hands over (methods.hpp)");
            auto response = std::invoke(handler, std::forward<Params>(args)...);
            if (!response) return std::unexpected(BoundaryError::from_model(std::move(response).error()));
            return std::move(*response);
        }
    }
};

}  // namespace handed

// The road's steps between decoding and encoding, by the row's road.
template <class Response, Road road, class Handler, class Request>
codec::Outcome<Response> run_handler(const CallInput& input, const MethodSpec& spec, const Handler& handler,
                                     Request request) {
    using namespace handed;
    const std::string_view method = spec.name;
    if constexpr (road == Road::pure) {
        return As<Result<Response>(Request)>::call(method, handler, std::move(request));
    } else {
        // Every other road hands the handler the invocation directory.
        const std::filesystem::path dir(input.invocation_dir);
        if constexpr (road == Road::plain || road == Road::log_outputs || road == Road::diff_logs) {
            const std::string request_id = request.meta.request_id;
            return shims::no_backend(request_id, [&](std::string operation_id) {
                if constexpr (road == Road::plain) {
                    return As<Result<Response>(Dir, Request, std::string)>::call(method, handler, dir,
                                                                                std::move(request),
                                                                                std::move(operation_id));
                } else if constexpr (road == Road::log_outputs) {
                    return As<Result<Response>(Dir, Request, std::string, LogOutputs)>::call(
                        method, handler, dir, std::move(request), std::move(operation_id), log_outputs::registry());
                } else {
                    return As<Result<Response>(Dir, Request, std::string, DiffLogs)>::call(
                        method, handler, dir, std::move(request), std::move(operation_id), diff_logs::registry());
                }
            });
        } else if constexpr (road == Road::backend || road == Road::services) {
            const std::string request_id = request.meta.request_id;
            return shims::backend(request_id, [&](Backend repository, std::string operation_id) {
                if constexpr (road == Road::backend) {
                    return As<Result<Response>(Backend, Dir, Request, std::string)>::call(
                        method, handler, repository, dir, std::move(request), std::move(operation_id));
                } else {
                    // The services go before the backend they were taken from.
                    const operation_context::OperationServices services = repository.operation_services();
                    return As<Result<Response>(Services, Backend, Dir, Request, std::string)>::call(
                        method, handler, services, repository, dir, std::move(request), std::move(operation_id));
                }
            });
        } else if constexpr (road == Road::events) {
            // The answer's envelope becomes the operation's result before anything is encoded.
            const protocol::messages::RequestMeta meta = request.meta;
            auto run = shims::backend_with_events(
                meta, *spec.action, input.submitted_run, [&](Backend repository, std::string operation_id, Sink sink) {
                    return As<Result<Response>(Backend, Dir, Request, std::string, Sink)>::call(
                        method, handler, repository, dir, std::move(request), std::move(operation_id), sink);
                });
            if (!run) return std::unexpected(std::move(run).error());
            return shims::finish_run(std::move(*run), meta, *spec.action);
        } else {
            static_assert(road == Road::merge);
            std::string operation_id = shims::operation_id_for(request.meta.request_id);
            // A second merge under the same id is refused here; nothing of it runs or is recorded.
            auto recorder = shims::register_run(operation_id, nullptr);
            if (!recorder) return std::unexpected(std::move(recorder).error());
            return handler(std::move(request), dir, std::move(operation_id), *recorder);
        }
    }
}

// The road of `call`.
template <class Request, class Response, Road road, auto& handler>
codec::Outcome<cbor::Bytes> call_road(const CallInput& input, const MethodSpec& spec) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(handler)>, NotRouted>) {
        return not_routed_road(input, spec);
    } else {
        auto request = checked_request<Request>(input, spec);
        if (!request) return std::unexpected(std::move(request).error());
        return encoded(run_handler<Response, road>(input, spec, handler, std::move(*request)), spec);
    }
}

// The road of `submit`: the same checks and decoding, then acceptance; the run itself is `call`'s
// road (the merge runner for a merge) on the operation's own thread.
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
#define QOV_NATIVE_METHOD_ENTRY(family, name, request, response, road, accepts, action, handler)                \
    static_assert(std::string_view(protocol::messages::request::message_name) == #request);                    \
    static_assert(std::string_view(protocol::messages::response::message_name) == #response);                  \
    constinit const MethodEntry entry_##name =                                                                  \
        method_entry<protocol::messages::request, protocol::messages::response, Road::road, Accepts::accepts, \
                     handler>();
