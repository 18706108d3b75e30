/*
 * Runs the materialize command with a branch target against real git repositories and checks the
 * answer, the lock and the checkouts together. The fixture prepares a workspace whose two members
 * rest on main while a local branch topic waits one commit ahead, so a successful run has to move
 * both. Requests go through run, which hands them to the handler with the collecting sink
 * attached. The tests cover a real switch, a dry run that must change nothing, and requests that
 * must be refused before the first member is touched. Expected commits are read from git itself
 * and not from the answer, so a wrong row cannot confirm itself.
 */
#include <gtest/gtest.h>

#include "artifact/lock.hpp"
#include "checkouts_fixture.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_materialize;
using qov_core::ErrorCode;
using qov_core::ModelError;
using Kind = msg::MaterializeTargetKind;

class MaterializeBranch : public CheckoutsTest {
protected:
    // Makes a new git backend for each call, so a later run in the same test sees the repositories
    // as they are on disk then. The sink is shared by all calls, so its events add up over a test.
    qov_core::Result<msg::MaterializeResponse> run(const fs::path& root, msg::MaterializeRequest request) {
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Materialize, handle_materialize, qov_test::with_events(qov_test::grounds_of(git), sink_), root, std::move(request), "op_" + request.meta.request_id);
    }

    // Members a and b, each with a branch "topic" one commit ahead of main.
    fs::path topic_workspace() {
        const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
        for (const char* path : {"a", "b"}) {
            qov_test::git_ok(root / path, {"checkout", "-q", "-b", "topic"});
            qov_test::commit_file(root / path, "t", "topic\n", "topic");
            // Going back to main is what gives the run something to do: topic stays behind as a
            // local branch holding the extra file t, and main remains one commit short of it.
            qov_test::git_ok(root / path, {"checkout", "-q", "main"});
        }
        return root;
    }

    // Lives as long as the test, so an empty sink at the end speaks for every run the test made.
    CollectingSink sink_;
};

TEST_F(MaterializeBranch, SwitchesEveryMemberAndRecordsItInTheLockWithoutEvents) {
    const auto root = topic_workspace();
    const auto answer = run(root, materialize_request(Kind::branch, "topic"));
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto& envelope = answer->envelope;
    EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(envelope.members.size(), 2u);
    const auto lock = qov_core::artifact::read_lock(root);
    ASSERT_TRUE(lock) << lock.error().debug();
    // The rows are expected in member order, mem_a then mem_b; the pairing with the paths rests on
    // that.
    for (const auto& [row, path] : {std::pair{envelope.members[0], "a"}, std::pair{envelope.members[1], "b"}}) {
        const std::string tip = qov_test::rev_parse(root / path, "topic");
        EXPECT_EQ(branch_of(root / path), "topic");
        EXPECT_EQ(row.status, msg::MemberStatus::ok);
        EXPECT_EQ(row.lock_match, msg::LockMatchState::matches);
        ASSERT_TRUE(row.resolved_state);
        EXPECT_EQ(row.resolved_state->branch, "topic");
        EXPECT_EQ(row.resolved_state->commit, tip);
        // at() throws when the lock has no row for the member, so a missing row fails the test
        // here and is not compared as an empty one.
        const auto& locked = lock->members.at(row.member_id);
        EXPECT_EQ(locked.branch, "topic");
        EXPECT_EQ(locked.commit, tip);
        EXPECT_EQ(locked.detached, false);
    }
    // The sink was attached, so an empty list means that a branch target emits nothing, unlike the
    // lock target, whose runs report started and finished.
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_FALSE(fs::exists(root / ".qov/url-scheme.yml")) << "the URL-scheme preference is not recorded";
}

