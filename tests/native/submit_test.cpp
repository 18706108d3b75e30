/*
 * Submits encoded push and merge calls and checks two things: the immediate answer, which is an
 * accepted response or a boundary error, and the outcome that the operation store holds
 * afterwards. Small helpers build the calls, and some tests replace one hook of the production
 * launch, run_call or start, to steer what happens after acceptance. Submission and test meet in
 * the store under an operation id made of "op_" and the request id. The tests share that store, so
 * a test that registers an operation needs a request id no other test uses.
 */
#include <gtest/gtest.h>

#include "operation/operation_store.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/merge.hpp"
#include "shims.hpp"
#include "submit.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace ops = qov_core::operation::operations;
namespace submitted = qov_core::native::dispatch::submitted;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::Result;
using qov_core::native::BoundaryError;
using qov_core::native::dispatch::CallInput;

// The request id passed here decides the operation id, so "submit-push" is later looked up as
// "op_submit-push". Callers that need just the attribution for a comparison pass an empty id.
msg::RequestMeta submit_meta_for(std::string request_id) {
    msg::RequestMeta meta;
    meta.request_id = std::move(request_id);
    meta.schema_version = "qov.protocol/v0";
    // Not valid (a blank actor): nothing of the request meta is checked before acceptance.
    meta.attribution = msg::OperationAttribution{msg::OperationActor{" ", {}, {}, {}}, {}, {}, {}};
    return meta;
}

// The method and both message names agree here, so a test that wants a refusal changes a single
// field of the returned value and knows which check answered.
CallInput push_input(std::string request_id) {
    msg::PushRequest request;
    request.meta = submit_meta_for(std::move(request_id));
    request.remote = "origin";
    return CallInput{"push", "PushRequest", "PushResponse", qov_core::cbor::encode(request.to_cbor()), "/work", nullptr};
}

// Differs from push_input in method and messages but takes its request id the same way, which lets
// a test submit both methods under one operation id.
CallInput merge_input(std::string request_id) {
    msg::MergeRequest request;
    request.meta = submit_meta_for(std::move(request_id));
    request.op = msg::MergeOp::start;
    request.source_ref = "feature";
    return CallInput{"merge", "MergeRequest", "MergeResponse", qov_core::cbor::encode(request.to_cbor()), "/work",
                     nullptr};
}

// Decodes in two stages, bytes to a CBOR value and then value to message, with an expectation
// after each, so a failing test shows which stage refused the bytes.
template <class M>
M decode(const qov_core::cbor::Bytes& bytes) {
    auto value = qov_core::cbor::decode(bytes);
    EXPECT_TRUE(value.has_value());
    auto message = M::from_cbor(*value);
    EXPECT_TRUE(message.has_value());
    return *message;
}

bool registered(const std::string& operation_id) { return ops::store().record(operation_id).has_value(); }

// Keeps the other hooks of the production launch and swaps start alone. The replacement drops the
// function it is given, so the operation's body does not run and the submission has to deal with a
// registered operation that has no thread.
submitted::Launch launch_failing_to_start() {
    submitted::Launch launch = submitted::production_launch();
    launch.start = [](std::function<void()>) -> std::expected<void, std::string> {
        // This text reappears behind "failed to spawn thread: " in both the caller's error and the
        // stored result.
        return std::unexpected("Resource temporarily unavailable");
    };
    return launch;
}

