// Observation of one participant's live repository and reconciliation of its pending action, on
// real repositories made by the live merge workspace.

#include <filesystem>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "status_support.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/status/observe.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

namespace merge_status_test {
namespace {

namespace fs = std::filesystem;
namespace status = merge::status;
using Reconciliation = status::PendingActionReconciliation;
using merge::model::v1::IntegrationIntent;
using merge::model::v1::PreparedIntegration;

// Forty hex digits have the shape of a full object id, so this parses as a commit name and fails
// at the lookup, which is the case these tests need.
const std::string absent_commit(40, 'f');

// Takes its own copy of the participant and derives the intent from that copy, so a commit or path
// the action should carry must be set before the call. The form selects what kind of integration
// was prepared; the caller's record keeps its old pending action.
Participant with_pending(Participant participant, PreparedIntegration::Form form) {
    participant.pending_action = PreparedIntegration{IntegrationIntent::from_record(participant), std::move(form)}.to_pending();
    return participant;
}

// Each test gets a new fixture object and so its own services. The workspace is made inside the
// test, because the source shape of its members differs from case to case.
class ObservationTest : public ::testing::Test {
  protected:
    qov_core::operation::OperationServices services_ = services();
};

// The two members lose their repository in different ways: one directory is removed whole, the
// other stays with its files and loses its Git data.
TEST_F(ObservationTest, ADirectoryThatIsNoRepositoryIsObservedExactlyLikeAnAbsentOne) {
    MergeWorkspace workspace({{"gone", SourceShape::FastForward}, {"plain", SourceShape::FastForward}});
    const Record record = workspace.record();
    fs::remove_all(workspace.member("mem_gone").repo);
    // The directory still exists, so testing for the path is not enough. The workspace root above
    // it is itself a repository, and a lookup that climbed to parent directories would observe the
    // root in the member's place.
    fs::remove_all(workspace.member("mem_plain").repo / ".git");

    const auto gone = status::observe_participant(services_, workspace.root(), "mem_gone", record.participants.at("mem_gone"));
    const auto plain =
        status::observe_participant(services_, workspace.root(), "mem_plain", record.participants.at("mem_plain"));
    ASSERT_TRUE(gone) << gone.error().message;
    ASSERT_TRUE(plain) << plain.error().message;
    // Whole observations are compared here, so a difference in a field the later lines do not name
    // would fail too.
    EXPECT_EQ(*gone, status::missing_repository_observation("mem_gone", record.participants.at("mem_gone")));
    EXPECT_EQ(*plain, status::missing_repository_observation("mem_plain", record.participants.at("mem_plain")));
    EXPECT_EQ(kinds(plain->drift), std::vector{Kind::RepositoryMissing});
    EXPECT_EQ(plain->drift[0].message, "participant 'mem_plain' at 'plain' is missing; restore it at the recorded path before recovery");
}

// Two findings are kept apart: where HEAD stands against the record, and which recorded objects
// the repository lacks. An untouched member with a missing source is still at its expected commit.
TEST_F(ObservationTest, HeadAtTheExpectedCommitStaysAtExpectedWhileARecordedObjectIsMissing) {
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    Participant participant = workspace.record().participants.at("mem_app");
    // The source and the expected merge head name one absent commit: it is asked about once.
    participant.source_commit = absent_commit;
    participant.expected_merge_head = absent_commit;
    const auto& live_member = workspace.member("mem_app");

    const auto live = status::read_live_participant(services_, live_member.repo, "mem_app", participant);
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_EQ(live->head_relation, status::LiveHeadRelation::AtExpected);
    // The one entry carries the source commit's label, and the drift message below is worded with
    // that label.
    EXPECT_EQ(live->missing_objects, (std::vector<status::MissingObject>{{"source commit", absent_commit}}));
    EXPECT_EQ(live->head_branch, "main");
    EXPECT_EQ(live->head_commit, live_member.before);
    EXPECT_EQ(live->target_branch_commit, live_member.before);
    EXPECT_EQ(live->repository_state, qov_core::git::GitRepositoryState::Clean);

    // Classification gets the values read above and no services or path, so it judges the same
    // snapshot the checks above looked at.
    const auto observation = status::classify_participant("mem_app", participant, *live);
    ASSERT_EQ(kinds(observation.drift), std::vector{Kind::ObjectMissing});
    EXPECT_EQ(observation.drift[0].message,
              "participant 'mem_app' at 'app': recorded source commit object " + absent_commit +
                  " is missing; restore the object before recovery");
}

// One repository is moved through four positions of HEAD against the recorded commit. The steps
// build on each other, so their order matters.
TEST_F(ObservationTest, TheHeadRelationFollowsAncestry) {
    MergeWorkspace workspace({{"app", SourceShape::CleanMerge}});
    const auto& live_member = workspace.member("mem_app");
    Participant participant = workspace.record().participants.at("mem_app");
    // Captures by reference and reads again at each call, so it sees both the Git commands and the
    // edits to the participant made in between. ASSERT macros need a function that returns void; a
    // failed read is therefore noted with EXPECT and answered as Unborn, a value none of the
    // checks below expects.
    const auto relation = [&] {
        auto live = status::read_live_participant(services_, live_member.repo, "mem_app", participant);
        EXPECT_TRUE(live) << live.error().message;
        return live ? live->head_relation : status::LiveHeadRelation::Unborn;
    };
    // In this shape both branches have commits of their own, so neither tip is an ancestor of the
    // other. The relation compares commits, whatever branch is checked out.
    qov_test::git_ok(live_member.repo, {"checkout", "-q", "feature"});
    EXPECT_EQ(relation(), status::LiveHeadRelation::Diverged);
    qov_test::git_ok(live_member.repo, {"checkout", "-q", "main"});
    // The new commit sits on top of the recorded one, which makes the recorded commit an ancestor
    // of HEAD.
    qov_test::commit_file(live_member.repo, "later.txt", "later\n", "later");
    EXPECT_EQ(relation(), status::LiveHeadRelation::Advanced);
    // The id must be taken before the reset moves the branch back. The record then names the later
    // commit while HEAD is at its parent, the reverse of the step before; the later commit's
    // object is still in the repository after the reset.
    participant.before_commit = qov_test::rev_parse(live_member.repo, "HEAD");
    qov_test::git_ok(live_member.repo, {"reset", "-q", "--hard", live_member.before});
    EXPECT_EQ(relation(), status::LiveHeadRelation::Rewound);
    // Without the recorded commit's object there is no ancestry to follow. The read still succeeds
    // and gives this as a relation of its own.
    participant.before_commit = absent_commit;
    EXPECT_EQ(relation(), status::LiveHeadRelation::Undetermined);
}

// The same unchanged record is reconciled on both sides of the Git operation, as after a stop
// before or after the fast-forward but before its result was saved.
TEST_F(ObservationTest, AFastForwardReconcilesAtItsRetryPointAndWhenCompleted) {
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    const auto& live_member = workspace.member("mem_app");
    const Participant participant =
        with_pending(workspace.record().participants.at("mem_app"), PreparedIntegration::FastForward{});

    auto before = status::reconcile_pending_action(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(before) << before.error().message;
    // HEAD is still at the recorded before commit, so the prepared action can be run again from
    // the start.
    EXPECT_EQ(*before, Reconciliation{Reconciliation::RetryPoint{}});

    workspace.fast_forward("mem_app");
    auto after = status::reconcile_pending_action(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(after) << after.error().message;
    // The outcome carries the commit the branch reached, here the source itself, since a
    // fast-forward makes no new commit.
    EXPECT_EQ(*after, Reconciliation{Reconciliation::CompletedExactly{live_member.source}});

    const auto observed = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(observed) << observed.error().message;
    ASSERT_TRUE(observed->pending);
    EXPECT_EQ(observed->pending->outcome, merge::model::status::PendingActionOutcome::CompletedExactly);
    EXPECT_EQ(observed->pending->message, "pending action completed exactly and can be adopted durably");
    // HEAD has left the recorded before commit, yet no drift follows: the pending action accounts
    // for the move, and both readiness flags stay set.
    EXPECT_EQ(observed->live_head, live_member.source);
    EXPECT_TRUE(observed->drift.empty());
    EXPECT_TRUE(observed->continue_ready);
    EXPECT_TRUE(observed->exact_ready);
}

TEST_F(ObservationTest, ADetachedHeadAtTheBeforeCommitNeverReconciles) {
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    const auto& live_member = workspace.member("mem_app");
    const Participant participant =
        with_pending(workspace.record().participants.at("mem_app"), PreparedIntegration::FastForward{});
    // Detaching at main leaves HEAD on the very commit a retry would start from. The lost branch
    // is the sole difference, so comparing commits alone would take this for a retry point.
    qov_test::git_ok(live_member.repo, {"checkout", "-q", "--detach", "main"});

    auto outcome = status::reconcile_pending_action(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto* mismatch = std::get_if<Reconciliation::Mismatch>(&outcome->outcome);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->reason, "live repository does not exactly match a pending-action recovery point");
    // Order counts: the specific cause comes first and the ambiguity row last, which is why the
    // next check reads the back of the list.
    EXPECT_EQ(kinds(mismatch->drift), (std::vector{Kind::BranchChanged, Kind::PendingActionAmbiguous}));
    EXPECT_EQ(mismatch->drift.back().message,
              "participant 'mem_app' at 'app': live repository does not exactly match a pending-action recovery point");
}

// The participant's state is left as recorded and only the pending action tells that a conflict
// was prepared, so the conflict is recognised from the live repository.
TEST_F(ObservationTest, APendingTrueMergeReachesItsExpectedConflictWithTheNativePathsInOrder) {
    MergeWorkspace workspace({{"app", SourceShape::Conflict}});
    const Participant participant =
        with_pending(workspace.record().participants.at("mem_app"), PreparedIntegration::TrueMergeConflict{});

    auto retry = status::reconcile_pending_action(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(retry) << retry.error().message;
    EXPECT_EQ(*retry, Reconciliation{Reconciliation::RetryPoint{}});

    // Until this call the repository was untouched and the action could be retried. Now the native
    // merge is in progress with unresolved paths, and the same record gives the expected conflict.
    workspace.start_conflict("mem_app");
    auto conflict = status::reconcile_pending_action(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(conflict) << conflict.error().message;
    const Reconciliation expected{Reconciliation::ExpectedConflict{{"conflict.txt", "nested/conflict.txt"}}};
    EXPECT_EQ(*conflict, expected);

    const auto observed = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(observed) << observed.error().message;
    EXPECT_EQ(observed->conflict_paths, (std::vector<std::string>{"conflict.txt", "nested/conflict.txt"}));
    EXPECT_TRUE(observed->drift.empty());
    // Unresolved paths are not drift, because the record foresaw them. They hold back continue
    // alone: exact readiness stays true while the continue flag is false.
    EXPECT_EQ(observed->continue_blockers, std::vector{Kind::IndexModified});
    EXPECT_FALSE(observed->continue_ready);
    EXPECT_TRUE(observed->exact_ready);
    ASSERT_TRUE(observed->pending);
    EXPECT_EQ(observed->pending->outcome, merge::model::status::PendingActionOutcome::ExpectedConflictReached);
}

// A merge state that cannot be read must still reach the user as a drift row, so the read succeeds
// and carries the error as data.
TEST_F(ObservationTest, AFailedNativeMergeReadIsRecordedNotFatal) {
    MergeWorkspace workspace({{"app", SourceShape::Conflict}});
    const auto& live_member = workspace.member("mem_app");
    Participant participant = workspace.record().participants.at("mem_app");
    participant.state = lifecycle::ParticipantState::Conflicted;
    // The file's presence is enough for Git to report a merge in progress, while its content
    // cannot be parsed as a commit id. That gives a Merge state without a native merge to show.
    qov_test::write_file(live_member.repo / ".git" / "MERGE_HEAD", "not an object id\n");

    const auto live = status::read_live_participant(services_, live_member.repo, "mem_app", participant);
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_EQ(live->repository_state, qov_core::git::GitRepositoryState::Merge);
    EXPECT_FALSE(live->native_merge);
    ASSERT_TRUE(live->native_merge_error);

    const auto observed = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(observed) << observed.error().message;
    ASSERT_EQ(kinds(observed->drift), std::vector{Kind::MergeStateMissing});
    // The text kept by the live read is passed on behind the participant's name and path, so the
    // reason is not lost between the two layers.
    EXPECT_EQ(observed->drift[0].message, "participant 'mem_app' at 'app': " + *live->native_merge_error);
    EXPECT_FALSE(observed->continue_ready);
}

// The native merge's abort check runs only for a conflicted participant the classification found
// no drift in: an edit outside the conflicts fails it, but with an untracked file beside it the
// drift row is all there is.
TEST_F(ObservationTest, AConflictedParticipantWithDriftGetsNoNativeMergeCheck) {
    MergeWorkspace workspace({{"app", SourceShape::Conflict}});
    const auto& live_member = workspace.member("mem_app");
    Participant participant = workspace.record().participants.at("mem_app");
    participant.state = lifecycle::ParticipantState::Conflicted;
    participant.expected_merge_head = live_member.source;
    workspace.start_conflict("mem_app");

    // A baseline with the conflict just as Git left it: the check passes, so the failure further
    // down comes from the edit.
    const auto clean = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(clean) << clean.error().message;
    EXPECT_TRUE(clean->drift.empty());
    EXPECT_TRUE(clean->exact_ready);

    qov_test::write_file(live_member.repo / "README", "edited outside the conflicts\n");
    const auto checked = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(checked) << checked.error().message;
    // The edit is in the worktree, but the row is of the index kind because it comes from the
    // failed abort check. Only the start of its message is compared; the part in parentheses is
    // left open.
    ASSERT_EQ(kinds(checked->drift), std::vector{Kind::IndexModified});
    EXPECT_TRUE(checked->drift[0].message.starts_with(
        "participant 'mem_app' at 'app': restore the recorded merge index and worktree before recovery ("));
    EXPECT_FALSE(checked->exact_ready);
    EXPECT_FALSE(checked->continue_ready);

    qov_test::write_file(live_member.repo / "stray.txt", "untracked\n");
    const auto drifted = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(drifted) << drifted.error().message;
    // The README edit is still there and would fail the abort check again. A single worktree row,
    // with the index row gone, shows that the check was not run.
    EXPECT_EQ(kinds(drifted->drift), std::vector{Kind::WorktreeModified});
}

TEST_F(ObservationTest, AStagedResolutionPassesTheResolutionCheck) {
    MergeWorkspace workspace({{"app", SourceShape::Conflict}});
    const auto& live_member = workspace.member("mem_app");
    Participant participant = workspace.record().participants.at("mem_app");
    participant.state = lifecycle::ParticipantState::Conflicted;
    workspace.start_conflict("mem_app");
    qov_test::write_file(live_member.repo / "conflict.txt", "resolved\n");
    qov_test::write_file(live_member.repo / "nested" / "conflict.txt", "resolved\n");
    // Staging replaces the conflict entries of both paths in the index. Nothing is committed, so
    // the merge is still in progress, which is the state continue has to accept.
    qov_test::git_ok(live_member.repo, {"add", "conflict.txt", "nested/conflict.txt"});

    const auto observed = status::observe_participant(services_, workspace.root(), "mem_app", participant);
    ASSERT_TRUE(observed) << observed.error().message;
    // The streamed message is evaluated only when the check fails, so reading the first row is not
    // a problem when the list is empty.
    EXPECT_TRUE(observed->drift.empty()) << observed->drift[0].message;
    // The index blocker seen for an unresolved conflict is gone once both paths are staged.
    EXPECT_TRUE(observed->continue_ready);
    EXPECT_TRUE(observed->continue_blockers.empty());
}

// One recorded path that must be refused, with the target kind it is recorded for and the refusal
// expected.
struct PathCase {
    std::string name;
    std::string path;
    merge::model::lifecycle::MergeTargetKind kind;
    qov_core::ErrorCode code;
    // When empty, only the error code and the common prefix are checked.
    std::string message;
};

// The cases cover a path wrong as written, paths that meet a link or a file on disk, and a path
// wrong for its target kind.
TEST_F(ObservationTest, ParticipantPathsFromTheRecordAreValidatedBeforeAnyRead) {
    MergeWorkspace workspace({{"app", SourceShape::UpToDate}});
    fs::create_directories(workspace.root() / "outside");
    // The link leads to an existing directory inside the workspace, so it is refused for being a
    // link and not for where it ends.
    fs::create_symlink(workspace.root() / "outside", workspace.root() / "linked");
    qov_test::write_file(workspace.root() / "afile", "x\n");
    using K = merge::model::lifecycle::MergeTargetKind;
    // The first path climbs out: "apps" and one ".." cancel out, and the second ".." leaves the
    // root. It and the misplaced root count as an unreadable record; the link and file cases,
    // which depend on what is on disk, count as a path escape. "app" exists and would suit a
    // member, but not a root.
    const std::vector<PathCase> cases{
        {"dot_dot", "apps/../../etc", K::Member, qov_core::ErrorCode::MergeRecordUnreadable, ""},
        {"through_link", "linked/repo", K::Member, qov_core::ErrorCode::PathEscape,
         "invalid durable participant path: durable participant path crosses a symlink or non-directory"},
        {"the_link_itself", "linked", K::Member, qov_core::ErrorCode::PathEscape,
         "invalid durable participant path: durable participant path crosses a symlink or non-directory"},
        {"through_file", "afile/repo", K::Member, qov_core::ErrorCode::PathEscape,
         "invalid durable participant path: durable participant path crosses a symlink or non-directory"},
        {"root_elsewhere", "app", K::Root, qov_core::ErrorCode::MergeRecordUnreadable,
         "invalid durable participant path: root participant path must be '.'"},
    };
    const auto& fs_ = *qov_core::filesystem::native::NativeFileSystem::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so no path or kind carries over from the one before.
        Participant participant = workspace.record().participants.at("mem_app");
        participant.path = c.path;
        participant.target_kind = c.kind;
        const auto resolved = status::validated_participant_path(fs_, workspace.root(), "mem_x", participant);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code, c.code);
        EXPECT_TRUE(resolved.error().message.starts_with("invalid durable participant path: ")) << resolved.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(resolved.error().message, c.message);
        }
        // The error takes the id from the argument, here one the workspace does not have, and the
        // path as the record spells it, so the user can find the entry at fault.
        EXPECT_EQ(resolved.error().member_id, "mem_x");
        EXPECT_EQ(resolved.error().member_path, c.path);
        // Observation and reconciliation refuse alike.
        EXPECT_FALSE(status::observe_participant(services_, workspace.root(), "mem_x", participant));
    }

    // Absence is not a fault of the path. Missing components cross no link or file, so the path
    // resolves under the root, and a repository that is gone is left for observation to report.
    Participant missing = workspace.record().participants.at("mem_app");
    missing.path = "not/there/yet";
    const auto resolved = status::validated_participant_path(fs_, workspace.root(), "mem_app", missing);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(*resolved, workspace.root() / "not/there/yet");
}

}  // namespace
}  // namespace merge_status_test
