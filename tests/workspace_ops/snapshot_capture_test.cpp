/*
 * Runs the snapshot, capture and list-snapshots handlers against real Git repositories in a
 * temporary workspace, and checks both what they answer and what they leave on disk. The fixture
 * builds a root repository with two cloned members, and its helpers build a new request and Git
 * backend for each handler call, so one call affects the next through the files and repositories
 * under the root. Tests therefore read the lock and snapshot files back, or ask Git about the
 * index, instead of relying on the response alone. The capture tests also call the member
 * observation function directly, to fix the order in which its failures are reported.
 */
#include <gtest/gtest.h>

#include "artifact/snapshot.hpp"
#include "materialize_fixture.hpp"
#include "workspace_ops/handle_list_snapshots.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_materialize;
using qov_core::ErrorCode;
using qov_core::ModelError;

class Recording : public MaterializeTest {
protected:
    void SetUp() override {
        // The branch-source test resolves HEAD~1 in a's clone, so this remote must hold at least
        // two commits.
        a_ = remote_member("mem_a", "a", 2);
        b_ = remote_member("mem_b", "libs/b", 2);
        root_ = remote_workspace("ws", {a_, b_});
        // The clones go exactly where the manifest places the members. Git creates the libs
        // directory itself while cloning libs/b.
        for (const auto& m : {a_, b_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
        }
    }

    // Without a source the request records the members as they stand, with no demand that they
    // share a branch. The source argument adds that demand (current) or names a local branch to
    // read instead.
    qov_core::Result<msg::SnapshotResponse> snapshot(std::string id, std::optional<msg::SnapshotSource> source = {},
                                                     bool dry_run = false) {
        msg::SnapshotRequest request{request_meta(), std::move(id), std::move(source)};
        request.meta.dry_run = dry_run;
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Snapshot, handle_snapshot, qov_test::grounds_of(git), root_, request, "op_" + request.meta.request_id);
    }

    qov_core::Result<msg::CaptureResponse> capture(bool dry_run = false) {
        msg::CaptureRequest request{request_meta()};
        request.meta.dry_run = dry_run;
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Capture, handle_capture, qov_test::grounds_of(git), root_, request, "op_" + request.meta.request_id);
    }

    // A current source has no branch name; the empty braces leave that field unset.
    static msg::SnapshotSource current() { return msg::SnapshotSource{msg::SnapshotSourceKind::current, {}}; }

    RemoteMember a_, b_;
    fs::path root_;
};

TEST_F(Recording, ASnapshotRecordsTheObservedMembersAndAnswersTheirLockedRows) {
    // An untracked file is enough to make a dirty, which is what the dirty flag below depends on.
    qov_test::write_file(root_ / "a/dirt", "x");
    const auto answer = snapshot("s1", current());
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(answer->envelope.members.size(), 2u);
    // The answer does not compare the members with the lock, and says so through not_observed. The
    // observed state is found in the snapshot file, which is read next.
    for (const auto& row : answer->envelope.members) {
        EXPECT_EQ(row.lock_match, msg::LockMatchState::not_observed);
        EXPECT_EQ(row.lock_differences, std::vector{msg::LockDifferenceReason::not_observed});
    }
    const auto written = qov_core::artifact::read_snapshot(root_, "s1");
    ASSERT_TRUE(written) << written.error().debug();
    EXPECT_EQ(written->selected_members, (std::vector<std::string>{"mem_a", "mem_b"}));
    EXPECT_EQ(written->created_by.actor_id, "unknown");
    // The time differs on each run, so just its prefix can be checked.
    EXPECT_TRUE(written->created_at.starts_with("unix-ms:"));
    const auto& row = written->members.at("mem_a");
    EXPECT_EQ(row.commit, a_.head);
    EXPECT_EQ(row.branch, "main");
    EXPECT_EQ(row.dirty, true);
    EXPECT_EQ(row.source_id, "src_a");
    // The new file is neither excluded nor staged.
    EXPECT_EQ(qov_test::git_ok(root_, {"diff", "--cached", "--name-only"}), "");
}