// Checks that names are compared exactly and that a refusal is a Value error with a fixed text.
// The texts are part of what is tested, so rewording a message in the dispatcher means changing
// this table.
TEST(Submit, OnlyTheNineLongMethodsAndTheirMessagesAreAccepted) {
    struct Case {
        CallInput input;
        BoundaryError::Class cls;
        std::string text;
    };
    CallInput wrong_request = push_input("submit-names");
    // Differs from the expected name in the case of its first letter alone.
    wrong_request.request_message = "pushRequest";
    CallInput wrong_response = push_input("submit-names");
    // The trailing space must survive into the error text, which shows that names are not trimmed
    // before the comparison.
    wrong_response.response_message = "PushResponse ";
    CallInput undecodable = push_input("submit-names");
    // 0x80 is an empty CBOR array: well-formed CBOR, but not a map. It passes the first decoding
    // stage and is refused by the message decoder, hence the WrongType text.
    undecodable.request_bytes = {0x80};
    CallInput not_cbor = push_input("submit-names");
    // The byte 0x00 is a valid CBOR integer by itself, so it is the leftover data after a complete
    // request that makes the CBOR stage fail.
    not_cbor.request_bytes.push_back(0x00);
    // The first three inputs have no request bytes and still get the method error, so the method
    // name is checked before the request is decoded. "status" earns an extra hint to run it with
    // call, while "PUSH" and the empty name get the plain text.
    const Case cases[] = {
        {CallInput{"status", "StatusRequest", "StatusResponse", {}, "/", nullptr}, BoundaryError::Class::Value,
         "unsupported qov-core method: status; status is not submittable, run it with call"},
        {CallInput{"PUSH", "PushRequest", "PushResponse", {}, "/", nullptr}, BoundaryError::Class::Value,
         "unsupported qov-core method: PUSH"},
        {CallInput{"", "PushRequest", "PushResponse", {}, "/", nullptr}, BoundaryError::Class::Value,
         "unsupported qov-core method: "},
        {wrong_request, BoundaryError::Class::Value, "push expects PushRequest, got pushRequest"},
        {wrong_response, BoundaryError::Class::Value, "push returns PushResponse, got PushResponse "},
        {undecodable, BoundaryError::Class::Value, "decode PushRequest failed: WrongType { expected: \"map\" }"},
        {not_cbor, BoundaryError::Class::Value, "decode CBOR failed"},
    };
    for (const auto& c : cases) {
        auto answer = qov_core::native::dispatch::submit(c.input);
        ASSERT_FALSE(answer.has_value()) << c.text;
        EXPECT_EQ(answer.error().cls, c.cls);
        EXPECT_EQ(answer.error().text, c.text);
    }
    // The inputs that carry a request share the id "submit-names", so one lookup covers them.
    EXPECT_FALSE(registered("op_submit-names")) << "a refused submission registers nothing";
}

// Acceptance and outcome are separate: the same request is answered with Accepted and then ends as
// Failed, because its blank actor is examined by the run and not by the submission.
TEST(Submit, AcceptedPushNamesItsOperationAndItsFailureIsTheResult) {
    const CallInput input = push_input("submit-push");
    auto answer = qov_core::native::dispatch::submit(input);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    // The answer has the method's own response type, so a caller decodes it like the answer of a
    // direct call and finds the operation id in its envelope.
    const auto accepted = decode<msg::PushResponse>(*answer).envelope;
    EXPECT_EQ(accepted.meta.request_id, "submit-push");
    EXPECT_EQ(accepted.meta.schema_version, "qov.protocol/v0");
    EXPECT_EQ(accepted.meta.action, msg::ActionKind::Push);
    EXPECT_EQ(accepted.meta.aggregate_status, msg::AggregateStatus::Accepted);
    EXPECT_EQ(accepted.meta.operation_id, "op_submit-push");
    EXPECT_EQ(accepted.meta.attribution, submit_meta_for("").attribution) << "echoed as the request carried it";
    EXPECT_FALSE(accepted.meta.message || accepted.meta.transport);
    EXPECT_TRUE(accepted.members.empty() && accepted.errors.empty());

    // The request's attribution names no actor, so the run fails; its own failure is the result.
    const auto result = ops::store().result("op_submit-push").value();
    // The result was read straight after acceptance with no synchronization in the test, which
    // relies on result() to wait for the run to end.
    EXPECT_EQ(result.operation_id, "op_submit-push");
    EXPECT_EQ(result.request_id, "submit-push");
    EXPECT_EQ(result.action, msg::ActionKind::Push);
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Failed);
    // An assertion rather than an expectation, because the next lines index the first error.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].code, ErrorCode::InvalidRequest);
    EXPECT_EQ(result.errors[0].message, "actor.actor_id must not be empty");
}

