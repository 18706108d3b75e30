/*
 * Runs the whole push command on a workspace with real bare remotes and compares its answer with
 * what the remotes hold afterwards. The fixture leaves each member and the root with a commit
 * their remotes lack, so a push has something to publish and a refusal can be proven by a remote
 * that did not move. Progress events are collected in a sink, which shows the order of work and,
 * for refused or dry runs, that none began.
 */
#include <gtest/gtest.h>

#include "materialize_fixture.hpp"
#include "operation/event_emitter.hpp"
#include "workspace_ops/push_member.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::push_member;
using qov_core::ErrorCode;
using Status = msg::MemberStatus;
using EventKind = qov_core::operation::eventemitter::EventKind;

// A workspace with a bare origin of its own and members a and libs/b cloned from their bare
// remotes, each member one local commit ahead, and the root's committed lock pinning those
// unpublished commits.
class Pushing : public MaterializeTest {
protected:
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 1);
        b_ = remote_member("mem_b", "libs/b", 1);
        root_ = remote_workspace("ws", {a_, b_});
        root_remote_ = dir("remotes/ws.git");
        qov_test::git_ok(tmp_.path(), {"init", "-q", "--bare", root_remote_.string()});
        qov_test::git_ok(root_, {"remote", "add", "origin", root_remote_.string()});
        auto lock = *qov_core::artifact::read_lock(root_);
        for (const auto& m : {a_, b_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
            // The commit is made in the clone and never pushed, and its id replaces the one in the
            // lock, so the lock points at something the remote can't deliver yet.
            lock.members.at(m.id).commit = qov_test::commit_file(root_ / m.path, "next.txt", "n\n", "next");
        }
        ASSERT_TRUE(qov_core::artifact::write_lock(root_, lock));
        qov_test::git_ok(root_, {"add", "-A", "qov.conf"});
        // The lock has to be committed as well, because the refusal of a root-only push is about
        // the committed pins.
        qov_test::git_ok(root_, {"commit", "-q", "-m", "pin"});
    }

    // Runs the handler through run_command, with events going to sink_. Without a selection the
    // members and the root are all pushed.
    qov_core::Result<msg::PushResponse> push(std::optional<msg::Selection> selection = {}, bool dry_run = false) {
        msg::PushRequest request;
        request.meta = request_meta();
        request.meta.dry_run = dry_run;
        request.meta.selection = std::move(selection);
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Push, handle_push, qov_test::with_events(qov_test::grounds_of(git), sink_), root_, request, "op_" + request.meta.request_id);
    }

    // Cuts the output to the 40 characters of the id, dropping the newline. An empty string means
    // the bare repository has no main, as is the case for the root's remote before its first push.
    static std::string remote_main(const fs::path& bare) {
        const auto run = qov_test::run_git_in(bare, {"rev-parse", "--verify", "-q", "refs/heads/main"});
        return run.exit_code == 0 ? run.out.substr(0, 40) : "";
    }

    CollectingSink sink_;
    RemoteMember a_, b_;
    fs::path root_, root_remote_;
};

TEST_F(Pushing, AFullPushPublishesTheMembersFirstAndTheRootLast) {
    const auto answer = push();
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto& envelope = answer->envelope;
    EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(envelope.members.size(), 3u);
    EXPECT_EQ(envelope.members[0].member_id, "mem_a");
    EXPECT_EQ(envelope.members[1].member_id, "mem_b");
    EXPECT_EQ(envelope.members[2].member_id, "@root");
    for (const auto& row : envelope.members) {
        EXPECT_EQ(row.status, Status::ok) << row.member_id << (row.error ? row.error->message : "");
        EXPECT_FALSE(row.planned_change);
    }
    EXPECT_EQ(remote_main(a_.remote), qov_test::rev_parse(root_ / "a", "HEAD"));
    EXPECT_EQ(remote_main(b_.remote), qov_test::rev_parse(root_ / "libs/b", "HEAD"));
    EXPECT_EQ(remote_main(root_remote_), qov_test::rev_parse(root_, "HEAD"));

    const auto events = sink_.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, static_cast<std::int64_t>(EventKind::OperationStarted));
    EXPECT_EQ(events.back().kind, static_cast<std::int64_t>(EventKind::OperationFinished));
    // The root starts only after every member finished.
    EXPECT_EQ(events[events.size() - 3].member_id, "@root");
    EXPECT_EQ(events.size(), 8u);
}

TEST_F(Pushing, ARootOnlyPushWithUnpublishedPinsIsRefusedAndPushesNothing) {
    const auto answer = push(members_selection({"@root"}));
    // The command itself succeeds; the refusal is carried by the envelope's status and its row,
    // not by an error result.
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Rejected);
    ASSERT_EQ(answer->envelope.members.size(), 1u);
    const auto& row = answer->envelope.members[0];
    EXPECT_EQ(row.status, Status::rejected);
    ASSERT_TRUE(row.error);
    const std::string pinned = qov_test::rev_parse(root_ / "a", "HEAD");
    // Publishing the root alone would hand out a lock whose commits nobody else can fetch. The
    // message names the first such member and its pinned commit.
    EXPECT_NE(row.error->message.find("cannot prove member mem_a commit " + pinned +
                                      " is available at its committed fetch remote origin"),
              std::string::npos)
        << row.error->message;
    EXPECT_EQ(remote_main(root_remote_), "");
    EXPECT_EQ(remote_main(a_.remote), a_.head);
}

TEST_F(Pushing, AMemberThatIsNotMaterializedRejectsTheWholePushWithoutEvents) {
    // Moving the clone away leaves b declared in the workspace but absent at its path.
    fs::rename(root_ / "libs/b", root_ / "libs/b-away");
    const auto answer = push();
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Rejected);
    const auto& rows = answer->envelope.members;
    ASSERT_EQ(rows.size(), 3u);
    // The healthy member keeps its planned status: all targets are checked before the first push,
    // so one rejection leaves every remote as it was.
    EXPECT_EQ(rows[0].status, Status::planned);
    EXPECT_EQ(rows[1].status, Status::rejected);
    ASSERT_TRUE(rows[1].error);
    EXPECT_EQ(rows[1].error->message, "member is not materialized");
    EXPECT_EQ(remote_main(a_.remote), a_.head);
    EXPECT_EQ(remote_main(root_remote_), "");
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Pushing, ADryRunAnswersThePlanAndTouchesNothing) {
    const auto answer = push({}, true);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    for (const auto& row : answer->envelope.members) EXPECT_EQ(row.status, Status::planned) << row.member_id;
    // No remote was contacted for pushing, so there is no transport information to report.
    EXPECT_FALSE(answer->envelope.meta.transport);
    EXPECT_EQ(remote_main(a_.remote), a_.head);
    EXPECT_TRUE(sink_.events().empty());
}

}  // namespace
