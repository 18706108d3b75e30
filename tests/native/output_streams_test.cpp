/*
 * Reads two kinds of output log by id through their bridges and checks the records, the next
 * cursor and the state token that come back. Diff logs are fed messages, while commit logs have a
 * spool that is filled under a mutex. In both, the log must first be created in its registry, and
 * the next cursor of one batch is where the following read goes on. The two bridges report errors
 * differently: a commit-log error carries a model error, and an unknown diff log gives plain text
 * only.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "output_streams.hpp"

namespace {

namespace native = qov_core::native;
namespace msg = qov_core::protocol::messages;
namespace log_msg = velk_shape::log::msg;
using native::BoundaryError;

// The parentheses choose the count-and-value constructor: payload(1, 4) is four bytes, each of
// value 1.
qov_core::cbor::Bytes payload(std::uint8_t tag, std::size_t size) { return qov_core::cbor::Bytes(size, tag); }

TEST(DiffLogBridge, ReadsWhatTheProducerLeftWithStateTokens) {
    auto [id, log] = native::diff_logs::registry().create();
    log.feed(log_msg::Append{payload(1, 4)});
    log.feed(log_msg::Append{payload(2, 4)});
    log.feed(log_msg::Append{payload(3, 4)});

    // Cursors count records, so 3 is the position just after the third one. The log is still open
    // and the zero time-out forbids waiting, so the answer is would_block with the cursor
    // unchanged, ready for another try.
    auto probe = native::diff_logs::read(id, "s", 3, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->state, "would_block");
    EXPECT_TRUE(probe->records.empty());
    EXPECT_EQ(probe->next_cursor, 3u);

    // Closing with a failure does not drop the records. A reader still gets them as data and sees
    // "failed" only once its cursor is past the last one.
    log.feed(log_msg::Close{log_msg::Failure{"secret detail", 1}});
    struct Case {
        std::optional<std::uint64_t> cursor;
        std::optional<std::uint32_t> max_records;
        std::optional<std::uint64_t> max_bytes;
        std::vector<qov_core::cbor::Bytes> records;
        std::uint64_t next_cursor;
        std::string state;
    };
    // No cursor starts at the first record, although the probe above already asked at 3. A limit
    // of 5 bytes admits one 4-byte record, since two would need 8. Cursor 7 lies beyond the end at
    // 3, so it is "expired" and the answer points back to 3.
    const Case cases[] = {
        {std::nullopt, 2, std::nullopt, {payload(1, 4), payload(2, 4)}, 2, "data"},
        {0, std::nullopt, 5, {payload(1, 4)}, 1, "data"},
        {2, std::nullopt, std::nullopt, {payload(3, 4)}, 3, "data"},
        {3, std::nullopt, std::nullopt, {}, 3, "failed"},
        {7, std::nullopt, std::nullopt, {}, 3, "expired"},
    };
    for (const Case& c : cases) {
        // No time-out: a finished log answers at once.
        auto batch = native::diff_logs::read(id, "s", c.cursor, c.max_records, c.max_bytes, std::nullopt);
        ASSERT_TRUE(batch.has_value()) << c.state;
        EXPECT_EQ(batch->records, c.records) << c.state;
        EXPECT_EQ(batch->next_cursor, c.next_cursor) << c.state;
        EXPECT_EQ(batch->state, c.state);
    }

    auto [sealed_id, sealed] = native::diff_logs::registry().create();
    // Sealing alone gives "eof"; the later close without a failure turns the same read into
    // "closed".
    sealed.feed(log_msg::Seal{});
    EXPECT_EQ(native::diff_logs::read(sealed_id, "s", std::nullopt, std::nullopt, std::nullopt, 0)->state, "eof");
    sealed.feed(log_msg::Close{});
    EXPECT_EQ(native::diff_logs::read(sealed_id, "s", std::nullopt, std::nullopt, std::nullopt, 0)->state, "closed");
}

TEST(DiffLogBridge, UnknownLogsAreAPlainRuntimeErrorAndEndingNeverFails) {
    auto read = native::diff_logs::read("difflog_none", "s", std::nullopt, std::nullopt, std::nullopt, 0);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().cls, BoundaryError::Class::Runtime);
    EXPECT_EQ(read.error().text, "InvalidRequest: unknown diff output log 'difflog_none'");
    // The text begins with an error code, yet there is no model behind it, so a caller cannot read
    // the code as a field here.
    EXPECT_FALSE(read.error().model) << "no attributes on this one";

    native::diff_logs::end_stream("difflog_none", "s");
    auto [id, log] = native::diff_logs::registry().create();
    // Reading is what makes "only" a reader of this log. Ending it leaves no reader, and the log
    // then tells its producer to stop.
    native::diff_logs::read(id, "only", std::nullopt, std::nullopt, std::nullopt, 0);
    native::diff_logs::end_stream(id, "only");
    EXPECT_TRUE(log.should_stop()) << "the last reader ended";
    // Ending the same stream again must pass as quietly as ending one on an unknown log.
    native::diff_logs::end_stream(id, "only");
}

TEST(CommitLogBridge, EncodesRecordsAndKeepsModelErrorsAttributes) {
    auto created = native::log_outputs::registry().create();
    ASSERT_TRUE(created.has_value());
    msg::LogOutputRecord record;
    record.kind = msg::LogOutputRecordKind::degradation;
    record.degradation = msg::LogDegradation{"mem_a", "a", std::nullopt, msg::LogDegradationReason::head_unborn,
                                             std::nullopt, "HEAD is unborn"};
    {
        // The spool is shared state behind the entry's mutex. The inner block gives the lock up
        // before the reads that follow.
        std::lock_guard lock(created->second->mutex);
        ASSERT_TRUE(created->second->spool.append(record).has_value());
        created->second->spool.seal();
    }
    const std::string& id = created->first;
    auto batch = native::log_outputs::read(id, std::nullopt, std::nullopt);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->records.size(), 1u);
    EXPECT_EQ(batch->records[0], qov_core::cbor::encode(record.to_cbor()));
    // The log is already sealed, but a batch with records is still "data"; "eof" comes from the
    // next read, at the returned cursor.
    EXPECT_EQ(batch->state, "data");
    auto end = native::log_outputs::read(id, batch->next_cursor, 1);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->state, "eof");
    EXPECT_EQ(end->next_cursor, batch->next_cursor);

    // Zero is refused as a limit, while leaving the limit out is allowed.
    auto refused = native::log_outputs::read(id, std::nullopt, 0);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().model);
    EXPECT_EQ(refused.error().model->code, qov_core::ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().text, "InvalidRequest: commit-log read max_records must be positive");

    native::log_outputs::release(id);
    // A repeated release must be quiet; the read after it finds the id unknown.
    native::log_outputs::release(id);
    auto gone = native::log_outputs::read(id, std::nullopt, std::nullopt);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().model->message, "unknown commit-log output log '" + id + "'");
}

TEST(OutputStreamBridges, StateTokensByNumber) {
    // Listed in the numeric order of DeliveryState. Reordering that enum would change the token a
    // number maps to, and this test would fail.
    const char* tokens[] = {"data", "would_block", "eof", "closed", "failed", "expired"};
    for (std::uint8_t n = 0; n < 6; ++n) {
        EXPECT_EQ(native::diff_logs::state_token(static_cast<log_msg::DeliveryState>(n)), tokens[n]);
    }
}

}  // namespace