// The operation id comes from the request id alone, not from the method, so a merge collides with
// an earlier push of the same request id.
TEST(Submit, AnOperationIdIsRegisteredOnceForEveryMethod) {
    ASSERT_TRUE(qov_core::native::dispatch::submit(push_input("submit-again")).has_value());
    // Taking the result first means that the operation has ended before the resubmissions, so a
    // finished operation still holds its id. It also gives a complete value to compare with at the
    // end.
    const auto first = ops::store().result("op_submit-again").value();

    for (const CallInput& again : {push_input("submit-again"), merge_input("submit-again")}) {
        auto answer = qov_core::native::dispatch::submit(again);
        ASSERT_FALSE(answer.has_value()) << again.method;
        // A taken id is a Runtime error, unlike a wrong name or undecodable bytes, which are Value
        // errors.
        EXPECT_EQ(answer.error().cls, BoundaryError::Class::Runtime);
        EXPECT_EQ(answer.error().text, "operation op_submit-again already exists");
    }
    EXPECT_EQ(ops::store().result("op_submit-again").value(), first) << "the first operation is unaffected";
}

TEST(Submit, AcceptedMergeIsExecutingAndItsRefusalIsTheResult) {
    auto answer = qov_core::native::dispatch::submit(merge_input("submit-merge"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    const auto accepted = decode<msg::MergeResponse>(*answer);
    EXPECT_EQ(accepted.envelope.meta.action, msg::ActionKind::Merge);
    EXPECT_EQ(accepted.envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    EXPECT_EQ(accepted.envelope.meta.operation_id, "op_submit-merge");
    // At acceptance the response can state no more than that the merge is executing. The merge id,
    // repositories, counts and record stay empty, and a caller reads them later from the stored
    // merge response.
    EXPECT_EQ(accepted.state, msg::MergeOperationState::Executing);
    EXPECT_FALSE(accepted.open);
    EXPECT_EQ(accepted.counts, msg::MergeParticipantCounts{});
    EXPECT_TRUE(accepted.repos.empty() && accepted.operation_drift.empty());
    EXPECT_FALSE(accepted.merge_id || accepted.preservation || accepted.publication_step || accepted.record ||
                 accepted.crash_recovery);

    // The merge itself runs: its request names no actor, which the merge refuses between its started
    // and finished events, and that refusal is the result.
    auto response = ops::store().merge_response("op_submit-merge");
    // A failed merge has no merge response to hand out, so this read reports its absence, and the
    // actual reason has to be taken from result().
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, "operation op_submit-merge completed without a successful merge response");
    const auto result = ops::store().result("op_submit-merge").value();
    EXPECT_EQ(result.action, msg::ActionKind::Merge);
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Failed);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].code, ErrorCode::InvalidRequest);
    EXPECT_EQ(result.errors[0].message, "actor.actor_id must not be empty");
    const auto events = ops::store().events("op_submit-merge").value();
    // The whole list of kinds is compared, not just its ends, so an extra event between 0 and 5
    // would fail the test.
    std::vector<std::int64_t> kinds;
    for (const auto& event : events) kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector<std::int64_t>{0, 5}));
}

// Replaces the run with one that returns a member error and checks that code, member id and path
// come through the boundary error into the stored result instead of being flattened to a general
// failure.
TEST(Submit, AFailedRunKeepsItsOwnError) {
    submitted::Launch launch = submitted::production_launch();
    launch.run_call = [](const CallInput&) -> qov_core::native::codec::Outcome<qov_core::cbor::Bytes> {
        return std::unexpected(BoundaryError::from_model(
            ModelError(ErrorCode::MemberNotFound, "no such member").with_member("mem_z", "libs/z")));
    };
    ASSERT_TRUE(submitted::submit(push_input("submit-own-error"), launch).has_value());
    const auto result = ops::store().result("op_submit-own-error").value();
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Failed);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].code, ErrorCode::MemberNotFound);
    // The member is worked into the message: "mem_z", "libs/z" and "no such member" give "member
    // 'mem_z' at 'libs/z': no such member", while id and path are also kept as fields of their
    // own.
    EXPECT_EQ(result.errors[0].message, "member 'mem_z' at 'libs/z': no such member");
    EXPECT_EQ(result.errors[0].member_id, "mem_z");
    EXPECT_EQ(result.errors[0].member_path, "libs/z");
    EXPECT_EQ(result.errors[0].target_kind, msg::TargetKind::Member);
    // The replaced run ignores its input, so this attribution must have been taken from the
    // request by the submission.
    EXPECT_EQ(result.attribution, submit_meta_for("").attribution);
}

