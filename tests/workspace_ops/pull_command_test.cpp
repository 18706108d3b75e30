/*
 * Runs the pull command on a workspace with two members, mem_a at a and mem_b at libs/b, and calls
 * some of its stages directly. Without merge the root is pulled first and the members follow from
 * its new manifest and lock; with merge the members are read from the remote root and the root
 * moves only after the barrier. Member pulls check and fetch first, then a barrier compares the
 * planned refs with the current ones, and only then are the members changed in plan order. A
 * refusal up to the barrier therefore leaves the members at their commits, while a failure after
 * it keeps what was already moved. The tests read the outcome from the answer, the refs, the lock
 * file and the events in the fixture's sink.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "filesystem/native/native_file_system.hpp"
#include "git/crash_points.hpp"
#include "operation/event_emitter.hpp"
#include "pull_fixture.hpp"
#include "support/change_at_label.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace_ops/handle_commit.hpp"
#include "workspace_ops/pull_head_barrier.hpp"
#include "workspace_ops/pull_head_merge_preflight.hpp"
#include "workspace_ops/push_member.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::pull_head_member_preflight;
using namespace qov_core::workspace_ops::pull_head_plan;
using qov_core::ErrorCode;
using EventKind = qov_core::operation::eventemitter::EventKind;
using Sync = msg::SyncBehavior;
using Status = msg::MemberStatus;

// The token @root picks the workspace root alone, and the answer to such a pull has no member
// rows.
msg::Selection only(std::vector<std::string> tokens) {
    msg::Selection selection;
    selection.members = std::move(tokens);
    return selection;
}

// The transport operations logged for one repository, in order.
std::vector<msg::TransportOperation> attempts(const std::optional<std::vector<msg::TransportObservation>>& log,
                                              const fs::path& repository) {
    std::vector<msg::TransportOperation> out;
    // An unset log and a log without this repository both give an empty list, so a test that
    // expects attempts fails in either case.
    if (!log) return out;
    for (const auto& attempt : *log) {
        if (fs::path(attempt.repository_path) == repository) out.push_back(attempt.operation);
    }
    return out;
}

std::vector<EventKind> kinds(const std::vector<msg::OperationEvent>& events) {
    std::vector<EventKind> out;
    // Events carry their kind as a plain integer, so it is cast back to the enum before it can be
    // compared with named kinds.
    for (const auto& event : events) out.push_back(static_cast<EventKind>(event.kind));
    return out;
}

class Pulling : public PullTest {
protected:
    // The lock text of the root with one row's commit replaced, written without its integrity
    // marker: an upstream change of the lock file alone.
    static void write_lock_only(const fs::path& root, const std::string& member_id, const std::string& commit) {
        auto lock = read_lock_ok(root);
        // at() throws for an unknown id, so a mistyped member ends the test and does not add a new
        // row.
        lock.members.at(member_id).commit = commit;
        qov_test::write_file(root / "qov.conf/qov.lock.yml", *lock.to_yaml());
    }

    // Commits what is staged in the root of A and pushes it to the root's remote.
    void publish_root(const std::string& message) {
        // The caller has to stage something first: git commit fails when the index equals HEAD,
        // and git_ok is there to catch that.
        qov_test::git_ok(root_, {"commit", "-q", "-m", message});
        qov_test::git_ok(root_, {"push", "-q", "origin", "main"});
    }
};

TEST_F(Pulling, ASecondCheckoutTakesTheRootFirstThenTheMembersAndASecondPullIsANoop) {
    // Cloned before the upstream work, so this checkout starts one step behind both the root and
    // member a.
    const auto other = clone_workspace("other");
    // Upstream work made by the system itself: a member commit with its workspace commit, pushed.
    qov_test::write_file(root_ / "a/feature.txt", "feature\n");
    qov_test::git_ok(root_ / "a", {"add", "feature.txt"});
    msg::CommitRequest commit;
    commit.meta = request_meta();
    commit.message = "feature";
    auto git = qov_core::git::Git2Repository::make();
    const auto committed =
        qov_test::run_command(msg::ActionKind::Commit, qov_core::workspace_ops::handle_commit::handle_commit, qov_test::grounds_of(git), root_, commit, "op_" + commit.meta.request_id);
    ASSERT_TRUE(committed) << committed.error().debug();
    msg::PushRequest push;
    push.meta = request_meta();
    CollectingSink push_sink;
    const auto pushed = qov_test::run_command(msg::ActionKind::Push, qov_core::workspace_ops::push_member::handle_push, qov_test::with_events(qov_test::grounds_of(git), push_sink), root_, push, "op_" + push.meta.request_id);
    ASSERT_TRUE(pushed) << pushed.error().debug();
    // Checked before the pull, because a push that reached only some of the repositories would
    // make the comparisons below fail for a reason that has nothing to do with pulling.
    ASSERT_EQ(pushed->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);

    const auto answer = pull(other);
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto& envelope = answer->envelope;
    EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(envelope.members.size(), 2u);
    EXPECT_EQ(envelope.members[0].member_id, "mem_a");
    EXPECT_EQ(envelope.members[0].status, Status::ok);
    EXPECT_EQ(envelope.members[0].lock_match, msg::LockMatchState::matches);
    EXPECT_EQ(envelope.members[1].member_id, "mem_b");
    // Nothing changed upstream for b, so it is already where the pull wants it, and its row says
    // noop while the whole pull is still Ok because of a.
    EXPECT_EQ(envelope.members[1].status, Status::noop);
    EXPECT_EQ(head_of(other), head_of(root_));
    EXPECT_EQ(head_of(other / "a"), head_of(root_ / "a"));
    EXPECT_EQ(read_lock_ok(other), read_lock_ok(root_));
    // The lock the pull wrote is the one the upstream commit holds, so nothing is left to commit.
    EXPECT_TRUE(clean(other)) << qov_test::git_ok(other, {"status", "--porcelain"});
    // The reflog text tells how main got to its new commit: a reset or a merge would end at the
    // same id with other words here.
    EXPECT_EQ(qov_test::git_ok(other, {"reflog", "show", "-1", "--format=%gs", "main"}), "qov fast-forward");

    const auto events = sink_.events();
    EXPECT_EQ(events.front().kind, static_cast<std::int64_t>(EventKind::OperationStarted));
    EXPECT_EQ(events.back().kind, static_cast<std::int64_t>(EventKind::OperationFinished));
    // The count is two although b had nothing to do, so a noop member is announced and finished
    // like one that moved.
    EXPECT_EQ(std::ranges::count(kinds(events), EventKind::MemberStarted), 2);
    EXPECT_EQ(std::ranges::count(kinds(events), EventKind::MemberFinished), 2);
    EXPECT_EQ(std::ranges::count(kinds(events), EventKind::MemberProgress), 0);

    const auto again = pull(other);
    ASSERT_TRUE(again) << again.error().debug();
    // The aggregate turns to Noop only now that neither the root nor a member moved. The clean
    // check after it shows that the lock was not written with other content either.
    EXPECT_EQ(again->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
    for (const auto& row : again->envelope.members) EXPECT_EQ(row.status, Status::noop) << row.member_id;
    EXPECT_TRUE(clean(other));
}

TEST_F(Pulling, ADirtyMemberFailsBeforeAnyFetchUnlessThePullOnlyFetches) {
    // b gets upstream work so that a fetch would be visible: its remote-tracking ref, saved in the
    // next line, would move to the new commit.
    const std::string b_remote = push_upstream(b_.remote, "up.txt");
    const std::string b_tracking = qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main");
    qov_test::write_file(root_ / "a/f0", "edited\n");

    const auto refused = pull(root_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().message, "member 'mem_a' has uncommitted changes"
                                       "; stash or commit them and run the command again (an interrupted checkout leaves such changes too; a stash keeps them)");
    // b comes after a, and its remote had been contacted by the time a was refused. The log below
    // shows that this was a read of the advertisement and not a fetch, which is why the ref did
    // not move.
    EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main"), b_tracking);
    ASSERT_TRUE(refused.error().response_meta);
    EXPECT_EQ(attempts(refused.error().response_meta->transport, root_ / "libs/b"),
              std::vector{msg::TransportOperation::ReadAdvertisement});
    // Pass 1 emits nothing; only the start of the operation was announced.
    EXPECT_EQ(kinds(sink_.events()), std::vector<EventKind>{EventKind::OperationStarted});

    // Fetching does not touch the index or the files, so local edits in a are no obstacle in this
    // mode.
    const auto fetched = pull(root_, sync_policy(Sync::fetch_only));
    ASSERT_TRUE(fetched) << fetched.error().debug();
    EXPECT_EQ(fetched->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    const auto& rows = fetched->envelope.members;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, Status::noop);
    EXPECT_EQ(rows[1].status, Status::ok);
    ASSERT_TRUE(rows[1].planned_change);
    EXPECT_EQ(rows[1].planned_change->message, "fetched; not integrated (fetch-only)");
    // The two checks belong together: the tracking ref has the upstream commit, while b's own
    // branch still stands at the old one.
    EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main"), b_remote);
    EXPECT_EQ(head_of(root_ / "libs/b"), b_.head);
    EXPECT_EQ(attempts(fetched->envelope.meta.transport, root_ / "libs/b"),
              (std::vector{msg::TransportOperation::ReadAdvertisement, msg::TransportOperation::Fetch}));
    // The dirty member's row tells the lock so.
    EXPECT_EQ(read_lock_ok(root_).members.at("mem_a").dirty, true);
}

TEST_F(Pulling, AMemberTargetWithoutALockRowFailsBeforeAnyMemberIsFetched) {
    auto lock = read_lock_ok(root_);
    // Only the lock row goes, the manifest still lists b. The change is committed because an
    // edited lock would leave the root dirty, which is a refusal of its own.
    lock.members.erase("mem_b");
    ASSERT_TRUE(qov_core::artifact::write_lock(root_, lock));
    qov_test::git_ok(root_, {"commit", "-q", "-am", "b unlocked"});
    // Gives a something to fetch, so an unchanged tracking ref afterwards proves that no fetch was
    // made and not merely that there was nothing new.
    push_upstream(a_.remote, "up.txt");
    const std::string a_tracking = qov_test::rev_parse(root_ / "a", "refs/remotes/origin/main");

    const auto refused = pull(root_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::LockNotFound);
    EXPECT_EQ(refused.error().message, "lock record missing for member 'mem_b'");
    EXPECT_EQ(qov_test::rev_parse(root_ / "a", "refs/remotes/origin/main"), a_tracking);
    // This refusal comes even before the start of the operation is announced, unlike the one for a
    // dirty member, which leaves one OperationStarted event.
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Pulling, AFailingMemberActionKeepsTheMembersBeforeItAndLeavesTheLockFile) {
    const std::string a_remote = push_upstream(a_.remote, "up.txt");
    push_upstream(b_.remote, "up.txt");
    // Another Git process holds b's index: b can be planned but not moved.
    qov_test::write_file(root_ / "libs/b/.git/index.lock", "");
    const std::string lock_text = qov_test::read_file(root_ / "qov.conf/qov.lock.yml");

    const auto failed = pull(root_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().member_id, "mem_b");
    EXPECT_TRUE(failed.error().message.starts_with("member 'mem_b' at 'libs/b': ")) << failed.error().message;
    // a was moved before b failed and is not taken back. The lock file still has its old text, so
    // after such a failure it names an older commit of a than the one checked out.
    EXPECT_EQ(head_of(root_ / "a"), a_remote);
    EXPECT_EQ(head_of(root_ / "libs/b"), b_.head);
    EXPECT_EQ(qov_test::read_file(root_ / "qov.conf/qov.lock.yml"), lock_text);
    // The last event is not OperationFinished, so a listener cannot take the end of the stream for
    // success.
    EXPECT_NE(kinds(sink_.events()).back(), EventKind::OperationFinished);
}

TEST_F(Pulling, ADryRunPlansEverythingAndChangesNothingButRemoteTrackingRefs) {
    push_upstream(a_.remote, "f0", "theirs\n");
    // Both sides now change f0 from the same base commit, which is what makes the merge of a
    // predictable as a conflict.
    qov_test::commit_file(root_ / "a", "f0", "ours\n", "local");
    const std::string b_remote = push_upstream(b_.remote, "up.txt");
    const std::string lock_text = qov_test::read_file(root_ / "qov.conf/qov.lock.yml");
    auto policy = sync_policy(Sync::merge);
    // With partial allowed, the predicted conflict becomes a skipped row and b is still planned.
    // One skipped and one planned member together give the status Partial.
    policy.partial = msg::PartialBehavior::allow;

    const auto answer = pull(root_, policy, {}, true);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
    const auto& rows = answer->envelope.members;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, Status::skipped);
    EXPECT_EQ(rows[0].planned_change->message, "skipped predicted merge conflict in: f0");
    EXPECT_EQ(rows[1].status, Status::planned);
    EXPECT_EQ(rows[1].planned_change->kind, msg::PlannedChangeKind::fast_forward);
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(qov_test::read_file(root_ / "qov.conf/qov.lock.yml"), lock_text);
    EXPECT_EQ(head_of(root_ / "libs/b"), b_.head);
    // The fetch is real even in a dry run, since the plan needs the upstream commit: b's tracking
    // ref moves and its HEAD does not.
    EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main"), b_remote);
}

TEST_F(Pulling, ARebaseThatStopsOnConflictsIsReportedAndTheOtherMembersGoOn) {
    push_upstream(a_.remote, "f0", "theirs\n");
    qov_test::commit_file(root_ / "a", "f0", "ours\n", "local");
    const std::string b_remote = push_upstream(b_.remote, "up.txt");

    const auto answer = pull(root_, sync_policy(Sync::rebase));
    // A rebase that stops on conflicts is an answer and not an error. The status Conflicted is
    // what tells the caller that work remains in a.
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Conflicted);
    const auto& rows = answer->envelope.members;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, Status::conflicted);
    ASSERT_TRUE(rows[0].planned_change);
    EXPECT_EQ(rows[0].planned_change->message, "integration left 1 conflicted path(s); resolve and continue: f0");
    // The conflicted member has not reached a final commit, so its row makes no statement on
    // whether it matches the lock.
    EXPECT_FALSE(rows[0].lock_match);
    EXPECT_EQ(rows[1].status, Status::ok);
    EXPECT_EQ(head_of(root_ / "libs/b"), b_remote);
    // The lock is still written for the members that were moved, so b's row follows although a is
    // left in its conflict.
    EXPECT_EQ(read_lock_ok(root_).members.at("mem_b").commit, b_remote);
}

TEST_F(Pulling, AMemberRemoteTrackingRefMovedAfterPlanningStopsTheBarrierBeforeAnyChange) {
    const auto git = qov_core::git::Git2Repository::make();
    struct Case {
        const char* name;
        Sync sync;
        bool concurrent_fetch;  // else a local commit after planning
        ErrorCode code;
        std::string message;  // empty: the prepared merge's own refusal
    };
    // The last row expects a refusal with a message of its own, so its empty text switches off the
    // comparison of code and message. The code Ok there is only a filler; that the barrier refuses
    // and names mem_a is checked for this row too.
    const Case cases[] = {
        {"fast-forward, fetched again", Sync::fast_forward, true, ErrorCode::MergeDrift,
         "member 'mem_a' at 'a': remote-tracking ref 'refs/remotes/origin/main' changed after pull preparation"},
        {"reset, fetched again", Sync::reset, true, ErrorCode::MergeDrift,
         "member 'mem_a' at 'a': remote-tracking ref 'refs/remotes/origin/main' changed after pull preparation"},
        {"reset, committed on", Sync::reset, false, ErrorCode::MergeDrift,
         "member 'mem_a' at 'a': target branch 'main' changed after pull preparation"},
        {"fast-forward, committed on", Sync::fast_forward, false, ErrorCode::Ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case puts a behind its remote again, so that the preflight has a
        // move to plan.
        push_upstream(a_.remote, std::string("up-") + c.name);
        const auto manifest = read_manifest_ok(root_);
        const auto lock = read_lock_ok(root_);
        const auto plans = pull_head_preflight(git, root_, manifest, lock, {"mem_a"}, sync_policy(c.sync), nullptr);
        ASSERT_TRUE(plans) << plans.error().debug();
        if (c.concurrent_fetch) {
            // The plan was made from the first upstream commit. After this second push and the
            // fetch, the tracking ref holds a later one, so the plan no longer describes what the
            // ref names.
            push_upstream(a_.remote, std::string("late-") + c.name);
            qov_test::git_ok(root_ / "a", {"fetch", "-q", "origin"});
        } else {
            qov_test::commit_file(root_ / "a", std::string("local-") + c.name, "l\n", "after planning");
        }
        // Taken after the interference, not before it, so the comparison at the end shows only
        // what the barrier did.
        const std::string before = head_of(root_ / "a");
        // nullopt stands for no root plan, so only the member plans are compared here.
        const auto barrier =
            qov_core::workspace_ops::pull_head_barrier::validate_pull_barrier(git, root_, std::nullopt, *plans);
        ASSERT_FALSE(barrier);
        EXPECT_EQ(barrier.error().member_id, "mem_a");
        if (!c.message.empty()) {
            EXPECT_EQ(barrier.error().code, c.code);
            EXPECT_EQ(barrier.error().message, c.message);
        }
        EXPECT_EQ(head_of(root_ / "a"), before);
        // Bring a level with its remote again for the next case.
        qov_test::git_ok(root_ / "a", {"fetch", "-q", "origin"});
        qov_test::git_ok(root_ / "a", {"reset", "-q", "--hard", "origin/main"});
    }
}

TEST_F(Pulling, ARootRemoteRefMovedAfterItsMergePlanStopsTheBarrier) {
    // The root is now one commit behind and has none of its own, which is why a plan made for
    // merge comes out as a fast-forward.
    push_upstream(root_remote_, "notes.txt");
    const auto git = qov_core::git::Git2Repository::make();
    const auto plan = qov_core::workspace_ops::pull_head_merge_preflight::plan_root_merge_pull(
        git, root_, sync_policy(Sync::merge), read_manifest_ok(root_),
        read_lock_ok(root_));
    ASSERT_TRUE(plan) << plan.error().debug();
    EXPECT_EQ(plan->kind, qov_core::workspace_ops::pull_head_merge_preflight::RootMergePullKind::RootFastForward);
    push_upstream(root_remote_, "later.txt");
    qov_test::git_ok(root_, {"fetch", "-q", "origin"});
    // The empty list stands for no member plans, so the refusal can only come from the root.
    const auto barrier = qov_core::workspace_ops::pull_head_barrier::validate_pull_barrier(git, root_, *plan, {});
    ASSERT_FALSE(barrier);
    EXPECT_EQ(barrier.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(barrier.error().message,
              "workspace root '@root' at '.': workspace root remote-tracking ref changed after pull preparation");
    EXPECT_EQ(barrier.error().member_id, "@root");
}

// ---- the root ----

TEST_F(Pulling, ADivergedRootWhoseRemoteChangedOnlyTheLockIsMergedAndItsLockRebuilt) {
    const auto other = clone_workspace("other");
    // Upstream: the lock alone, with a's row changed.
    write_lock_only(root_, "mem_a", std::string(40, 'a'));
    qov_test::git_ok(root_, {"add", "qov.conf/qov.lock.yml"});
    publish_root("upstream lock");
    const std::string upstream = head_of(root_);
    // Here: a's row changed as well, by a new local commit of a recorded by the system.
    const std::string local_a = qov_test::commit_file(other / "a", "local.txt", "l\n", "local");
    // relock leaves the new lock staged, as the commit after it adds nothing itself. The local
    // side thereby changes the same row as upstream, and the two histories diverge.
    relock(other);
    qov_test::git_ok(other, {"commit", "-q", "-m", "local lock"});
    const std::string local = head_of(other);

    // No sync policy is given. A diverged root is merged here only because the lock is the one
    // thing that changed on the remote side; with another changed file the same situation is
    // refused.
    const auto answer = pull(other, std::nullopt, only({"@root"}));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(answer->envelope.members.empty());
    EXPECT_EQ(qov_test::git_ok(other, {"log", "-1", "--format=%s"}), "Merge refs/remotes/origin/main into main");
    // The local commit is the first parent and the remote's the second, as in a merge made by hand
    // on main.
    EXPECT_EQ(qov_test::rev_parse(other, "HEAD^1"), local);
    EXPECT_EQ(qov_test::rev_parse(other, "HEAD^2"), upstream);
    // The conflicted lock was replaced by the one the live checkouts give.
    EXPECT_EQ(read_lock_ok(other).members.at("mem_a").commit, local_a);
    EXPECT_TRUE(clean(other)) << qov_test::git_ok(other, {"status", "--porcelain"});
}

TEST_F(Pulling, OnlyARemoteSideThatChangedNothingButTheLockIsRepairable) {
    const std::string base = head_of(root_);
    const std::string local = qov_test::commit_file(root_, "local.txt", "l\n", "local");
    qov_test::git_ok(root_, {"checkout", "-q", "-b", "lock-only", base});
    write_lock_only(root_, "mem_a", std::string(40, 'a'));
    qov_test::git_ok(root_, {"commit", "-q", "-am", "lock"});
    const std::string lock_only = head_of(root_);
    // This commit sits on top of the lock-only one, so seen from the merge base it brings both the
    // lock and notes.txt.
    const std::string with_notes = qov_test::commit_file(root_, "notes.txt", "n\n", "notes");
    // An orphan branch starts without a parent, so its commit shares no history with main and
    // there is no merge base to compare with.
    qov_test::git_ok(root_, {"checkout", "-q", "--orphan", "unrelated"});
    const std::string unrelated = qov_test::commit_file(root_, "other.txt", "o\n", "unrelated");
    qov_test::git_ok(root_, {"checkout", "-q", "-f", "main"});

    const auto git = qov_core::git::Git2Repository::make();
    struct Case {
        const char* name;
        std::string remote;
        bool repairable;
    };
    // The question is what the remote side changed since the merge base. For the third row the
    // remote is the merge base itself, so that set is empty, and an empty set does not count as
    // lock only. The local commit has another file in it, which does not matter to the first row.
    const Case cases[] = {
        {"lock only", lock_only, true},
        {"lock and another file", with_notes, false},
        {"nothing since the merge base", base, false},
        {"no merge base", unrelated, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repairable = root_remote_changes_are_auto_repairable(git, root_, local, c.remote);
        ASSERT_TRUE(repairable) << repairable.error().debug();
        EXPECT_EQ(*repairable, c.repairable);
    }
}

TEST_F(Pulling, RootConflictsOtherThanTheLockAreNeverSettledByThePull) {
    const auto git = qov_core::git::Git2Repository::make();
    const auto fallback = read_lock_ok(root_);
    const std::string head = head_of(root_);
    struct Case {
        std::vector<std::string> conflicted;
        std::string message;
    };
    // One path outside the workspace's own files is enough for the first message, which then lists
    // the whole set, .gitignore included. With .gitignore alone the second message says that the
    // user has to resolve it.
    const Case cases[] = {
        {{".gitignore", "src/main.c"}, "workspace root merge left non-QOV conflicted paths: .gitignore, src/main.c"},
        {{".gitignore"}, "workspace root merge left user-resolved conflicted paths: .gitignore"},
    };
    for (const auto& c : cases) {
        // The conflicted paths are passed in directly and no merge is under way, so the refusal is
        // decided from the list before anything in the repository is needed.
        const auto refused = resolve_repairable_root_conflicts(native_file_system(), git, root_, "main", "refs/remotes/origin/main",
                                                               fallback, c.conflicted);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(head_of(root_), head);
    }
}

TEST_F(Pulling, ADivergedRootWithAnyOtherRemoteChangeIsRefusedAndLeftAsItWas) {
    const auto other = clone_workspace("other");
    write_lock_only(root_, "mem_a", std::string(40, 'a'));
    // This second file makes the difference: with the lock alone, the diverged root would be
    // merged and its lock rebuilt.
    qov_test::write_file(root_ / "notes.txt", "upstream\n");
    qov_test::git_ok(root_, {"add", "qov.conf/qov.lock.yml", "notes.txt"});
    publish_root("upstream lock and notes");
    const std::string local = qov_test::commit_file(other, "local.txt", "l\n", "local");

    // Both modes run on the same checkout. That works because a refusal leaves the branch and the
    // files as they were, which the end of the loop checks each time.
    for (const auto sync : {Sync::fast_forward, Sync::ff_only}) {
        const auto refused = pull(other, sync_policy(sync), only({"@root"}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::DivergedMember);
        EXPECT_EQ(refused.error().message,
                  "workspace root has diverged from remote; rerun with --sync merge, rebase, or reset");
        // Outside merge a refusal of the root carries no member id, while under merge it names
        // @root.
        EXPECT_FALSE(refused.error().member_id);
        EXPECT_EQ(head_of(other), local);
        EXPECT_TRUE(clean(other));
    }
}

TEST_F(Pulling, AResetTakesTheRemoteRootAndDropsItsLocalCommit) {
    const auto other = clone_workspace("other");
    qov_test::write_file(root_ / "notes.txt", "upstream\n");
    qov_test::git_ok(root_, {"add", "notes.txt"});
    publish_root("upstream notes");
    // The local commit makes the histories diverge, so neither a fast-forward nor a noop could
    // explain the result.
    qov_test::commit_file(other, "local.txt", "l\n", "local");

    const auto answer = pull(other, sync_policy(Sync::reset), only({"@root"}));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(head_of(other), head_of(root_));
    EXPECT_FALSE(fs::exists(other / "local.txt"));
    // HEAD must still be attached to main: the reset moves the branch and does not check out the
    // remote commit as a detached head.
    EXPECT_EQ(qov_test::git_ok(other, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST_F(Pulling, ARootAheadOrLevelIsLeftAloneAndItsLockNotRewritten) {
    // One local commit on top of the remote's branch puts the root ahead, so in none of these
    // modes is there anything to bring in.
    qov_test::commit_file(root_, "local.txt", "l\n", "local");
    const std::string head = head_of(root_);
    for (const auto sync : {Sync::fetch_only, Sync::fast_forward, Sync::rebase}) {
        const auto answer = pull(root_, sync_policy(sync), only({"@root"}));
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
        EXPECT_EQ(head_of(root_), head);
        // A rewritten lock would show up as a change in the root, so a clean status also stands
        // for an untouched lock file.
        EXPECT_TRUE(clean(root_));
    }
}

// A fast-forward killed inside its HEAD move, after its branch moved, leaves HEAD's lock over a
// repository already at the remote's branch, where the next pull has nothing to move. The pull
// takes away such a lock when it is empty or holds what HEAD holds; one holding anything else is
// somebody else's and stays as it is, the pull answering as it would without it.
TEST_F(Pulling, AHeadLockAKilledFastForwardLeftOverABranchAtItsUpstreamIsTakenAway) {
    // The text that Git keeps in HEAD while main is checked out, line break included. A lock with
    // exactly this content changes nothing when it is dropped.
    const std::string own = "ref: refs/heads/main\n";
    const std::string foreign = "ref: refs/heads/elsewhere\n";
    const std::vector<fs::path> repos{root_, root_ / a_.path, root_ / b_.path};
    struct Round {
        std::string name;
        std::vector<std::string> locks;  // root, a, b
        bool side_by_side;  // the members read side by side, or one after another over another file system
    };
    // The kinds of lock move one place on between the rounds, so the root and each member meet two
    // different ones, and both ways of reading the members see a foreign lock.
    const std::vector<Round> rounds{
        {"root holding HEAD, a empty, b foreign", {own, "", foreign}, true},
        {"root foreign, a holding HEAD, b empty", {foreign, own, ""}, false},
    };
    // No fault is set up. It serves as a file system other than the native one, which is what
    // leads to reading the members one after another.
    const auto faulty = qov_test::FaultyFileSystem::make();
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        std::vector<std::string> heads;
        for (std::size_t i = 0; i < repos.size(); ++i) {
            heads.push_back(head_of(repos[i]));
            // Git takes HEAD.lock before it writes HEAD, so while this file exists a checkout or
            // symbolic-ref in the repository fails.
            qov_test::write_file(repos[i] / ".git/HEAD.lock", round.locks[i]);
        }
        const auto answer =
            round.side_by_side
                ? pull(root_)
                : qov_test::run_command(msg::ActionKind::PullHead, handle_pull_head,
                                        qov_test::with_events(qov_test::Grounds::over(faulty, faulty), sink_), root_,
                                        msg::PullHeadRequest{request_meta()}, "op_head_lock_" + round.name);
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
        for (std::size_t i = 0; i < repos.size(); ++i) {
            SCOPED_TRACE(repos[i].string());
            const auto lock = repos[i] / ".git/HEAD.lock";
            EXPECT_EQ(head_of(repos[i]), heads[i]);
            if (round.locks[i] == foreign) {
                ASSERT_TRUE(fs::exists(lock));
                EXPECT_EQ(qov_test::read_file(lock), foreign);
                // The pull leaves the foreign lock in place, so the test removes it itself to let
                // the next round start without leftovers.
                fs::remove(lock);
            } else {
                EXPECT_FALSE(fs::exists(lock));
                // HEAD can be written again.
                qov_test::git_ok(repos[i], {"symbolic-ref", "HEAD", "refs/heads/main"});
            }
        }
    }
}

TEST_F(Pulling, WithMergeTheMembersComeFromTheRemoteRootBeforeTheRootMoves) {
    // Upstream adds member c, which neither checkout below has.
    const auto c = remote_member("mem_c", "c", 1);
    // Both clones are taken before c is added to the root, so each has a manifest without it and
    // no repository at its path.
    const auto first = clone_workspace("first");
    const auto second = clone_workspace("second");
    auto manifest = read_manifest_ok(root_);
    auto lock = read_lock_ok(root_);
    manifest.members.push_back(manifest_entry(c));
    lock.members.emplace(c.id, at(c, c.head));
    ASSERT_TRUE(qov_core::artifact::write_manifest_and_lock_in(native_file_system(), root_, manifest, lock));
    // Stages the workspace files alone, so the published commit consists of the new manifest and
    // lock.
    qov_test::git_ok(root_, {"add", "-A", "qov.conf"});
    publish_root("add c");

    const std::string before = head_of(first);
    // The manifest is read from the fetched remote commit, so mem_c is already a target while the
    // local root knows nothing of it. It has no repository here, and the refusal comes before the
    // root moves.
    const auto planned = pull(first, sync_policy(Sync::merge));
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, ErrorCode::MemberNotFound);
    EXPECT_EQ(planned.error().message, "member 'mem_c' is not materialized");
    EXPECT_EQ(head_of(first), before);
    EXPECT_TRUE(clean(first));

    // Without merge the root is pulled first and stays pulled when the same member fails.
    const auto pulled = pull(second, sync_policy(Sync::fast_forward));
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message, "member 'mem_c' is not materialized");
    // The same failure leaves a different state: this root already has the upstream commit that
    // lists c, although the pull as a whole was refused.
    EXPECT_EQ(head_of(second), head_of(root_));
}

TEST_F(Pulling, WithMergeABehindRootIsFastForwardedAfterTheBarrierWithTheMembers) {
    const auto other = clone_workspace("other");
    // The published root commit does not know about this one: its lock still names the earlier
    // commit of a.
    const std::string a_remote = push_upstream(a_.remote, "up.txt");
    qov_test::write_file(root_ / "notes.txt", "upstream\n");
    qov_test::git_ok(root_, {"add", "notes.txt"});
    publish_root("upstream notes");

    const auto answer = pull(other, sync_policy(Sync::merge));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(head_of(other), head_of(root_));
    EXPECT_EQ(head_of(other / "a"), a_remote);
    // The row goes beyond what the remote root recorded, so it comes from the lock that the pull
    // wrote after moving a and not from the fast-forward of the root.
    EXPECT_EQ(read_lock_ok(other).members.at("mem_a").commit, a_remote);
}

TEST_F(Pulling, RootRefusalsNameTheRootAsTheirMemberOnlyUnderMerge) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Sync sync;
        ErrorCode code;
        std::string message;
    };
    // The same state of the root gives two texts. Under merge the message begins with the root's
    // name and path, as a member's would; in the other modes it stands alone. The reset row also
    // shows its own wording for a dirty root, because a reset would lose the edits.
    const Case cases[] = {
        {"dirty, merge", [this] { qov_test::write_file(root_ / "notes.txt", "x\n"); }, Sync::merge,
         ErrorCode::DirtyMember, "workspace root '@root' at '.': member 'workspace root' has uncommitted changes"
         "; stash or commit them and run the command again (an interrupted checkout leaves such changes too; a stash keeps them)"},
        {"dirty, reset", [this] { qov_test::write_file(root_ / "notes.txt", "x\n"); }, Sync::reset,
         ErrorCode::DirtyMember, "member 'workspace root' has uncommitted changes; reset would discard them"},
        {"detached, fast-forward", [this] { qov_test::git_ok(root_, {"checkout", "-q", "--detach"}); },
         Sync::fast_forward, ErrorCode::BranchDetachedHead,
         "workspace root is detached; root pull requires an attached branch"},
        {"detached, merge", [this] { qov_test::git_ok(root_, {"checkout", "-q", "--detach"}); },
         Sync::merge, ErrorCode::BranchDetachedHead,
         "workspace root '@root' at '.': workspace root is detached; root pull requires an attached branch"},
        {"unborn, fast-forward", [this] { qov_test::git_ok(root_, {"checkout", "-q", "--orphan", "fresh"}); },
         Sync::fast_forward, ErrorCode::BranchUnbornHead, "workspace root has an unborn HEAD"},
        {"unborn, merge", [this] { qov_test::git_ok(root_, {"checkout", "-q", "--orphan", "fresh"}); },
         Sync::merge, ErrorCode::BranchUnbornHead, "workspace root '@root' at '.': workspace root has unborn HEAD"},
        {"diverged metadata, merge",
         [this] {
             // A separate clone plays the other user. It pushes a lock change while the root gets
             // a commit of its own, so the root is diverged and the remote side touches workspace
             // metadata, which is refused under merge even though the lock alone changed.
             const auto upstream = upstream_clone(root_remote_);
             write_lock_only(upstream, "mem_a", std::string(40, 'a'));
             qov_test::git_ok(upstream, {"commit", "-q", "-am", "upstream lock"});
             qov_test::git_ok(upstream, {"push", "-q", "origin", "main"});
             qov_test::commit_file(root_, "local.txt", "l\n", "local");
         },
         Sync::merge, ErrorCode::MergeValidationFailed,
         "workspace root '@root' at '.': diverged root pull changes workspace metadata and cannot be projected "
         "safely"},
        {"predicted conflict, merge",
         [this] {
             // Both sides add notes.txt with different content and without a common earlier
             // version, so the merge cannot settle it.
             push_upstream(root_remote_, "notes.txt", "theirs\n");
             qov_test::commit_file(root_, "notes.txt", "ours\n", "local");
         },
         Sync::merge, ErrorCode::MergeValidationFailed,
         "workspace root '@root' at '.': pull merge is predicted to conflict in: notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved before the case is arranged, because some cases add a commit to the root and the
        // cleanup has to go back behind it.
        const std::string before = head_of(root_);
        c.arrange();
        auto policy = sync_policy(c.sync);
        policy.partial = msg::PartialBehavior::allow;  // never skips the root
        const auto refused = pull(root_, policy, only({"@root"}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().message, c.message);
        // Put the root back on main at its old commit, clean, level with its remote.
        qov_test::git_ok(root_, {"checkout", "-q", "-f", "main"});
        qov_test::git_ok(root_, {"reset", "-q", "--hard", before});
        // The two -e options keep the member checkouts at a and libs out of the cleaning; the
        // later cases still need them.
        qov_test::git_ok(root_, {"clean", "-q", "-fd", "-e", "a", "-e", "libs"});
        // Two cases leave commits on the remote's branch that the restored main does not contain,
        // so only a forced push can bring it back. The fetch then updates the tracking ref to
        // match.
        qov_test::git_ok(root_, {"push", "-q", "-f", "origin", "main"});
        qov_test::git_ok(root_, {"fetch", "-q", "origin"});
    }
}

TEST_F(Pulling, AnSshIdentityOverrideForARemoteNoTargetUsesIsRefusedBeforeAnyFetch) {
    const std::string tracking = qov_test::rev_parse(root_ / "a", "refs/remotes/origin/main");
    push_upstream(a_.remote, "up.txt");
    msg::PullHeadRequest request;
    request.meta = request_meta();
    request.meta.transport = msg::TransportOptions{};
    // The key file exists, so the refusal cannot be about an unreadable path. What is wrong is the
    // remote name nowhere, which neither the root nor the members use.
    qov_test::write_file(dir("id_test"), "not really a key\n");
    request.meta.transport->remote_ssh_identities.push_back(msg::RemoteSshIdentity{"nowhere", dir("id_test").string()});
    auto git = qov_core::git::Git2Repository::make();
    const auto refused = qov_test::run_command(msg::ActionKind::PullHead, handle_pull_head, qov_test::with_events(qov_test::grounds_of(git), sink_), root_, request, "op_" + request.meta.request_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "SSH identity override names unused remote nowhere");
    EXPECT_EQ(qov_test::rev_parse(root_ / "a", "refs/remotes/origin/main"), tracking);
    // The override is checked before the operation is announced, so the sink stays empty, and a's
    // tracking ref shows that nothing was fetched although upstream work was waiting.
    EXPECT_TRUE(sink_.events().empty());
}

// The barrier reads every member side by side; which refusal answers is still the first in plan
// order, whichever member drifted and however.
TEST_F(Pulling, TheBarrierAnswersTheFirstDriftedMemberInPlanOrder) {
    const auto git = qov_core::git::Git2Repository::make();
    const fs::path a = root_ / "a";
    const fs::path b = root_ / "libs/b";
    const auto fetched_again = [&](const RemoteMember& m, const fs::path& repo) {
        // The current HEAD is part of the text because the file name repeats from case to case.
        // With the same content a second time, Git would have nothing to commit.
        push_upstream(m.remote, "late.txt", "late " + head_of(repo) + "\n");
        qov_test::git_ok(repo, {"fetch", "-q", "origin"});
    };
    const auto committed_on = [&](const fs::path& repo) {
        qov_test::commit_file(repo, "local.txt", "local " + head_of(repo) + "\n", "after planning");
    };
    const std::string a_tracking = "member 'mem_a' at 'a': remote-tracking ref 'refs/remotes/origin/main' changed "
                                   "after pull preparation";
    const std::string b_tracking = "member 'mem_b' at 'libs/b': remote-tracking ref 'refs/remotes/origin/main' "
                                   "changed after pull preparation";
    const std::string a_branch = "member 'mem_a' at 'a': target branch 'main' changed after pull preparation";
    const std::string b_branch = "member 'mem_b' at 'libs/b': target branch 'main' changed after pull preparation";
    struct Case {
        const char* name;
        std::function<void()> drift;
        std::string member;
        std::string message;
    };
    // In the second case b drifts first and in another way than a, yet a is named, since it comes
    // first in the plan. The last two cases leave a as planned and show that the check does go on
    // to b.
    const std::vector<Case> cases{
        {"both fetched again", [&] { fetched_again(a_, a); fetched_again(b_, b); }, "mem_a", a_tracking},
        {"b fetched again, a committed on", [&] { fetched_again(b_, b); committed_on(a); }, "mem_a", a_branch},
        {"only b fetched again", [&] { fetched_again(b_, b); }, "mem_b", b_tracking},
        {"only b committed on", [&] { committed_on(b); }, "mem_b", b_branch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push_upstream(a_.remote, std::string("up-a-") + c.name);
        push_upstream(b_.remote, std::string("up-b-") + c.name);
        const auto manifest = read_manifest_ok(root_);
        const auto lock = read_lock_ok(root_);
        // The ids are given with mem_a first, and the plans keep that order. It is what decides
        // between two drifted members.
        const auto plans =
            pull_head_preflight(git, root_, manifest, lock, {"mem_a", "mem_b"}, sync_policy(Sync::reset), nullptr);
        ASSERT_TRUE(plans) << plans.error().debug();
        c.drift();
        // Read after the drift, since a commit made by the case itself moves HEAD and must not be
        // counted against the barrier.
        const std::string a_before = head_of(a);
        const std::string b_before = head_of(b);
        const auto barrier =
            qov_core::workspace_ops::pull_head_barrier::validate_pull_barrier(git, root_, std::nullopt, *plans);
        ASSERT_FALSE(barrier);
        EXPECT_EQ(barrier.error().code, ErrorCode::MergeDrift);
        EXPECT_EQ(barrier.error().member_id, c.member);
        EXPECT_EQ(barrier.error().message, c.message);
        EXPECT_EQ(head_of(a), a_before);
        EXPECT_EQ(head_of(b), b_before);
        // Brings both branches level with their remotes and drops local commits, so the next case
        // again starts with members that only lack the new upstream file.
        for (const auto& repo : {a, b}) {
            qov_test::git_ok(repo, {"fetch", "-q", "origin"});
            qov_test::git_ok(repo, {"reset", "-q", "--hard", "origin/main"});
        }
    }
}

// Member a is left as a fast-forward killed inside its checkout leaves it (index and files at the
// fetched commit, the branch not moved), so the pull first puts it back. Whether b needs the same
// is read before a's put-back; a change made to b between that read and b's turn, during a's
// put-back, still meets the answer b's own turn gives.
TEST_F(Pulling, AChangeToALaterMemberWhileAnEarlierOneIsPutBackMeetsThatMembersOwnChecks) {
    const std::string a_remote = push_upstream(a_.remote, "up-a.txt");
    const std::string b_remote = push_upstream(b_.remote, "up-b.txt");
    const fs::path a = root_ / "a";
    const fs::path b = root_ / "libs/b";
    struct Case {
        const char* name;
        std::function<void()> change;
        ErrorCode code;       // Ok: the pull succeeds
        std::string message;  // of the refusal
        std::string b_after;  // b's HEAD after the pull
    };
    // Declared ahead of the cases because the last one fills it through a reference. It is empty
    // until the change runs in the middle of the pull, so the expected commit is looked up only
    // afterwards.
    std::string b_newer;
    // An edited file makes b dirty and a commit by hand makes it diverge, so both are refused on
    // b's turn. A moved remote is no obstacle: b is fetched later than the change and goes to the
    // newer commit. The id of the commit made by hand is not known beforehand, so its b_after
    // stays empty and is not compared.
    const std::vector<Case> cases{
        {"a file edited", [&] { qov_test::write_file(b / "f0", "edited by hand\n"); }, ErrorCode::DirtyMember,
         "member 'mem_b' has uncommitted changes; stash or commit them and run the command again (an interrupted "
         "checkout leaves such changes too; a stash keeps them)",
         b_.head},
        {"a local commit made by hand", [&] { qov_test::commit_file(b, "mine.txt", "mine\n", "by hand"); },
         ErrorCode::DivergedMember, "member 'mem_b' has diverged from remote", ""},
        {"the remote moved", [&] { b_newer = push_upstream(b_.remote, "up-b-later.txt"); }, ErrorCode::Ok, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the branches at their first commits, whatever the one before it
        // left behind. The fetch makes origin/main current for the read-tree below.
        for (const auto& repo : {a, b}) {
            qov_test::git_ok(repo, {"reset", "-q", "--hard", repo == a ? a_.head : b_.head});
            qov_test::git_ok(repo, {"fetch", "-q", "origin"});
        }
        // With two trees, read-tree takes the index and the files from HEAD to origin/main and
        // leaves the branch alone. Status then compares the new index with the old commit, so a
        // looks dirty though no one edited it.
        qov_test::git_ok(a, {"read-tree", "-m", "-u", "HEAD", "origin/main"});
        ASSERT_FALSE(clean(a));

        // The change lands right after the first hard reset the pull makes.
        const auto points = std::make_shared<qov_test::ChangeAtLabel>("git reset hard", c.change);
        const auto answer = qov_test::run_command(
            msg::ActionKind::PullHead, handle_pull_head,
            qov_test::with_events(
                qov_test::Grounds::over(qov_core::filesystem::native::NativeFileSystem::shared(), points), sink_),
            root_, msg::PullHeadRequest{request_meta()}, "op_settle_" + std::string(c.name));
        if (c.code == ErrorCode::Ok) {
            ASSERT_TRUE(answer) << answer.error().debug();
            EXPECT_EQ(head_of(a), a_remote);
            // The newer commit was pushed during a's put-back. That b ends there shows that its
            // fetch took place after it and no earlier result was used.
            EXPECT_EQ(head_of(b), b_newer);
            EXPECT_TRUE(clean(a));
            EXPECT_TRUE(clean(b));
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().message, c.message);
        // a was put back at its branch and not moved: a refusal comes before any member changes.
        EXPECT_EQ(head_of(a), a_.head);
        EXPECT_TRUE(clean(a)) << qov_test::git_ok(a, {"status", "--porcelain"});
        if (!c.b_after.empty()) {
            EXPECT_EQ(head_of(b), c.b_after);
        }
        // Holds for both refusals: whatever was done to b by hand, the pull did not move it to the
        // fetched commit.
        EXPECT_NE(head_of(b), b_remote);
    }
}

}  // namespace