TEST_F(Recording, ADuplicateIdIsRefusedBeforeTheGateAndDryRunsWriteNothing) {
    // This run has to write s1, because the refusals below depend on the id being taken.
    ASSERT_TRUE(snapshot("s1"));
    // An uncommitted hand edit would stop the gate; the duplicate is refused first, dry run or not.
    qov_test::write_file(root_ / "qov.conf/qov.yml", qov_test::read_file(root_ / "qov.conf/qov.yml") + "# edit\n");
    for (bool dry_run : {false, true}) {
        const auto again = snapshot("s1", {}, dry_run);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), ModelError(ErrorCode::InvalidRequest, "snapshot 's1' already exists"));
    }
    // A free id with the same hand edit gets as far as the gate and is refused there. This shows
    // that the two refusals above came from the id check and not from the edit.
    EXPECT_EQ(snapshot("s2").error().code, ErrorCode::PermissionDenied);
    // Restoring the committed text lets the gate pass, so the dry runs below succeed or fail on
    // their own account.
    qov_test::git_ok(root_, {"checkout", "--", "qov.conf/qov.yml"});

    const auto dry = snapshot("s2", {}, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    EXPECT_EQ(dry->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(dry->envelope.members.empty());
    EXPECT_FALSE(fs::exists(root_ / "qov.conf/snapshots/s2.yaml"));
    const auto dry_capture = capture(true);
    ASSERT_TRUE(dry_capture) << dry_capture.error().debug();
    EXPECT_TRUE(dry_capture->envelope.members.empty());
    // Git folds an untracked directory into one entry, which here stands for s1's file; that is
    // why s2.yaml is checked by name above. A lock changed by the dry capture would add a line of
    // its own.
    EXPECT_EQ(qov_test::git_ok(root_, {"status", "--porcelain", "qov.conf"}), "?? qov.conf/snapshots/");
}

TEST_F(Recording, ACurrentSourceNeedsEveryMemberOnOneBranch) {
    // The cases run in order on one workspace, so each arrange step starts from the state the
    // previous case left behind.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        ModelError refusal;
    };
    const Case cases[] = {
        {"detached", [&] { qov_test::git_ok(root_ / "a", {"checkout", "-q", "--detach"}); },
         ModelError(ErrorCode::BranchDetachedHead, "member 'mem_a' is detached")},
        {"mixed",
         [&] {
             // a is still detached from the case before. Without this checkout the workspace would
             // hold a detached member, not two members on different branches.
             qov_test::git_ok(root_ / "a", {"checkout", "-q", "main"});
             qov_test::git_ok(root_ / "libs/b", {"checkout", "-q", "-b", "topic"});
         },
         ModelError(ErrorCode::BranchMixed, "selected members are on different branches")},
    };
    for (const Case& c : cases) {
        c.arrange();
        // The case name is part of the id, so neither these snapshots nor the plain ones below
        // collide with those of the other case.
        const auto refused = snapshot("s-" + c.name, current());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.refusal) << c.name;
        EXPECT_FALSE(fs::exists(root_ / ("qov.conf/snapshots/s-" + c.name + ".yaml")));
        // Without a source the same state is recorded as it is.
        EXPECT_TRUE(snapshot("plain-" + c.name)) << c.name;
    }
}

TEST_F(Recording, ABranchSourceTakesLocalBranchTipsAsClean) {
    // release points one commit behind a's checked-out main, so recording HEAD by mistake would
    // give a different commit.
    const std::string old = qov_test::rev_parse(root_ / "a", "HEAD~1");
    qov_test::git_ok(root_ / "a", {"branch", "release", old});
    qov_test::git_ok(root_ / "libs/b", {"branch", "release"});
    // The checkout is made dirty, yet the row must say clean: a branch tip is a commit and has no
    // working tree to be dirty.
    qov_test::write_file(root_ / "a/dirt", "x");
    const auto answer = snapshot("rel", msg::SnapshotSource{msg::SnapshotSourceKind::branch, "release"});
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto written = *qov_core::artifact::read_snapshot(root_, "rel");
    const auto& row = written.members.at("mem_a");
    EXPECT_EQ(row.commit, old);
    EXPECT_EQ(row.branch, "release");
    EXPECT_EQ(row.dirty, false);
    EXPECT_EQ(row.detached, false);

    EXPECT_EQ(snapshot("x", msg::SnapshotSource{msg::SnapshotSourceKind::branch, {}}).error(),
              ModelError(ErrorCode::InvalidRequest, "branch snapshot source requires a branch name"));
    // Only local branches count, even when a remote-tracking one has the name.
    EXPECT_EQ(snapshot("y", msg::SnapshotSource{msg::SnapshotSourceKind::branch, "origin/main"}).error(),
              ModelError(ErrorCode::GitCommandFailed, "branch 'origin/main' not found for member 'mem_a'"));
    // a still resolves release, so the refusal comes from b, whose checkout is gone.
    fs::remove_all(root_ / "libs/b");
    EXPECT_EQ(snapshot("z", msg::SnapshotSource{msg::SnapshotSourceKind::branch, "release"}).error(),
              qov_core::model::member_not_found("mem_b", "member 'mem_b' is not materialized"));
}

