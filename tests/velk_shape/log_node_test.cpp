/*
 * Feeds messages to a LogNode one at a time and checks the list of outputs that each call of
 * handle returns. Records are numbered from 1, and a cursor names the last record a reader already
 * has, so the next cursor of one answer continues the reading. The node is driven without a clock:
 * it asks for timers through ArmTimer and CancelTimer outputs, and a test plays the timer by
 * sending TimerFired with the token. Held reads, sessions and the log's end state carry over
 * between calls, so the order of messages within a test matters.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "velk_log_node.hpp"

namespace {

using namespace velk_shape::log;
using msg::DeliveryState;
using node::LogNode;

types::Bytes bytes_of(std::string_view text) { return types::Bytes(text.begin(), text.end()); }

// The default timeout of 0 asks for an answer at once. Passing std::nullopt instead lets a read
// with nothing to deliver be held without a time limit.
msg::Read read(std::string stream, std::optional<std::uint64_t> cursor, std::optional<std::uint64_t> timeout = 0,
               std::optional<std::uint32_t> max_records = std::nullopt,
               std::optional<std::uint64_t> max_bytes = std::nullopt) {
    // The fields of Read put max_bytes before max_records, while this helper takes them the other
    // way round; the optional integers would convert without a compile error in many mix-ups.
    return msg::Read{cursor, max_bytes, max_records, timeout, types::StreamId(std::move(stream))};
}

// Record i gets sequence number i and consists of size bytes of value i, so the default gives
// three bytes per record.
LogNode with_records(int count, std::size_t size = 3) {
    LogNode node;
    for (int i = 1; i <= count; ++i) node.handle(msg::Append{types::Bytes(size, static_cast<std::uint8_t>(i))});
    return node;
}

const msg::Response& only_response(const std::vector<msg::Output>& outputs) {
    EXPECT_EQ(outputs.size(), 1u);
    return std::get<msg::Response>(outputs.at(0));
}

std::vector<std::uint64_t> seqs(const msg::Response& response) {
    std::vector<std::uint64_t> out;
    for (const auto& record : response.records) out.push_back(record.seq);
    return out;
}

TEST(LogNode, ReadRuleOnSealedAndOpenLogs) {
    struct Case {
        const char* what;
        bool sealed;
        std::optional<std::uint64_t> cursor;
        std::optional<std::uint32_t> max_records;
        std::optional<std::uint64_t> max_bytes;
        DeliveryState state;
        std::vector<std::uint64_t> records;
        std::uint64_t next_cursor;
    };
    // The log holds five records of three bytes. With max_bytes 7 the first two fit (6 bytes) and
    // the third would make 9, so the cursor stops at 2. With max_bytes 1 the first record is still
    // delivered, so a reader cannot get stuck on a large record. Cursor 9 lies past the end and
    // comes back as 5.
    const Case cases[] = {
        {"from the start, two at a time", true, std::nullopt, 2, std::nullopt, DeliveryState::data, {1, 2}, 2},
        {"resume after two", true, 2, 2, std::nullopt, DeliveryState::data, {3, 4}, 4},
        {"the last one", true, 4, 2, std::nullopt, DeliveryState::data, {5}, 5},
        {"at the end of a sealed log", true, 5, 2, std::nullopt, DeliveryState::eof, {}, 5},
        {"past the end", true, 9, std::nullopt, std::nullopt, DeliveryState::expired, {}, 5},
        {"max_records 0 leaves the cursor", true, 1, 0, std::nullopt, DeliveryState::data, {}, 1},
        {"the first record even past max_bytes", true, 0, std::nullopt, 1, DeliveryState::data, {1}, 1},
        {"max_bytes bounds the rest", true, 0, std::nullopt, 7, DeliveryState::data, {1, 2}, 2},
        {"probe at the end of an open log", false, 5, std::nullopt, std::nullopt, DeliveryState::would_block, {}, 5},
    };
    for (const Case& c : cases) {
        // A fresh node for each case keeps the session "s" of one case from affecting the next.
        LogNode node = with_records(5);
        if (c.sealed) node.handle(msg::Seal{});
        auto outputs = node.handle(read("s", c.cursor, 0, c.max_records, c.max_bytes));
        const msg::Response& response = only_response(outputs);
        EXPECT_EQ(response.state, c.state) << c.what;
        EXPECT_EQ(seqs(response), c.records) << c.what;
        EXPECT_EQ(response.next_cursor, c.next_cursor) << c.what;
        EXPECT_EQ(response.stream.text(), "s") << c.what;
    }
}

TEST(LogNode, AHeldReadIsAnsweredByTheNextAppendInSessionOrder) {
    LogNode node;
    // An empty output list is how a held read shows: there is no answer yet, and without a timeout
    // there is no timer to arm either.
    EXPECT_TRUE(node.handle(read("zeta", std::nullopt, std::nullopt)).empty()) << "held without a timer";
    EXPECT_TRUE(node.handle(read("alpha", std::nullopt, std::nullopt)).empty());
    auto outputs = node.handle(msg::Append{bytes_of("abc")});
    ASSERT_EQ(outputs.size(), 2u);
    const auto& first = std::get<msg::Response>(outputs[0]);
    const auto& second = std::get<msg::Response>(outputs[1]);
    EXPECT_EQ(first.stream.text(), "zeta") << "sessions are answered in creation order, not by name";
    EXPECT_EQ(second.stream.text(), "alpha");
    EXPECT_EQ(first.state, DeliveryState::data);
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(first.records[0].bytes, bytes_of("abc"));
    EXPECT_EQ(first.next_cursor, 1u);
    // An answered read is no longer held, so a further append would have nobody to answer.
    EXPECT_TRUE(node.sessions().held_streams().empty());
}

TEST(LogNode, TerminalStatesAndTheirStops) {
    LogNode node = with_records(1);
    // Cursor 1 is already at the end of this one-record log, so the read is held and the close
    // below has a reader to answer.
    node.handle(read("r", 1, std::nullopt));
    auto failed = node.handle(msg::Close{msg::Failure{"boom", 1}});
    // The held reader gets its answer first, then the producer is told to stop.
    ASSERT_EQ(failed.size(), 2u);
    const auto& answer = std::get<msg::Response>(failed[0]);
    EXPECT_EQ(answer.state, DeliveryState::failed);
    EXPECT_EQ(answer.failure_message, "boom");
    EXPECT_EQ(answer.failure_flag, 1);
    EXPECT_EQ(std::get<msg::ProducerStop>(failed[1]).reason, msg::StopReason::failed);
    EXPECT_TRUE(node.handle(msg::Close{}).empty()) << "a finished log ignores another close";
    EXPECT_TRUE(std::holds_alternative<node::Failed>(node.terminal()));

    LogNode sealed = with_records(1);
    sealed.handle(msg::Seal{});
    auto rejected = sealed.handle(msg::Append{bytes_of("x")});
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(std::get<msg::Rejected>(rejected[0]).kind, 0);
    // The rejected append used up no sequence number.
    EXPECT_EQ(sealed.last_seq(), 1u);
    auto closed = sealed.handle(msg::Close{});
    // No read is held here, so the stop for the producer is the single output.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(std::get<msg::ProducerStop>(closed[0]).reason, msg::StopReason::closed);
    sealed.handle(msg::Seal{});
    EXPECT_TRUE(std::holds_alternative<node::Closed>(sealed.terminal())) << "closed is final";
    // At the same position a log that is merely sealed answers eof; after the close the answer is
    // closed.
    EXPECT_EQ(only_response(sealed.handle(read("r", 1))).state, DeliveryState::closed);
}

TEST(LogNode, TimersEndStreamsAndReplacedReads) {
    LogNode node;
    // The log is empty, so the read is held and the output is the request for its timer. Tokens
    // count up from 1 and are not reused for the replacing read.
    auto armed = node.handle(read("r", std::nullopt, 50));
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(std::get<msg::ArmTimer>(armed[0]).token, 1u);
    EXPECT_EQ(std::get<msg::ArmTimer>(armed[0]).duration, 50u);

    // A second read replaces the held one: its timer is cancelled and it is never answered.
    auto replaced = node.handle(read("r", std::nullopt, 70));
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(std::get<msg::CancelTimer>(replaced[0]).token, 1u);
    EXPECT_EQ(std::get<msg::ArmTimer>(replaced[1]).token, 2u);
    EXPECT_TRUE(node.handle(msg::TimerFired{1}).empty()) << "a stale timer is ignored";
    // Token 2 belongs to the read that is held now, so its expiry answers that read, with no data
    // to deliver.
    EXPECT_EQ(only_response(node.handle(msg::TimerFired{2})).state, DeliveryState::would_block);

    node.handle(read("other", std::nullopt, 10));
    // Ending a stream with a held read cancels the timer but sends the reader no response. Token 3
    // shows that one counter serves all streams of the node.
    auto ended = node.handle(msg::EndStream{types::StreamId("other")});
    ASSERT_EQ(ended.size(), 1u) << "one session (r) is left, so the producer keeps going";
    EXPECT_EQ(std::get<msg::CancelTimer>(ended[0]).token, 3u);
    auto last = node.handle(msg::EndStream{types::StreamId("r")});
    // The session r outlived its answered read and was the last one, so ending it stops the
    // producer. It has no held read, hence no CancelTimer.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(std::get<msg::ProducerStop>(last[0]).reason, msg::StopReason::last_reader);
    // Ending a stream that is already gone must not send the producer a second stop.
    EXPECT_TRUE(node.handle(msg::EndStream{types::StreamId("r")}).empty());
}

TEST(LogNode, TrimRaisesTheFloor) {
    LogNode node = with_records(8);
    // Trimming drops the records up to and including 5, so the lowest one left is 6.
    node.handle(msg::Trim{5});
    EXPECT_EQ(node.floor(), 6u);
    const msg::Response& expired = only_response(node.handle(read("r", 3)));
    EXPECT_EQ(expired.state, DeliveryState::expired);
    EXPECT_EQ(expired.next_cursor, 5u);
    // Cursor 5 asks for record 6 next, which is exactly the floor, so this reader has missed
    // nothing and gets the three records left.
    EXPECT_EQ(seqs(only_response(node.handle(read("r", 5)))), (std::vector<std::uint64_t>{6, 7, 8}));
    // A trim below the current floor changes nothing; the floor does not move back.
    node.handle(msg::Trim{0});
    EXPECT_EQ(node.floor(), 6u);
}

}  // namespace
