/*
 * Checks how merged commit groups and per-repository failures become log output records, and how
 * the log command stores those records and answers. The projection tests build groups by hand and
 * compare the resulting record, and a second, direct encoding of a group is held to the same
 * bytes. The handler tests build real git workspaces, run the command against an output registry
 * they own, then read the records back from that registry by log id. Tests that change
 * process-wide limits do so in a child process, which returns plain strings for the parent to
 * compare.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_log/handler.hpp"
#include "commit_log/history_fixture.hpp"
#include "support/child_process.hpp"
#include "support/run_command.hpp"

namespace {

using namespace qov_commit_log_test;
using qov_core::commit_log::handler::handle_log;
using qov_core::commit_log::handler::project_merged_event;
using qov_core::operation::commit_log::CommitLogDegradation;
using qov_core::operation::commit_log::CommitLogEntry;
using qov_core::operation::commit_log::CommitLogTarget;
using qov_core::operation::commit_log::DegradationReason;
using qov_core::operation::commit_log::coalesce::CommitLogGroup;
using qov_core::operation::commit_log::handler::CommitLogOutputRegistry;
using Kind = CommitLogGroup::Kind;

// Builds one commit whose author and committer differ in name, email, time and offset, so a
// projection that mixes the two up fails. The author time is always five seconds before the given
// time: a commit at t0 - 20 is authored at t0 - 25. The target "@root" gets the path ".", and any
// other target sits under "libs/".
CommitLogEntry entry(std::string target, std::string commit, std::string message, std::int64_t time = t0) {
    CommitLogEntry e;
    e.target = CommitLogTarget{target, target == "@root" ? "." : "libs/" + target};
    e.commit_id = std::move(commit);
    e.parents = {"p1", "p2"};
    e.author = {"Ann", "ann@example.invalid", time - 5, 60};
    e.committer = {"Cid", "cid@example.invalid", time, -120};
    e.message = std::move(message);
    return e;
}

// The members go in as mem_b, mem_a, @root and must come out reversed. Their commits are chosen so
// that sorting by commit alone would fail: that would give aa, bb, ff and put mem_b before mem_a.
TEST(CommitLogProjection, GroupsShowTheirFirstMemberByTargetThenCommit) {
    CommitLogGroup group{{entry("mem_b", "bb", "b subject\n"), entry("mem_a", "ff", "a subject\n\nbody\n", t0 - 9),
                          entry("@root", "aa", "root\n", t0 - 20)},
                         Kind::Marker,
                         "018f4e2a-7b3c-7d4e-8f5a-0123456789ab",
                         t0};
    auto record = project_merged_event(group, true);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->kind, msg::LogOutputRecordKind::entry);
    EXPECT_FALSE(record->degradation.has_value());
    const msg::LogEntry& e = *record->entry;
    std::vector<std::string> order;
    for (const auto& m : e.members) order.push_back(m.member_id + ":" + m.commit);
    EXPECT_EQ(order, (std::vector<std::string>{"@root:aa", "mem_a:ff", "mem_b:bb"}));
    EXPECT_EQ(e.members[0].path, ".");
    EXPECT_EQ(e.members[0].source_kind, msg::SourceKind::git);
    EXPECT_EQ(e.members[0].parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(e.merge.kind, msg::LogMergeKind::marker);
    EXPECT_EQ(e.merge.marker, "018f4e2a-7b3c-7d4e-8f5a-0123456789ab");
    // Subject, identities and the commit's own times from "@root"; the group time from all.
    EXPECT_EQ(e.subject, "root");
    // mem_a's message has a body, but the shown member is "@root", whose message ends after its
    // subject, so no body may be borrowed from another member.
    EXPECT_EQ(e.body, std::nullopt);
    // Identity times are in milliseconds while author_time and commit_time are in seconds. The
    // author's t0 - 25 comes from the root entry's t0 - 20 less the helper's five seconds.
    EXPECT_EQ(e.author, (msg::GitObjectIdentity{"Ann", "ann@example.invalid", (t0 - 25) * 1000, 60}));
    EXPECT_EQ(e.committer, (msg::GitObjectIdentity{"Cid", "cid@example.invalid", (t0 - 20) * 1000, -120}));
    EXPECT_EQ(e.author_time, t0 - 25);
    EXPECT_EQ(e.commit_time, t0 - 20);
    // The group's own time is used here, not the shown member's: "@root" was committed at t0 - 20,
    // yet the record sorts and displays at t0.
    EXPECT_EQ(e.time, t0);
    EXPECT_EQ(e.time_ms, t0 * 1000);
    EXPECT_EQ(e.lossy, false);
}

TEST(CommitLogProjection, SubjectBodyAndInvalidText) {
    struct Case {
        std::string name;
        std::string message;
        std::string author;
        // The flag passed as the second argument of project_merged_event; when false the body is
        // left out even if the message has one.
        bool bodies;
        std::string subject;
        std::optional<std::string> body;
        // Set only when a text that ends up in the record had to be repaired. An invalid byte in a
        // body that is not shown leaves it false.
        bool lossy;
    };
    // The message is split at its first line feed and nothing is trimmed from the rest:
    // "subj\n\nbody\n" gives "subj" and "\nbody\n", keeping the blank line. When nothing follows
    // the line feed the body is absent, not an empty string. Each invalid byte sequence here
    // becomes one U+FFFD, the bytes ef bf bd.
    const Case cases[] = {
        {"body", "subj\n\nbody\n", "Ann", true, "subj", "\nbody\n", false},
        {"no_bodies", "subj\n\nbody\n", "Ann", false, "subj", std::nullopt, false},
        {"subject_only", "subj\n", "Ann", true, "subj", std::nullopt, false},
        {"no_line_feed", "subj", "Ann", true, "subj", std::nullopt, false},
        {"bad_author", "subj\n", "A\xff", false, "subj", std::nullopt, true},
        {"bad_body_shown", "subj\nb\xfe\n", "Ann", true, "subj", "b\xef\xbf\xbd\n", true},
        {"bad_body_hidden", "subj\nb\xfe\n", "Ann", false, "subj", std::nullopt, false},
        {"bad_subject", "s\xc3\n", "Ann", false, "s\xef\xbf\xbd", std::nullopt, true},
    };
    for (const Case& c : cases) {
        CommitLogEntry e = entry("mem_a", "aa", c.message);
        e.author.name = c.author;
        auto record = project_merged_event(CommitLogGroup{{e}, Kind::Single, {}, t0}, c.bodies);
        ASSERT_TRUE(record.has_value()) << c.name;
        EXPECT_EQ(record->entry->subject, c.subject) << c.name;
        EXPECT_EQ(record->entry->body, c.body) << c.name;
        EXPECT_EQ(record->entry->lossy, c.lossy) << c.name;
        if (c.name == "bad_author") {
            EXPECT_EQ(record->entry->author.name, "A\xef\xbf\xbd");
        }
    }
}

TEST(CommitLogProjection, KindsTimesAndDegradationReasons) {
    // An invalid marker is reported as a single commit, with the text "marker-invalid" beside the
    // kind to tell it from an ordinary single.
    const std::pair<Kind, msg::LogMergeProvenance> kinds[] = {
        {Kind::Single, {msg::LogMergeKind::single, std::nullopt}},
        {Kind::Heuristic, {msg::LogMergeKind::heuristic, std::nullopt}},
        {Kind::MarkerInvalid, {msg::LogMergeKind::single, std::string("marker-invalid")}},
    };
    for (const auto& [kind, provenance] : kinds) {
        auto record = project_merged_event(CommitLogGroup{{entry("mem_a", "aa", "m")}, kind, {}, t0}, false);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->entry->merge, provenance);
    }
    // Milliseconds that do not fit are left out; the seconds stay.
    CommitLogEntry far = entry("mem_a", "aa", "m", std::numeric_limits<std::int64_t>::max());
    // The largest 64-bit second count times 1000 does not fit in 64 bits, so both the group's and
    // the committer's milliseconds must be absent, not wrapped.
    auto overflow = project_merged_event(CommitLogGroup{{far}, Kind::Single, {}, far.committer.time}, false);
    ASSERT_TRUE(overflow.has_value());
    EXPECT_EQ(overflow->entry->time_ms, std::nullopt);
    EXPECT_EQ(overflow->entry->committer.time_ms, std::nullopt);
    EXPECT_EQ(overflow->entry->time, std::numeric_limits<std::int64_t>::max());

    // With no members there is no first one to show, so the projection must return an error
    // instead of reading the list.
    auto empty = project_merged_event(CommitLogGroup{{}, Kind::Single, {}, t0}, false);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, qov_core::ErrorCode::InternalError);
    EXPECT_EQ(empty.error().message, "commit-log group is empty");

    using Wire = msg::LogDegradationReason;
    // Seven internal reasons map onto six wire values: an unavailable repository and a git failure
    // both arrive as repository_unreadable, so a reader of the output cannot tell them apart.
    const std::pair<DegradationReason, Wire> reasons[] = {
        {DegradationReason::NotGitMember, Wire::unsupported_source},
        {DegradationReason::RepositoryUnavailable, Wire::repository_unreadable},
        {DegradationReason::UnbornHead, Wire::head_unborn},
        {DegradationReason::RevisionUnresolved, Wire::revision_unresolved},
        {DegradationReason::SnapshotUnresolved, Wire::snapshot_unresolved},
        {DegradationReason::LockUnresolved, Wire::lock_unresolved},
        {DegradationReason::GitFailure, Wire::repository_unreadable},
    };
    // An archive source, unlike the git default seen in the group tests, shows that the kind is
    // carried over from the target.
    const CommitLogTarget target{"mem_a", "libs/a", qov_core::artifact::ArtifactSourceKind::Archive};
    for (const auto& [reason, wire] : reasons) {
        auto record = project_merged_event(CommitLogDegradation{target, "why", std::string("v1"), reason}, false);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->kind, msg::LogOutputRecordKind::degradation);
        EXPECT_EQ(record->degradation, (msg::LogDegradation{"mem_a", "libs/a", msg::SourceKind::archive, wire,
                                                            std::string("v1"), std::string("why")}));
    }
}

// The spool's records are written straight from the groups; they must be the bytes of the
// projected record, encoded, whatever the texts, times and kinds.
TEST(CommitLogProjection, AGroupWrittenStraightIsItsProjectionEncoded) {
    // Takes the entry by value and returns the changed copy, so that a variation can be written
    // inside the table's initializer.
    const auto with = [](CommitLogEntry e, auto change) {
        change(e);
        return e;
    };
    const std::int64_t far = std::numeric_limits<std::int64_t>::max();
    const std::int64_t early = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string name;
        CommitLogGroup group;
    };
    const std::vector<Case> cases = {
        {"marker of three",
         {{entry("mem_b", "bb", "b subject\n"), entry("mem_a", "ff", "a subject\n\nbody\n", t0 - 9),
           entry("@root", "aa", "root\n\nroot body\n", t0 - 20)},
          Kind::Marker,
          "018f4e2a-7b3c-7d4e-8f5a-0123456789ab",
          t0}},
        {"heuristic", {{entry("mem_a", "aa", "x\n"), entry("mem_c", "cc", "y\n")}, Kind::Heuristic, {}, t0}},
        {"marker invalid", {{entry("mem_a", "aa", "m\n\nQOV-Commit-ID: x\n")}, Kind::MarkerInvalid, {}, t0}},
        {"no line feed", {{entry("mem_a", "aa", "subject only")}, Kind::Single, {}, t0}},
        {"empty message", {{entry("mem_a", "aa", "")}, Kind::Single, {}, t0}},
        {"empty body", {{entry("mem_a", "aa", "subject\n")}, Kind::Single, {}, t0}},
        {"bad texts",
         {{with(entry("mem_a", "aa", "s\xc3\nb\xfe\n"),
                [](CommitLogEntry& e) {
                    e.author.name = "A\xff";
                    // These three bytes have the shape of a UTF-8 sequence but encode a surrogate,
                    // which UTF-8 forbids; a check of lead and continuation bytes alone would let
                    // them pass.
                    e.committer.email = "c\xed\xa0\x80@example.invalid";
                })},
          Kind::Single,
          {},
          t0}},
        {"bad body only", {{entry("mem_a", "aa", "subject\nb\xfe\n")}, Kind::Single, {}, t0}},
        {"long texts and many parents",
         {{with(entry("mem_a", std::string(40, 'a'), "s" + std::string(300, 'x') + "\n" + std::string(70000, 'y')),
                [](CommitLogEntry& e) {
                    // The lengths in this case fall on both sides of 255 and 65535: 30 for the
                    // path, 40 for the ids, 301 for the subject and 70000 for the body. A length
                    // written in too few bytes would show up as a difference.
                    e.parents = {std::string(40, '1'), std::string(40, '2'), std::string(40, '3')};
                    e.target.path = std::string(30, 'p');
                    e.target.source_kind = qov_core::artifact::ArtifactSourceKind::Archive;
                })},
          Kind::Single,
          {},
          t0}},
        {"no parents", {{with(entry("mem_a", "aa", "root commit\n"), [](CommitLogEntry& e) { e.parents.clear(); })},
                        Kind::Single, {}, t0}},
        {"far times",
         {{with(entry("mem_a", "aa", "m\n", far),
                [&](CommitLogEntry& e) {
                    // Replaces the far - 5 set by the helper, so one record holds times whose
                    // milliseconds overflow in both directions.
                    e.author.time = early;
                    e.author.offset = -720;
                    e.committer.offset = 840;
                })},
          Kind::Single,
          {},
          far}},
        {"negative times", {{entry("mem_a", "aa", "m\n", -100000)}, Kind::Single, {}, -100000}},
    };
    for (const Case& c : cases) {
        // Twelve groups, each with and without bodies, give 24 comparisons. The projected record
        // is the reference, so a field added to the projection must be added to the direct writer
        // too.
        for (const bool bodies : {false, true}) {
            auto record = project_merged_event(c.group, bodies);
            ASSERT_TRUE(record.has_value()) << c.name;
            auto written = qov_core::commit_log::handler::encode_group_record(c.group, bodies);
            ASSERT_TRUE(written.has_value()) << c.name;
            EXPECT_EQ(*written, qov_core::protocol::write_encoded(*record)) << c.name << (bodies ? " with bodies" : "");
        }
    }
    // The direct writer has to refuse an empty group with the same code and message as
    // project_merged_event.
    auto empty = qov_core::commit_log::handler::encode_group_record(CommitLogGroup{{}, Kind::Single, {}, t0}, false);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, qov_core::ErrorCode::InternalError);
    EXPECT_EQ(empty.error().message, "commit-log group is empty");
}

class CommitLogHandler : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        // mem_00 holds "one" and "two", mem_01 holds "three", each a second later than the last,
        // so the merged order has no ties.
        make_workspace({{{t0, "one"}, {t0 + 1, "two"}}, {{t0 + 2, "three"}}});
    }

    // The log as the road runs it, its output in `outputs`.
    qov_core::Result<msg::LogResponse> run_log(msg::LogRequest r, CommitLogOutputRegistry& outputs) const {
        auto grounds = qov_test::Grounds::native(false);
        // The command gets only a pointer, so the registry stays the caller's and can still be
        // read after the run, including after a failed one.
        grounds.log_outputs = &outputs;
        return qov_test::run_command(msg::ActionKind::Log, handle_log, grounds, root_, std::move(r), "op_req_log");
    }
};

// A reader thread that cannot be started (here: no stack can be had for it) costs its repository,
// not the request: each repository becomes a degradation and the answer says the log failed.
TEST_F(CommitLogHandler, AReaderThatCannotStartIsADegradationOfItsRepository) {
    const msg::LogRequest r = request();
    // The default thread stack size belongs to the whole process; changing it in a child keeps it
    // from the other tests.
    const auto lines = qov_test::run_in_child([&] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 2^46 bytes is 64 TiB. Setting the size succeeds, and the failure comes later, when a
        // thread is created with the default attributes. It must therefore be made the default
        // before the log runs.
        pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
        pthread_setattr_default_np(&attr);
        CommitLogOutputRegistry outputs;
        auto answer = run_log(r, outputs);
        if (!answer) return std::vector<std::string>{"failed: " + answer.error().display()};
        std::vector<std::string> out{
            fmt::format("status {}", static_cast<int>(answer->envelope.meta.aggregate_status))};
        auto read = outputs.read(answer->output_log.log_id, std::nullopt, std::nullopt);
        if (!read) return std::vector<std::string>{"read: " + read.error().display()};
        for (const auto& record : read->records) {
            if (!record.degradation) {
                out.push_back("an entry");
                continue;
            }
            const auto& d = *record.degradation;
            // Only the prefix of the message is compared, as a true or false, leaving the system's
            // own error text out of the expectation.
            out.push_back(fmt::format("{} {} {}", d.member_id, static_cast<int>(d.reason),
                                      d.message->starts_with("could not start history reader: ")));
        }
        return out;
    });
    // The status and the reason are compared as numbers, so renumbering either enum changes these
    // lines.
    EXPECT_EQ(lines, (std::vector<std::string>{"status 5", "mem_00 0 true", "mem_01 0 true"}));
}

// The output's file cannot grow past a few bytes: the first record fails to be written, the
// output is released, and the write's error is the answer.
TEST_F(CommitLogHandler, AFailedWriteReleasesTheOutputAndIsTheAnswer) {
    const msg::LogRequest r = request();
    const auto lines = qov_test::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ would by default end the process at the limit; with it ignored, the write
        // returns an error the handler can report. The limit must be in place before the log
        // creates its output.
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        CommitLogOutputRegistry outputs;
        auto answer = run_log(r, outputs);
        std::vector<std::string> out;
        out.push_back(answer ? "answered" : answer.error().display());
        // A failed run returns no log id, so the test names the first id a new registry hands out,
        // the same one a successful run receives.
        auto read = outputs.read("commitlog_1", std::nullopt, std::nullopt);
        out.push_back(read ? "output kept" : read.error().message);
        return out;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"IoError: File too large (os error 27)", "unknown commit-log output log 'commitlog_1'"}));
}

TEST_F(CommitLogHandler, AnswersWithTheSealedOutputAndTheLogAction) {
    CommitLogOutputRegistry outputs;
    auto answer = run_log(request(), outputs);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    const auto& meta = answer->envelope.meta;
    EXPECT_EQ(meta.action, msg::ActionKind::Log);
    EXPECT_EQ(meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(meta.operation_id, "op_req_log");
    EXPECT_EQ(meta.request_id, "req_log");
    EXPECT_TRUE(answer->envelope.members.empty());
    EXPECT_EQ(answer->output_log.log_id, "commitlog_1");
    auto read = outputs.read("commitlog_1", std::nullopt, std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    std::vector<std::string> subjects;
    for (const auto& record : read->records) subjects.push_back(record.entry->subject);
    // Newest first across both repositories: t0 + 2, t0 + 1, t0.
    EXPECT_EQ(subjects, (std::vector<std::string>{"three", "two", "one"}));

    // A request-level refusal leaves no output behind.
    msg::LogRequest bad = request();
    bad.revisions = {"no-such-revision-or-path"};
    EXPECT_FALSE(run_log(bad, outputs).has_value());
    // The first run took commitlog_1, so commitlog_2 is the id a leftover output of the refused
    // request would have.
    EXPECT_FALSE(outputs.read("commitlog_2", std::nullopt, std::nullopt).has_value());
}

// A history long enough to reach the output in many batches.
class CommitLogHandlerLongHistory : public CommitLogHandler {
protected:
    static constexpr int repositories = 3, commits = 200;

    void SetUp() override {
        // Calls the base fixture directly, skipping the parent's SetUp, which would build its
        // small two-member workspace first.
        HistoryTest::SetUp();
        std::vector<std::vector<MadeCommit>> histories(repositories);
        for (int i = 0; i < commits; ++i) {
            for (int r = 0; r < repositories; ++r) {
                // Every commit gets its own second and the repositories take turns: commit 1 of
                // repository 2 is at t0 + 1 * 3 + 2 = t0 + 5. With no equal times, just one merge
                // order is right.
                histories[r].push_back({t0 + i * repositories + r, fmt::format("commit {} of {}", i, r)});
            }
        }
        make_workspace(histories);
    }
};

TEST_F(CommitLogHandlerLongHistory, TheOutputHoldsEveryGroupInMergeOrder) {
    CommitLogOutputRegistry outputs;
    // A limit of 0 lets all 600 commits through, as the expected list below requires.
    auto answer = run_log(request(limit(0)), outputs);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    std::vector<std::string> subjects;
    std::optional<std::uint64_t> cursor;
    for (;;) {
        auto read = outputs.read(answer->output_log.log_id, cursor, 100);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        // Leaves before collecting, so the comparison depends on at_end arriving on a read that
        // carries no records of its own.
        if (read->at_end) break;
        for (const auto& record : read->records) subjects.push_back(record.entry->subject);
        cursor = read->next_cursor;
    }
    std::vector<std::string> expected;
    // k is the commit's distance from t0 in seconds, undone by division: 599 gives "commit 199 of
    // 2", the newest, and 0 gives "commit 0 of 0".
    for (int k = repositories * commits - 1; k >= 0; --k) {
        expected.push_back(fmt::format("commit {} of {}", k / repositories, k % repositories));
    }
    EXPECT_EQ(subjects, expected);
}

// The output's file stops growing part way through: the failure is the answer and the output is
// released, however many records went out before it.
TEST_F(CommitLogHandlerLongHistory, AWriteThatFailsPartWayIsTheAnswer) {
    const msg::LogRequest r = request(limit(0));
    const auto lines = qov_test::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // 32768 bytes over 600 records leaves about 54 each, less than a record needs for its
        // commit id and two identities, so the limit is hit after some records have fitted.
        const rlimit small{32 * 1024, 32 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &small);
        CommitLogOutputRegistry outputs;
        auto answer = run_log(r, outputs);
        std::vector<std::string> out;
        out.push_back(answer ? "answered" : answer.error().display());
        auto read = outputs.read("commitlog_1", std::nullopt, std::nullopt);
        out.push_back(read ? "output kept" : read.error().message);
        return out;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"IoError: File too large (os error 27)", "unknown commit-log output log 'commitlog_1'"}));
}

}  // namespace
