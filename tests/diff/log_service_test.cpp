/*
 * Feeds diff output logs with append, seal and close messages and reads them back through named
 * streams, directly or by id through a registry. Records are numbered from 1 in the order they are
 * fed, and a reader passes the last number it has seen as its cursor to get what follows. Copies
 * of a log share one state, which lets a reader on another thread be woken by a later feed. A read
 * without a time-out waits while the log is open and has nothing new; a time-out of 0 returns at
 * once.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diff/log_service.hpp"

namespace {

using namespace qov_core::diff::log_service;
namespace log_msg = velk_shape::log::msg;

// The length doubles as a label: when payloads 1, 2, 3 are appended in that order, the record with
// number n holds n bytes.
std::vector<std::uint8_t> payload(int i) { return std::vector<std::uint8_t>(static_cast<std::size_t>(i), 0x40); }

std::vector<std::uint64_t> seqs(const ReadResult& result) {
    std::vector<std::uint64_t> out;
    for (const auto& record : result.records) out.push_back(record.seq);
    return out;
}

ReadRequest probe(std::string stream, std::optional<std::uint64_t> cursor, std::optional<std::uint32_t> max = {}) {
    return ReadRequest{std::move(stream), cursor, max, std::nullopt, 0};
}

TEST(DiffLogRegistry, NumbersLogsFromOneAndRefusesUnknownIds) {
    DiffLogRegistry registry;
    auto [first, first_log] = registry.create();
    auto [second, second_log] = registry.create();
    EXPECT_EQ(first, "difflog_1");
    EXPECT_EQ(second, "difflog_2");
    EXPECT_TRUE(registry.get("difflog_2").has_value());
    // An empty id is refused in the same way as one that was never handed out.
    for (const auto& read : {registry.read("difflog_3", probe("s", std::nullopt)), registry.read("", probe("s", 0))}) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, qov_core::ErrorCode::InvalidRequest);
    }
    EXPECT_EQ(registry.get("difflog_9").error().display(), "InvalidRequest: unknown diff output log 'difflog_9'");
}

TEST(DiffLog, BatchesOfASealedLogThenItsEnd) {
    DiffLogRegistry registry;
    auto [id, log] = registry.create();
    for (int i = 1; i <= 5; ++i) log.feed(log_msg::Append{payload(i)});
    log.feed(log_msg::Seal{});
    std::optional<std::uint64_t> cursor;
    std::vector<std::vector<std::uint64_t>> batches;
    // With at most two records a batch, the cursor goes from none to 2, 4 and 5, and the read at 5
    // reports the end. The end repeats cursor 5, so a reader that asks again stays where it is.
    for (;;) {
        // Without a time-out: a complete log never makes a reader wait.
        auto batch = registry.read(id, ReadRequest{"s", cursor, 2, std::nullopt, std::nullopt});
        ASSERT_TRUE(batch.has_value());
        if (batch->state == DeliveryState::eof) {
            EXPECT_TRUE(batch->records.empty());
            EXPECT_EQ(batch->next_cursor, 5u);
            break;
        }
        ASSERT_EQ(batch->state, DeliveryState::data);
        batches.push_back(seqs(*batch));
        EXPECT_EQ(batch->records.back().bytes, payload(static_cast<int>(batch->records.back().seq)));
        cursor = batch->next_cursor;
    }
    EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{{1, 2}, {3, 4}, {5}}));
}

TEST(DiffLog, ProbesFailuresAndStops) {
    DiffLog log;
    ReadRequest waiting_one = probe("s", std::nullopt);
    waiting_one.timeout_ms = 5000;
    auto open = log.read(waiting_one);
    EXPECT_EQ(open.state, DeliveryState::would_block) << "any time-out is a probe";
    EXPECT_FALSE(log.should_stop());

    log.feed(log_msg::Append{payload(1)});
    log.feed(log_msg::Close{log_msg::Failure{"render failed", 1}});
    EXPECT_TRUE(log.should_stop());
    // Cursor 1 has already passed the single record, so the read has just the failure left to
    // deliver.
    auto failed = log.read(probe("s", 1));
    EXPECT_EQ(failed.state, DeliveryState::failed);
    EXPECT_EQ(failed.failure_message, "render failed");
    // A cursor beyond the last record number is reported as expired, even on a log that has
    // failed.
    EXPECT_EQ(log.read(probe("s", 4)).state, DeliveryState::expired);

    DiffLog ended;
    // A read registers its stream as a reader, even when it finds no records.
    ended.read(probe("a", 0));
    ended.read(probe("b", 0));
    ended.end_stream("a");
    EXPECT_FALSE(ended.should_stop()) << "another reader remains";
    // Ending a stream twice, or one that never read, must not be counted as another reader
    // leaving: "b" is still there until its own end.
    ended.end_stream("a");
    ended.end_stream("never-read");
    ended.end_stream("b");
    EXPECT_TRUE(ended.should_stop()) << "the last reader ended its stream";
}

TEST(DiffLog, StreamsKeepTheirOwnCursors) {
    DiffLog log;
    for (int i = 1; i <= 3; ++i) log.feed(log_msg::Append{payload(i)});
    log.feed(log_msg::Seal{});
    EXPECT_EQ(seqs(log.read(probe("a", std::nullopt, 1))), (std::vector<std::uint64_t>{1}));
    // Ending "b" before its first read neither blocks that read nor moves where it starts.
    log.end_stream("b");
    EXPECT_EQ(seqs(log.read(probe("b", std::nullopt))), (std::vector<std::uint64_t>{1, 2, 3}));
    log.end_stream("b");
    // "a" goes on after record 1, untouched by "b" having read everything and ended.
    EXPECT_EQ(seqs(log.read(probe("a", 1))), (std::vector<std::uint64_t>{2, 3}));
}

TEST(DiffLog, AReadWithoutTimeoutWaitsForTheProducer) {
    DiffLog log;
    // The lambda holds its own copy of the log, yet the feed below goes to the outer one, so this
    // also proves that copies share state.
    auto reader = std::async(std::launch::async, [log] {
        return log.read(ReadRequest{"s", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    log.feed(log_msg::Append{payload(2)});
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const ReadResult result = reader.get();
    EXPECT_EQ(result.state, DeliveryState::data);
    // The number comes from the order of feeding, not from the payload, which is two bytes long
    // here.
    EXPECT_EQ(seqs(result), (std::vector<std::uint64_t>{1}));

    auto at_end = std::async(std::launch::async, [log] {
        // The reader already has record 1, so sealing without a further append must wake it with
        // the end.
        return log.read(ReadRequest{"s", 1, std::nullopt, std::nullopt, std::nullopt});
    });
    EXPECT_EQ(at_end.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    log.feed(log_msg::Seal{});
    ASSERT_EQ(at_end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(at_end.get().state, DeliveryState::eof);
}

}  // namespace
