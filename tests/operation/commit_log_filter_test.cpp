/*
 * Checks how log filters are built from text and then applied to commits. The time tests feed
 * fixed strings to parse_filter_time under a pinned time zone, the compile tests turn text into a
 * pattern or an error, and the allows tests run finished filters against entries made by hand. No
 * repository is opened. Local-time results depend on TZ, which is state of the whole process, so a
 * guard holds the zone for the length of the test that needs it.
 */
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operation/commit_log/filter.hpp"
#include "operation/commit_log/history.hpp"

namespace {

using namespace qov_core::operation::commit_log;
using namespace qov_core::operation::commit_log::filter;
using qov_core::ErrorCode;

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The value is copied at once, because the setenv that follows may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // tzset runs again after the restore, since the C library otherwise keeps the zone rules it
    // loaded for the test.
    ~ZoneGuard() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, in which case the destructor removes the variable instead
    // of setting it to an empty string, which would mean something else.
    std::optional<std::string> saved_;
};

struct TimeCase {
    const char* text;
    std::optional<std::int64_t> seconds;  // absent: refused
};

TEST(CommitLogFilterTime, ReadsTheFixedFormsInNewYork) {
    ZoneGuard zone("America/New_York");
    // Offsets are subtracted to reach UTC: 10:00Z is 1709287200, so 10:00+01:00 is 3600 less and
    // 10:00-00:30 is 1800 more. Without an offset the zone decides: midnight on 1 March is 05:00Z
    // (EST), noon on 1 July is 16:00Z (EDT). Fractions are dropped, not rounded, as .987 shows. A
    // local time that occurs twice or not at all is refused.
    const TimeCase cases[] = {
        {"@1700000000", 1700000000},
        {"@-5", -5},
        {"@+7", 7},
        {"@9223372036854775807", INT64_MAX},
        {"@-9223372036854775808", INT64_MIN},
        {"@9223372036854775808", std::nullopt},
        {"@", std::nullopt},
        {"@+", std::nullopt},
        {"@-", std::nullopt},
        {"@12a", std::nullopt},
        {"@ 12", std::nullopt},
        // offsets of their own
        {"2024-03-01T10:00:00Z", 1709287200},
        {"2024-03-01t10:00:00z", 1709287200},
        {"2024-03-01 10:00:00Z", 1709287200},
        {"2024-03-01T10:00:00.987+01:00", 1709283600},
        {"2024-03-01T10:00:00+0100", 1709283600},
        {"20240301T100000+0100", 1709283600},
        {"20240301T100000.5-0030", 1709289000},
        {"20240301T100000Z", std::nullopt},
        // local time: EST in March before the change, EDT in July
        {"2024-03-01", 1709269200},
        {"2024-03-01T10:00:00", 1709305200},
        {"2024-03-01T10:00:00.25", 1709305200},
        {"2024-03-01T10:00", 1709305200},
        {"2024-07-01T12:00", 1719849600},
        {"2024-03-10T02:30", std::nullopt},  // skipped by the spring change
        {"2024-11-03T01:30", std::nullopt},  // repeated by the autumn change
        {"2024-11-03T02:30", 1730619000},
        // not dates
        {"yesterday", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2024-3-01", std::nullopt},
        {"2024-03-01T25:00", std::nullopt},
        {"2024-03-01T10", std::nullopt},
        {"2024-03-01T10:00:00+01", std::nullopt},
        {"", std::nullopt},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_filter_time(c.text);
        if (c.seconds) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
            EXPECT_EQ(*parsed, *c.seconds);
        } else {
            // On an unexpected success the parsed number is printed, which shows how the text was
            // misread.
            ASSERT_FALSE(parsed.has_value()) << *parsed;
            EXPECT_EQ(parsed.error().code, ErrorCode::InvalidRequest);
        }
    }
}

TEST(CommitLogFilterTime, RefusalNamesTheTextAndTheAcceptedForms) {
    const auto parsed = parse_filter_time("yesterday");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message,
              "invalid log time 'yesterday'; expected RFC3339/ISO-8601 (date-only or local offset-less forms allowed) "
              "or @<epoch-seconds>; git approxidates are not accepted");
}

