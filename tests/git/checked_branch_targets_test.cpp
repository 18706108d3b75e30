#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/repository_image.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;

using qov_git_test::outcome;
using qov_git_test::refusal;

class CheckedBranchTargets : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();
};

TEST_F(CheckedBranchTargets, RollingBackMovesTheBranchAndTheCheckoutOnce) {
    const auto repo = repo_with_commit();
    const std::string before = commit_file(repo, "f.txt", "before\n", "before");
    const std::string merged = commit_file(repo, "f.txt", "merged\n", "merged");
    write_file(repo / ".qov/catalog-final/x", "private\n");  // never counts as work

    auto rolled = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_TRUE(rolled.has_value()) << rolled.error().message;
    EXPECT_EQ(*rolled, (GitIntegrateResult{before, true, {}}));
    EXPECT_EQ(rev_parse(repo, "main"), before);
    EXPECT_EQ(read_file(repo / "f.txt"), "before\n");
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "?? .qov/");
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov checked merge rollback");
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));

    const auto image = qov_test::repository_image(repo);
    auto again = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, (GitIntegrateResult{before, false, {}})) << "already at the target";
    EXPECT_EQ(qov_test::repository_image(repo), image) << "no reflog entry, nothing written";

    // Forward again, from the rolled-back state.
    auto forward = git.set_branch_target_checked(repo, "main", before, merged);
    ASSERT_TRUE(forward.has_value()) << forward.error().message;
    EXPECT_EQ(read_file(repo / "f.txt"), "merged\n");
}

TEST_F(CheckedBranchTargets, RollingBackRefusesABranchThatMovedOrWorkInTheWay) {
    const auto repo = repo_with_commit();
    const std::string before = commit_file(repo, "f.txt", "before\n", "before");
    const std::string merged = commit_file(repo, "f.txt", "merged\n", "merged");
    const std::string third = commit_file(repo, "g.txt", "third\n", "third");
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before)),
              refusal(ErrorCode::MergeDrift, "branch 'main' changed before rollback; expected " + merged +
                                                  ", observed " + third));
    EXPECT_EQ(rev_parse(repo, "main"), third);

    git_ok(repo, {"reset", "-q", "--hard", merged});
    write_file(repo / "f.txt", "uncommitted\n");
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before)),
              refusal(ErrorCode::DirtyMember, "rollback requires a clean index and worktree"));
    EXPECT_EQ(read_file(repo / "f.txt"), "uncommitted\n");
    EXPECT_EQ(rev_parse(repo, "main"), merged);

    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before.substr(0, 12))),
              refusal(ErrorCode::GitCommandFailed, "commit id is not a complete lowercase id in the repository object format"));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));

    // A branch name that climbs out of the reference store locks nothing there or outside.
    const auto escaping = git.set_branch_target_checked(repo, "../../../escaped", merged, before);
    ASSERT_FALSE(escaping.has_value());
    EXPECT_FALSE(std::filesystem::exists(repo / "escaped.lock"));
    EXPECT_FALSE(std::filesystem::exists(repo.parent_path() / "escaped.lock"));
    const auto deleting = git.delete_branch_target_checked(repo, "../../../escaped", merged);
    ASSERT_FALSE(deleting.has_value());
    EXPECT_EQ(rev_parse(repo, "main"), merged);
}

