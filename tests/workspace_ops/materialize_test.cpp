/*
 * Exercises materialize, and pull-snapshot on top of it, from a request down to what is left on
 * disk. Most tests build bare remotes and a workspace whose lock or snapshot pins them, clone some
 * members by hand to set up an existing checkout, call run, and then compare the answer's rows
 * with the repositories, the lock and the events. Between them they fix when a member is cloned,
 * checked out, left on its branch or detached, when the lock is rewritten, and what a failed or
 * dry run may leave behind. The sink collects over a whole test, so tests with several runs must
 * allow for events of the earlier ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "artifact/conf_integrity.hpp"
#include "artifact/snapshot.hpp"
#include "materialize_fixture.hpp"
#include "support/loopback_http.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/url_scheme_state.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_materialize;
using qov_core::ErrorCode;
using Kind = msg::MaterializeTargetKind;

// The kinds of event these tests look for, typed as 64-bit integers like the lists of kinds they
// are compared with.
constexpr std::int64_t started = 0, member_started = 1, progress = 2, member_finished = 3, finished = 5;

class Materialize : public MaterializeTest {
protected:
    // Opens a new git backend on each call, so nothing but the files on disk and the events in the
    // sink carries over from one run to the next.
    qov_core::Result<msg::MaterializeResponse> run(const fs::path& root, msg::MaterializeRequest request) {
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Materialize, handle_materialize, qov_test::with_events(qov_test::grounds_of(git), sink_), root, std::move(request), "op_" + request.meta.request_id);
    }

    static std::string head_of(const fs::path& repo) { return qov_test::rev_parse(repo, "HEAD"); }
    // Gives an empty string for a detached HEAD, because symbolic-ref -q then prints nothing and
    // just exits with an error. Tests use that to tell a detached member from one on a branch.
    static std::string branch_of(const fs::path& repo) {
        std::string out = qov_test::run_git_in(repo, {"symbolic-ref", "-q", "--short", "HEAD"}).out;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    CollectingSink sink_;
};

TEST_F(Materialize, ClonesMissingMembersInParallelAndReportsEachAtItsLockCommit) {
    const auto a = remote_member("mem_a", "a");
    // The nested path makes the order visible: by path, c would come before libs/b, while the rows
    // are expected by member, mem_b before mem_c.
    const auto b = remote_member("mem_b", "libs/b", 3);
    const auto c = remote_member("mem_c", "c", 1);
    const auto root = remote_workspace("ws", {a, b, c});
    const std::string lock_before = qov_test::read_file(root / "qov.conf/qov.lock.yml");

    auto request = materialize_request(Kind::lock);
    request.meta.policy = msg::OperationPolicy{};
    // Asks for no minimum gap between progress events, so short local clones are not thinned out
    // by time.
    request.meta.policy->progress_min_interval_ms = 0;
    const auto answer = run(root, request);
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto& envelope = answer->envelope;
    EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(envelope.meta.action, msg::ActionKind::Materialize);
    ASSERT_EQ(envelope.members.size(), 3u);
    const std::vector<RemoteMember> all{a, b, c};
    // The clones run in parallel and may end in any order, yet the rows must come back in the
    // order of the members.
    for (std::size_t i = 0; i < 3; ++i) {
        const RemoteMember& m = all[i];
        const auto& row = envelope.members[i];
        EXPECT_EQ(row.member_id, m.id);
        EXPECT_EQ(row.member_path, m.path);
        EXPECT_EQ(row.status, msg::MemberStatus::ok);
        EXPECT_EQ(row.lock_match, msg::LockMatchState::matches);
        ASSERT_TRUE(row.url_resolution);
        EXPECT_EQ(row.url_resolution->effective_url, m.remote.string());
        EXPECT_EQ(row.url_resolution->scheme_source, msg::UrlSchemeSource::no_preference);
        EXPECT_EQ(head_of(root / m.path), m.head);
        EXPECT_EQ(branch_of(root / m.path), "main");
        EXPECT_EQ(qov_test::git_ok(root / m.path, {"remote"}), "origin");
    }
    // Every clone was logged and travels on the answer.
    ASSERT_TRUE(envelope.meta.transport);
    EXPECT_EQ(envelope.meta.transport->size(), 3u);

    // Events: started, then per member 1, any progress, 3 (members interleave), then finished.
    // Worker threads number their events before they deliver them, so delivery may swap two
    // neighbours; numbered order is the order of record.
    auto events = sink_.events();
    std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
    // The least possible count: started and finished for the operation, plus a start and an end
    // for each of three members, 2 + 3 * 2 = 8. Progress events come on top.
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(events.front().kind, started);
    EXPECT_EQ(events.back().kind, finished);
    // Numbers run from 0 without gaps or repeats over all workers together, which is what makes
    // sorting by them give one order.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i));
    for (const auto& m : {a, b, c}) {
        std::vector<std::int64_t> kinds;
        for (const auto& e : events) {
            // Events of the operation itself carry no member id, and an empty optional never
            // equals a string, so they drop out here.
            if (e.member_id == m.id) kinds.push_back(e.kind);
        }
        // Stops the test before the range from begin() + 1 to end() - 1 below could turn invalid.
        // With exactly two kinds that range is empty and all_of is true, so progress is optional.
        ASSERT_GE(kinds.size(), 2u) << m.id;
        EXPECT_EQ(kinds.front(), member_started) << m.id;
        EXPECT_EQ(kinds.back(), member_finished) << m.id;
        EXPECT_TRUE(std::all_of(kinds.begin() + 1, kinds.end() - 1, [](auto k) { return k == progress; })) << m.id;
    }

    // A lock target leaves the lock as it was, yet the exclude block names the new members.
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.lock.yml"), lock_before);
    const std::string exclude = qov_test::read_file(root / ".git/info/exclude");
    // The leading slash ties each pattern to the workspace root, and the trailing one limits it to
    // directories.
    for (const char* line : {"/a/\n", "/libs/b/\n", "/c/\n"}) EXPECT_NE(exclude.find(line), std::string::npos);
    // The clones lie inside the workspace's own repository; without the exclude lines git would
    // list them as untracked.
    EXPECT_EQ(qov_test::git_ok(root, {"status", "--porcelain"}), "");
}

TEST_F(Materialize, AFileUrlSourceGivesThePathsRowsAndEvents) {
    const auto a = remote_member("mem_a", "a");
    const auto b = remote_member("mem_b", "libs/b", 3);
    // Each member's kinds of event in numbered order, a run of progress events as one.
    const auto member_events = [](std::vector<msg::OperationEvent> events) {
        std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
        std::map<std::string, std::vector<std::int64_t>> out;
        for (const auto& e : events) {
            // Events without a member are gathered under one shared key, which allows the
            // operation's own events to be compared between the two runs.
            auto& kinds = out[e.member_id.value_or("")];
            // Only progress is merged: 1, 2, 2, 2, 3 becomes 1, 2, 3, while a member_started sent
            // twice would stay in the list twice and fail the comparison.
            if (kinds.empty() || kinds.back() != e.kind || e.kind != progress) kinds.push_back(e.kind);
        }
        return out;
    };
    std::map<std::string, std::map<std::string, std::vector<std::int64_t>>> seen;
    for (const bool file_url : {false, true}) {
        SCOPED_TRACE(file_url ? "file url" : "path");
        std::vector<ManifestMember> entries;
        std::map<std::string, ResolvedMemberArtifact> rows;
        for (const auto& m : {a, b}) {
            entries.push_back(manifest_entry(m));
            // Changes the address in the manifest alone; remote, commits and lock rows are the
            // same in both rounds, so a difference in the result comes from the form of the URL.
            if (file_url) entries.back().remotes[0].url = "file://" + m.remote.string();
            rows.emplace(m.id, at(m, m.head));
        }
        const auto root = workspace(file_url ? "ws-url" : "ws-path", std::move(entries), std::move(rows));
        // Both rounds write to the same sink. This count marks where the events of the current
        // round begin, so the slice below leaves out those of the round before.
        const std::size_t earlier = sink_.events().size();
        auto request = materialize_request(Kind::lock);
        request.meta.policy = msg::OperationPolicy{};
        request.meta.policy->progress_min_interval_ms = 0;
        const auto answer = run(root, request);
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
        ASSERT_EQ(answer->envelope.members.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const RemoteMember& m = i == 0 ? a : b;
            const auto& row = answer->envelope.members[i];
            EXPECT_EQ(row.member_id, m.id);
            EXPECT_EQ(row.status, msg::MemberStatus::ok);
            EXPECT_EQ(row.lock_match, msg::LockMatchState::matches);
            ASSERT_TRUE(row.url_resolution);
            EXPECT_EQ(row.url_resolution->effective_url, (file_url ? "file://" : "") + m.remote.string());
            EXPECT_EQ(head_of(root / m.path), m.head);
            EXPECT_EQ(qov_test::git_ok(root / m.path, {"remote", "get-url", "origin"}),
                      (file_url ? "file://" : "") + m.remote.string());
        }
        ASSERT_TRUE(answer->envelope.meta.transport);
        EXPECT_EQ(answer->envelope.meta.transport->size(), 2u);
        const auto events = sink_.events();
        seen[file_url ? "url" : "path"] = member_events({events.begin() + static_cast<std::ptrdiff_t>(earlier), events.end()});
    }
    // A file URL's member reports its transfer between its start and its end.
    for (const auto& m : {a, b}) EXPECT_EQ(seen["url"][m.id], (std::vector<std::int64_t>{member_started, progress, member_finished})) << m.id;
    // The two rounds are compared only in the operation's own events. Whether a plain path also
    // reports progress for its members is left open.
    EXPECT_EQ(seen["url"][""], seen["path"][""]);
}

TEST_F(Materialize, OneFailingMemberRemovesEveryDirectoryTheRunCreatedAndWritesNoLock) {
    const auto a = remote_member("mem_a", "a");
    const auto b = remote_member("mem_b", "deep/b");
    auto broken = remote_member("mem_c", "c");
    const auto kept = remote_member("mem_d", "d");
    const auto root = remote_workspace("ws", {a, b, broken, kept});
    // The existing member is checked out by the run and keeps its checkout.
    qov_test::git_ok(tmp_.path(), {"clone", "-q", kept.remote.string(), (root / "d").string()});
    // Puts the existing member one commit behind, so it can be seen later whether the run moved
    // it.
    qov_test::git_ok(root / "d", {"checkout", "-q", "--detach", "HEAD~1"});
    // With its remote deleted, mem_c can be neither cloned nor fetched, while the other three
    // members are in order.
    fs::remove_all(broken.remote);
    const std::string lock_before = qov_test::read_file(root / "qov.conf/qov.lock.yml");

    // No snapshot s1 has been written yet, so this first request must fail on the name, before the
    // missing remote plays a part.
    const auto answer = run(root, materialize_request(Kind::snapshot, "s1"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::SnapshotNotFound);

    write_history_snapshot(root, "ws_ws", "s1",
                           {{a.id, at(a, a.head)}, {b.id, at(b, b.head)}, {broken.id, at(broken, "0123")},
                            {kept.id, at(kept, kept.head)}});
    const auto failed = run(root, materialize_request(Kind::snapshot, "s1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().member_id, "mem_c") << failed.error().debug();
    EXPECT_EQ(failed.error().member_path, "c");
    ASSERT_TRUE(failed.error().response_meta) << "the clone attempts travel on the error";
    EXPECT_EQ(failed.error().response_meta->aggregate_status, msg::AggregateStatus::Failed);
    // One attempt for each of a, deep/b and c. Member d already has a checkout and needs no clone,
    // so it adds none.
    EXPECT_EQ(failed.error().response_meta->transport->size(), 3u);
    // Looks for deep and not deep/b: the parent directory was made by the run as well and has to
    // go with the clone in it.
    for (const char* gone : {"a", "deep", "c"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
    // Cleaning up covers what the run created, not what it moved. The member d was behind by one
    // commit and now stands at the snapshot's commit, although the run as a whole failed.
    EXPECT_EQ(head_of(root / "d"), kept.head);
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.lock.yml"), lock_before);
    // The operation still finished, without a member-finished event of the failing member.
    const auto events = sink_.events();
    EXPECT_EQ(events.back().kind, finished);
    // The start of mem_c may have been reported; its end must not be, since that would read as
    // success.
    EXPECT_FALSE(std::any_of(events.begin(), events.end(),
                             [](const auto& e) { return e.kind == member_finished && e.member_id == "mem_c"; }));
}

TEST_F(Materialize, APrivateMemberWhoseCloneIsRejectedIsLeftOutOfALockRun) {
    // Answers each request with 404, which is how a host commonly hides a private repository. It
    // must stay in scope for both runs below.
    qov_test::LoopbackHttpServer server([](const std::string&) { return qov_test::http_response(404, "Not Found"); });
    const auto a = remote_member("mem_a", "a");
    // The remote field is a path but here holds a URL; path keeps the text as given, so
    // manifest_entry writes it out unchanged. The commit is a made-up id of the right length, as
    // nothing is ever fetched to hold it.
    RemoteMember hidden{"mem_p", "p", server.url("/private.git"), "0123456789012345678901234567890123456789"};
    std::vector<ManifestMember> entries{manifest_entry(a), manifest_entry(hidden)};
    // This flag is what turns the rejected clone from a failure into an omission; the manifest
    // entry is otherwise an ordinary one.
    entries[1].private_ = true;
    const auto root = workspace("ws", entries, {{a.id, at(a, a.head)}, {hidden.id, at(hidden, hidden.head)}});

    const auto answer = run(root, materialize_request(Kind::lock));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(answer->envelope.members.size(), 1u);
    EXPECT_EQ(answer->envelope.members[0].member_id, "mem_a");
    EXPECT_FALSE(fs::exists(root / "p"));
    ASSERT_TRUE(answer->envelope.meta.transport);
    // The rejected attempt is dropped from the transport log too, so the answer does not hint at
    // the member that was left out.
    for (const auto& attempt : *answer->envelope.meta.transport) EXPECT_EQ(attempt.repository_path, (root / "a").string());
    for (const auto& event : sink_.events()) EXPECT_NE(event.member_id, "mem_p");

    // Outside a lock run the same rejection is the member's failure.
    write_history_snapshot(root, "ws_ws", "s1", {{a.id, at(a, a.head)}, {hidden.id, at(hidden, hidden.head)}});
    const auto refused = run(root, materialize_request(Kind::snapshot, "s1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteRejected) << refused.error().debug();
    EXPECT_EQ(refused.error().member_id, "mem_p");
}

TEST_F(Materialize, AMovedLocalBranchIsNeverMovedBackAndSnapshotTargetsRewriteTheLock) {
    const auto a = remote_member("mem_a", "a", 3);
    const auto root = remote_workspace("ws", {a});
    qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), (root / "a").string()});
    const std::string old = qov_test::rev_parse(root / "a", "HEAD~2");
    // Now the local main is one commit past the remote's, and old lies three commits behind it.
    // Moving main to old would drop this commit from the branch.
    const std::string moved = qov_test::commit_file(root / "a", "local", "x\n", "local work");
    // The row names branch main at the old commit, a pair that the local main no longer matches.
    write_history_snapshot(root, "ws_ws", "s1", {{a.id, at(a, old)}});

    const auto answer = run(root, materialize_request(Kind::snapshot, "s1"));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(answer->envelope.members.size(), 1u);
    const auto& row = answer->envelope.members[0];
    EXPECT_EQ(row.lock_match, msg::LockMatchState::matches);
    EXPECT_FALSE(row.url_resolution) << "nothing was cloned";
    EXPECT_EQ(head_of(root / "a"), old);
    EXPECT_EQ(branch_of(root / "a"), "") << "detached";
    // The snapshot's commit is reached by detaching HEAD, and main keeps the local commit.
    EXPECT_EQ(qov_test::rev_parse(root / "a", "refs/heads/main"), moved);
    // Nothing is cloned, so there is no progress, and the count is exact.
    EXPECT_TRUE(sink_.events().size() == 4u) << "started, member started, member finished, finished";

    // The lock follows the snapshot: the member's observed row, detached at the old commit.
    const auto lock = read_lock(root);
    ASSERT_TRUE(lock) << lock.error().debug();
    const auto& locked = lock->members.at("mem_a");
    EXPECT_EQ(locked.commit, old);
    EXPECT_EQ(locked.detached, true);
    // The lock records what the checkout is after the run, not what the snapshot's row said: the
    // snapshot had branch main, the lock has none.
    EXPECT_FALSE(locked.branch);
    EXPECT_TRUE(std::holds_alternative<qov_core::artifact::ConfIntegrityVerdict::Matches>(
        qov_core::artifact::inspect_conf_integrity(root).value))
        << "the marker followed the lock";
}

TEST_F(Materialize, ALockTargetCreatesABranchAtItsRemoteTrackingCommit) {
    const auto a = remote_member("mem_a", "a", 3);
    // The lock will pin the first of three commits while the remote's main is two further on, so
    // the test can tell which of the two the new branch takes.
    const std::string old = qov_test::rev_parse(a.remote, "main~2");
    std::vector<ManifestMember> entries{manifest_entry(a)};
    const auto root = workspace("ws", entries, {{a.id, at(a, old)}});
    // Also a branch the remote does not have: created at the lock's commit.
    const auto answer = run(root, materialize_request(Kind::lock));
    ASSERT_TRUE(answer) << answer.error().debug();
    // The run succeeds although the member is not at the locked commit. The gap is reported in the
    // row as differs, not as an error, because the new branch starts at the commit of origin/main.
    EXPECT_EQ(answer->envelope.members[0].lock_match, msg::LockMatchState::differs);
    EXPECT_EQ(head_of(root / "a"), a.head);
    EXPECT_EQ(branch_of(root / "a"), "main");
}

// A workspace commit that is not pushed yet leaves the member's branch ahead of its remote and
// the lock at that commit: a lock target keeps the member there, on its branch.
TEST_F(Materialize, ALockTargetLeavesAnExistingBranchAtTheLocksCommit) {
    const auto a = remote_member("mem_a", "a", 3);
    const auto root = remote_workspace("ws", {a});
    qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), (root / "a").string()});
    const std::string ahead = qov_test::commit_file(root / "a", "local", "x\n", "not pushed yet");
    auto lock = read_lock(root);
    ASSERT_TRUE(lock) << lock.error().debug();
    // Points the lock at a commit that exists only in the local clone, so a run that relied on the
    // remote alone could not reach it.
    lock->members.at(a.id).commit = ahead;
    ASSERT_TRUE(qov_core::artifact::write_lock(root, *lock));

    const auto answer = run(root, materialize_request(Kind::lock));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.members[0].lock_match, msg::LockMatchState::matches);
    // The branch already stands at the locked commit, so it is neither reset to the remote's main
    // nor detached. This is the counterpart of the test above, where the branch had yet to be
    // created.
    EXPECT_EQ(head_of(root / "a"), ahead);
    EXPECT_EQ(branch_of(root / "a"), "main");
    EXPECT_EQ(qov_test::rev_parse(root / "a", "refs/remotes/origin/main"), a.head) << "the remote is not touched";
}

// A member left by a checkout cut short holds some files of the target commit over its branch's
// commit. Only a run may put that back and check out again; anything else in the worktree, or a
// dry run, gets the refusal and keeps every file.
TEST_F(Materialize, ACheckoutCutShortIsPutBackAndMadeAgainButNoUserChange) {
    // One state of the worktree before the run and what the run may do with it. Each case that
    // must complete ends at the target commit with nothing left to commit.
    struct Case {
        std::string name;
        std::string local_content;  // what the worktree's "local" holds before the run
        bool dry_run;
        bool completes;
        // The checkout wrote every file and the index, and was killed before it could move HEAD,
        // with the index lock still held: the way on is named, and nothing is touched before it.
        bool lock_left = false;
    };
    // The target holds "x\n" in the file local. Content that is a beginning of it, such as "x",
    // can come from a write that was cut off and may be replaced. "mine\n" is no such beginning,
    // and "x\nmine\n" goes on past the end of the target, so both count as the user's work. The
    // dry run has content that could be put back, but must not write.
    const std::vector<Case> cases{{"cut short", "x\n", false, true},
                                  {"killed after writing the index, holding its lock", "x\n", false, true, true},
                                  {"killed before writing the file", "", false, true},
                                  {"killed half way through the file", "x", false, true},
                                  {"the user's own file", "mine\n", false, false},
                                  {"the user's file going on past the target's", "x\nmine\n", false, false},
                                  {"cut short, dry run", "x\n", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position of the case in the vector, taken from its address, so the loop has to go by
        // reference. It gives each case its own member id and workspace, such as mem_a0 and ws0,
        // within the one temporary directory.
        const std::string n = std::to_string(&c - cases.data());
        const auto a = remote_member("mem_a" + n, "a", 3);
        const auto root = remote_workspace("ws" + n, {a});
        qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), (root / "a").string()});
        qov_test::write_file(root / "a/sub/more.txt", "more\n");
        // Stages sub/more.txt so that it goes into the same commit as local; the target then has
        // two new files, one of which the interrupted checkout never wrote.
        qov_test::git_ok(root / "a", {"add", "-A"});
        const std::string ahead = qov_test::commit_file(root / "a", "local", "x\n", "not pushed yet");
        auto lock = read_lock(root);
        ASSERT_TRUE(lock) << lock.error().debug();
        // A detached target: the checkout goes to the lock's commit itself.
        lock->members.at(a.id).commit = ahead;
        lock->members.at(a.id).branch.reset();
        ASSERT_TRUE(qov_core::artifact::write_lock(root, *lock));
        // Takes main, index and worktree back to the remote's commit. The commit in ahead is no
        // longer on the branch, but its objects are still in the repository, so the checkout needs
        // no remote.
        qov_test::git_ok(root / "a", {"reset", "-q", "--hard", "HEAD~1"});
        // The checkout toward `ahead` wrote one of its two new files before it stopped.
        qov_test::write_file(root / "a/local", c.local_content);
        auto request = materialize_request(Kind::lock);
        request.meta.dry_run = c.dry_run;
        if (c.lock_left) {
            // A checkout with a pathspec writes the files and the index but leaves HEAD where it
            // was, which is the state of a checkout killed just before its last step.
            qov_test::git_ok(root / "a", {"checkout", ahead, "--", "."});
            // Git creates this file while it writes the index and refuses to write if it is
            // already there. After a kill nobody removes it, and a program cannot tell for certain
            // that its owner is gone, so the user is asked to.
            const auto lock = root / "a/.git/index.lock";
            qov_test::write_file(lock, "");
            const std::string before = qov_test::git_ok(root / "a", {"status", "--porcelain"});
            const auto refused = run(root, request);
            ASSERT_FALSE(refused);
            EXPECT_THAT(refused.error().message, testing::HasSubstr("remove '" + lock.native() + "'"));
            std::filesystem::remove(lock);
            // Compared after the lock file is gone: the same status as before shows that the
            // refused run did not begin to put files back.
            EXPECT_EQ(qov_test::git_ok(root / "a", {"status", "--porcelain"}), before) << "touched before the refusal";
        }
        // For the case with the lock file this is the second run with the same request, which must
        // now get through.
        const auto answer = run(root, request);
        if (c.completes) {
            ASSERT_TRUE(answer) << answer.error().debug();
            EXPECT_EQ(head_of(root / "a"), ahead);
            EXPECT_EQ(qov_test::git_ok(root / "a", {"status", "--porcelain"}), "");
            EXPECT_EQ(qov_test::read_file(root / "a/sub/more.txt"), "more\n");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, qov_core::ErrorCode::DirtyMember) << answer.error().message;
            // A refusal must leave the user's content as it was, byte for byte, and HEAD at the
            // commit before the checkout.
            EXPECT_EQ(qov_test::read_file(root / "a/local"), c.local_content);
            EXPECT_EQ(head_of(root / "a"), a.head);
        }
    }
}

TEST_F(Materialize, ADryRunPlansWithoutEventsOrWrites) {
    const auto a = remote_member("mem_a", "a");
    const auto b = remote_member("mem_b", "b");
    auto root = remote_workspace("ws", {a, b});
    // Only b gets a checkout, so the one plan has to show both kinds of row: a clone for a and a
    // checkout for b.
    qov_test::git_ok(tmp_.path(), {"clone", "-q", b.remote.string(), (root / "b").string()});
    auto request = materialize_request(Kind::lock);
    request.meta.dry_run = true;
    const auto answer = run(root, request);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    ASSERT_EQ(answer->envelope.members.size(), 2u);
    const auto& clone = answer->envelope.members[0];
    const auto& checkout = answer->envelope.members[1];
    EXPECT_EQ(clone.status, msg::MemberStatus::planned);
    EXPECT_EQ(clone.planned_change->kind, msg::PlannedChangeKind::clone);
    EXPECT_EQ(clone.planned_change->commit, std::nullopt) << "the target commit goes in the ref name";
    EXPECT_EQ(clone.planned_change->ref_name, a.head);
    // The URL is worked out for the member that would be cloned, even though the dry run does not
    // contact the remote; the checkout row below has none.
    EXPECT_TRUE(clone.url_resolution);
    EXPECT_EQ(checkout.planned_change->kind, static_cast<msg::PlannedChangeKind>(4));
    EXPECT_FALSE(checkout.url_resolution);
    // The row says differs although b already stands at the commit the lock pins, as the next line
    // shows. A planned row therefore does not tell whether a real run would end in a match.
    EXPECT_EQ(checkout.lock_match, msg::LockMatchState::differs);
    EXPECT_EQ(checkout.resolved_state->commit, b.head);
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_FALSE(fs::exists(root / "a"));
    // Git may create the exclude file itself when the repository is made, so its presence proves
    // nothing; only a line for a would. The && also avoids reading a file that is not there.
    EXPECT_FALSE(fs::exists(root / ".git/info/exclude") &&
                 qov_test::read_file(root / ".git/info/exclude").find("/a/") != std::string::npos);
}

TEST_F(Materialize, ATagTargetServesTheMembersThatHoldTheTag) {
    const auto a = remote_member("mem_a", "a");
    const auto b = remote_member("mem_b", "b");
    const auto root = remote_workspace("ws", {a, b});
    for (const auto& m : {a, b}) qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root / m.path).string()});
    const std::string tagged = qov_test::rev_parse(root / "a", "HEAD~1");
    // The tag is set in the clone of a alone, so b is the member without it. It must be left out
    // of the answer, not make the run fail.
    qov_test::git_ok(root / "a", {"tag", "v1", tagged});

    const auto answer = run(root, materialize_request(Kind::tag, "v1"));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(answer->envelope.members.size(), 1u);
    EXPECT_EQ(answer->envelope.members[0].member_id, "mem_a");
    EXPECT_EQ(head_of(root / "a"), tagged);
    EXPECT_EQ(read_lock(root)->members.at("mem_a").commit, tagged);
    // Only the rows of members that took part are rewritten; b keeps its place in the lock.
    EXPECT_EQ(read_lock(root)->members.at("mem_b").commit, b.head) << "other rows stay";

    // A tag that one member lacks is no error, but a tag that no member holds is, and that error
    // names no member.
    const auto missing = run(root, materialize_request(Kind::tag, "v9"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), qov_core::ModelError(ErrorCode::TagNotFound, "tag 'v9' not found in any member"));
}

TEST_F(Materialize, RefusalsComeBeforeAnyChange) {
    const auto a = remote_member("mem_a", "a");
    const auto b = remote_member("mem_b", "b");
    const auto root = remote_workspace("ws", {a, b});
    qov_test::git_ok(tmp_.path(), {"clone", "-q", b.remote.string(), (root / "b").string()});
    // An untracked file is enough to make b dirty. Member a has no checkout, so a directory a
    // would show that cloning had begun before the refusal.
    qov_test::write_file(root / "b/dirt", "x");
    struct Case {
        std::string name;
        msg::MaterializeRequest request;
        ErrorCode code;
        std::string message;
    };
    // The member b is dirty in all five cases, yet the first four must be refused because of their
    // target. That fixes the order: the request is judged first, the worktrees after it.
    const Case cases[] = {
        {"head", materialize_request(Kind::head), ErrorCode::UnsupportedOperation, "target is not supported here"},
        {"reserved", materialize_request(Kind::reserved), ErrorCode::UnsupportedOperation,
         "target is not supported here"},
        {"unnamed snapshot", materialize_request(Kind::snapshot), ErrorCode::InvalidRequest,
         "snapshot target requires a name"},
        {"unnamed tag", materialize_request(Kind::tag), ErrorCode::InvalidRequest, "tag target requires a name"},
        {"dirty", materialize_request(Kind::lock), ErrorCode::DirtyMember, "member 'mem_b' has uncommitted changes"
         "; stash or commit them and run the command again (an interrupted checkout leaves such changes too; a stash keeps them)"},
    };
    // Refused runs change nothing, so all cases can use the one workspace.
    for (const Case& c : cases) {
        const auto answer = run(root, c.request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().code, c.code) << c.name;
        EXPECT_EQ(answer.error().message, c.message) << c.name;
        EXPECT_FALSE(fs::exists(root / "a")) << c.name;
    }
    // The force setting lets the dirty member be checked out; checkout itself keeps its file.
    auto forced = materialize_request(Kind::lock);
    forced.meta.policy = msg::OperationPolicy{};
    // The same lock request that was refused as dirty above goes through with this policy. It
    // lifts the refusal but does not delete the untracked file.
    forced.meta.policy->destructive = msg::DestructiveBehavior::allow;
    ASSERT_TRUE(run(root, forced));
    EXPECT_TRUE(fs::exists(root / "b/dirt"));

    fs::remove(root / "qov.conf/qov.lock.yml");
    // With -a the commit takes in the deletion, so the workspace's repository has no uncommitted
    // change left when the run looks for the lock.
    qov_test::git_ok(root, {"commit", "-qam", "no lock"});
    const auto no_lock = run(root, materialize_request(Kind::lock));
    ASSERT_FALSE(no_lock);
    EXPECT_EQ(no_lock.error(), qov_core::ModelError(ErrorCode::LockNotFound, "lock not found"));
}

TEST_F(Materialize, AnIdentityOverrideForARemoteNoCloneUsesIsRefusedEvenOnADryRun) {
    const auto a = remote_member("mem_a", "a");
    const auto root = remote_workspace("ws", {a});
    const auto key = dir("keys/id_test");
    // The text does not matter: the refusal has to come from the remote's name, as the manifest
    // knows only origin and the override is for upstream.
    qov_test::write_file(key, "not really a key\n");
    // The dry run comes first and must be refused as well, so that a plan is not accepted which
    // the real run would then reject.
    for (bool dry_run : {true, false}) {
        auto request = materialize_request(Kind::lock);
        request.meta.dry_run = dry_run;
        request.meta.transport = msg::TransportOptions{std::nullopt, {{"upstream", key.string()}}, std::nullopt};
        const auto refused = run(root, request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "SSH identity override names unused remote upstream")
            << refused.error().debug();
    }
    EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(Materialize, AMemberWithoutAFetchRemoteIsCheckedOutButNeverCloned) {
    const auto a = remote_member("mem_a", "a", 2);
    auto entry = manifest_entry(a);
    // Turns off fetching for the single remote. That rules out a clone, but a member that is
    // already there needs none.
    entry.remotes[0].fetch = false;
    const std::string older = qov_test::rev_parse(a.remote, "main~1");
    const auto root = workspace("ws", {entry}, {{a.id, at(a, older)}});
    const auto refused = run(root, materialize_request(Kind::lock));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qov_core::ModelError(ErrorCode::MissingRemote, "member has no fetch remote"));

    // Supplies by hand the checkout the run may not make. The same request that failed above must
    // then succeed.
    qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), (root / "a").string()});
    const auto checked_out = run(root, materialize_request(Kind::lock));
    ASSERT_TRUE(checked_out) << checked_out.error().debug();
    // Without a fetch remote the branch follows "origin", which the clone has.
    EXPECT_EQ(head_of(root / "a"), a.head);
    // The lock pins the older commit, main~1, while the branch stands at the remote's newest, so
    // the row reports the difference.
    EXPECT_EQ(checked_out->envelope.members[0].lock_match, msg::LockMatchState::differs);
}

TEST(TagError, OnlyRequestAndTagRefusalsBecomeBareTagInvalid) {
    using qov_core::ModelError;
    // The member moves into the message text and the error keeps no member fields, so equality
    // with a plainly built TagInvalid holds only if both steps were done.
    EXPECT_EQ(tag_error(ModelError(ErrorCode::InvalidRequest, "bad").with_member("mem_a", "a")),
              ModelError(ErrorCode::TagInvalid, "member 'mem_a' at 'a': bad"));
    // An error with another code, here a rejection by the remote, comes back unchanged and still
    // names its member.
    const ModelError other = ModelError(ErrorCode::RemoteRejected, "no").with_member("mem_a", "a");
    EXPECT_EQ(tag_error(other), other);
}

// Rows that arrive from elsewhere must not steer a clone, checkout or removal outside the
// members' places.
TEST_F(Materialize, RowPathsOutsideTheWorkspaceFailBeforeAnyClone) {
    const auto a = remote_member("mem_a", "a");
    const auto root = remote_workspace("ws", {a});
    // The braces stand for the path and are filled in for each round, so the lock and the snapshot
    // below carry exactly the same row.
    const std::string row = "members:\n  mem_a:\n    path: {}\n    source_id: src_a\n    source_kind: git\n"
                            "    commit: " + a.head + "\n";
    // The first path climbs out of the workspace. The second stays inside it but points into .qov,
    // where the workspace keeps its own state, so being under the root is not enough.
    for (const std::string path : {"../x", ".qov/x"}) {
        std::string text = row;
        text.replace(text.find("{}"), 2, path);
        qov_test::write_file(root / "qov.conf/qov.lock.yml", "schema: qov.lock/v0\nworkspace_id: ws_ws\n"
                                                              "manifest_schema: qov.workspace/v0\n" + text);
        // The lock was overwritten as plain text, behind the back of the code that normally writes
        // it. Bringing the marker into line leaves the path as the one thing wrong with the
        // workspace.
        ASSERT_TRUE(qov_core::artifact::refresh_conf_integrity_marker(root));
        const auto by_lock = run(root, materialize_request(Kind::lock));
        ASSERT_FALSE(by_lock) << path;
        EXPECT_NE(by_lock.error().message.find("member path"), std::string::npos) << by_lock.error().debug();

        // The same row now comes in through a snapshot, with the rest of the file well formed so
        // that parsing gets as far as the member.
        qov_test::write_file(root / "qov.conf/snapshots/s1.yaml",
                             "schema: qov.snapshot/v0\nworkspace_id: ws_ws\nsnapshot_id: s1\ncreated_at: unix-ms:1\n"
                             "created_by: {actor_id: bob}\nselected_members: [mem_a]\n" + text);
        const auto by_snapshot = run(root, materialize_request(Kind::snapshot, "s1"));
        ASSERT_FALSE(by_snapshot) << path;
        EXPECT_NE(by_snapshot.error().message.find("member path"), std::string::npos) << by_snapshot.error().debug();
    }
    // Where ../x would have ended up, seen from the workspace root. Together with the two checks
    // below it shows that neither the bad paths nor the good member were cloned.
    EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
    EXPECT_FALSE(fs::exists(root / ".qov/x"));
    EXPECT_FALSE(fs::exists(root / "a"));
    // Not even a started event: the rows are judged before the operation is announced.
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Materialize, AnExplicitSchemeIsRememberedAndABrokenRecordStopsUnnamedRuns) {
    namespace scheme = qov_core::workspace_ops::url_scheme_state;
    const auto a = remote_member("mem_a", "a");
    const auto root = remote_workspace("ws", {a});
    const fs::path file = scheme::url_scheme_path(root);

    auto https = materialize_request(Kind::lock);
    // The remote is a plain path, so the choice of https does not hinder the clone, yet it must
    // still be recorded for the workspace.
    https.meta.transport = msg::TransportOptions{std::nullopt, {}, msg::UrlScheme::https};
    const auto first = run(root, https);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->envelope.members[0].url_resolution->scheme_source, msg::UrlSchemeSource::invocation);
    EXPECT_EQ(first->envelope.members[0].url_resolution->url_scheme, msg::UrlScheme::https);
    const std::string recorded = qov_test::read_file(file);
    // Compares only these two lines, which do not change from run to run, and not the whole file.
    EXPECT_NE(recorded.find("scheme: https\nrecorded_by: materialize\n"), std::string::npos) << recorded;

    // Without a checkout the second run has to clone again, and only a cloned member carries the
    // URL resolution that shows where the scheme came from.
    fs::remove_all(root / "a");
    const auto second = run(root, materialize_request(Kind::lock));
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(second->envelope.members[0].url_resolution->scheme_source, msg::UrlSchemeSource::workspace);
    // Using the remembered scheme must not write the record anew; its content stays what the first
    // run put there.
    EXPECT_EQ(qov_test::read_file(file), recorded);

    // The value manifest is valid as an option but not as a record: asking for it means keeping no
    // preference, so a file that says so is treated as unreadable.
    qov_test::write_file(file, "schema: qov.url-scheme/v1\nscheme: manifest\nrecorded_by: clone\nrecorded_at_ms: 1\n");
    const auto refused = run(root, materialize_request(Kind::lock));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message,
              "workspace URL-scheme preference " + file.string() +
                  " is unreadable: a recorded preference must be ssh or https; delete the file, or run with "
                  "--url-scheme manifest to clear it");

    auto manifest = materialize_request(Kind::lock);
    manifest.meta.transport = msg::TransportOptions{std::nullopt, {}, msg::UrlScheme::manifest};
    // An explicit scheme gets past the broken record that stopped the run above, and manifest also
    // removes the file, which is the way out that the error message offers.
    ASSERT_TRUE(run(root, manifest));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Materialize, PullSnapshotAnswersMaterializeRowsUnderItsOwnAction) {
    const auto a = remote_member("mem_a", "a");
    const auto root = remote_workspace("ws", {a});
    write_history_snapshot(root, "ws_ws", "s1", {{a.id, at(a, a.head)}});
    msg::PullSnapshotRequest request{request_meta(), "s1"};
    auto git = qov_core::git::Git2Repository::make();
    // Calls the runner directly because the fixture's run takes only materialize requests; the
    // backend and the sink are wired up in the same way.
    const auto answer = qov_test::run_command(msg::ActionKind::PullSnapshot, handle_pull_snapshot, qov_test::with_events(qov_test::grounds_of(git), sink_), root, request, "op_" + request.meta.request_id);
    ASSERT_TRUE(answer) << answer.error().debug();
    // The rows are those a snapshot materialize would give, but the answer must carry the action
    // and the request id of the caller's own command.
    EXPECT_EQ(answer->envelope.meta.action, msg::ActionKind::PullSnapshot);
    EXPECT_EQ(answer->envelope.meta.request_id, request.meta.request_id);
    EXPECT_EQ(answer->envelope.meta.transport->size(), 1u);
    ASSERT_EQ(answer->envelope.members.size(), 1u);
    EXPECT_EQ(answer->envelope.members[0].lock_match, msg::LockMatchState::matches);
    EXPECT_EQ(head_of(root / "a"), a.head);

    // An unknown snapshot must give the plain error without a member, just as the name alone
    // decides it.
    msg::PullSnapshotRequest missing{request_meta(), "nope"};
    const auto refused = qov_test::run_command(msg::ActionKind::PullSnapshot, handle_pull_snapshot, qov_test::with_events(qov_test::grounds_of(git), sink_), root, missing, "op_" + missing.meta.request_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qov_core::ModelError(ErrorCode::SnapshotNotFound, "snapshot not found"));
}

}  // namespace
