/*
 * Exercises OperationStore, which keeps a record per operation id, and the OperationRecorder that
 * writes into that record. begin_exclusive registers an id and hands out its recorder; deliver
 * adds events, and one successful finish call sets the result. Readers go through the store:
 * events and try_result answer at once, while wait_events, result and merge_response can block
 * until there is something to report. Recorder and readers may run on different threads, so
 * several tests deliver or finish from a second thread. The last test covers the wall clock's
 * conversion to milliseconds.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "operation/operation_store.hpp"
#include "operation/wall_clock.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
using namespace std::chrono_literals;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::operation::operations::EventBatch;
using qov_core::operation::operations::OperationRecorder;
using qov_core::operation::operations::OperationStore;

// Leaves operation_id at its default, which the recorder fills in on delivery. Kind 1 avoids the
// pause that kind 0, operation started, can cause.
msg::OperationEvent event(std::int64_t sequence, std::int64_t kind = 1) {
    msg::OperationEvent e;
    e.sequence = sequence;
    e.kind = kind;
    e.level = 1;
    return e;
}

std::vector<std::int64_t> sequences(const std::vector<msg::OperationEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.sequence);
    return out;
}

msg::ResponseEnvelope envelope(std::optional<std::string> operation_id, msg::AggregateStatus status) {
    msg::ResponseEnvelope envelope;
    envelope.meta.request_id = "r1";
    envelope.meta.schema_version = "v0";
    envelope.meta.action = msg::ActionKind::Push;
    envelope.meta.aggregate_status = status;
    envelope.meta.operation_id = std::move(operation_id);
    return envelope;
}

msg::RequestMeta request_meta() {
    msg::RequestMeta meta;
    meta.request_id = "r1";
    meta.schema_version = "v0";
    return meta;
}

// Takes an id that is not registered in the store yet. An ASSERT cannot stop the test from here,
// since it needs a function that returns void.
OperationRecorder begin(OperationStore& store, std::string_view id) {
    auto recorder = store.begin_exclusive(id);
    EXPECT_TRUE(recorder.has_value());
    return std::move(*recorder);
}

std::string refusal(const auto& result) { return result ? "ok" : result.error().message; }

TEST(OperationStore, RegistrationIsExclusiveAndLeavesTheFirstRecordAlone) {
    OperationStore store;
    OperationRecorder first = begin(store, "op_a");
    // The event marks the first record: had the second registration replaced it, the event list
    // below would be empty.
    first.deliver(event(0));
    const auto started = store.record("op_a").value()->started_at_ms();

    auto second = store.begin_exclusive("op_a");
    EXPECT_EQ(refusal(second), "operation op_a already exists");
    EXPECT_EQ(sequences(store.events("op_a").value()), std::vector<std::int64_t>{0});
    EXPECT_EQ(store.record("op_a").value()->started_at_ms(), started);
    EXPECT_EQ(store.try_result("op_a").value(), std::nullopt);

    // Also once the first run is over: records are never removed.
    ASSERT_TRUE(first.finish(envelope("op_a", msg::AggregateStatus::Ok)).has_value());
    EXPECT_EQ(refusal(store.begin_exclusive("op_a")), "operation op_a already exists");
    // Ids compare byte for byte.
    EXPECT_TRUE(store.begin_exclusive("op_A").has_value());
    EXPECT_TRUE(store.begin_exclusive("op_a ").has_value());
}

TEST(OperationStore, UnknownIdsAreNotFound) {
    OperationStore store;
    EXPECT_EQ(refusal(store.events("op_x")), "operation op_x not found");
    // An unknown id is refused before any waiting, so result and merge_response below return too
    // instead of blocking for an operation that was not registered.
    EXPECT_EQ(refusal(store.wait_events("op_x", 0, 0ms)), "operation op_x not found");
    EXPECT_EQ(refusal(store.result("op_x")), "operation op_x not found");
    EXPECT_EQ(refusal(store.try_result("op_x")), "operation op_x not found");
    EXPECT_EQ(refusal(store.merge_response("op_x")), "operation op_x not found");
}

TEST(OperationStore, SecondCompletionIsRefusedAndTheFirstResultStays) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_r1");
    ASSERT_TRUE(recorder.finish(envelope("op_r1", msg::AggregateStatus::Ok)).has_value());

    // The refusal names the id in the response, op_other, while finish_error and
    // finish_model_error have no response and name the recorder's own id.
    EXPECT_EQ(refusal(recorder.finish(envelope("op_other", msg::AggregateStatus::Partial))),
              "operation op_other is already complete");
    EXPECT_EQ(refusal(recorder.finish_error("r1", "v0", msg::ActionKind::Push, "late")),
              "operation op_r1 is already complete");
    EXPECT_EQ(refusal(recorder.finish_model_error(request_meta(), msg::ActionKind::Push,
                                                  ModelError(ErrorCode::IoError, "late"))),
              "operation op_r1 is already complete");
    const auto result = store.result("op_r1").value();
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(result.errors.empty());

    // A late event is still stored.
    recorder.deliver(event(7));
    EXPECT_EQ(sequences(store.events("op_r1").value()), std::vector<std::int64_t>{7});
}

TEST(OperationStore, FinishCopiesTheAnswerAndRefusesOneWithoutOperationId) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_r1");
    // A refused finish leaves the operation running, so the recorder can still be finished
    // properly further down.
    EXPECT_EQ(refusal(recorder.finish(envelope(std::nullopt, msg::AggregateStatus::Ok))),
              "response is missing operation_id");
    EXPECT_EQ(store.try_result("op_r1").value(), std::nullopt);

    // finish does not compare this id with the recorder's. The record stays filed under op_r1
    // while the result carries op_elsewhere; finish_merge is stricter and wants them equal.
    msg::ResponseEnvelope answer = envelope("op_elsewhere", msg::AggregateStatus::Partial);
    msg::MemberResponse row;
    row.member_id = "mem_a";
    row.member_path = "a";
    answer.members.push_back(row);
    answer.errors.push_back(msg::QovError::from(ModelError(ErrorCode::IoError, "disk")));
    answer.meta.attribution = msg::OperationAttribution{msg::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    answer.meta.transport = std::vector<msg::TransportObservation>{msg::TransportObservation{}};
    const auto before = qov_core::operation::wall_clock_ms();
    ASSERT_TRUE(recorder.finish(answer).has_value());

    const auto result = store.result("op_r1").value();
    EXPECT_EQ(result.operation_id, "op_elsewhere") << "the answer's own id is recorded";
    EXPECT_EQ(result.request_id, "r1");
    EXPECT_EQ(result.action, msg::ActionKind::Push);
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Partial);
    EXPECT_EQ(result.members, answer.members);
    EXPECT_EQ(result.errors, answer.errors);
    EXPECT_EQ(result.attribution, answer.meta.attribution);
    EXPECT_EQ(result.transport, answer.meta.transport);
    EXPECT_EQ(result.started_at_ms, store.record("op_r1").value()->started_at_ms());
    EXPECT_LE(result.started_at_ms, result.finished_at_ms);
    EXPECT_GE(result.finished_at_ms, before);
}

TEST(OperationStore, FailedResultsKeepTheErrorOrCarryOneInternalError) {
    OperationStore store;
    msg::RequestMeta meta = request_meta();
    // A blank actor id does not pass OperationContext's checks, yet finish_model_error stores it:
    // a request refused for its attribution can still get a recorded result.
    meta.attribution = msg::OperationAttribution{msg::OperationActor{" ", {}, {}, {}}, {}, {}, {}};
    msg::ResponseMeta error_meta;
    msg::TransportObservation observation;
    observation.repository_path = "a";
    observation.remote = "origin";
    error_meta.transport = std::vector<msg::TransportObservation>{observation};
    // Member id, path and transport travel inside the error. The failed result takes its transport
    // from there, but its attribution from the request meta.
    const ModelError error = ModelError(ErrorCode::MemberNotFound, "gone").with_member("mem_a", "a").with_response_meta(error_meta);

    OperationRecorder model = begin(store, "op_model");
    ASSERT_TRUE(model.finish_model_error(meta, msg::ActionKind::PullHead, error).has_value());
    const auto failed = store.result("op_model").value();
    EXPECT_EQ(failed.operation_id, "op_model");
    EXPECT_EQ(failed.request_id, "r1");
    EXPECT_EQ(failed.action, msg::ActionKind::PullHead);
    EXPECT_EQ(failed.aggregate_status, msg::AggregateStatus::Failed);
    EXPECT_TRUE(failed.members.empty());
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_EQ(failed.errors[0], msg::QovError::from(error));
    EXPECT_EQ(failed.errors[0].member_id, "mem_a");
    EXPECT_EQ(failed.attribution, meta.attribution) << "as the request carried it";
    EXPECT_EQ(failed.transport, error_meta.transport);

    OperationRecorder internal = begin(store, "op_internal");
    // Has no meta and no ModelError to draw on, so the text becomes a single InternalError and the
    // attribution, transport and member id stay unset.
    ASSERT_TRUE(internal.finish_error("r2", "v9", msg::ActionKind::Materialize, "RuntimeError: boom").has_value());
    const auto plain = store.result("op_internal").value();
    EXPECT_EQ(plain.request_id, "r2");
    EXPECT_EQ(plain.action, msg::ActionKind::Materialize);
    EXPECT_EQ(plain.aggregate_status, msg::AggregateStatus::Failed);
    ASSERT_EQ(plain.errors.size(), 1u);
    EXPECT_EQ(plain.errors[0].code, ErrorCode::InternalError);
    EXPECT_EQ(plain.errors[0].message, "RuntimeError: boom");
    EXPECT_FALSE(plain.errors[0].member_id || plain.errors[0].target_kind || plain.attribution || plain.transport);
}

TEST(OperationStore, MergeResponseIsStoredOnlyForAMatchingMerge) {
    OperationStore store;
    msg::MergeResponse response = msg::idle_merge_response(envelope("op_m1", msg::AggregateStatus::Ok));
    response.envelope.meta.action = msg::ActionKind::Merge;

    OperationRecorder ok = begin(store, "op_m1");
    msg::MergeResponse other = response;
    // A different id and an absent one are refused with the same text, and neither attempt
    // completes the operation, so the matching response is still accepted.
    other.envelope.meta.operation_id = "op_m2";
    EXPECT_EQ(refusal(ok.finish_merge(other)), "merge response operation_id does not match op_m1");
    other.envelope.meta.operation_id.reset();
    EXPECT_EQ(refusal(ok.finish_merge(other)), "merge response operation_id does not match op_m1");
    EXPECT_EQ(store.try_result("op_m1").value(), std::nullopt);
    ASSERT_TRUE(ok.finish_merge(response).has_value());
    EXPECT_EQ(store.merge_response("op_m1").value(), response);
    EXPECT_EQ(store.result("op_m1").value().action, msg::ActionKind::Merge);

    OperationRecorder failed = begin(store, "op_m3");
    ASSERT_TRUE(failed.finish_model_error(request_meta(), msg::ActionKind::Merge, ModelError(ErrorCode::MergeDrift, "x"))
                    .has_value());
    EXPECT_EQ(refusal(store.merge_response("op_m3")), "operation op_m3 completed without a successful merge response");
}

TEST(OperationStore, WaitEventsIsInclusiveAndBounded) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_w");
    for (std::int64_t s : {0, 1, 2}) recorder.deliver(event(s));

    // after is the first sequence wanted, not the last one seen: with 0, 1 and 2 stored, 1 gives
    // {1, 2}. A reader that has seen 2 therefore asks for 3. Negative values down to INT64_MIN
    // select everything.
    const struct {
        std::int64_t after;
        std::vector<std::int64_t> expected;
    } cases[] = {{1, {1, 2}}, {2, {2}}, {0, {0, 1, 2}}, {-1, {0, 1, 2}}, {INT64_MIN, {0, 1, 2}}};
    for (const auto& c : cases) {
        const EventBatch batch = store.wait_events("op_w", c.after, 10s).value();
        EXPECT_EQ(sequences(batch.events), c.expected) << c.after;
        EXPECT_FALSE(batch.finished);
    }

    // Nothing at or after the sequence on a running operation: a zero time-out answers at once.
    auto start = std::chrono::steady_clock::now();
    EventBatch none = store.wait_events("op_w", 3, 0ms).value();
    EXPECT_TRUE(none.events.empty());
    EXPECT_FALSE(none.finished);
    none = store.wait_events("op_w", 3, 50ms).value();
    EXPECT_TRUE(none.events.empty());
    EXPECT_FALSE(none.finished);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // Finished: answers at once even with nothing new.
    ASSERT_TRUE(recorder.finish(envelope("op_w", msg::AggregateStatus::Ok)).has_value());
    start = std::chrono::steady_clock::now();
    // The longest time-out the type can hold: added unchecked to the time of a nanosecond clock it
    // would overflow, and the deadline would be meaningless. A finished operation has to answer
    // without depending on it.
    const EventBatch finished = store.wait_events("op_w", 3, std::chrono::milliseconds::max()).value();
    EXPECT_TRUE(finished.events.empty());
    EXPECT_TRUE(finished.finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(OperationStore, WaitersWakeForNewsAndKeepWaitingForOlderEvents) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_wake");
    recorder.deliver(event(0));

    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        recorder.deliver(event(0));  // below the sequence asked for: the wait goes on
        std::this_thread::sleep_for(30ms);
        recorder.deliver(event(5));
    });
    // The two events numbered 0 lie below 1, so the wait ends with the delivery of 5, after about
    // 60 ms; the 30 s are a bound for a failing run.
    const EventBatch batch = store.wait_events("op_wake", 1, 30s).value();
    producer.join();
    EXPECT_EQ(sequences(batch.events), std::vector<std::int64_t>{5});

    // Woken only by older events, the wait still ends at its time-out.
    std::thread older([&] {
        // Five deliveries, about 10 ms apart, fall within the 100 ms wait. If the first of them
        // ended the wait, it would return after some 10 ms and miss the lower bound.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(10ms);
            recorder.deliver(event(0));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const EventBatch late = store.wait_events("op_wake", 6, 100ms).value();
    const auto waited = std::chrono::steady_clock::now() - start;
    older.join();
    EXPECT_TRUE(late.events.empty());
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
}

TEST(OperationStore, ResultAndMergeResponseWaitUntilTheOperationIsOver) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_block");
    OperationRecorder merge = begin(store, "op_block_merge");
    // Taken before the finisher starts, so its sleep lies wholly inside the measured span.
    const auto start = std::chrono::steady_clock::now();
    std::thread finisher([&] {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(recorder.finish_error("r1", "v0", msg::ActionKind::Push, "RuntimeError: x").has_value());
        ASSERT_TRUE(merge.finish_error("r1", "v0", msg::ActionKind::Merge, "RuntimeError: y").has_value());
    });
    const auto result = store.result("op_block");
    const auto merge_response = store.merge_response("op_block_merge");
    // Joined before ASSERT_TRUE, which can leave the test: destroying a thread that is still
    // joinable ends the process.
    finisher.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->errors.at(0).message, "RuntimeError: x");
    EXPECT_EQ(refusal(merge_response), "operation op_block_merge completed without a successful merge response");
}

TEST(OperationStore, DeliveredEventsTakeTheRecordersIdOnlyWhenTheyHaveNone) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_ids");
    recorder.deliver(event(0));
    msg::OperationEvent foreign = event(1);
    foreign.operation_id = "op_family";
    recorder.deliver(foreign);
    const auto events = store.events("op_ids").value();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].operation_id, "op_ids");
    EXPECT_EQ(events[1].operation_id, "op_family");
}

TEST(OperationStore, ConcurrentDeliveriesAreAllKept) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_many");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Gives each delivery its own number: thread 2 with i = 7 sends 207, and the four
            // threads together cover 0 to 399.
            for (int i = 0; i < 100; ++i) recorder.deliver(event(t * 100 + i));
        });
    }
    // Reads while the deliveries are still going on. The sequences start at 0, so wait_events
    // returns as soon as one event is stored, and the loop asks again until the batch holds 400.
    std::int64_t seen = 0;
    while (seen < 400) seen = static_cast<std::int64_t>(store.wait_events("op_many", 0, 1s).value().events.size());
    for (auto& t : threads) t.join();
    auto all = sequences(store.events("op_many").value());
    std::sort(all.begin(), all.end());
    // After sorting, position i must hold i, so a number that is doubled or missing shifts the
    // ones behind it.
    for (std::int64_t i = 0; i < 400; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
}

TEST(OperationStore, StartedEventPausesAsTheEnvironmentAsks) {
    OperationStore store;
    OperationRecorder recorder = begin(store, "op_pause");
    // deliver looks at this variable anew on later calls, as the delivery after the unset shows,
    // and a leading plus is accepted. It is set before the thread starts, because changing the
    // environment while another thread reads it is a data race.
    ASSERT_EQ(setenv("QOV_PY_TEST_EVENT_DELAY_MS", "+80", 1), 0);
    auto start = std::chrono::steady_clock::now();
    // Kind 0 is operation started, the kind that pauses. The sleep must come after the event is
    // stored and outside the lock that readers need; otherwise wait_events could not return until
    // the 80 ms are over.
    std::thread deliverer([&] { recorder.deliver(event(0, 0)); });
    // The event is visible while its deliverer still sleeps.
    const EventBatch seen = store.wait_events("op_pause", 0, 10s).value();
    const auto seen_after = std::chrono::steady_clock::now() - start;
    deliverer.join();
    const auto delivered_after = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(seen.events.size(), 1u);
    EXPECT_GE(delivered_after, 80ms);
    EXPECT_LT(seen_after, delivered_after);

    // Only "operation started" pauses.
    start = std::chrono::steady_clock::now();
    // Kind 5 is operation finished; the variable is still set, so it is the kind that spares this
    // delivery the pause.
    recorder.deliver(event(1, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms);
    ASSERT_EQ(unsetenv("QOV_PY_TEST_EVENT_DELAY_MS"), 0);
    start = std::chrono::steady_clock::now();
    recorder.deliver(event(2, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms);
}

TEST(WallClock, MillisecondsSinceTheEpochRoundedDown) {
    using std::chrono::system_clock;
    // 1999999 us are 1999.999 ms, and the fraction is cut off, not rounded to 2000.
    EXPECT_EQ(qov_core::operation::unix_millis(system_clock::time_point(1999999us)), 1999);
    // Times before the epoch are clamped to 0, down to the smallest time point the clock can hold.
    EXPECT_EQ(qov_core::operation::unix_millis(system_clock::time_point(-1ms)), 0);
    EXPECT_EQ(qov_core::operation::unix_millis(system_clock::time_point::min()), 0);
    EXPECT_GT(qov_core::operation::wall_clock_ms(), 1'600'000'000'000);
}

}  // namespace
