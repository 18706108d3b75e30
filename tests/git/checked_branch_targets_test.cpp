/*
 * Exercises the two checked steps that undo a recorded change: moving a branch and its checkout
 * from an expected commit to a target, and deleting a branch that must still be at an expected
 * commit. Both must refuse when the branch has moved, do nothing when the work is already done,
 * and leave no lock files behind. The rollback must also finish a checkout of its own that was cut
 * short, without mistaking the user's files for it. Its effect on worktree and index is compared
 * with libgit2's checkout on a twin repository, while repository images taken before and after a
 * call prove that nothing was written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "git/repository_support.hpp"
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

// Every path of the worktree outside .git with its kind, permission bits and bytes (a link's
// target); and every index entry with what a checkout decides in it: mode, object, stage and
// flags, and the size that tells a later status whether to trust the entry's stat data.
std::map<std::string, std::string> worktree_rows(const std::filesystem::path& repo) {
    // Keyed by relative path, so the order in which the file system lists a directory does not
    // matter and the rows of two repositories can be compared.
    std::map<std::string, std::string> rows;
    for (auto it = std::filesystem::recursive_directory_iterator(repo); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const auto relative = std::filesystem::relative(it->path(), repo).string();
        if (relative == ".git") {
            // Skipping the row alone would still descend into .git, whose contents differ between
            // a repository and its twin.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The mode holds the file type as well as the permission bits, so a regular file with mode
        // 0644 and the text "hi" gives "33188 hi". A directory has its mode alone, which still
        // makes an emptied or left-over directory show up as a row.
        std::string row = std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) row += std::filesystem::read_symlink(it->path()).string();
        if (S_ISREG(st.st_mode)) row += read_file(it->path());
        rows[relative] = row;
    }
    return rows;
}

std::vector<std::string> index_rows(const std::filesystem::path& repo) {
    git_repository* raw = nullptr;
    // ASSERT macros can only be used in functions that return void, so this one uses EXPECT.
    EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
    const RepoPtr owner(raw);
    git_index* index_raw = nullptr;
    EXPECT_EQ(git_repository_index(&index_raw, owner.get()), 0);
    const IndexPtr index(index_raw);
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        // The entry belongs to the index and is valid only as long as that is, so its fields are
        // copied into text straight away.
        const git_index_entry* e = git_index_get_byindex(index.get(), i);
        // Times and inode numbers are left out, because they differ between a repository and its
        // copy even if both checkouts did the same.
        rows.push_back(fmt::format("{} {:o} {} {} {} {}", e->path, e->mode, oid_hex(e->id), e->flags,
                                   e->flags_extended, e->file_size));
    }
    return rows;
}

class CheckedBranchTargets : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();
};

TEST_F(CheckedBranchTargets, RollingBackMovesTheBranchAndTheCheckoutOnce) {
    const auto repo = repo_with_commit();
    const std::string before = commit_file(repo, "f.txt", "before\n", "before");
    const std::string merged = commit_file(repo, "f.txt", "merged\n", "merged");
    write_file(repo / ".qov/catalog-final/x", "private\n");  // never counts as work

    // The arguments are the branch, the commit it is expected to be at, and the commit it should
    // go to.
    auto rolled = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_TRUE(rolled.has_value()) << rolled.error().message;
    EXPECT_EQ(*rolled, (GitIntegrateResult{before, true, {}}));
    EXPECT_EQ(rev_parse(repo, "main"), before);
    EXPECT_EQ(read_file(repo / "f.txt"), "before\n");
    // The private directory neither blocked the rollback nor was removed by it.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "?? .qov/");
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov checked merge rollback");
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));

    const auto image = qov_test::repository_image(repo);
    // The branch is no longer at the expected commit but already at the target. That counts as
    // done and not as drift, so a caller can repeat the step after an interruption.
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
    // The branch is at neither of the two commits, so somebody else has moved it, and the message
    // names both the expected and the observed id.
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before)),
              refusal(ErrorCode::MergeDrift, "branch 'main' changed before rollback; expected " + merged +
                                                  ", observed " + third));
    EXPECT_EQ(rev_parse(repo, "main"), third);

    // Puts the branch back where the call expects it, so that the next refusal can only come from
    // the uncommitted file.
    git_ok(repo, {"reset", "-q", "--hard", merged});
    write_file(repo / "f.txt", "uncommitted\n");
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before)),
              refusal(ErrorCode::DirtyMember, "rollback requires a clean index and worktree"));
    EXPECT_EQ(read_file(repo / "f.txt"), "uncommitted\n");
    EXPECT_EQ(rev_parse(repo, "main"), merged);

    // An abbreviated id is refused rather than resolved. f.txt is still dirty at this point, so
    // the error also shows that the ids are checked before the worktree.
    EXPECT_EQ(outcome(git.set_branch_target_checked(repo, "main", merged, before.substr(0, 12))),
              refusal(ErrorCode::GitCommandFailed, "commit id is not a complete lowercase id in the repository object format"));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));

    // A branch name that climbs out of the reference store locks nothing there or outside.
    const auto escaping = git.set_branch_target_checked(repo, "../../../escaped", merged, before);
    ASSERT_FALSE(escaping.has_value());
    EXPECT_FALSE(std::filesystem::exists(repo / "escaped.lock"));
    EXPECT_FALSE(std::filesystem::exists(repo.parent_path() / "escaped.lock"));
    // The deletion takes a branch name as well and must refuse this one in the same way.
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
    // "bef" is the beginning of "before\n", the content the rollback was writing, which is how the
    // file can be told from an edit of the user's.
    write_file(repo / "f.txt", "bef");
    write_file(repo / ".git/refs/heads/main.lock", merged + "\n");
    EXPECT_EQ(git.checkout_stopped_between(repo, "main", merged, before), true);
    // The answer depends on the direction: the same worktree is not a stopped checkout towards the
    // merged commit.
    EXPECT_EQ(git.checkout_stopped_between(repo, "main", before, merged), false) << "not the way back";
    EXPECT_EQ(git.checkout_stopped_between(repo, "other", merged, before), false) << "not the attached branch";

    // The lock holds the merged commit, while this step would have written the earlier one, so it
    // belongs to another process and is not removed.
    const auto locked = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, ErrorCode::GitCommandFailed);
    const std::string lock = (repo / ".git/refs/heads/main.lock").native();
    EXPECT_EQ(locked.error().message,
              "failed to lock file '" + lock + "' for writing: the lock file exists; another Git process may be working "
              "in that repository: if none is, remove '" + lock + "', which a Git process that was killed leaves "
              "behind, and run the command again");
    // The refusal comes before the checkout is resumed, so the half-written file is still as it
    // was.
    EXPECT_EQ(read_file(repo / "f.txt"), "bef");

    std::filesystem::remove(lock);
    // A single file that neither commit holds is enough to give up the reading as a stopped
    // checkout. The worktree then counts as simply dirty, and nothing is finished or overwritten.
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
    // DIRC is the signature that a Git index file begins with, so this stands for an index cut off
    // right after its first bytes.
    write_file(repo / ".git/index.lock", "DIRC");
    auto finished = git.set_branch_target_checked(repo, "main", merged, before);
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/index.lock"));
    // The flag is true because the branch itself moves only now, although part of the files had
    // been written earlier.
    EXPECT_EQ(*finished, (GitIntegrateResult{before, true, {}}));
    EXPECT_EQ(read_file(repo / "f.txt"), "before\n");
    EXPECT_FALSE(std::filesystem::exists(repo / "g.txt"));
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "-uall"}), "");
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov checked merge rollback");
}

// The rollback's checkout looks only at the paths the two trees give differently; it leaves the
// worktree and the index exactly as the library's safe checkout of the whole tree does, on a twin
// made before either ran, whatever the change: contents, kind, permissions, a directory emptied,
// made or unmade, and ignored files beside or in the way of what comes back.
TEST_F(CheckedBranchTargets, RollingBackLeavesWhatTheLibrarysWholeCheckoutLeaves) {
    using Step = std::function<void(const std::filesystem::path&)>;
    struct Case {
        std::string name;
        Step before;  // committed on top of a tree of untouched files
        Step merged;  // committed after it: what the rollback undoes
        // The empty default lets the cases without anything in the way leave this step out.
        Step in_the_way = [](const std::filesystem::path&) {};  // left in the worktree at the merged commit
    };
    const auto commit_all = [](const std::filesystem::path& r, const std::string& message) {
        // With -A removals are staged too, which the cases that delete or replace files depend on.
        git_ok(r, {"add", "-A"});
        git_ok(r, {"commit", "-q", "--allow-empty", "-m", message});
    };
    const auto ignore = [](const std::filesystem::path& r, const std::string& rule) {
        // The rule goes into .git and not into a tracked .gitignore, so it changes neither of the
        // two commits.
        write_file(r / ".git/info/exclude", rule + "\n");
    };
    const std::vector<Case> cases{
        {"a file's contents", [](const auto& r) { write_file(r / "d1/a.txt", "before\n"); },
         [](const auto& r) { write_file(r / "d1/a.txt", "merged\n"); }},
        {"a file the merge added in new directories", [](const auto&) {},
         [](const auto& r) { write_file(r / "new/deep/x.txt", "x\n"); }},
        {"a file the merge removed", [](const auto& r) { write_file(r / "d2/gone.txt", "gone\n"); },
         [](const auto& r) { std::filesystem::remove(r / "d2/gone.txt"); }},
        {"the executable bit",
         [](const auto& r) { write_file(r / "run.sh", "#!/bin/sh\n"); },
         [](const auto& r) { std::filesystem::permissions(r / "run.sh", std::filesystem::perms::owner_exec,
                                                          std::filesystem::perm_options::add); }},
        {"a file made a link", [](const auto& r) { write_file(r / "l", "plain\n"); },
         [](const auto& r) {
             std::filesystem::remove(r / "l");
             // The target is relative and exists in the untouched files, so the link is not a
             // dangling one.
             std::filesystem::create_symlink("d1/k0.txt", r / "l");
         }},
        {"a file made a directory", [](const auto& r) { write_file(r / "p", "file\n"); },
         [](const auto& r) {
             std::filesystem::remove(r / "p");
             write_file(r / "p/q.txt", "inside\n");
         }},
        {"a directory made a file", [](const auto& r) { write_file(r / "e/f.txt", "inside\n"); },
         [](const auto& r) {
             std::filesystem::remove_all(r / "e");
             write_file(r / "e", "file\n");
         }},
        {"an ignored file beside what the rollback removes", [](const auto&) {},
         [](const auto& r) { write_file(r / "gen/x.txt", "x\n"); },
         [&](const auto& r) {
             ignore(r, "*.o");
             // Keeps "gen" from being empty once the tracked file beside it has been removed.
             // Whether the directory stays is not stated here; the twin decides it.
             write_file(r / "gen/cache.o", "kept\n");
         }},
        {"an ignored file where a tracked one comes back", [](const auto& r) { write_file(r / "out/log.txt", "tracked\n"); },
         [](const auto& r) { std::filesystem::remove_all(r / "out"); },
         [&](const auto& r) {
             ignore(r, "out/");
             // The content differs from the tracked version, so it can be seen whether the ignored
             // file was replaced.
             write_file(r / "out/log.txt", "ignored\n");
         }},
        {"an ignored file where a directory comes back", [](const auto& r) { write_file(r / "cfg/a.txt", "a\n"); },
         [](const auto& r) { std::filesystem::remove_all(r / "cfg"); },
         [&](const auto& r) {
             ignore(r, "cfg");
             // A plain file stands where the rollback needs a directory for "cfg/a.txt".
             write_file(r / "cfg", "ignored\n");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit("whole-" + std::to_string(n++));
        for (int i = 0; i < 4; ++i) {
            // Twelve files that no case names as its subject, so the whole-tree checkout has more
            // to look at than the changed paths.
            for (int k = 0; k < 3; ++k) write_file(repo / fmt::format("d{}/k{}.txt", i, k), fmt::format("{} {}\n", i, k));
        }
        c.before(repo);
        commit_all(repo, "before");
        const std::string before = rev_parse(repo, "HEAD");
        c.merged(repo);
        commit_all(repo, "merged");
        const std::string merged = rev_parse(repo, "HEAD");
        c.in_the_way(repo);
        const auto twin = dir("twin-" + std::to_string(n));
        // The twin is copied with everything already in place, including the ignored files.
        // Without copy_symlinks a link would be followed and arrive as a regular file, so the twin
        // would start out modified.
        std::filesystem::copy(repo, twin, std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::copy_symlinks);
        // Copied files get new inode numbers and times, so the twin's index no longer matches
        // them. Refreshing both indexes records the current values, and the two checkouts start
        // from the same knowledge.
        git_ok(twin, {"update-index", "-q", "--refresh"});
        git_ok(repo, {"update-index", "-q", "--refresh"});

        const auto rolled = git.set_branch_target_checked(repo, "main", merged, before);
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, twin.c_str()), 0);
        const RepoPtr library(raw);
        git_object* target = nullptr;
        ASSERT_EQ(git_revparse_single(&target, library.get(), before.c_str()), 0);
        const ObjectPtr target_owner(target);
        git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
        options.checkout_strategy = GIT_CHECKOUT_SAFE;
        // The reference writes the blobs' bytes with no conversion at all.
        options.disable_filters = 1;
        // The code is kept and not asserted, because the library may refuse a case, and the
        // rollback is then held to the same answer.
        const int whole = git_checkout_tree(library.get(), target, &options);

        ASSERT_EQ(rolled.has_value(), whole == 0) << (rolled ? "" : rolled.error().message);
        // Compared after a refusal as well, so a rollback that stops must not leave more or less
        // behind than the library does.
        EXPECT_EQ(worktree_rows(repo), worktree_rows(twin));
        EXPECT_EQ(index_rows(repo), index_rows(twin));
        // The library call does not move a branch, so the twin cannot vouch for this part and it
        // is checked on its own, only where the rollback went through.
        if (rolled) {
            EXPECT_EQ(rev_parse(repo, "main"), before);
        }
    }
}

TEST_F(CheckedBranchTargets, AForeignContentFilterRefusesTheRollbackCheckout) {
    const auto repo = repo_with_commit();
    write_file(repo / ".gitattributes", "f.txt filter=foo\n");
    // "cat" passes the bytes through unchanged, so the refusal cannot come from altered contents;
    // it is enough that a configured external filter applies to a path the rollback has to write.
    git_ok(repo, {"config", "filter.foo.clean", "cat"});
    git_ok(repo, {"config", "filter.foo.smudge", "cat"});
    write_file(repo / "f.txt", "before\n");
    git_ok(repo, {"add", ".gitattributes", "f.txt"});
    git_ok(repo, {"commit", "-q", "-m", "before"});
    const std::string before = rev_parse(repo, "HEAD");
    const std::string merged = commit_file(repo, "f.txt", "merged\n", "merged");

    const auto image = qov_test::repository_image(repo);
    // The worktree is clean here, yet the error has the same code as for a dirty one; only the
    // message tells them apart.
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
    // An uncommitted change stops the rollback but not this deletion, which only has to do with
    // the ref.
    write_file(repo / "README", "worktree change\n");

    ASSERT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)), "ok");
    EXPECT_EQ(qov_test::run_git_in(repo, {"rev-parse", "--verify", "-q", "refs/heads/main"}).exit_code, 1);
    // HEAD still names the branch although the ref is gone, which is the state of a repository
    // before its first commit.
    EXPECT_EQ(git_ok(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    const GitHeadState head = *git.head(repo);
    EXPECT_EQ(head.branch, "main");
    EXPECT_EQ(head.oid, std::nullopt);
    EXPECT_EQ(read_file(repo / "README"), "worktree change\n") << "the worktree is not touched";
    // The first six characters of the listing are an entry's mode, so the match shows that the
    // index still holds a regular file.
    EXPECT_EQ(git_ok(repo, {"ls-files", "--stage"}).substr(0, 6), "100644") << "nor the index";

    const auto image = qov_test::repository_image(repo);
    // A missing ref under the attached branch counts as done, and the image shows that the
    // repeated call writes nothing.
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)), "ok") << "already deleted";
    EXPECT_EQ(qov_test::repository_image(repo), image);
}

TEST_F(CheckedBranchTargets, DeletingRefusesAnotherBranchOrAMovedOne) {
    const auto repo = repo_with_commit();
    const std::string created = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    // "main" still is at the expected commit; the refusal comes from HEAD being on another branch.
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)),
              refusal(ErrorCode::MergeDrift, "checked branch deletion requires the attached target branch"));
    // Being detached on main's own commit is not enough either: HEAD has to name the branch.
    git_ok(repo, {"checkout", "-q", "--detach", "main"});
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)),
              refusal(ErrorCode::MergeDrift, "checked branch deletion requires the attached target branch"));

    git_ok(repo, {"checkout", "-q", "main"});
    const std::string moved = commit_file(repo, "n.txt", "n\n", "moved on");
    // HEAD is on the right branch now, so only the new commit stands in the way. Deleting the ref
    // would take away the only branch that holds it.
    EXPECT_EQ(outcome(git.delete_branch_target_checked(repo, "main", created)),
              refusal(ErrorCode::MergeDrift,
                      "workspace root changed before scoped commit; expected " + created + ", observed " + moved));
    EXPECT_EQ(rev_parse(repo, "main"), moved);
    // Neither HEAD's lock nor the branch's may outlive a refusal, since each would block later Git
    // commands.
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/HEAD.lock"));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));
}

}  // namespace