TEST_F(Recording, CaptureRewritesTheLockRowsOfObservedMembersAndKeepsTheOthers) {
    // a moves one commit past its lock row while b loses its checkout, so a single capture has to
    // rewrite one row and keep the other.
    const std::string moved = qov_test::commit_file(root_ / "a", "new", "n\n", "more");
    fs::remove_all(root_ / "libs/b");
    // Read before the capture, because afterwards the file no longer holds the old rows to compare
    // with.
    const auto before = *qov_core::artifact::read_lock(root_);
    const auto answer = capture();
    ASSERT_TRUE(answer) << answer.error().debug();
    // b is answered too, although there was no checkout to observe.
    ASSERT_EQ(answer->envelope.members.size(), 2u);
    EXPECT_EQ(answer->envelope.members[0].resolved_state->commit, moved);
    const auto lock = *qov_core::artifact::read_lock(root_);
    EXPECT_EQ(lock.members.at("mem_a").commit, moved);
    EXPECT_EQ(lock.members.at("mem_a").materialized, true);
    EXPECT_EQ(lock.members.at("mem_b"), before.members.at("mem_b"));
    // The rewritten lock is staged with the configuration.
    EXPECT_EQ(qov_test::git_ok(root_, {"diff", "--cached", "--name-only"}),
              "qov.conf/markers/conf-integrity.yml\nqov.conf/qov.lock.yml");
}

TEST_F(Recording, AMissingMemberWithoutALockRowCannotBeRecorded) {
    // A second workspace whose lock has no row for b.
    auto entries = std::vector<ManifestMember>{manifest_entry(a_), manifest_entry(b_)};
    // a gets a lock row and b gets none, which leaves b with neither an observed state nor a
    // locked one to fall back on.
    const auto root = workspace("other", entries, {{a_.id, at(a_, a_.head)}});
    msg::CaptureRequest request{request_meta()};
    request.meta.selection = msg::Selection{};
    request.meta.selection->members = {"mem_b"};
    auto git = qov_core::git::Git2Repository::make();
    const auto refused = qov_test::run_command(msg::ActionKind::Capture, handle_capture, qov_test::grounds_of(git), root, request, "op_x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::LockNotFound) << refused.error().debug();

    const auto lock = qov_core::artifact::read_lock(root).value();
    const auto manifest = qov_core::artifact::read_manifest(root).value();
    // Called directly, the observation step names the member in a member-not-found error, whereas
    // the handler above answered LockNotFound for the same member.
    const auto observed = observed_member_map(native_file_system(), git, root, manifest, lock, {"mem_b"});
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error(),
              qov_core::model::member_not_found("mem_b", "member 'mem_b' is not materialized and has no lock state"));
    // Members are read side by side, yet the first failure in selection order is the answer.
    EXPECT_EQ(observed_member_map(native_file_system(), git, root, manifest, lock, {"mem_a", "mem_b", "mem_zz"}).error(), observed.error());
    // With the unknown id placed first, its error wins over mem_b's. The order of the selection
    // decides, not the kind of failure.
    EXPECT_EQ(observed_member_map(native_file_system(), git, root, manifest, lock, {"mem_zz", "mem_b"}).error(),
              qov_core::model::member_not_found("mem_zz", "member not found"));
}

TEST_F(Recording, ListSnapshotsInPathOrder) {
    namespace list = qov_core::workspace_ops::handle_list_snapshots;
    const auto listed = [&] {
        msg::ListSnapshotsRequest request{request_meta()};
        return qov_test::run_command(msg::ActionKind::ListSnapshots, list::handle_list_snapshots, qov_test::Grounds::native(false), root_, request, "op_" + request.meta.request_id);
    };
    const auto none = listed();
    ASSERT_TRUE(none) << none.error().debug();
    // The list is optional, and an unset optional never equals a vector, so this demands a list
    // that is present and empty.
    EXPECT_EQ(none->snapshots, std::vector<msg::SnapshotInfo>{});
    EXPECT_EQ(none->envelope.meta.action, msg::ActionKind::ListSnapshots);

    // b-first is written before a-second, so the order checked below cannot come from the order of
    // creation.
    write_history_snapshot(root_, "ws_ws", "b-first", {{a_.id, at(a_, a_.head)}});
    ASSERT_TRUE(snapshot("a-second"));
    const auto two = listed();
    ASSERT_TRUE(two) << two.error().debug();
    ASSERT_EQ(two->snapshots->size(), 2u);
    // The creation time is copied from the answer itself because it cannot be predicted; the id,
    // the actor and the member count of 2 are what this line really checks.
    EXPECT_EQ((*two->snapshots)[0], (msg::SnapshotInfo{"a-second", (*two->snapshots)[0].created_at, "unknown", 2}));
    EXPECT_EQ((*two->snapshots)[1], (msg::SnapshotInfo{"b-first", "unix-ms:1", "bob", 1}));

    // One snapshot file with an unknown schema makes the whole listing fail; it is not skipped in
    // favour of the two good ones.
    qov_test::write_file(root_ / "qov.conf/snapshots/c.yaml", "schema: qov.snapshot/v9\n");
    EXPECT_FALSE(listed());
}

}  // namespace
