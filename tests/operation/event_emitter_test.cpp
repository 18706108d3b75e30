/*
 * Drives an EventEmitter against a sink that stores what it receives, then reads the stored events
 * back and compares their fields. The emitter stamps an event with the operation and request ids,
 * a sequence number starting at 0 and the time from its clock, and passes it to the sink; progress
 * events first go through a throttle per member path. Tests of exact times pass a clock moved by
 * hand, the others use the emitter's default. The stored sequence has no gaps, also when several
 * threads emit at once.
 */
#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "operation/event_emitter.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
using qov_core::operation::OperationContext;
using qov_core::operation::eventemitter::EventEmitter;
using qov_core::operation::eventemitter::EventKind;
using qov_core::operation::eventemitter::EventLevel;
using qov_core::operation::eventemitter::EventSink;

class CollectingSink : public EventSink {
  public:
    void deliver(msg::OperationEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so callers can walk the events without holding it.
    // Events delivered later do not show up in that copy.
    std::vector<msg::OperationEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<msg::OperationEvent> events_;
};

// A clock the test moves by hand.
struct ManualClock {
    // Shared rather than held by value, so that the function from clock() sees later writes to now
    // and keeps the number alive by itself.
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000);
    qov_core::operation::eventemitter::Clock clock() const {
        return [now = now] { return *now; };
    }
};

// The values have to pass from_meta's checks, since value() takes success for granted: a non-blank
// actor id, no control character in the request id and no SSH identity options.
OperationContext context() {
    msg::RequestMeta meta;
    meta.request_id = "r1";
    meta.schema_version = "v0";
    meta.attribution = msg::OperationAttribution{msg::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    return OperationContext::from_meta("op_r1", msg::ActionKind::Push, meta).value();
}

msg::GitTransferProgress progress(std::int64_t received) {
    msg::GitTransferProgress p;
    p.received_objects = received;
    return p;
}

TEST(EventEmitter, EventsAreNumberedFromZeroWithTheirFixedKeys) {
    CollectingSink sink;
    ManualClock clock;
    EventEmitter emitter(context(), sink, 0, clock.clock());
    emitter.operation_started();
    emitter.member_started("mem_a", "libs/a");
    emitter.member_progress("mem_a", "libs/a", progress(3));
    emitter.member_finished("mem_a", "libs/a");
    emitter.artifact_written("qov.conf/qov.lock.yml");
    emitter.operation_finished();

    const auto events = sink.events();
    ASSERT_EQ(events.size(), 6u);
    const msg::OperationAttribution attribution{msg::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    const struct {
        std::int64_t kind;
        std::optional<std::string> message;
        bool member;
    } expected[] = {
        {0, "operation started", false},
        {1, std::nullopt, true},
        {2, std::nullopt, true},
        {3, std::nullopt, true},
        {4, "artifact written: qov.conf/qov.lock.yml", false},
        {5, "operation finished", false},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.sequence, static_cast<std::int64_t>(i));
        EXPECT_EQ(e.operation_id, "op_r1");
        EXPECT_EQ(e.request_id, "r1");
        EXPECT_EQ(e.timestamp_ms, 1'000'000);
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_EQ(e.level, 1);
        EXPECT_EQ(e.message, expected[i].message);
        EXPECT_EQ(e.member_id.has_value(), expected[i].member);
        // The target kind goes with the member id: Member in the three member rows, nullopt in the
        // operation and artifact rows.
        EXPECT_EQ(e.target_kind, expected[i].member ? std::optional(msg::TargetKind::Member) : std::nullopt);
        EXPECT_EQ(e.attribution, attribution) << "the context's validated attribution";
        EXPECT_FALSE(e.member || e.error || e.merge_state || e.merge_summary);
    }
    EXPECT_EQ(events[1].member_path, "libs/a");
    EXPECT_EQ(events[2].progress, progress(3));
    EXPECT_EQ(events[4].artifact_path, "qov.conf/qov.lock.yml");
    EXPECT_FALSE(events[0].member_path || events[0].progress || events[0].artifact_path);
}

TEST(EventEmitter, EveryEventWithAMemberIdIsAboutAMemberTheRootsToo) {
    CollectingSink sink;
    EventEmitter emitter(context(), sink, 0);
    emitter.member_started("@root", ".");
    emitter.member_started("@root", "elsewhere");
    emitter.emit_with_payload(EventKind::ArtifactWritten, EventLevel::Warning,
                              {.member_id = "@root", .member_path = ".", .message = "root warning"});
    // Carries a path but no id, which separates the two: the target kind follows member_id alone.
    emitter.emit_with_payload(EventKind::MergeWarning, EventLevel::Warning,
                              {.member_path = ".", .message = "recovered"});
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].target_kind, msg::TargetKind::Member) << "the root's id too";
    EXPECT_EQ(events[1].target_kind, msg::TargetKind::Member);
    EXPECT_EQ(events[2].target_kind, msg::TargetKind::Member);
    EXPECT_EQ(events[2].level, 2);
    EXPECT_EQ(events[3].target_kind, std::nullopt) << "no member id, no target kind";
}

