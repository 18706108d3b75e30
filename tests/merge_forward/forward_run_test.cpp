// The forward runtime driven by the engine loop over live repositories: each member settles by the
// shape of its source, a conflict waits for its resolution and `continue` commits the frozen
// resolution, ff_only and no_ff act on what they find, an ambiguous participant sends the merge to
// recovery, and a sibling that is not ready stops `continue` before anything is prepared. Once
// every participant has settled the merge is finalized, publishes its result on the root and
// completes.

#include "forward_support.hpp"
#include "support/way_out.hpp"

#include <gmock/gmock.h>

#include "workspace_ops/merge/acceptance/digest.hpp"

namespace merge_forward_test {
namespace {

using ::testing::HasSubstr;

// The first number of an outcome when a run returns short of completion, seen below for both
// awaiting resolution and halted. A completed run gives 2 there.
constexpr std::uint8_t stopped = 1;

// An outcome carries the record's state as a plain byte, so the expected state is cast the same
// way for the comparison.
std::uint8_t state_byte(OState state) { return static_cast<std::uint8_t>(state); }

// Every participant settled: finalization freezes the accepted workspace, the root publication
// runs to its end and the merge completes, its record still open for the archive.
void expect_completed(const qov_core::Result<service::RunResult>& ran, const Record& record) {
    // A fatal check in this helper leaves the helper but not the test that called it, so callers
    // still make their own fatal checks before they read an optional.
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->outcome, (service::Outcome{2, static_cast<std::uint8_t>(OState::Completed)}));
    EXPECT_EQ(record.state, OState::Completed);
    EXPECT_TRUE(record.accepted_workspace);
    ASSERT_TRUE(record.publication);
    EXPECT_EQ(record.publication->step, lifecycle::PublicationStep::Complete);
    EXPECT_TRUE(record.publication->candidate);
    EXPECT_TRUE(record.publication->composition_commit);
}

// Hashes the whole content with the engine's own digest, so the result can be compared directly
// with the evidence stored in the record.
std::string sha256_of_file(const fs::path& path) { return merge::acceptance::digest(qov_test::read_file(path)); }

// Has no set-up of its own: each test builds the workspace whose shapes it needs and writes the
// record before it runs anything.
class ForwardRun : public ForwardTest {};

// Three members and the root cover the ways to settle without a conflict. The root has nothing to
// merge here, so its row ends up to date at the root's head.
TEST_F(ForwardRun, EachMemberSettlesByTheShapeOfItsSource) {
    workspace({{"up", SourceShape::UpToDate}, {"ff", SourceShape::FastForward}, {"clean", SourceShape::CleanMerge}});
    write(ws().record({}, /*with_root=*/true));

    const auto ran = run(Q::ResumeStart);
    const Record record = on_disk();
    expect_completed(ran, record);
    const auto& up = record.participants.at("mem_up");
    const auto& ff = record.participants.at("mem_ff");
    const auto& clean = record.participants.at("mem_clean");
    const auto& root = record.participants.at("@root");
    EXPECT_EQ(up.state, PState::UpToDate);
    // Being up to date still records a resulting commit, namely the one the member was already at.
    EXPECT_EQ(up.resulting_commit, ws().member("mem_up").before);
    EXPECT_EQ(root.state, PState::UpToDate);
    EXPECT_EQ(root.resulting_commit, ws().root_head());
    EXPECT_EQ(ff.state, PState::FastForwarded);
    // A fast-forward makes no new commit, so the result, the source and the branch head are all
    // the same id.
    EXPECT_EQ(ff.resulting_commit, ws().member("mem_ff").source);
    EXPECT_EQ(head("mem_ff"), ws().member("mem_ff").source);
    // A true merge creates a commit whose id is not known beforehand. It is therefore taken from
    // the record and compared with the branch.
    ASSERT_EQ(clean.state, PState::Merged);
    ASSERT_TRUE(clean.resulting_commit);
    EXPECT_EQ(head("mem_clean"), *clean.resulting_commit);
    // A settled row keeps neither its pending action nor an error. A leftover action would look
    // like a step still in flight to the next command.
    for (const auto* row : {&up, &ff, &clean, &root}) {
        EXPECT_FALSE(row->pending_action);
        EXPECT_FALSE(row->error);
    }

    // The merge commit has the two inputs as parents and carries the frozen message with both
    // trailers.
    const auto& live = ws().member("mem_clean");
    // The order matters: the first parent is the member's own earlier head and the second is the
    // merged source.
    EXPECT_EQ(parents("mem_clean", *clean.resulting_commit), live.before + " " + live.source );
    const std::string text = message("mem_clean", *clean.resulting_commit);
    EXPECT_EQ(text, clean.commit_message);
    EXPECT_THAT(text, HasSubstr("QOV-Merge-ID: " + qov_test::merge_fixture::merge_id));
    EXPECT_THAT(text, HasSubstr("QOV-Operation-ID: " + qov_test::merge_fixture::operation_id));

    // Only the two that had something to do were executed: being up to date is verified by looking.
    EXPECT_EQ(git_->count("execute_prepared_merge_upstream_checked"), 2);
}

// The conflicted member is listed first, so finding the clean one merged after the first run shows
// that the engine went on past the conflict.
TEST_F(ForwardRun, AConflictWaitsForItsResolutionAndContinueCommitsTheFrozenResolution) {
    workspace({{"conflict", SourceShape::Conflict}, {"clean", SourceShape::CleanMerge}});
    write(ws().record());

    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    // Stopping for a conflict is a successful run with its own outcome, not an error.
    EXPECT_EQ(ran->outcome, (service::Outcome{stopped, state_byte(OState::AwaitingResolution)}));

    Record record = on_disk();
    const auto& live = ws().member("mem_conflict");
    const auto& conflicted = record.participants.at("mem_conflict");
    EXPECT_EQ(conflicted.state, PState::Conflicted);
    EXPECT_EQ(conflicted.conflict_paths, (std::vector<std::string>{"conflict.txt", "nested/conflict.txt"}));
    EXPECT_EQ(conflicted.expected_merge_head, live.source);
    EXPECT_FALSE(conflicted.resulting_commit);
    // The run that made the conflict recorded what its files held.
    ASSERT_EQ(conflicted.conflict_snapshot.size(), 2u);
    // The files still hold what the merge left in them, so their digests can be computed again
    // here. This has to happen before the resolution below overwrites them.
    for (const auto& evidence : conflicted.conflict_snapshot) {
        EXPECT_EQ(evidence.sha256, sha256_of_file(live.repo / evidence.path)) << evidence.path;
    }
    // The conflict stops nothing behind it.
    EXPECT_EQ(record.participants.at("mem_clean").state, PState::Merged);

    // Unresolved, continue is refused and nothing changes.
    const std::string before_continue = record_text();
    // The refusal names the conflicted member and leaves the record text identical, so the same
    // command can be given again once the conflict is resolved.
    const auto refused = run(Q::Continue);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(refused.error().member_id, "mem_conflict");
    EXPECT_EQ(bare(refused.error().message),
              "conflict resolution is not ready; resolve and stage every conflict before continuing");
    EXPECT_EQ(record_text(), before_continue);

    // Writing the files is not enough: continue also wants them staged, hence the add after both
    // paths are resolved.
    qov_test::write_file(live.repo / "conflict.txt", "resolved\n");
    qov_test::write_file(live.repo / "nested" / "conflict.txt", "resolved\n");
    qov_test::git_ok(live.repo, {"add", "-A"});

    {
        const auto settled = run(Q::Continue);
        expect_completed(settled, on_disk());
    }
    // Assigning the new record replaces the rows of the old one, so the earlier reference to the
    // conflicted row must not be read from here on.
    record = on_disk();
    const auto& continued = record.participants.at("mem_conflict");
    ASSERT_EQ(continued.state, PState::Continued);
    ASSERT_TRUE(continued.resulting_commit);
    // The resolution is a commit with the same two parents as an ordinary merge and the message
    // held in the row, and the branch points at it.
    EXPECT_EQ(head("mem_conflict"), *continued.resulting_commit);
    EXPECT_EQ(parents("mem_conflict", *continued.resulting_commit), live.before + " " + live.source );
    EXPECT_EQ(message("mem_conflict", *continued.resulting_commit), continued.commit_message);
    EXPECT_EQ(qov_test::git_ok(live.repo, {"status", "--porcelain"}), "");
    // What described the open conflict is cleared once the member has settled, so a later command
    // does not look for a merge that is no longer there.
    EXPECT_FALSE(continued.expected_merge_head);
    EXPECT_TRUE(continued.conflict_paths.empty());
}

// The order of the members carries the test: the first can be fast-forwarded, the second needs a
// true merge and fails, and the third would have succeeded but is not tried.
TEST_F(ForwardRun, FfOnlyNeedingATrueMergeFailsThatParticipantAndHaltsTheRest) {
    workspace({{"ff", SourceShape::FastForward}, {"clean", SourceShape::CleanMerge}, {"later", SourceShape::FastForward}});
    // Planning refuses such a start; a record made by hand reaches the forward lane.
    Record record = ws().record();
    record.mode = lifecycle::MergeExecutionMode::FfOnly;
    write(record);
    // The reflogs are compared as well as the states, because a branch that was moved and moved
    // back would have the same head but a longer reflog.
    const std::string clean_reflog = reflog("mem_clean");
    const std::string later_reflog = reflog("mem_later");

    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    // A member's failure halts the merge but is not an error of the run. It is recorded in the
    // member's row, and the run returns normally.
    EXPECT_EQ(ran->outcome, (service::Outcome{stopped, state_byte(OState::Halted)}));

    record = on_disk();
    // The fast-forward made before the failure stands: halting does not undo the members that have
    // already settled.
    EXPECT_EQ(record.participants.at("mem_ff").state, PState::FastForwarded);
    const auto& failed = record.participants.at("mem_clean");
    EXPECT_EQ(failed.state, PState::Failed);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(bare(failed.error->message), "ff_only cannot prepare a true merge");
    // The failure arises while the step is being prepared, so there is no action that a later
    // command would have to finish.
    EXPECT_FALSE(failed.pending_action);
    EXPECT_EQ(record.participants.at("mem_later").state, PState::Unattempted);
    EXPECT_EQ(reflog("mem_clean"), clean_reflog);
    EXPECT_EQ(reflog("mem_later"), later_reflog);
    EXPECT_EQ(git_->count("execute_prepared_merge_upstream_checked"), 1);  // the fast-forward only
}

// The source here descends from the member's head, so a fast-forward would be possible. The mode
// alone is what turns it into a true merge.
TEST_F(ForwardRun, NoFfOverAFastForwardMakesAMergeCommit) {
    workspace({{"ff", SourceShape::FastForward}});
    Record record = ws().record();
    record.mode = lifecycle::MergeExecutionMode::NoFf;
    write(record);

    {
        const auto settled = run(Q::ResumeStart);
        expect_completed(settled, on_disk());
    }
    const Record record_after = on_disk();
    const auto& merged = record_after.participants.at("mem_ff");
    ASSERT_EQ(merged.state, PState::Merged);
    const auto& live = ws().member("mem_ff");
    // Were the branch merely fast-forwarded, the result would be the source itself. A different id
    // whose parents are the old head and the source proves a real merge commit.
    EXPECT_NE(merged.resulting_commit, live.source);
    EXPECT_EQ(parents("mem_ff", *merged.resulting_commit), live.before + " " + live.source );
}

TEST_F(ForwardRun, AMissingSourceCommitSendsTheMergeToRecoveryNotToFailure) {
    workspace({{"ff", SourceShape::FastForward}});
    Record record = ws().record();
    // The id has the right form but names no object in the repository, so the engine cannot tell
    // what the step would be.
    record.participants.at("mem_ff").source_commit = "0123456789abcdef0123456789abcdef01234567";
    write(record);
    const std::string before = reflog("mem_ff");

    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    record = on_disk();
    EXPECT_EQ(record.state, OState::RecoveryRequired);
    ASSERT_TRUE(record.recovery_context);
    // The origin is the state the merge was in when it became ambiguous, and a later continue is
    // verified against it.
    EXPECT_EQ(record.recovery_context->origin_state, merge::model::v1::journal::RecoveryOriginStateV1::Executing);
    // The member is not blamed: its row stays planned without an error and its branch has not
    // moved, so it is left as it was before the run.
    EXPECT_EQ(record.participants.at("mem_ff").state, PState::Planned);
    EXPECT_FALSE(record.participants.at("mem_ff").error);
    EXPECT_EQ(reflog("mem_ff"), before);
}

TEST_F(ForwardRun, AnExpectedConflictSeenByALaterInvocationRecordsNoEvidence) {
    workspace({{"conflict", SourceShape::Conflict}});
    // The merge ran and left its conflict, and the process died before its outcome was recorded.
    Record record = ws().record();
    auto& row = record.participants.at("mem_conflict");
    // The row is still planned but holds the conflict step it was about to take. With the live
    // conflict started below, this is the state a stop between Git's work and its recording
    // leaves.
    row.pending_action = pending(row, merge::model::v1::PreparedIntegration::TrueMergeConflict{});
    write(record);
    ws().start_conflict("mem_conflict");

    // The run finds the conflict it expected already in place and records it, which brings the
    // merge to the same stop as if it had made the conflict itself.
    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->outcome, (service::Outcome{stopped, state_byte(OState::AwaitingResolution)}));
    const Record after = on_disk();
    const auto& conflicted = after.participants.at("mem_conflict");
    EXPECT_EQ(conflicted.state, PState::Conflicted);
    // The record on disk had no paths, so these were read from the live repository.
    EXPECT_EQ(conflicted.conflict_paths, (std::vector<std::string>{"conflict.txt", "nested/conflict.txt"}));
    // The snapshot vouches for what the files held when the conflict was made. This run did not
    // make it and the files may have changed since, so it leaves the snapshot empty.
    EXPECT_TRUE(conflicted.conflict_snapshot.empty());
    // The step is not run a second time on top of the conflict: looking at the repository was
    // enough to settle it.
    EXPECT_EQ(git_->count("execute_prepared_merge_upstream_checked"), 0);
}

