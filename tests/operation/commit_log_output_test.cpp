/*
 * Tests the registry that keeps log output for clients to fetch in batches. Records are appended
 * to a spool under its mutex, the spool is sealed, and then read or read_payloads returns batches
 * from a byte cursor. Each stored record is an 8-byte length followed by its CBOR encoding, so
 * valid cursors are the sums of those sizes. Every batch gives the cursor for the next, and the
 * end is reported by an empty batch. Reading before sealing and appending after it are both
 * refused.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "operation/commit_log/output_registry.hpp"

namespace {

using namespace qov_core::operation::commit_log::handler;
using qov_core::ErrorCode;

// The message is the one part that varies, so its length sets the stored size and its text tells
// records apart.
msg::LogOutputRecord degradation(std::string message) {
    msg::LogOutputRecord record;
    record.kind = msg::LogOutputRecordKind::degradation;
    record.degradation = msg::LogDegradation{"mem_a", "libs/a", std::nullopt,
                                             msg::LogDegradationReason::revision_unresolved, "v1", std::move(message)};
    return record;
}

// Mirrors the stored layout, so tests can work out cursors without asking the registry.
std::uint64_t stored_size(const msg::LogOutputRecord& record) {
    return 8 + qov_core::cbor::encode(record.to_cbor()).size();
}

// A sealed output holding the three records, and their offsets and the end.
struct Filled {
    CommitLogOutputRegistry registry;
    std::string id;
    std::vector<msg::LogOutputRecord> records{degradation("a"), degradation(std::string(20, 'b')),
                                              degradation(std::string(40, 'c'))};
    // Four values for three records: offsets[i] is where record i starts, and offsets[3] is the
    // length of the whole output.
    std::vector<std::uint64_t> offsets;

    Filled() {
        auto created = registry.create();
        EXPECT_TRUE(created.has_value());
        id = created->first;
        // The spool is changed under the output's own mutex, as the other tests here do as well.
        // The lock ends with the constructor, before any test reads.
        std::lock_guard lock(created->second->mutex);
        std::uint64_t offset = 0;
        for (const auto& record : records) {
            offsets.push_back(offset);
            EXPECT_TRUE(created->second->spool.append(record).has_value());
            offset += stored_size(record);
        }
        offsets.push_back(offset);
        EXPECT_EQ(created->second->spool.len(), offset);
        // Reads are refused until the spool is sealed, so this has to follow the last append.
        created->second->spool.seal();
    }
};

TEST(CommitLogOutput, BatchesByByteCursorAndEndsOnlyFromTheEnd) {
    Filled output;
    const auto& at = output.offsets;
    // No cursor means the start of the output. The limit of 2 stops the batch at offsets[2], where
    // the third record begins.
    auto first = output.registry.read(output.id, std::nullopt, 2);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->records, (std::vector<msg::LogOutputRecord>{output.records[0], output.records[1]}));
    EXPECT_EQ(first->next_cursor, at[2]);
    EXPECT_FALSE(first->at_end);

    auto rest = output.registry.read(output.id, at[2], std::nullopt);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->records, (std::vector<msg::LogOutputRecord>{output.records[2]}));
    EXPECT_EQ(rest->next_cursor, at[3]);
    EXPECT_FALSE(rest->at_end) << "a batch that reaches the end does not report it";

    // A client therefore needs one read more than there are batches: the cursor equal to the total
    // length is valid, returns nothing and sets at_end.
    auto end = output.registry.read(output.id, at[3], std::nullopt);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->records.empty());
    EXPECT_EQ(end->next_cursor, at[3]);
    EXPECT_TRUE(end->at_end);

    auto middle = output.registry.read(output.id, at[1], 1024);
    ASSERT_TRUE(middle.has_value());
    EXPECT_EQ(middle->records.size(), 2u);

    // The stored form: each record's canonical encoding, batched by the same cursors.
    const auto encoded = [](const msg::LogOutputRecord& r) { return qov_core::cbor::encode(r.to_cbor()); };
    // Starting at the second record leaves two, fewer than the 1024 allowed, so the batch is cut
    // short by the end of the data and at_end is still false.
    auto stored = output.registry.read_payloads(output.id, at[1], 1024);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    EXPECT_EQ(stored->payloads, (std::vector{encoded(output.records[1]), encoded(output.records[2])}));
    EXPECT_EQ(stored->next_cursor, at[3]);
    EXPECT_FALSE(stored->at_end);
    auto stored_end = output.registry.read_payloads(output.id, at[3], 1);
    ASSERT_TRUE(stored_end.has_value());
    EXPECT_TRUE(stored_end->payloads.empty());
    EXPECT_TRUE(stored_end->at_end);
}

TEST(CommitLogOutput, Refusals) {
    Filled output;
    // Three bytes into the second record's 8-byte length, so inside the output but not at the
    // start of a record.
    const std::uint64_t inside = output.offsets[1] + 3;
    // One byte beyond the end; the end itself, offsets[3], is a legal cursor.
    const std::uint64_t past = output.offsets[3] + 1;
    struct Case {
        std::string id;
        std::optional<std::uint64_t> cursor;
        std::optional<std::uint32_t> max_records;
        ErrorCode code;
        std::string message;
    };
    // The limits on max_records are 1 and 1024, so 0 and 1025 are the nearest refused values. The
    // unknown id is well formed but was never handed out by this registry.
    const Case cases[] = {
        {"commitlog_77", std::nullopt, std::nullopt, ErrorCode::InvalidRequest,
         "unknown commit-log output log 'commitlog_77'"},
        {output.id, std::nullopt, 0, ErrorCode::InvalidRequest, "commit-log read max_records must be positive"},
        {output.id, std::nullopt, 1025, ErrorCode::InvalidRequest, "commit-log read max_records cannot exceed 1024"},
        {output.id, inside, std::nullopt, ErrorCode::InvalidRequest,
         "invalid commit-log output cursor " + std::to_string(inside)},
        {output.id, past, std::nullopt, ErrorCode::InvalidRequest,
         "invalid commit-log output cursor " + std::to_string(past)},
    };
    for (const Case& c : cases) {
        auto read = output.registry.read(c.id, c.cursor, c.max_records);
        ASSERT_FALSE(read.has_value()) << c.message;
        EXPECT_EQ(read.error().code, c.code) << c.message;
        EXPECT_EQ(read.error().message, c.message);
        // Both reads must refuse the same input with the same code and text.
        auto stored = output.registry.read_payloads(c.id, c.cursor, c.max_records);
        ASSERT_FALSE(stored.has_value()) << c.message;
        EXPECT_EQ(stored.error().code, c.code) << c.message;
        EXPECT_EQ(stored.error().message, c.message);
    }
}

// The open files of the process, without the listing's own handle on /proc.
std::set<int> open_files() {
    std::set<int> fds;
    // The iterator holds a descriptor of its own, whose link leads back into /proc; it is gone
    // after the call, so it must not be counted. A link that cannot be read is skipped by way of
    // the error code instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && !target.starts_with("/proc/")) fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// A record whose bytes changed in the file after it was written is treated as `read` treats it,
// by both reads: refused when it no longer decodes, returned as it now reads when it still does.
TEST(CommitLogOutput, ARecordChangedInTheFileIsDecodedAgain) {
    struct Case {
        const char* name;
        std::uint8_t byte;
        bool at_start;  // the payload's first byte, else its last
        std::optional<std::string> message;  // of the first record read back; none for a refusal
    };
    // 0xff cannot begin a CBOR item, so decoding fails at the first byte. In the other case the
    // last payload byte is the one-letter message "a", and writing "z" over it leaves a valid
    // record of the same length.
    const Case cases[] = {
        {"no longer a map", 0xff, true, std::nullopt},
        {"another message", 'z', false, "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the output exists, so the descriptors that appear afterwards belong to its
        // spool.
        const std::set<int> before = open_files();
        Filled output;
        std::vector<int> added;
        for (int fd : open_files()) {
            if (!before.contains(fd)) added.push_back(fd);
        }
        // With more than one new descriptor the write below could hit the wrong file, so the test
        // stops here.
        ASSERT_EQ(added.size(), 1u) << "the spool's file";
        // The first record is in the file at once; its payload follows its 8-byte length.
        const std::uint64_t at = c.at_start ? 8 : output.offsets[1] - 1;
        // pwrite leaves the descriptor's file position alone, so the spool's own use of it is not
        // disturbed.
        ASSERT_EQ(::pwrite(added[0], &c.byte, 1, static_cast<off_t>(at)), 1);

        auto read = output.registry.read(output.id, std::nullopt, 1);
        auto stored = output.registry.read_payloads(output.id, std::nullopt, 1);
        if (!c.message) {
            ASSERT_FALSE(read.has_value());
            ASSERT_FALSE(stored.has_value());
            EXPECT_EQ(stored.error().code, ErrorCode::InternalError);
            EXPECT_TRUE(stored.error().message.starts_with("commit-log output spool is corrupt: "))
                << stored.error().message;
            // Both reads report the damage in the same words, decoder detail included.
            EXPECT_EQ(stored.error().message, read.error().message);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().display();
        ASSERT_TRUE(stored.has_value()) << stored.error().display();
        EXPECT_EQ(read->records.at(0).degradation->message, *c.message);
        // The payload returned must be what encoding the decoded record gives, so the two reads
        // agree on the changed content too.
        EXPECT_EQ(stored->payloads.at(0), qov_core::cbor::encode(read->records.at(0).to_cbor()));
        // The records after it are as written.
        auto rest = output.registry.read_payloads(output.id, stored->next_cursor, 1024);
        ASSERT_TRUE(rest.has_value());
        EXPECT_EQ(rest->payloads.size(), 2u);
    }
}

TEST(CommitLogOutput, SealingReleaseAndNumbering) {
    CommitLogOutputRegistry registry;
    auto first = registry.create();
    auto second = registry.create();
    ASSERT_TRUE(first && second);
    // Numbers start at 1 in each registry and rise with each create.
    EXPECT_EQ(first->first, "commitlog_1");
    EXPECT_EQ(second->first, "commitlog_2");

    // The id is known, so this is an internal error and not an invalid request: readers should not
    // get an id before its output is sealed.
    auto unsealed = registry.read(first->first, std::nullopt, std::nullopt);
    ASSERT_FALSE(unsealed.has_value());
    EXPECT_EQ(unsealed.error().code, ErrorCode::InternalError);
    EXPECT_EQ(unsealed.error().message, "commit-log output spool is not sealed");

    {
        // The block gives up the lock before the registry is asked to read.
        std::lock_guard lock(first->second->mutex);
        first->second->spool.seal();
        auto refused = first->second->spool.append(degradation("late"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "commit-log output spool is already sealed");
        // A refused append must leave no bytes behind, or the next cursor would point into them.
        EXPECT_EQ(first->second->spool.len(), 0u);
    }
    // With nothing stored, the start is also the end, so the very first read reports at_end with
    // cursor 0.
    auto empty = registry.read(first->first, std::nullopt, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->at_end);
    EXPECT_EQ(empty->next_cursor, 0u);

    // Releasing the same id twice, or one that never existed, does nothing, so callers need not
    // track what they have released.
    registry.release(first->first);
    registry.release(first->first);
    registry.release("commitlog_404");
    auto gone = registry.read(first->first, std::nullopt, std::nullopt);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, "unknown commit-log output log 'commitlog_1'");
    // The handler's handle still works after the release; the file goes with the last holder.
    std::lock_guard lock(first->second->mutex);
    EXPECT_TRUE(first->second->spool.sealed());
}

TEST(CommitLogOutput, TheDefaultBatchIs128Records) {
    CommitLogOutputRegistry registry;
    auto created = registry.create();
    ASSERT_TRUE(created.has_value());
    {
        std::lock_guard lock(created->second->mutex);
        // Two more than the default batch, so that the second read returns exactly messages 128
        // and 129.
        for (int i = 0; i < 130; ++i) ASSERT_TRUE(created->second->spool.append(degradation(std::to_string(i))));
        created->second->spool.seal();
    }
    auto batch = registry.read(created->first, std::nullopt, std::nullopt);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->records.size(), 128u);
    EXPECT_EQ(batch->records[127].degradation->message, "127");
    auto rest = registry.read(created->first, batch->next_cursor, std::nullopt);
    ASSERT_TRUE(rest.has_value());
    ASSERT_EQ(rest->records.size(), 2u);
    EXPECT_EQ(rest->records[1].degradation->message, "129");
}
// Records are written out a chunk at a time and the latest are kept in memory: batches read the
// same records wherever they lie, across the border of the two as well.
TEST(CommitLogOutput, EveryRecordReadsBackWhereverItIsKept) {
    CommitLogOutputRegistry registry;
    auto created = registry.create();
    ASSERT_TRUE(created.has_value());
    std::vector<msg::LogOutputRecord> appended;
    // The padding runs from 0 to 96 letters and the number follows, so sizes vary and no two
    // records are equal; one that is lost, repeated or out of place shows in the final comparison.
    for (int i = 0; i < 3000; ++i) appended.push_back(degradation(std::string(i % 97, 'x') + std::to_string(i)));
    {
        std::lock_guard lock(created->second->mutex);
        for (const auto& record : appended) ASSERT_TRUE(created->second->spool.append(record).has_value());
        created->second->spool.seal();
    }
    // One record at a time uses each offset as a cursor. Seven does not divide 3000 (428 batches
    // and 4 left over), and 1024, the largest allowed, gives two full batches and one of 952.
    for (const std::uint32_t batch : {1u, 7u, 1024u}) {
        SCOPED_TRACE(batch);
        std::vector<msg::LogOutputRecord> read;
        std::optional<std::uint64_t> cursor;
        for (;;) {
            auto next = registry.read(created->first, cursor, batch);
            ASSERT_TRUE(next.has_value()) << next.error().display();
            // An at_end batch carries no records, so leaving before the insert loses nothing.
            if (next->at_end) break;
            read.insert(read.end(), next->records.begin(), next->records.end());
            cursor = next->next_cursor;
        }
        EXPECT_EQ(read, appended);
    }
}

// A cursor deep into a long output is checked without reading what lies before it, so the last
// batch of 100,000 records costs what the first one does. Walking the record chain from the start
// made it hundreds of times slower.
TEST(CommitLogOutput, ALateBatchCostsWhatTheFirstDoes) {
    constexpr std::uint64_t count = 100'000;
    constexpr std::uint32_t batch = 128;
    CommitLogOutputRegistry registry;
    auto created = registry.create();
    ASSERT_TRUE(created.has_value());
    const auto record = degradation("same size");
    // With all records the same size, the offset of record n is simply n times this value.
    const std::uint64_t size = stored_size(record);
    {
        std::lock_guard lock(created->second->mutex);
        for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(created->second->spool.append(record).has_value());
        created->second->spool.seal();
    }
    // Record 99,872 starts here, leaving exactly 128 to read.
    const std::uint64_t last = (count - batch) * size;
    // Takes the fastest of 15 rounds, because delays from other work on the machine can only make
    // a round slower.
    auto fastest = [&](std::uint64_t cursor) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 15; ++round) {
            const auto start = std::chrono::steady_clock::now();
            auto read = registry.read(created->first, cursor, batch);
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(read.has_value());
            // A failed read has already been recorded by the check above; looking into it here
            // would be invalid.
            if (read) {
                EXPECT_EQ(read->records.size(), batch);
            }
        }
        return std::chrono::duration<double>(best).count();
    };
    const double first = fastest(0);
    const double late = fastest(last);
    std::printf("last batch / first batch over %llu records: %.2f\n", static_cast<unsigned long long>(count),
                late / first);
    // The bound of 3 leaves room for noise and still fails if the cost grows with the cursor's
    // position.
    EXPECT_LT(late / first, 3.0);

    auto tail = registry.read(created->first, last, batch);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->next_cursor, count * size);
    // The cheap check must not be a loose one: a cursor one byte off a record's start is still
    // refused this deep into the output.
    auto off_boundary = registry.read(created->first, last + 1, batch);
    ASSERT_FALSE(off_boundary.has_value());
    EXPECT_EQ(off_boundary.error().message, "invalid commit-log output cursor " + std::to_string(last + 1));
}

}  // namespace