TEST(EventEmitter, ProgressIsThrottledPerMemberPathAtTheExactBoundary) {
    CollectingSink sink;
    ManualClock clock;
    EventEmitter emitter(context(), sink, 1000, clock.clock());
    // Sets the clock to the offset and also sends the offset as received_objects, so a delivered
    // event tells which call it came from.
    auto at = [&](std::int64_t offset, const char* path) {
        *clock.now = 1'000'000 + offset;
        emitter.member_progress("mem", path, progress(offset));
    };
    at(0, "a");     // first: delivered
    at(999, "a");   // too soon: dropped, the remembered time stays 0
    at(500, "b");   // another member is not held back
    at(1000, "a");  // exactly one interval after the last delivered one: delivered
    at(1999, "a");  // dropped
    // Measured against b's own last delivery at 500: 1500 - 500 = 1000. Measured against a's
    // delivery at 1000 it would be 500 and dropped.
    at(1500, "b");  // delivered
    // 900 - 1000 = -100, below the interval, and the remembered time stays 1000; were it moved
    // back to 900, the next call at 1999 would pass with 1099.
    at(900, "a");   // the clock stepped back: dropped ...
    at(1999, "a");  // ... until it passes the remembered time by a whole interval
    at(2000, "a");  // delivered

    std::vector<std::pair<std::string, std::int64_t>> delivered;
    for (const auto& e : sink.events()) delivered.emplace_back(*e.member_path, *e.progress->received_objects);
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {"a", 0}, {"b", 500}, {"a", 1000}, {"b", 1500}, {"a", 2000}};
    EXPECT_EQ(delivered, expected);
    // Dropped events take no sequence number.
    const auto events = sink.events();
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i));
}

TEST(EventEmitter, ZeroOrNegativeIntervalDeliversEveryProgressEvent) {
    // The clock stands still, so the gap between calls is 0; an interval of 0 must not hold back
    // the second and third event, nor must a negative one.
    for (std::int64_t interval : {0, -5}) {
        CollectingSink sink;
        ManualClock clock;
        EventEmitter emitter(context(), sink, interval, clock.clock());
        for (int i = 0; i < 3; ++i) emitter.member_progress("mem", "a", progress(i));
        EXPECT_EQ(sink.events().size(), 3u) << interval;
    }
}

TEST(EventEmitter, MergeMemberFinishedCarriesTheSummary) {
    CollectingSink sink;
    EventEmitter emitter(context(), sink, 0);
    msg::MergeRepoSummary summary;
    summary.member_id = "mem_b";
    summary.path = "libs/b";
    summary.source_ref = "feature";
    emitter.merge_member_finished(summary);
    emitter.emit_with_payload(EventKind::MergeStateChanged, EventLevel::Ordinary,
                              {.message = "merge operation state changed to Completed",
                               .merge_state = msg::MergeOperationState::Completed});
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, 3);
    EXPECT_EQ(events[0].member_id, "mem_b");
    EXPECT_EQ(events[0].member_path, "libs/b");
    EXPECT_EQ(events[0].target_kind, msg::TargetKind::Member);
    EXPECT_EQ(events[0].merge_summary, summary);
    EXPECT_EQ(events[1].kind, 7);
    EXPECT_EQ(events[1].merge_state, msg::MergeOperationState::Completed);
    // emit_with_payload draws from the same counter as the named methods.
    EXPECT_EQ(events[1].sequence, 1);
}

TEST(EventEmitter, FromRequestMetaCopiesTheAttributionUnvalidated) {
    CollectingSink sink;
    msg::RequestMeta meta;
    meta.request_id = "r9";
    // The blank actor id would make OperationContext::from_meta fail; from_request_meta takes the
    // meta directly and passes the attribution on as it is.
    meta.attribution = msg::OperationAttribution{msg::OperationActor{" ", {}, {}, {}}, {}, {}, {}};
    EventEmitter emitter = EventEmitter::from_request_meta("op_r9", meta, sink, 0);
    emitter.operation_started();
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].operation_id, "op_r9");
    EXPECT_EQ(events[0].request_id, "r9");
    EXPECT_EQ(events[0].attribution, meta.attribution);
    EXPECT_EQ(events[0].sequence, 0);
}

TEST(EventEmitter, ConcurrentEmittersGetDistinctNumbers) {
    CollectingSink sink;
    EventEmitter emitter(context(), sink, 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                emitter.member_started("mem", "m" + std::to_string(t));
                // The threads share one member id but use the paths m0 to m3, so each path has its
                // own throttle and at least its first progress event gets through.
                emitter.member_progress("mem", "m" + std::to_string(t), progress(i));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::int64_t> numbers;
    for (const auto& e : sink.events()) numbers.push_back(e.sequence);
    // Sorted because the check is about gaps and duplicates: the numbers must be exactly 0 to n -
    // 1, whatever order the events reached the sink in.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i));
    // 4 threads * 50 starts = 200, plus 4 first progress events; how many more pass the interval
    // of 10 depends on timing, hence a lower bound.
    EXPECT_GE(numbers.size(), 204u) << "every start and at least the first progress event of each member";
}

}  // namespace