TEST_F(ForwardRun, ContinueStopsAtASiblingThatIsNotReadyBeforePreparingAnything) {
    workspace({{"conflict", SourceShape::Conflict}, {"ff", SourceShape::FastForward}});
    write(ws().record());
    // After this run the fast-forward has settled and the conflict is waiting, so the sibling that
    // blocks continue below is one that was already finished.
    ASSERT_TRUE(run(Q::ResumeStart).has_value());
    const auto& live = ws().member("mem_conflict");
    qov_test::write_file(live.repo / "conflict.txt", "resolved\n");
    qov_test::write_file(live.repo / "nested" / "conflict.txt", "resolved\n");
    qov_test::git_ok(live.repo, {"add", "-A"});
    // The conflict is fully resolved and staged by now, which leaves this uncommitted edit in the
    // sibling as the one thing in the way.
    qov_test::write_file(repo("mem_ff") / "README", "edited meanwhile\n");
    const std::string before = record_text();
    // The count below is meant for the refused continue alone, so the calls of the first run are
    // dropped here.
    git_->calls.clear();

    const auto refused = run(Q::Continue);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(refused.error().member_id, "mem_ff");
    EXPECT_EQ(qov_test::without_way_out(bare(refused.error().message)),
              "participant is not ready to continue; blockers: [WorktreeModified]");
    EXPECT_EQ(record_text(), before);
    // Siblings are checked before the resolution is prepared, so a refusal leaves no prepared step
    // behind and the record text is unchanged.
    EXPECT_EQ(git_->count("prepare_merge_resolution_checked"), 0);

    // Puts back the committed content and so removes the blocker. The staged resolution in the
    // other member was not touched by the refusal, and the next continue uses it as it is.
    qov_test::git_ok(repo("mem_ff"), {"checkout", "--", "README"});
    {
        const auto settled = run(Q::Continue);
        expect_completed(settled, on_disk());
    }
    EXPECT_EQ(on_disk().participants.at("mem_conflict").state, PState::Continued);
}

}  // namespace
}  // namespace merge_forward_test
