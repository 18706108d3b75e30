#pragma once

// The steps between a method's road and its handler that need no message type: the operation id,
// what the operation is built over, the operation record that receives its events, and the
// record's finish.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "boundary_error.hpp"
#include "codec.hpp"
#include "methods.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation_store.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_ops/run_operation.hpp"

namespace qov_core::native::shims {

namespace ops = operation::operations;
namespace msg = protocol::messages;
using operation::eventemitter::EventSink;

// "op_" and the request id, exactly as received.
std::string operation_id_for(std::string_view request_id);

// What one call's operation is built over: the native file system, and what the row's operation
// carries. Its backend, the same for every handler, carries the checked file steps the merge
// machinery's root preservation takes.
workspace_ops::run_operation::Grounds request_grounds(Carries carries);

// The run's operation record: the registration that its submitted operation made for it, or a
// new one. An id that is already registered is refused before anything runs.
codec::Outcome<ops::OperationRecorder> register_run(const std::string& operation_id,
                                                    const ops::OperationRecorder* submitted);

// Writes a failed run into its record so that no waiter waits for ever: a model error keeps its
// code, message and member; any other failure is one InternalError with the exception's type
// and text. A record that already holds a result keeps it.
void record_failure(ops::OperationRecorder& recorder, const msg::RequestMeta& meta, msg::ActionKind action,
                    const BoundaryError& failure);

// A handler's answer as it leaves the module: a model error keeps its fields; a failure already
// in the module's form stays as it is.
inline BoundaryError boundary_failure(ModelError error) { return BoundaryError::from_model(std::move(error)); }
inline BoundaryError boundary_failure(BoundaryError failure) { return failure; }

template <class Response, class Error>
codec::Outcome<Response> handled(std::expected<Response, Error> response) {
    if (!response) return std::unexpected(boundary_failure(std::move(response).error()));
    return std::move(*response);
}

template <class Response>
struct EventRun {
    Response response;
    ops::OperationRecorder recorder;
};

// Runs `run` with the operation's record as its event sink: the registration its submission made,
// or a new one. A failed run's error is recorded as the operation's result before it is answered.
template <class Run>
auto recorded(const msg::RequestMeta& meta, msg::ActionKind action, const ops::OperationRecorder* submitted, Run&& run)
    -> codec::Outcome<EventRun<typename std::invoke_result_t<Run, EventSink&>::value_type>> {
    using Response = typename std::invoke_result_t<Run, EventSink&>::value_type;
    auto recorder = register_run(operation_id_for(meta.request_id), submitted);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    codec::Outcome<Response> response = handled(std::forward<Run>(run)(static_cast<EventSink&>(*recorder)));
    if (!response) {
        record_failure(*recorder, meta, action, response.error());
        return std::unexpected(std::move(response).error());
    }
    return EventRun<Response>{std::move(*response), std::move(*recorder)};
}

// The dispatcher's step after a successful event run, before anything is encoded: the answer's
// envelope becomes the operation's result. A refused result is the call's failure and is itself
// recorded.
template <class Response>
codec::Outcome<Response> finish_run(EventRun<Response> run, const msg::RequestMeta& meta, msg::ActionKind action) {
    if (auto finished = run.recorder.finish(run.response.envelope); !finished) {
        BoundaryError failure = BoundaryError::store_refusal(std::move(finished).error());
        record_failure(run.recorder, meta, action, failure);
        return std::unexpected(std::move(failure));
    }
    return std::move(run.response);
}

}  // namespace qov_core::native::shims
