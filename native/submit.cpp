/*
 * Turns a submittable call into an immediate accepted answer plus a run on a detached thread. The
 * method's table entry leads to accept, which registers the operation id, builds the envelope and
 * only then starts the thread. Thread and starter share one heap-held call, so its recorder
 * outlives whichever finishes first. If the run or the start of its thread returns an error, that
 * error is written into the record.
 */
#include "submit.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "process_exit.hpp"
#include "shims.hpp"

namespace qov_core::native::dispatch {

namespace submitted {

namespace msg = protocol::messages;
namespace ops = operation::operations;

namespace {

// Everything the thread of a generic submitted operation owns; it shares only the record.
struct SubmittedCall {
    CallInput input;
    msg::RequestMeta meta;
    msg::ActionKind action;
    ops::OperationRecorder recorder;
};

void run_call_on_thread(SubmittedCall& run, const Launch& launch) {
    // Must be set here, once the call has reached its final place on the heap, because the pointer
    // refers to the recorder inside that same object. It lets shims::register_run rejoin the
    // registration; without it the run would try to register its own id a second time and be
    // refused.
    run.input.submitted_run = &run.recorder;
    auto outcome = launch.run_call(run.input);
    // A successful run has recorded its result; its encoded answer has no reader.
    if (!outcome) shims::record_failure(run.recorder, run.meta, run.action, outcome.error());
}

}  // namespace

msg::ResponseEnvelope accepted_envelope(const msg::RequestMeta& meta, msg::ActionKind action,
                                        std::string operation_id) {
    msg::ResponseEnvelope envelope;
    envelope.meta.request_id = meta.request_id;
    envelope.meta.schema_version = meta.schema_version;
    envelope.meta.action = action;
    envelope.meta.aggregate_status = msg::AggregateStatus::Accepted;
    envelope.meta.operation_id = std::move(operation_id);
    // As the request carried it: nothing of the request is checked before acceptance.
    envelope.meta.attribution = meta.attribution;
    return envelope;
}

// There is no earlier recorder to rejoin at this point, so the id has to be new. A repeated
// request id is refused here, before a thread exists or an answer is built.
codec::Outcome<ops::OperationRecorder> register_submitted(const std::string& operation_id) {
    auto recorder = ops::store().begin_exclusive(operation_id);
    if (!recorder) return std::unexpected(BoundaryError::store_refusal(std::move(recorder).error()));
    return std::move(*recorder);
}

BoundaryError spawn_failure(ops::OperationRecorder& recorder, const msg::RequestMeta& meta, msg::ActionKind action,
                            const std::string& reason) {
    BoundaryError failure = BoundaryError::runtime(fmt::format("failed to spawn thread: {}", reason));
    shims::record_failure(recorder, meta, action, failure);
    return failure;
}

codec::Outcome<cbor::Bytes> accept(const CallInput& input, const msg::RequestMeta& meta, msg::ActionKind action,
                                   const Launch& launch, AcceptedEncoder encode_accepted) {
    const std::string operation_id = shims::operation_id_for(meta.request_id);
    auto recorder = register_submitted(operation_id);
    if (!recorder) return std::unexpected(std::move(recorder).error());
    msg::ResponseEnvelope accepted = accepted_envelope(meta, action, operation_id);

    // The call holds its own input and meta objects, since accept can return before the thread has
    // used them. The closure takes a copy of launch for the same reason.
    auto run = std::make_shared<SubmittedCall>(SubmittedCall{input, meta, action, std::move(*recorder)});
    auto started = launch.start([run, launch] { run_call_on_thread(*run, launch); });
    // The local shared pointer still holds the call when starting fails and the closure is gone,
    // so the recorder can take the failure.
    if (!started) return std::unexpected(spawn_failure(run->recorder, run->meta, action, started.error()));
    return encode_accepted(std::move(accepted));
}

Launch production_launch() {
    // Here run_call goes back through the ordinary dispatch of a call, which finds the existing
    // registration through submitted_run.
    return Launch{
        .run_call = [](const CallInput& input) { return dispatch::call(input); },
        .run_merge =
            [](msg::MergeRequest request, const std::filesystem::path& dir, std::string operation_id,
               ops::OperationRecorder& recorder) {
                return merge::run(std::move(request), dir, std::move(operation_id), recorder);
            },
        .start = start_detached,
    };
}

std::expected<void, std::string> start_detached(std::function<void()> work) {
    // The std::thread constructor reports a thread it cannot create by throwing std::system_error.
    // It becomes a plain reason here, which accept hands to spawn_failure.
    try {
        // Counted from before the thread starts until its very end.
        std::thread([work = std::move(work), counted = process_exit::WorkInFlight()] { work(); }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return {};
}

codec::Outcome<cbor::Bytes> submit(const CallInput& input, const Launch& launch) {
    const MethodSpec* spec = find_method(input.method);
    // The null test has to come first, because the next check reads through spec.
    if (spec == nullptr) return std::unexpected(BoundaryError::unsupported_method(input.method));
    if (!spec->submittable) return std::unexpected(BoundaryError::not_submittable(input.method));
    return spec->entry->submit(input, *spec, launch);
}

}  // namespace submitted

codec::Outcome<cbor::Bytes> submit(const CallInput& input) {
    return submitted::submit(input, submitted::production_launch());
}

}  // namespace qov_core::native::dispatch