TEST(CommitLogFilterCompile, NoTextIsNoPatternAndBadTextNamesLabelAndDialect) {
    // Absent text is a success holding a null pattern, so callers must tell "no filter" from "bad
    // filter" by has_value and not by the pointer.
    auto none = compile("--grep", std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);

    auto bad = compile("--grep", std::string("fix("));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, ErrorCode::InvalidRequest);
    // Just the start is compared, as the rest of the message is the regex library's own wording.
    EXPECT_THAT(bad.error().message, ::testing::StartsWith("invalid --grep RE2 regex 'fix(': missing )"));

    // Back-references need a backtracking engine and are not offered.
    auto backref = compile("--author", std::string("(a)\\1"));
    ASSERT_FALSE(backref.has_value());
    EXPECT_THAT(backref.error().message, ::testing::StartsWith("invalid --author RE2 regex '(a)\\1': "));
}

// Author and committer differ in name, address and time (1000 against 2000), so a filter that
// looks at the wrong one gives a different answer. The word "frobnicator" stands in the body
// alone, not in the subject.
CommitLogEntry sample_entry() {
    CommitLogEntry e;
    e.target = {"mem_a", "libs/a"};
    e.commit_id = std::string(40, 'a');
    e.parents = {std::string(40, 'b')};
    e.author = {"Ada Lovelace", "ada@example.com", 1000, 0};
    e.committer = {"Committer", "c@example.com", 2000, 60};
    e.message = "Subject line\n\nBody mentions the frobnicator.\n";
    return e;
}

// Dereferences the result unchecked, so it may be given valid expressions only.
Pattern pattern(const char* text) { return *compile("--grep", std::string(text)); }

TEST(CommitLogFilterAllows, ChecksEachFilterOnTheCommittedEntry) {
    const CommitLogEntry e = sample_entry();
    CommitLogEntry merge = e;
    merge.parents.push_back(std::string(40, 'c'));
    CommitLogEntry root = e;
    root.parents.clear();

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*set)(CommitLogFilters&);
        const CommitLogEntry* entry;
        bool allowed;
    };
    const Case cases[] = {
        {"no filters", [](CommitLogFilters&) {}, &e, true},
        {"since equal to committer time", [](CommitLogFilters& f) { f.since = 2000; }, &e, true},
        {"since after", [](CommitLogFilters& f) { f.since = 2001; }, &e, false},
        {"since compares the committer, not the author", [](CommitLogFilters& f) { f.since = 1500; }, &e, true},
        {"until equal", [](CommitLogFilters& f) { f.until = 2000; }, &e, true},
        {"until before", [](CommitLogFilters& f) { f.until = 1999; }, &e, false},
        {"merges excluded", [](CommitLogFilters& f) { f.exclude_merges = true; }, &merge, false},
        {"root kept when merges excluded", [](CommitLogFilters& f) { f.exclude_merges = true; }, &root, true},
        {"message matches in the body", [](CommitLogFilters& f) { f.message = pattern("frobnicator"); }, &e, true},
        {"message is case-sensitive", [](CommitLogFilters& f) { f.message = pattern("FROBNICATOR"); }, &e, false},
        {"author name and open bracket, any e-mail", [](CommitLogFilters& f) { f.author = pattern("^Ada Lovelace <"); }, &e, true},
        {"author e-mail in brackets", [](CommitLogFilters& f) { f.author = pattern("<ada@example\\.com>$"); }, &e, true},
        {"author pattern never sees the committer", [](CommitLogFilters& f) { f.author = pattern("Committer"); }, &e, false},
        {"first parent is not an entry filter", [](CommitLogFilters& f) { f.first_parent = true; }, &merge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommitLogFilters filters;
        c.set(filters);
        EXPECT_EQ(filters.allows(*c.entry), c.allowed);
    }
}

TEST(CommitLogFilterAllows, MatchesRawBytesInLinearTime) {
    CommitLogEntry e = sample_entry();
    e.message = std::string(200000, 'a') + "!\n";
    CommitLogFilters nested;
    // The text ends in "!" and a newline, so the run of 200000 letters never reaches the end and
    // the match must fail. A backtracking engine would try exponentially many ways to split the
    // run first; the five seconds are a loose ceiling that such a search would far exceed.
    nested.message = pattern("(a+)+$");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(nested.allows(e));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The two lone 0xe9 bytes are invalid UTF-8, and text after them must still be found.
    e.message = "latin-1 \xe9t\xe9 and more\n";  // not UTF-8
    CommitLogFilters plain;
    plain.message = pattern("and more");
    EXPECT_TRUE(plain.allows(e));
}

}  // namespace
