#pragma once

// The wrappers between a method's dispatcher and the command handler that does the work. They
// give the handler what every command needs and no dispatcher builds itself (the operation id, a
// fresh Git backend, the operation record that receives its events) and turn the handler's
// outcome into what the dispatcher passes on.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "boundary_error.hpp"
#include "codec.hpp"
#include "git/backend.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation_store.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::native::shims {

namespace ops = operation::operations;
namespace msg = protocol::messages;
using operation::eventemitter::EventSink;

// "op_" and the request id, exactly as received.
std::string operation_id_for(std::string_view request_id);

// The Git backend one request's handler works with, the same for every handler: it carries the
// checked file steps the merge machinery's root preservation takes.
git::Git2Repository request_backend();

// The run's operation record: the registration that its submitted operation made for it, or a
// new one. An id that is already registered is refused before anything runs.
codec::Outcome<ops::OperationRecorder> register_run(const std::string& operation_id,
                                                    const ops::OperationRecorder* submitted);

// Writes a failed run into its record so that no waiter waits for ever: a model error keeps its
// code, message and member; any other failure is one InternalError with the exception's type
// and text. A record that already holds a result keeps it.
void record_failure(ops::OperationRecorder& recorder, const msg::RequestMeta& meta, msg::ActionKind action,
                    const BoundaryError& failure);

template <class Handler, class... Args>
using ResponseOf = typename std::invoke_result_t<Handler, Args...>::value_type;

// A handler answers a model error, or (through `invoke_handler`) a failure already in the form
// in which it leaves the module.
inline BoundaryError boundary_failure(ModelError error) { return BoundaryError::from_model(std::move(error)); }
inline BoundaryError boundary_failure(BoundaryError failure) { return failure; }

// The failure of the invocation step in the error type of the handler's answer.
template <class Error>
Error failure_as(ModelError error) {
    if constexpr (std::is_same_v<Error, BoundaryError>) {
        return BoundaryError::from_model(std::move(error));
    } else {
        return error;
    }
}

// The handler gets the operation id.
template <class Handler>
codec::Outcome<ResponseOf<Handler, std::string>> no_backend(std::string_view request_id, Handler&& handler) {
    auto response = std::forward<Handler>(handler)(operation_id_for(request_id));
    if (!response) return std::unexpected(boundary_failure(std::move(response).error()));
    return std::move(*response);
}

// The handler gets a backend made for this one call, and the operation id.
template <class Handler>
codec::Outcome<ResponseOf<Handler, git::Git2Repository&, std::string>> backend(std::string_view request_id,
                                                                               Handler&& handler) {
    auto response = [&] {
        git::Git2Repository repository = request_backend();
        return std::forward<Handler>(handler)(repository, operation_id_for(request_id));
    }();
    if (!response) return std::unexpected(boundary_failure(std::move(response).error()));
    return std::move(*response);
}

template <class Response>
struct EventRun {
    Response response;
    ops::OperationRecorder recorder;
};

// The handler gets a backend, the operation id and the operation's record as its event sink. A
// failed handler's error is recorded as the operation's result before it is answered.
template <class Handler>
codec::Outcome<EventRun<ResponseOf<Handler, git::Git2Repository&, std::string, EventSink&>>> backend_with_events(
    const msg::RequestMeta& meta, msg::ActionKind action, const ops::OperationRecorder* submitted,
    Handler&& handler) {
    using Response = ResponseOf<Handler, git::Git2Repository&, std::string, EventSink&>;
    const std::string operation_id = operation_id_for(meta.request_id);
    auto recorder = register_run(operation_id, submitted);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    auto response = [&] {
        git::Git2Repository repository = request_backend();
        return std::forward<Handler>(handler)(repository, operation_id, static_cast<EventSink&>(*recorder));
    }();
    if (!response) {
        BoundaryError failure = boundary_failure(std::move(response).error());
        record_failure(*recorder, meta, action, failure);
        return std::unexpected(std::move(failure));
    }
    return EventRun<Response>{std::move(*response), std::move(*recorder)};
}

// The dispatcher's step after a successful event run, before anything is encoded: the answer's
// envelope becomes the operation's result. A refused result is the call's failure and is itself
// recorded.
template <class Response>
codec::Outcome<Response> finish_run(EventRun<Response> run, const msg::RequestMeta& meta, msg::ActionKind action) {
    if (auto finished = run.recorder.finish(run.response.envelope); !finished) {
        BoundaryError failure = BoundaryError::runtime(std::move(finished).error().message);
        record_failure(run.recorder, meta, action, failure);
        return std::unexpected(std::move(failure));
    }
    return std::move(run.response);
}

// For a merge, whose dispatcher registered the operation and records the outcome itself. The
// handler gets a backend, the invocation directory that `invocation_start` resolves (its refusal
// is the answer and no handler runs), the operation id and the record as its event sink. Answers
// the handler's outcome unchanged.
template <class InvocationStart, class Handler>
std::invoke_result_t<Handler, git::Git2Repository&, const std::filesystem::path&, std::string, EventSink&>
backend_with_recorder(std::string_view operation_id, ops::OperationRecorder& recorder,
                      InvocationStart&& invocation_start, Handler&& handler) {
    git::Git2Repository repository = request_backend();
    std::string id(operation_id);
    using Answer =
        std::invoke_result_t<Handler, git::Git2Repository&, const std::filesystem::path&, std::string, EventSink&>;
    Result<std::filesystem::path> invocation_dir = std::forward<InvocationStart>(invocation_start)();
    if (!invocation_dir) {
        return std::unexpected(failure_as<typename Answer::error_type>(std::move(invocation_dir).error()));
    }
    return std::forward<Handler>(handler)(repository, static_cast<const std::filesystem::path&>(*invocation_dir),
                                          std::move(id), static_cast<EventSink&>(recorder));
}

}  // namespace qov_core::native::shims