TEST_F(CheckedBranchTargets, RollingBackFinishesItsOwnCheckoutStoppedPartWayAndNothingElse) {
    const auto repo = repo_with_commit();
    const std::string before = commit_file(repo, "f.txt", "before\n", "before");
    commit_file(repo, "f.txt", "merged\n", "merged f");
    const std::string merged = commit_file(repo, "g.txt", "merged\n", "merged g");
    // As a rollback killed inside its checkout leaves it: one file removed, one cut short while
    // written, the index and the branch not yet moved. Beside it a lock file of a Git process that
    // writes another commit, which is not this step's.
    std::filesystem::remove(repo / "g.txt");
    write_file(repo / "f.txt", "bef");
    write_file(repo / ".git/refs/heads/main.lock", merged + "\n");
    EXPECT_EQ(git.checkout_stopped_between(repo, "main", merged, before), true);
    EXPECT_EQ(git.checkout_stopped_between(repo, "main", before, merged), false) << "not the way back";
    EXPECT_EQ(git.checkout_stopped_between(repo, "other", merged, before), false) << "not the attached branch";

    const auto locked = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, ErrorCode::GitCommandFailed);
    const std::string lock = (repo / ".git/refs/heads/main.lock").native();
    EXPECT_EQ(locked.error().message,
              "failed to lock file '" + lock + "' for writing: the lock file exists; another Git process may be working "
              "in that repository: if none is, remove '" + lock + "', which a Git process that was killed leaves "
              "behind, and run the command again");
    EXPECT_EQ(read_file(repo / "f.txt"), "bef");

    std::filesystem::remove(lock);
    write_file(repo / "notes.txt", "the user's\n");
    EXPECT_EQ(git.checkout_stopped_between(repo, "main", merged, before), false) << "a file of neither tree";
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before)),
              refusal(ErrorCode::DirtyMember, "rollback requires a clean index and worktree"));
    EXPECT_EQ(read_file(repo / "f.txt"), "bef");
    EXPECT_EQ(rev_parse(repo, "main"), merged);

    // The empty branch lock the killed step itself left is settled, and so is the index lock its
    // checkout left while it wrote the index.
    std::filesystem::remove(repo / "notes.txt");
    write_file(lock, "");
    write_file(repo / ".git/index.lock", "DIRC");
    auto finished = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/index.lock"));
    EXPECT_EQ(*finished, (GitIntegrateResult{before, true, {}}));
    EXPECT_EQ(read_file(repo / "f.txt"), "before\n");
    EXPECT_FALSE(std::filesystem::exists(repo / "g.txt"));
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "-uall"}), "");
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov checked merge rollback");
}

TEST_F(CheckedBranchTargets, AForeignContentFilterRefusesTheRollbackCheckout) {
    const auto repo = repo_with_commit();
    write_file(repo / ".gitattributes", "f.txt filter=foo\n");
    git_ok(repo, {"config", "filter.foo.clean", "cat"});
    git_ok(repo, {"config", "filter.foo.smudge", "cat"});
    write_file(repo / "f.txt", "before\n");
    git_ok(repo, {"add", ".gitattributes", "f.txt"});
    git_ok(repo, {"commit", "-q", "-m", "before"});
    const std::string before = rev_parse(repo, "HEAD");
    const std::string merged = commit_file(repo, "f.txt", "merged\n", "merged");

    const auto image = qov_test::repository_image(repo);
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before)),
              refusal(ErrorCode::DirtyMember,
                      "recovery checkout would rewrite 'f.txt' through configured foreign filter 'foo' "
                      "(filter.foo.clean/process); refusing before any ref or worktree mutation"));
    EXPECT_EQ(rev_parse(repo, "main"), merged) << "the branch is unmoved";
    EXPECT_EQ(qov_test::repository_image(repo), image);
}

TEST_F(CheckedBranchTargets, DeletingLeavesTheAttachedBranchUnborn) {
    const auto repo = repo_with_commit();
    const std::string created = rev_parse(repo, "HEAD");
    write_file(repo / "README", "worktree change\n");

    ASSERT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)), "ok");
    EXPECT_EQ(qov_test::run_git_in(repo, {"rev-parse", "--verify", "-q", "refs/heads/main"}).exit_code, 1);
    EXPECT_EQ(git_ok(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    const GitHeadState head = *git.head(repo);
    EXPECT_EQ(head.branch, "main");
    EXPECT_EQ(head.oid, std::nullopt);
    EXPECT_EQ(read_file(repo / "README"), "worktree change\n") << "the worktree is not touched";
    EXPECT_EQ(git_ok(repo, {"ls-files", "--stage"}).substr(0, 6), "100644") << "nor the index";

    const auto image = qov_test::repository_image(repo);
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)), "ok") << "already deleted";
    EXPECT_EQ(qov_test::repository_image(repo), image);
}

TEST_F(CheckedBranchTargets, DeletingRefusesAnotherBranchOrAMovedOne) {
    const auto repo = repo_with_commit();
    const std::string created = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)),
              refusal(ErrorCode::MergeDrift, "checked branch deletion requires the attached target branch"));
    git_ok(repo, {"checkout", "-q", "--detach", "main"});
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)),
              refusal(ErrorCode::MergeDrift, "checked branch deletion requires the attached target branch"));

    git_ok(repo, {"checkout", "-q", "main"});
    const std::string moved = commit_file(repo, "n.txt", "n\n", "moved on");
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)),
              refusal(ErrorCode::MergeDrift,
                      "workspace root changed before scoped commit; expected " + created + ", observed " + moved));
    EXPECT_EQ(rev_parse(repo, "main"), moved);
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/HEAD.lock"));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));
}

}  // namespace
