/*
 * Tests the steps that wrap a request's handler: registering its operation, running it with an
 * event sink, and turning its answer into a boundary result and a stored record. recorded()
 * registers "op_" plus the request id and runs the handler; if the handler fails, it finishes the
 * record at once, otherwise the record stays open until finish_run takes the response. The last
 * test instead goes through run_operation, which settles the caller's directory before the handler
 * runs. All tests share one operation store, so each uses request ids of its own.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "operation/operation_store.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/merge.hpp"
#include "shims.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace ops = qov_core::operation::operations;
namespace shims = qov_core::native::shims;
namespace run = qov_core::workspace_ops::run_operation;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::Result;
using qov_core::native::BoundaryError;
using qov_core::operation::eventemitter::EventSink;

// The attribution is filled in so that a test can check that it reaches the recorded result.
msg::RequestMeta shim_meta_for(std::string request_id) {
    msg::RequestMeta meta;
    meta.request_id = std::move(request_id);
    meta.schema_version = "v0";
    meta.attribution = msg::OperationAttribution{msg::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    return meta;
}

// Passing no operation id builds the response that finish_run must refuse.
msg::PushResponse push_response(std::optional<std::string> operation_id) {
    msg::PushResponse response;
    response.envelope.meta.request_id = "r";
    response.envelope.meta.action = msg::ActionKind::Push;
    response.envelope.meta.aggregate_status = msg::AggregateStatus::Ok;
    response.envelope.meta.operation_id = std::move(operation_id);
    return response;
}

// Leaves the operation id unset. The recorder fills it in on delivery, which the event run test
// checks.
msg::OperationEvent started_event() {
    msg::OperationEvent event;
    event.kind = 0;
    event.level = 1;
    event.message = "operation started";
    return event;
}

TEST(Shims, OperationIdIsOpAndTheRequestIdAsReceived) {
    // The request id goes in untouched: nothing is trimmed, escaped or rejected, not even an empty
    // id, a space or a slash.
    EXPECT_EQ(shims::operation_id_for("r1"), "op_r1");
    EXPECT_EQ(shims::operation_id_for(""), "op_");
    EXPECT_EQ(shims::operation_id_for("a b/c"), "op_a b/c");
}

TEST(Shims, PlainWrappersPassTheResponseOrTheModelError) {
    auto ok = shims::handled(Result<std::string>(shims::operation_id_for("r1")));
    EXPECT_EQ(ok.value(), "op_r1");

    auto failed = shims::handled(Result<int>(qov_core::fail(
        ModelError(ErrorCode::MemberNotFound, shims::operation_id_for("r2")).with_member("mem_a", "a"))));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().cls, BoundaryError::Class::Runtime);
    ASSERT_TRUE(failed.error().model);
    EXPECT_EQ(failed.error().model->code, ErrorCode::MemberNotFound);
    EXPECT_EQ(failed.error().model->member_id, "mem_a");
    // The text is put together from the code, the member's id and path, and the message, while the
    // model keeps them as separate fields.
    EXPECT_EQ(failed.error().text, "MemberNotFound: member 'mem_a' at 'a': op_r2");
}

TEST(Shims, EventRunRecordsItsAnswerAsTheOperationsResult) {
    const msg::RequestMeta meta = shim_meta_for("shims-ok");
    // The null pointer means no earlier registration exists, so the run makes its own.
    auto run = shims::recorded(meta, msg::ActionKind::Push, nullptr, [&](EventSink& sink) -> Result<msg::PushResponse> {
        sink.deliver(started_event());
        return push_response(shims::operation_id_for(meta.request_id));
    });
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->recorder.operation_id(), "op_shims-ok");
    // The outer value is there because the operation is registered; the inner one is empty because
    // a successful handler does not finish the record.
    EXPECT_EQ(ops::store().try_result("op_shims-ok").value(), std::nullopt) << "finished by the dispatcher's step";
    // Takes the run over by move, recorder included, so it can be finished only once. The result
    // can be read from the store after this.
    auto response = shims::finish_run(std::move(*run), meta, msg::ActionKind::Push);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->envelope.meta.operation_id, "op_shims-ok");
    EXPECT_EQ(ops::store().result("op_shims-ok").value().aggregate_status, msg::AggregateStatus::Ok);
    const auto events = ops::store().events("op_shims-ok").value();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].operation_id, "op_shims-ok");
}

TEST(Shims, ASecondRunUnderTheSameIdIsRefusedBeforeItsHandlerRuns) {
    const msg::RequestMeta meta = shim_meta_for("shims-twice");
    auto handler = [&](EventSink& sink) -> Result<msg::PushResponse> {
        sink.deliver(started_event());
        return push_response(shims::operation_id_for(meta.request_id));
    };
    // This run is never finished, so the refusal below shows that an id is taken from registration
    // on, not from completion.
    auto first = shims::recorded(meta, msg::ActionKind::Push, nullptr, handler);
    ASSERT_TRUE(first.has_value());

    bool ran = false;
    auto second = shims::recorded(meta, msg::ActionKind::Push, nullptr, [&](EventSink&) -> Result<msg::PushResponse> {
        ran = true;
        return push_response("op_shims-twice");
    });
    ASSERT_FALSE(second.has_value());
    EXPECT_FALSE(ran);
    EXPECT_EQ(second.error().cls, BoundaryError::Class::Runtime);
    EXPECT_EQ(second.error().text, "operation op_shims-twice already exists");
    // The refusal comes from registering and not from a handler, so there is no model error to
    // pass on.
    EXPECT_FALSE(second.error().model);
    EXPECT_EQ(ops::store().events("op_shims-twice").value().size(), 1u) << "the first record is untouched";
}

TEST(Shims, AFailedEventRunFinishesItsRecordSoAWaiterReturns) {
    const msg::RequestMeta meta = shim_meta_for("shims-fail");
    // Both live outside the handler because the thread outlasts it. The thread writes waited, and
    // the test reads it only after join, so the two never touch it at once.
    std::thread waiter;
    std::optional<Result<msg::OperationResult>> waited;
    auto run = shims::recorded(
        meta, msg::ActionKind::PullHead, nullptr, [&](EventSink& sink) -> Result<msg::PullHeadResponse> {
            // The thread captures this string by copy, since the local is gone when the handler
            // returns and the thread may still be using it.
            const std::string operation_id = shims::operation_id_for(meta.request_id);
            sink.deliver(started_event());
            // A front end already waits on the operation while it runs.
            waiter = std::thread([&waited, operation_id] { waited = ops::store().result(operation_id); });
            // Gives the waiter time to block inside result() before the failure. The checks do not
            // depend on it: a waiter that came late would find the finished record.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return qov_core::fail(ModelError(ErrorCode::DirtyMember, "uncommitted changes").with_member("mem_b", "b"));
        });
    // If the failed run left its record open, the waiter would never return and the test would
    // hang here.
    waiter.join();
    ASSERT_FALSE(run.has_value());
    ASSERT_TRUE(run.error().model);
    EXPECT_EQ(run.error().model->code, ErrorCode::DirtyMember);

    ASSERT_TRUE(waited && waited->has_value());
    const msg::OperationResult& result = **waited;
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Failed);
    EXPECT_EQ(result.action, msg::ActionKind::PullHead);
    EXPECT_EQ(result.attribution, meta.attribution);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].code, ErrorCode::DirtyMember);
    // The member's path set on the model error must survive into the recorded error.
    EXPECT_EQ(result.errors[0].member_path, "b");
    EXPECT_EQ(ops::store().events("op_shims-fail").value().size(), 1u) << "its events stay";
}

TEST(Shims, ARefusedResultIsTheCallsFailureAndIsRecorded) {
    const msg::RequestMeta meta = shim_meta_for("shims-noid");
    auto run = shims::recorded(meta, msg::ActionKind::Push, nullptr,
                               [](EventSink&) -> Result<msg::PushResponse> { return push_response(std::nullopt); });
    // The handler itself succeeded; the missing id is noticed only when finish_run turns the
    // response into a result.
    ASSERT_TRUE(run.has_value());
    auto response = shims::finish_run(std::move(*run), meta, msg::ActionKind::Push);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, "response is missing operation_id");
    const auto result = ops::store().result("op_shims-noid").value();
    EXPECT_EQ(result.errors.at(0).code, ErrorCode::InternalError);
    // The caller gets the bare text, while the record keeps it under InternalError with a
    // "RuntimeError: " prefix.
    EXPECT_EQ(result.errors.at(0).message, "RuntimeError: response is missing operation_id");
}

TEST(Shims, ASubmittedRunJoinsOnlyItsOwnRegistration) {
    // Stands for the submit step, which registers the operation before the run starts.
    auto submitted = ops::store().begin_exclusive("op_shims-join");
    ASSERT_TRUE(submitted.has_value());
    auto handler = [](EventSink& sink) -> Result<msg::PushResponse> {
        sink.deliver(started_event());
        return push_response("op_shims-join");
    };
    // The registration's id matches the one built from the request, so the run joins it.
    // Registering again would be refused as already existing.
    auto run = shims::recorded(shim_meta_for("shims-join"), msg::ActionKind::Push, &*submitted, handler);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(ops::store().events("op_shims-join").value().size(), 1u);

    // A registration made for another id is no ticket: the run registers its own.
    auto other = shims::recorded(shim_meta_for("shims-join-2"), msg::ActionKind::Push, &*submitted, handler);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->recorder.operation_id(), "op_shims-join-2");
    // Still one event: the second run's event went to its own record and not to the registration
    // it was handed.
    EXPECT_EQ(ops::store().events("op_shims-join").value().size(), 1u);
    EXPECT_EQ(ops::store().events("op_shims-join-2").value().size(), 1u);
}

TEST(Shims, TheOperationResolvesTheInvocationBeforeTheHandler) {
    auto recorder = ops::store().begin_exclusive("op_shims-merge");
    ASSERT_TRUE(recorder.has_value());
    bool ran = false;
    auto handler = [&](const qov_core::operation::Operation& operation, msg::MergeRequest) -> Result<msg::MergeResponse> {
        ran = true;
        operation.sink().deliver(started_event());
        msg::MergeResponse response;
        // Packs the resolved start directory and the operation id into the message so the test can
        // see what the handler was given.
        response.envelope.meta.message = operation.start.string() + " " + operation.context.operation_id;
        return response;
    };
    auto grounds = shims::request_grounds(qov_core::native::Carries::events);
    // The grounds keep a pointer to the recorder, so the recorder must outlive both runs below.
    grounds.events = &*recorder;
    msg::MergeRequest request;
    request.meta = shim_meta_for("shims-merge");
    request.meta.invocation = msg::InvocationContext{"relative"};
    // Refused before the handler, so nothing is delivered and the same recorder can serve the
    // second run.
    auto refused = run::run(msg::ActionKind::Merge, grounds, "/", request, "op_shims-merge", handler);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invocation caller_cwd must be an absolute path");
    EXPECT_FALSE(ran);

    request.meta.invocation = msg::InvocationContext{"/ws"};
    auto answered = run::run(msg::ActionKind::Merge, grounds, "/", request, "op_shims-merge", handler);
    // The request's own directory "/ws" wins over the "/" passed to run.
    EXPECT_EQ(answered.value().envelope.meta.message, "/ws op_shims-merge");
    EXPECT_EQ(ops::store().events("op_shims-merge").value().size(), 1u);
    // Neither the refused run nor the answered one finished the record, so whoever calls run has
    // to do it.
    EXPECT_EQ(ops::store().try_result("op_shims-merge").value(), std::nullopt) << "the merge dispatcher records";
}

}  // namespace