// The submission has already registered the operation when run_call starts. The run must therefore
// attach to that record through submitted_run, since a second registration of the id is refused.
TEST(Submit, TheRunJoinsTheRecordItsSubmissionRegistered) {
    submitted::Launch launch = submitted::production_launch();
    // What an event method's dispatcher does on the operation's thread.
    launch.run_call = [](const CallInput& input) -> qov_core::native::codec::Outcome<qov_core::cbor::Bytes> {
        const msg::RequestMeta meta = decode<msg::PushRequest>(input.request_bytes).meta;
        // recorded calls the lambda with the event sink of the operation, and finish_run then
        // turns what it returned into the response. Both steps can fail, and each error is passed
        // on as the outcome of the run.
        auto run = qov_core::native::shims::recorded(
            meta, msg::ActionKind::Push, input.submitted_run,
            [&](qov_core::operation::eventemitter::EventSink& sink) -> Result<msg::PushResponse> {
                const std::string operation_id = qov_core::native::shims::operation_id_for(meta.request_id);
                msg::OperationEvent started;
                started.kind = 0;
                started.level = 1;
                // Delivered through the sink, this event has to land in the log of the submitted
                // operation, where the test counts it.
                sink.deliver(started);
                msg::PushResponse response;
                response.envelope.meta.request_id = meta.request_id;
                response.envelope.meta.action = msg::ActionKind::Push;
                response.envelope.meta.aggregate_status = msg::AggregateStatus::Ok;
                response.envelope.meta.operation_id = operation_id;
                return response;
            });
        if (!run) return std::unexpected(std::move(run).error());
        auto response = qov_core::native::shims::finish_run(std::move(*run), meta, msg::ActionKind::Push);
        if (!response) return std::unexpected(std::move(response).error());
        return qov_core::cbor::encode(response->to_cbor());
    };
    ASSERT_TRUE(submitted::submit(push_input("submit-join"), launch).has_value());
    const auto result = ops::store().result("op_submit-join").value();
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Ok) << (result.errors.empty() ? "" : result.errors[0].message);
    // Exactly the one event sent by the lambda: neither recorded nor finish_run adds a started or
    // finished event of its own here.
    EXPECT_EQ(ops::store().events("op_submit-join").value().size(), 1u);
}

// The operation is registered before its thread is started. When the start fails, the caller gets
// the error and the record must be finished too, or a reader of that id would wait for a run that
// does not exist.
TEST(Submit, AThreadThatCannotStartFinishesItsOperation) {
    for (const CallInput& input : {push_input("submit-nothread"), merge_input("submit-nothread-merge")}) {
        auto answer = submitted::submit(input, launch_failing_to_start());
        ASSERT_FALSE(answer.has_value()) << input.method;
        EXPECT_EQ(answer.error().cls, BoundaryError::Class::Runtime);
        EXPECT_EQ(answer.error().text, "failed to spawn thread: Resource temporarily unavailable");
    }
    for (const char* id : {"op_submit-nothread", "op_submit-nothread-merge"}) {
        // try_result yields an empty optional for an operation without a result, so an unfinished
        // record fails the next assertion instead of blocking the test.
        const auto result = ops::store().try_result(id).value();
        ASSERT_TRUE(result.has_value()) << id;
        EXPECT_EQ(result->aggregate_status, msg::AggregateStatus::Failed);
        EXPECT_EQ(result->errors.at(0).code, ErrorCode::InternalError);
        // The stored message is the caller's error text with "RuntimeError: " in front.
        EXPECT_EQ(result->errors.at(0).message, "RuntimeError: failed to spawn thread: Resource temporarily unavailable");
    }
}

}  // namespace
