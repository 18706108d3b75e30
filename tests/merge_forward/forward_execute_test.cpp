// Participant execution: it runs only the persisted action the engine authorised, only from the
// action's retry point, and accepts only the result the frozen action promised. A refusal comes
// before any Git call, or at least before any change, and leaves the reflog as it was.

#include "forward_support.hpp"

#include "git/status_reuse.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/execute.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"

namespace merge_forward_test {
namespace {

namespace execute = merge::v1_lifecycle::forward::execute;
using merge::model::v1::IntegrationIntent;
using merge::model::v1::PreparedIntegration;
using git::GitIntegrateResult;
using git::GitPreparedMerge;

// Three made-up ids that differ from each other. No repository is needed, since the validation
// compares only the values it is given.
const std::string before = std::string(40, '1');
const std::string source = std::string(40, '2');
const std::string other = std::string(40, '3');

// Each plan allows one form of result. Up to date must stay at before, a fast-forward must end at
// source, an expected conflict must report conflicts and no commit, and a merge commit must report
// a commit.
TEST(ValidateResult, AcceptsOnlyTheResultThePlanPromised) {
    Participant row;
    row.before_commit = before;
    row.source_commit = source;
    // The merge commit case is kept with the id of 3s although this value holds 4s, so the check
    // asks only that there is a commit and does not compare it with this value.
    const git::GitPreparedCommit frozen{std::string(40, '4'), {}, {}};
    const GitIntegrateResult at_before{before, false, {}};
    const GitIntegrateResult at_source{source, true, {}};
    const GitIntegrateResult at_other{other, true, {}};
    const GitIntegrateResult conflicted{std::nullopt, true, {"a.txt"}};
    // Neither a commit nor a conflict. It is refused even for an expected conflict, because a
    // missing commit alone does not prove that the merge stopped where it was foreseen.
    const GitIntegrateResult nowhere{std::nullopt, false, {}};
    struct Case {
        std::string name;
        GitPreparedMerge plan;
        GitIntegrateResult result;
        bool kept;
    };
    const std::vector<Case> cases{
        {"up to date at before", {GitPreparedMerge::UpToDate{}}, at_before, true},
        {"up to date elsewhere", {GitPreparedMerge::UpToDate{}}, at_source, false},
        {"up to date in conflict", {GitPreparedMerge::UpToDate{}}, conflicted, false},
        {"fast-forward at source", {GitPreparedMerge::FastForward{}}, at_source, true},
        {"fast-forward left at before", {GitPreparedMerge::FastForward{}}, at_before, false},
        {"fast-forward in conflict", {GitPreparedMerge::FastForward{}}, conflicted, false},
        {"expected conflict", {GitPreparedMerge::Conflict{}}, conflicted, true},
        {"expected conflict merged cleanly", {GitPreparedMerge::Conflict{}}, at_other, false},
        {"expected conflict without conflicts", {GitPreparedMerge::Conflict{}}, nowhere, false},
        {"merge commit", {frozen}, at_other, true},
        {"merge commit stopped in conflict", {frozen}, conflicted, false},
        {"merge commit without a commit", {frozen}, nowhere, false},
    };
    // Every refusal has the same code and message, whichever rule was broken, so the case name is
    // what tells the failures apart.
    for (const auto& c : cases) {
        const auto checked = execute::validate_result(row, c.plan, c.result);
        EXPECT_EQ(checked.has_value(), c.kept) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().code, ErrorCode::MergeRecoveryRequired) << c.name;
            EXPECT_EQ(checked.error().message, "participant backend returned a result outside the frozen action contract");
        }
    }
}

class Execution : public ForwardTest {
  protected:
    // The record with the member's step frozen as preparation freezes it from the live repository.
    Record with_upstream_action(const std::string& id, bool force_merge_commit = false) const {
        // The row must be a reference into this copy, as the action is stored through it. The
        // caller has to write the returned record before the execution can find the action.
        Record record = ws().record();
        auto& row = record.participants.at(id);
        // The plan comes from the native Git services and not through services_, so preparing an
        // action is no part of what a test watches in the execution.
        const auto plan = qov_core::operation::OperationServices::native().git->prepare_merge_upstream_mode_checked(
            repo(id), row.target_branch, row.before_commit, row.source_commit, force_merge_commit, std::nullopt);
        if (!plan) throw std::logic_error(plan.error().message);
        // Every plan that is not a fast-forward gets 2, so the helper fits only shapes that plan a
        // fast-forward or a merge. The tests here use it for those two.
        const int kind = std::holds_alternative<GitPreparedMerge::FastForward>(plan->plan) ? 1 : 2;
        auto prepared = PreparedIntegration::from_merge(IntegrationIntent::from_record(row), kind, *plan);
        if (!prepared) throw std::logic_error(prepared.error());
        row.pending_action = prepared->to_pending();
        return record;
    }
};

