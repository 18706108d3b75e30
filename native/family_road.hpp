#pragma once

// The roads of the families that run their handlers through the shims: name checks, decoding,
// the shim (operation id, backend, operation record), the handler, the record's finish step for
// the event methods, encoding.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dispatch_road.hpp"
#include "handler_stand_in.hpp"
#include "shims.hpp"

namespace qov_core::native::dispatch {

// The request-name check, then the response-name check, then decoding.
template <class Request>
codec::Outcome<Request> checked_request(const CallInput& input, const MethodSpec& spec) {
    if (auto checked = check_names(input, spec); !checked) return std::unexpected(std::move(checked).error());
    return codec::decode_message<Request>(input.request_bytes, fmt::format("decode {}", spec.request));
}

template <class Response>
codec::Outcome<cbor::Bytes> encoded(const codec::Outcome<Response>& response, const MethodSpec& spec) {
    if (!response) return std::unexpected(response.error());
    return codec::encode_message(*response, fmt::format("encode {}", spec.response));
}

// `handler(Request, operation id)`, without a backend.
template <class Request, class Handler>
codec::Outcome<cbor::Bytes> no_backend_road(const CallInput& input, const MethodSpec& spec, Handler&& handler) {
    auto request = checked_request<Request>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    const std::string request_id = request->meta.request_id;
    return encoded(shims::no_backend(request_id,
                                     [&](std::string operation_id) {
                                         return handler(std::move(*request), std::move(operation_id));
                                     }),
                   spec);
}

// `handler(backend, Request, operation id)`.
template <class Request, class Handler>
codec::Outcome<cbor::Bytes> backend_road(const CallInput& input, const MethodSpec& spec, Handler&& handler) {
    auto request = checked_request<Request>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    const std::string request_id = request->meta.request_id;
    return encoded(shims::backend(request_id,
                                  [&](git::Git2Repository& repository, std::string operation_id) {
                                      return handler(repository, std::move(*request), std::move(operation_id));
                                  }),
                   spec);
}

// `handler(backend, Request, operation id, event sink)`; the answer's envelope becomes the
// operation's result before anything is encoded.
template <class Request, class Handler>
codec::Outcome<cbor::Bytes> event_road(const CallInput& input, const MethodSpec& spec,
                                       protocol::generated::ActionKind action, Handler&& handler) {
    auto request = checked_request<Request>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    const protocol::generated::RequestMeta meta = request->meta;
    auto run = shims::backend_with_events(
        meta, action, input.submitted_run,
        [&](git::Git2Repository& repository, std::string operation_id, shims::EventSink& sink) {
            return handler(repository, std::move(*request), std::move(operation_id), sink);
        });
    if (!run) return std::unexpected(std::move(run).error());
    return encoded(shims::finish_run(std::move(*run), meta, action), spec);
}

// The handler closure of a command taking (backend, starting directory, request, operation id).
template <class Handler>
auto with_backend(std::string_view method, const std::filesystem::path& dir, const Handler& handler) {
    return [method, &dir, handler](git::Git2Repository& repository, auto request, std::string operation_id) {
        return invoke_handler(method, handler, repository, dir, std::move(request), std::move(operation_id));
    };
}

// The same with the operation's record as the command's event sink.
template <class Handler>
auto with_events(std::string_view method, const std::filesystem::path& dir, const Handler& handler) {
    return [method, &dir, handler](git::Git2Repository& repository, auto request, std::string operation_id,
                                   shims::EventSink& sink) {
        return invoke_handler(method, handler, repository, dir, std::move(request), std::move(operation_id), sink);
    };
}

}  // namespace qov_core::native::dispatch