TEST_F(MaterializeBranch, ADryRunPlansFromTheLockBranchToTheRequestedOne) {
    const auto root = topic_workspace();
    // Puts b on topic while its lock row still says main. The plan must take its starting point
    // from the lock, so it is expected to read main to topic although the checkout has already
    // made that move.
    qov_test::git_ok(root / "b", {"checkout", "-q", "topic"});
    // The file t was committed on topic, so this edits a tracked file. It does not block the plan
    // because b already stands at the commit of the branch; the row just reports the state as
    // dirty.
    qov_test::write_file(root / "b/t", "dirty at the branch's own commit\n");
    const std::string lock_before = qov_test::read_file(root / "qov.conf/qov.lock.yml");
    auto request = materialize_request(Kind::branch, "topic");
    request.meta.dry_run = true;
    const auto answer = run(root, request);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    ASSERT_EQ(answer->envelope.members.size(), 2u);
    const auto& row = answer->envelope.members[1];
    EXPECT_EQ(row.member_id, "mem_b");
    EXPECT_EQ(row.member_path, "b");
    EXPECT_EQ(row.status, msg::MemberStatus::planned);
    EXPECT_EQ(row.lock_match, msg::LockMatchState::differs);
    EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
    ASSERT_TRUE(row.planned_change);
    EXPECT_EQ(static_cast<int>(row.planned_change->kind), 4);
    EXPECT_EQ(row.planned_change->commit, "main") << "the lock's branch";
    // For a branch plan the two fields hold branch names: commit carries the one in the lock,
    // ref_name the one asked for.
    EXPECT_EQ(row.planned_change->ref_name, "topic");
    ASSERT_TRUE(row.resolved_state);
    EXPECT_EQ(row.resolved_state->commit, qov_test::rev_parse(root / "b", "topic"));
    EXPECT_EQ(row.resolved_state->dirty, true);
    EXPECT_EQ(branch_of(root / "a"), "main");
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.lock.yml"), lock_before);
}

TEST_F(MaterializeBranch, RefusalsComeBeforeAnySwitch) {
    const auto root = topic_workspace();
    // b has the branch only as a remote-tracking one.
    qov_test::git_ok(root / "b", {"update-ref", "refs/remotes/origin/other", "HEAD"});
    // Now a could switch to other but b could not, since a remote-tracking ref does not count as
    // the branch. The error must name mem_b, and a must still be on main, which shows that the
    // members are checked before the first one is switched.
    qov_test::git_ok(root / "a", {"branch", "other"});
    // One refused request with the exact error it must give. The setup runs just before the
    // request, and by default does nothing.
    struct Case {
        std::string name;
        msg::MaterializeRequest request;
        ModelError error;
        std::function<void()> setup = [] {};
    };
    auto ssh = materialize_request(Kind::branch, "topic");
    ssh.meta.transport = msg::TransportOptions{};
    ssh.meta.transport->ssh_identity = "~/.ssh/id_test";
    const Case cases[] = {
        {"no name", materialize_request(Kind::branch), ModelError(ErrorCode::InvalidRequest, "branch target requires a name")},
        {"only remote-tracking", materialize_request(Kind::branch, "other"),
         ModelError(ErrorCode::GitCommandFailed, "branch 'other' not found").with_member("mem_b", "b")},
        {"ssh identity", ssh,
         ModelError(ErrorCode::UnsupportedOperation,
                    "SSH identity options require a network operation; this operation does not use network "
                    "credentials")},
        {"dirty elsewhere", materialize_request(Kind::branch, "topic"),
         ModelError(ErrorCode::DirtyMember, "has uncommitted changes").with_member("mem_b", "b"),
         [&] { qov_test::write_file(root / "b/f0", "edited\n"); }},
        {"checkout gone", materialize_request(Kind::branch, "topic"),
         qov_core::model::member_not_found("mem_b", "member 'mem_b' is not materialized"),
         [&] { fs::remove_all(root / "b"); }},
    };
    // The cases share one workspace and nothing is undone between them, so their order matters: b
    // is edited in the fourth case and deleted in the fifth, and a case placed after those would
    // meet their damage.
    for (const Case& c : cases) {
        c.setup();
        const auto answer = run(root, c.request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name << ": " << answer.error().debug();
        // Member a has no fault of its own in the later cases, so a run that switched members one
        // by one would leave it on topic here.
        EXPECT_EQ(branch_of(root / "a"), "main") << c.name;
    }
    EXPECT_TRUE(sink_.events().empty());
}

}  // namespace