TEST_F(Execution, AnActionChangedAfterItsAuthorisationIsRefusedBeforeAnyGitCall) {
    workspace({{"ff", SourceShape::FastForward}});
    write(with_upstream_action("mem_ff"));
    const auto at = stored();
    // A copy is changed, so the stored record keeps the original action. The message is the only
    // difference, which shows that the whole action is compared and not just its kind or its
    // commits.
    auto authorised = *at.record.participants.at("mem_ff").pending_action;
    authorised.commit_message += "\nedited after authorisation";
    const std::string reflog_before = reflog("mem_ff");
    // Cleared last, after the set-up and the reading of the reflog, so that the total below counts
    // the calls of the execution alone.
    git_->calls.clear();

    const auto done = execute::participant(services_, at, "mem_ff", authorised);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(done.error().member_id, "mem_ff");
    EXPECT_EQ(done.error().member_path, "ff");
    EXPECT_EQ(bare(done.error().message), "persisted participant action no longer matches its execution authority");
    EXPECT_EQ(git_->total(), 0);
    EXPECT_EQ(reflog("mem_ff"), reflog_before);
}

// What the member shows is read again at the execution, not taken from what the action was
// frozen from: a file edited by hand in the same second with the same size, the index rewritten
// with a staged change, an untracked file. Each is refused before the merge changes anything.
TEST_F(Execution, AMemberChangedByHandAfterItsActionWasFrozenIsRefusedBeforeAnyChange) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& repo)> change;
    };
    // "member ff\n" and "MEMBER ff\n" are both 10 bytes long, so the size cannot give the edit
    // away, nor can a timestamp of the same second. In the second case the file agrees with the
    // index, and only the index differs from HEAD.
    const std::vector<Case> cases{
        {"file edited, same size", [](const fs::path& r) { qov_test::write_file(r / "README", "MEMBER ff\n"); }},
        {"index rewritten", [](const fs::path& r) {
             qov_test::write_file(r / "README", "MEMBER ff\n");
             qov_test::git_ok(r, {"add", "README"});
         }},
        {"untracked file", [](const fs::path& r) { qov_test::write_file(r / "new.txt", "new\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        workspace({{"ff", SourceShape::FastForward}});
        // The first two cases depend on this text: with another README the edit might change the
        // size and no longer test what it is meant to.
        ASSERT_EQ(qov_test::read_file(repo("mem_ff") / "README"), "member ff\n");
        write(with_upstream_action("mem_ff"));
        const auto at = stored();
        const auto action = *at.record.participants.at("mem_ff").pending_action;
        const std::string head_before = head("mem_ff");
        const std::string reflog_before = reflog("mem_ff");
        // The change comes after the action was frozen and the record loaded, so neither of them
        // knows of it and only a new look at the member can find it.
        c.change(repo("mem_ff"));

        const auto done = execute::participant(services_, at, "mem_ff", action);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().code, ErrorCode::DirtyMember);
        EXPECT_EQ(bare(done.error().message), "merge requires a clean index and worktree");
        EXPECT_EQ(head("mem_ff"), head_before);
        EXPECT_EQ(reflog("mem_ff"), reflog_before);
        // The refusal must leave the user's work alone. Two cases expect the edited README to
        // survive, and the third expects the original, as it only added another file.
        const bool edited = c.name != "untracked file";
        EXPECT_EQ(qov_test::read_file(repo("mem_ff") / "README"), edited ? "MEMBER ff\n" : "member ff\n");
    }
}

// The check before the action and the action's re-validation under the branch's lock take one
// scan of the worktree (a true merge's re-validation of its frozen plan in the check, too); the
// result is still checked on the worktree as the action left it. A member edited by hand after
// its action was frozen is refused by the check as before.
TEST_F(Execution, TheCheckAndTheReValidationShareOneScanAndAHandEditIsStillRefused) {
    struct Case {
        std::string name;
        SourceShape shape;
        std::size_t reused;
    };
    // A fast-forward looks at the worktree twice, so one scan is made and 1 reused. A true merge
    // looks three times, so 2 are reused. The second case expects 2 and not 1 + 2 = 3, so the
    // count starts again for each execution.
    const std::vector<Case> cases{{"ff", SourceShape::FastForward, 1}, {"clean", SourceShape::CleanMerge, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "mem_" + c.name;
        workspace({{c.name, c.shape}});
        write(with_upstream_action(id));
        const auto at = stored();
        const auto action = *at.record.participants.at(id).pending_action;

        const auto done = execute::participant(services_, at, id, action);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_EQ(git::StatusReuse::reused(), c.reused);
        // An empty status shows that the shared scan did not let the action leave a half-updated
        // index or worktree behind.
        EXPECT_EQ(qov_test::git_ok(repo(id), {"status", "--porcelain"}), "");
    }

    // A new workspace is needed because the loop has already merged the earlier one, and its
    // action would be refused for that reason instead of for the edit.
    workspace({{"clean", SourceShape::CleanMerge}});
    write(with_upstream_action("mem_clean"));
    const auto at = stored();
    const auto action = *at.record.participants.at("mem_clean").pending_action;
    const std::string head_before = head("mem_clean");
    const std::string reflog_before = reflog("mem_clean");
    qov_test::write_file(repo("mem_clean") / "README", "MEMBER clean\n");

    const auto refused = execute::participant(services_, at, "mem_clean", action);
    ASSERT_FALSE(refused.has_value());
    // The same kind of edit gives DirtyMember for a fast-forward but this code for a true merge,
    // whose frozen plan is matched against the live repository first.
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(bare(refused.error().message),
              "participant action is ambiguous: live repository does not exactly match a pending-action recovery point");
    EXPECT_EQ(head("mem_clean"), head_before);
    EXPECT_EQ(reflog("mem_clean"), reflog_before);
    EXPECT_EQ(qov_test::read_file(repo("mem_clean") / "README"), "MEMBER clean\n");
}

TEST_F(Execution, ASecondExecutionOfAnActionThatAlreadyMadeItsCommitIsRefused) {
    workspace({{"clean", SourceShape::CleanMerge}});
    write(with_upstream_action("mem_clean"));
    const auto at = stored();
    const auto action = *at.record.participants.at("mem_clean").pending_action;
    // The test needs an action that makes a commit of its own. A fast-forward would only move the
    // branch to a commit that exists already.
    ASSERT_EQ(action.kind, merge::model::common::PendingMergeActionKind::TrueMerge);

    const auto first = execute::participant(services_, at, "mem_clean", action);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const std::string merged = head("mem_clean");
    // The parents are compared in order: the branch's old commit first, then the source. Swapped
    // parents would hold the same files but make the source the main line.
    EXPECT_EQ(parents("mem_clean", merged), ws().member("mem_clean").before + " " + ws().member("mem_clean").source);
    const std::string reflog_after_first = reflog("mem_clean");

    // The record and the action are the ones from before the first run, so nothing in the
    // arguments says that the work is done. The refusal has to come from the live repository.
    const auto second = execute::participant(services_, at, "mem_clean", action);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(bare(second.error().message), "participant action already has an observable result and must be reconciled");
    EXPECT_EQ(head("mem_clean"), merged);
    EXPECT_EQ(reflog("mem_clean"), reflog_after_first);
    // The count covers both runs, so the second was stopped before it reached the merge call.
    // Running it again could have added a second commit.
    EXPECT_EQ(git_->count("execute_prepared_merge_upstream_checked"), 1);
}

TEST_F(Execution, AResultOutsideTheFrozenContractBecomesAFailedDiagnosticWithoutTheMember) {
    workspace({{"ff", SourceShape::FastForward}});
    write(with_upstream_action("mem_ff"));
    const auto at = stored();
    const std::string stayed = ws().member("mem_ff").before;
    // Only the reported commit is changed. A fast-forward promises the source, so a report of the
    // old commit breaks its contract. The string is captured by reference and must live until the
    // execution below is over.
    git_->misreport = [&](GitIntegrateResult& result) { result.commit = stayed; };
    // The execution takes the lease as an argument, so it is acquired first and held in a local
    // until the test ends.
    const auto lease = store::V1MutationLease::acquire_in(services_, root()).value();
    auto forward = runtime();

    // The action is the persisted one, so authorisation succeeds and the result is what gets
    // refused. The failure comes back as a plain diagnostic with a code and a message, where the
    // direct call to execute::participant also names the member and its path.
    const auto diagnostic = forward.execute(
        lease, at, {a::PhysicalActionKind::Participant{"mem_ff", *at.record.participants.at("mem_ff").pending_action}});
    EXPECT_EQ(diagnostic, a::ExecutionDiagnostic::failed(
                              ErrorCode::MergeRecoveryRequired,
                              "participant backend returned a result outside the frozen action contract"));
}

}  // namespace
}  // namespace merge_forward_test
