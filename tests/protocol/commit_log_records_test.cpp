// Commit-log records are written into the output and read back from it: the records the reader
// writes (entries with and without body or time in milliseconds, the workspace root's rows,
// degradations of every reason) come back unchanged through canonical bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/wire.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Cbor;
using qov_core::protocol::debug_string;

// Only the time in milliseconds varies, because it is the one part of an identity that the entries
// below need both present and absent.
GitObjectIdentity identity(std::optional<std::int64_t> time_ms) {
    return {.name = "Ada", .email = "ada@example.org", .time_ms = time_ms, .timezone_offset_minutes = 60};
}

// Kind and part are set together here, so records from this helper and the next always match; the
// test of a mismatch has to change the kind afterwards.
LogOutputRecord entry_record(LogEntry entry) {
    return {.kind = LogOutputRecordKind::entry, .entry = std::move(entry), .degradation = std::nullopt};
}

// An empty revision argument stays absent in the record and is written as null.
LogOutputRecord degradation_record(LogDegradationReason reason, std::optional<std::string> revision) {
    return {.kind = LogOutputRecordKind::degradation,
            .entry = std::nullopt,
            .degradation = LogDegradation{.member_id = "mem_a",
                                          .path = "libs/a",
                                          .source_kind = SourceKind::git,
                                          .reason = reason,
                                          .revision = std::move(revision),
                                          .message = "explanation"}};
}

// A grouped entry of two repositories, the workspace root among them, with a body.
LogEntry marker_group() {
    // The first member has two parents and the second an empty list, so both list forms are read
    // back. The times agree with each other: 1'700'000'001 seconds is the committer's
    // 1'700'000'001'000 milliseconds, and the author is one second earlier.
    return {.members = {{.member_id = "@root",
                         .path = ".",
                         .source_kind = SourceKind::git,
                         .commit = "c0ffee",
                         .parents = {"p1", "p2"}},
                        {.member_id = "mem_a", .path = "libs/a", .source_kind = SourceKind::git, .commit = "0a",
                         .parents = {}}},
            .merge = {.kind = LogMergeKind::marker, .marker = "0190a0b0-0000-7000-8000-000000000000"},
            .author = identity(1'700'000'000'000),
            .committer = identity(1'700'000'001'000),
            .subject = "Subject",
            .body = "\nbody line",
            .time_ms = 1'700'000'001'000,
            .author_time = 1'700'000'000,
            .commit_time = 1'700'000'001,
            .time = 1'700'000'001,
            .lossy = false};
}

// A lone commit whose trailer block does not validate, whose time overflows in milliseconds.
LogEntry lone_invalid_marker() {
    // INT64_MAX seconds times 1000 does not fit in 64 bits, so the millisecond times are absent in
    // both identities and in the entry, while the second counts stay at the limit. Source kind and
    // body are absent too, and lossy is true, the opposite of the group above.
    return {.members = {{.member_id = "mem_b",
                         .path = "b",
                         .source_kind = std::nullopt,
                         .commit = "0b",
                         .parents = {"0c"}}},
            .merge = {.kind = LogMergeKind::single, .marker = "marker-invalid"},
            .author = identity(std::nullopt),
            .committer = identity(std::nullopt),
            .subject = "only line",
            .body = std::nullopt,
            .time_ms = std::nullopt,
            .author_time = INT64_MAX,
            .commit_time = INT64_MAX,
            .time = INT64_MAX,
            .lossy = true};
}

std::vector<LogOutputRecord> written_records() {
    std::vector<LogOutputRecord> out{entry_record(marker_group()), entry_record(lone_invalid_marker())};
    // The reasons come from the enum's own table, so a reason added there is covered without a
    // change here.
    for (const auto& reason : qov_core::protocol::enum_info<LogDegradationReason>().entries) {
        // An even reason number gets no revision and an odd one gets "+lock": number 4 is written
        // with null, number 5 with the text.
        out.push_back(degradation_record(static_cast<LogDegradationReason>(reason.number),
                                         reason.number % 2 == 0 ? std::nullopt : std::optional<std::string>("+lock")));
    }
    return out;
}

TEST(CommitLogRecords, ReadBackWhatWasWritten) {
    for (const LogOutputRecord& record : written_records()) {
        const auto bytes = qov_core::cbor::encode(record.to_cbor());
        const auto decoded = qov_core::cbor::try_decode(bytes);
        // A failed assertion ends the whole test, so the records after the failing one are not
        // checked.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
        const auto read = LogOutputRecord::from_cbor(*decoded);
        ASSERT_TRUE(read.has_value()) << read.error().debug();
        EXPECT_EQ(*read, record) << debug_string(record);
    }
}

TEST(CommitLogRecords, TheUnmatchedPartIsWrittenAsNull) {
    const Cbor entry = entry_record(marker_group()).to_cbor();
    // Key 1 is the kind, key 2 the entry and key 3 the degradation. The result of find is
    // dereferenced at once, so the key has to be written even when its part is absent.
    EXPECT_TRUE(entry.find(3)->is_null());
    const Cbor degradation = degradation_record(LogDegradationReason::head_unborn, std::nullopt).to_cbor();
    EXPECT_TRUE(degradation.find(2)->is_null());
    // Fixes the number that the degradation kind has in the written form.
    EXPECT_EQ(*degradation.find(1), Cbor(1));
}

TEST(CommitLogRecords, AKindThatDoesNotMatchItsPartStillReads) {
    LogOutputRecord mixed = degradation_record(LogDegradationReason::unassigned, std::nullopt);
    // The record now says entry but carries only a degradation. The reader must accept it and keep
    // both as they are, leaving any check of the pair to its caller.
    mixed.kind = LogOutputRecordKind::entry;
    const auto read = LogOutputRecord::from_cbor(mixed.to_cbor());
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, mixed);
}

TEST(CommitLogResponse, NamesTheOutput) {
    const LogResponse response{.output_log = {.log_id = "commitlog_1"}};
    // Key 2 of the response holds a nested map whose only key, 1, is the log id; the id is not
    // written as a bare text.
    EXPECT_EQ(*response.to_cbor().find(2), Cbor(qov_core::cbor::Map{{1, Cbor("commitlog_1")}}));
}

}  // namespace
