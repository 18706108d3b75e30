/*
 * Checks what the backend reports as a repository's status: the index and worktree codes of each
 * path, the counters and the dirty flag. Tests build a state with the git command line, read it
 * through the backend and compare entries and counters separately, since the two can differ. On
 * top of that come a dirty rule that overlooks untracked files in two private directories, and the
 * check after a merge that relies on branch, HEAD, worktree and native state. The last tests cover
 * a per-thread scope in which a repeated status is answered from an earlier scan, with a counter
 * that tells reuse from a new scan.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/status_reuse.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

// Long enough for rename detection to pair the old and the new path.
const std::string six_lines = "line one\nline two\nline three\nline four\nline five\nline six\n";

class Status : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // Keyed by path so that comparisons do not depend on the order of the scan. A second entry for
    // the same path would be dropped silently, so the caller has to compare the number of entries
    // as well.
    static std::map<std::string, GitFileStatus> by_path(const GitStatus& s) {
        std::map<std::string, GitFileStatus> out;
        for (const auto& e : s.entries) out.emplace(e.path, e);
        return out;
    }
};

TEST_F(Status, IndexAndWorktreeCodesRenamesAndCounters) {
    const auto repo = dir("repo");
    qov_test::init_repo(repo);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(repo / name, std::string(name) + "\n");
    // The two rename sources start with different lines, so each old path has an exact match in
    // its own new path and the pairs cannot be mixed up.
    write_file(repo / "r_old.txt", "index rename\n" + six_lines);
    write_file(repo / "w_old.txt", "worktree rename\n" + six_lines);
    write_file(repo / ".gitignore", "*.log\n");
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "base"});

    write_file(repo / "new.txt", "new\n");
    git_ok(repo, {"add", "new.txt"});
    write_file(repo / "a.txt", "staged change\n");
    git_ok(repo, {"add", "a.txt"});
    // Changed again after staging, so that one path carries a code in both columns.
    write_file(repo / "a.txt", "and a worktree change\n");
    // Removed from disk alone, whereas c.txt below is removed from the index too; that puts the D
    // in different columns.
    std::filesystem::remove(repo / "b.txt");
    git_ok(repo, {"rm", "-q", "c.txt"});
    git_ok(repo, {"mv", "r_old.txt", "r_new.txt"});
    std::filesystem::rename(repo / "w_old.txt", repo / "w_new.txt");
    write_file(repo / "dir/deeper/u.txt", "untracked\n");
    write_file(repo / "x.log", "ignored\n");

    auto status = git.status(repo);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    // The fields are path, index code, worktree code and, for renames, the old path. A blank code
    // means no change on that side.
    const std::map<std::string, GitFileStatus> expected{
        {"new.txt", {"new.txt", "A", " ", std::nullopt}},
        {"a.txt", {"a.txt", "M", "M", std::nullopt}},
        {"b.txt", {"b.txt", " ", "D", std::nullopt}},
        {"c.txt", {"c.txt", "D", " ", std::nullopt}},
        {"r_new.txt", {"r_new.txt", "R", " ", "r_old.txt"}},
        {"w_new.txt", {"w_new.txt", " ", "R", "w_old.txt"}},
        {"dir/deeper/u.txt", {"dir/deeper/u.txt", " ", "?", std::nullopt}},
    };
    EXPECT_EQ(by_path(*status), expected);
    // Catches duplicates that the map would hide.
    EXPECT_EQ(status->entries.size(), expected.size());
    // The four are new.txt, a.txt, c.txt and r_new.txt; a rename counts once, not as a deletion
    // plus an addition.
    EXPECT_EQ(status->staged, 4u);
    // The three are a.txt, b.txt and w_new.txt. As a.txt is also among the staged ones, the
    // counters add up to 8 for 7 entries.
    EXPECT_EQ(status->unstaged, 3u);
    EXPECT_EQ(status->untracked, 1u);
    // Zero although x.log exists: ignored files are looked for on request, as in the second read
    // below.
    EXPECT_EQ(status->ignored, 0u);
    EXPECT_EQ(status->conflicted, 0u);
    EXPECT_TRUE(status->dirty);

    auto with_ignored = git.status_with_options(repo, true);
    ASSERT_TRUE(with_ignored.has_value());
    EXPECT_EQ(with_ignored->ignored, 1u);
    EXPECT_EQ(by_path(*with_ignored).at("x.log"), (GitFileStatus{"x.log", " ", "!", std::nullopt}));
    EXPECT_EQ(with_ignored->entries.size(), expected.size() + 1);
}

// Git rewrites the index's tree cache on `write-tree` (and on commit), so a cache that is whole
// says nothing about whether anything is staged; status must still compare the index with HEAD
// whenever they differ.
TEST_F(Status, StagedChangesShowWhateverTheTreeCacheHolds) {
    // Each change starts from a repository with a.txt and b.txt committed and nothing else
    // modified.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
        std::map<std::string, GitFileStatus> expected;
        std::size_t staged, unstaged;
    };
    const std::vector<Case> cases{
        {"worktree_change_only",
         [](const auto& repo) { write_file(repo / "a.txt", "changed\n"); },
         {{"a.txt", {"a.txt", " ", "M", std::nullopt}}}, 0, 1},
        {"staged_change_tree_rewritten",
         [](const auto& repo) {
             write_file(repo / "a.txt", "changed\n");
             git_ok(repo, {"add", "a.txt"});
             // Makes the tree cache whole again while the index still differs from HEAD, the state
             // in which a shortcut based on the cache would miss the staged edit.
             git_ok(repo, {"write-tree"});
         },
         {{"a.txt", {"a.txt", "M", " ", std::nullopt}}}, 1, 0},
        {"staged_deletion_tree_rewritten",
         [](const auto& repo) {
             git_ok(repo, {"rm", "-q", "b.txt"});
             git_ok(repo, {"write-tree"});
         },
         {{"b.txt", {"b.txt", "D", " ", std::nullopt}}}, 1, 0},
        // An intent-to-add entry is left out of the tree Git writes, so the tree alone would hide it.
        {"intent_to_add_tree_rewritten",
         [](const auto& repo) {
             write_file(repo / "new.txt", "new\n");
             git_ok(repo, {"add", "-N", "new.txt"});
             // The path is in the index without its content, so it counts twice: as added against
             // HEAD and as modified against the worktree.
             git_ok(repo, {"write-tree"});
         },
         {{"new.txt", {"new.txt", "A", "M", std::nullopt}}}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as a directory name, so it must stay unique and fit for a path.
        const auto repo = dir(c.name);
        qov_test::init_repo(repo);
        write_file(repo / "a.txt", "a\n");
        write_file(repo / "b.txt", "b\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "base"});
        c.change(repo);
        auto status = git.status(repo);
        ASSERT_TRUE(status.has_value()) << status.error().message;
        EXPECT_EQ(by_path(*status), c.expected);
        EXPECT_EQ(status->staged, c.staged);
        EXPECT_EQ(status->unstaged, c.unstaged);
        EXPECT_TRUE(status->dirty);
    }

    // No HEAD yet: everything in the index is staged.
    const auto unborn = dir("unborn");
    qov_test::init_repo(unborn);
    write_file(unborn / "a.txt", "a\n");
    git_ok(unborn, {"add", "a.txt"});
    git_ok(unborn, {"write-tree"});
    // There is no commit to compare with, so the index has to be held against an empty tree, which
    // makes a.txt an addition.
    auto status = git.status(unborn);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(by_path(*status), (std::map<std::string, GitFileStatus>{{"a.txt", {"a.txt", "A", " ", std::nullopt}}}));
}

TEST_F(Status, IgnoredFilesAloneNeverMakeAStatusDirty) {
    const auto repo = repo_with_commit();
    commit_file(repo, ".gitignore", "build/\n", "ignore build");
    write_file(repo / "build/out.o", "x");
    for (bool include_ignored : {false, true}) {
        auto s = git.status_with_options(repo, include_ignored);
        ASSERT_TRUE(s.has_value());
        // Holds even when the ignored entry is listed, so dirty cannot be worked out from whether
        // there are entries.
        EXPECT_FALSE(s->dirty);
        EXPECT_EQ(s->ignored, include_ignored ? 1u : 0u);
        // The ignored directory gives a single entry.
        EXPECT_EQ(s->entries.size(), include_ignored ? 1u : 0u);
    }
}

TEST_F(Status, ConflictsAreCounted) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    commit_file(repo, "README", "theirs\n", "theirs");
    git_ok(repo, {"checkout", "-q", "main"});
    commit_file(repo, "README", "ours\n", "ours");
    // The merge is meant to stop with a conflict and a non-zero exit code, so it goes through the
    // runner that hands the code back.
    EXPECT_NE(qov_test::run_git_in(repo, {"merge", "-q", "other"}).exit_code, 0);

    auto s = git.status(repo);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->conflicted, 1u);
    EXPECT_TRUE(s->dirty);
    // A conflicted path has several stages in the index, yet it must give one entry, not one for
    // each stage.
    ASSERT_EQ(s->entries.size(), 1u);
    EXPECT_EQ(s->entries[0].path, "README");
}

TEST_F(Status, PathsThatAreNotUtf8AreCountedButNotListed) {
    const auto repo = repo_with_commit();
    // The byte 0xff never occurs in valid UTF-8, so this name cannot be given as text. The file
    // system under the test has to accept such names.
    write_file(repo / "bad\xff.txt", "x");
    write_file(repo / "good.txt", "x");
    auto s = git.status(repo);
    ASSERT_TRUE(s.has_value());
    // The counter includes the unlisted path, so it can be larger than the number of entries; code
    // that needs the true count must read the counter.
    EXPECT_EQ(s->untracked, 2u);
    ASSERT_EQ(s->entries.size(), 1u);
    EXPECT_EQ(s->entries[0].path, "good.txt");
    EXPECT_TRUE(s->dirty);
}

TEST_F(Status, HeadReadsAFreshRepository) {
    const auto repo = repo_with_commit();
    auto before = git.head(repo);
    const std::string next = commit_file(repo, "second", "2\n", "second");
    auto after = git.head(repo);
    // Both results are checked together before either is read.
    ASSERT_TRUE(before.has_value() && after.has_value());
    EXPECT_NE(before->oid, after->oid);
    EXPECT_EQ(after->oid, next) << "nothing is cached between operations";
}

// Builds a status by hand, with counters that agree with the entries. Tests then change single
// fields to see which of them the rule looks at.
GitStatus untracked_only(std::vector<std::string> paths) {
    GitStatus s;
    for (auto& p : paths) s.entries.push_back({std::move(p), " ", "?", std::nullopt});
    s.untracked = s.entries.size();
    s.dirty = s.untracked != 0;
    return s;
}

TEST(CheckedArtifactPrivateRule, OnlyUntrackedEntriesInsideThePrivateDirectoriesAreLeftOut) {
    struct Case {
        std::vector<std::string> untracked;
        bool dirty;
    };
    // A private path is one of the two names itself or something below it, counted from the
    // repository root. Sharing the first letters is not enough, as with checked-artifactsx, and
    // neither is the same path inside x/. One path outside makes the whole status dirty.
    const Case cases[] = {
        {{}, false},
        {{".qov/checked-artifacts/a/b", ".qov/catalog-final"}, false},
        {{".qov/checked-artifacts", ".qov/catalog-final/x"}, false},
        {{".qov/checked-artifactsx"}, true},
        {{".qov/catalog-final-old/x"}, true},
        {{".qov/checked-artifacts/a", "README"}, true},
        {{"x/.qov/checked-artifacts/a"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_dirty_outside_checked_artifact_private(untracked_only(c.untracked)), c.dirty)
            << testing::PrintToString(c.untracked);
    }
    GitStatus staged = untracked_only({".qov/checked-artifacts/a"});
    // The one entry is private, but a staged change counts wherever it lies.
    staged.staged = 1;
    EXPECT_TRUE(status_dirty_outside_checked_artifact_private(staged));
    GitStatus conflicted;
    // No entry backs this counter, so the rule has to read the counters and not just walk the
    // list.
    conflicted.conflicted = 1;
    EXPECT_TRUE(status_dirty_outside_checked_artifact_private(conflicted));
    GitStatus ignored;
    ignored.ignored = 3;
    EXPECT_FALSE(status_dirty_outside_checked_artifact_private(ignored));
    // An untracked path that could not be listed (not UTF-8) still counts.
    GitStatus unlisted = untracked_only({".qov/checked-artifacts/a"});
    // Two untracked files but one listed: the private entry accounts for one, and the other has to
    // be taken as lying outside.
    unlisted.untracked = 2;
    EXPECT_TRUE(status_dirty_outside_checked_artifact_private(unlisted));
    // A private path with another worktree code is not an untracked private entry.
    GitStatus modified;
    modified.entries.push_back({".qov/checked-artifacts/a", " ", "M", std::nullopt});
    modified.untracked = 1;
    // The counter says one untracked file and no entry with code "?" accounts for it, so the
    // result is dirty.
    EXPECT_TRUE(status_dirty_outside_checked_artifact_private(modified));
}

TEST_F(Status, TheCheckedArtifactRuleOnARealRepository) {
    const auto repo = repo_with_commit();
    write_file(repo / ".qov/checked-artifacts/op/record", "x");
    write_file(repo / ".qov/catalog-final", "x");
    auto s = git.status(repo);
    ASSERT_TRUE(s.has_value());
    // The plain flag does count private files; leaving them out is up to the separate rule.
    EXPECT_TRUE(s->dirty);
    EXPECT_FALSE(status_dirty_outside_checked_artifact_private(*s));
    // Lies next to the private directory and shares the start of its name, so it must count.
    write_file(repo / ".qov/checked-artifactsx", "x");
    s = git.status(repo);
    EXPECT_TRUE(status_dirty_outside_checked_artifact_private(*s));
}

TEST_F(Status, VerifyMergeResultChecksBranchHeadWorktreeAndState) {
    const auto repo = repo_with_commit();
    const std::string head = qov_test::rev_parse(repo, "HEAD");
    // All mismatches give this one text, so each step below changes a single thing; otherwise the
    // message could not tell which check fired.
    const std::string mismatch = "post-merge branch, HEAD, worktree, or native state did not match";
    EXPECT_TRUE(verify_merge_result(repo, "main", head).has_value());
    // This file stays for the rest of the test, so the later failures come from their own cause
    // and not from it.
    write_file(repo / ".qov/checked-artifacts/x", "private");
    EXPECT_TRUE(verify_merge_result(repo, "main", head).has_value()) << "private untracked files do not count";

    EXPECT_EQ(verify_merge_result(repo, "other", head).error().message, mismatch);
    EXPECT_EQ(verify_merge_result(repo, "main", std::string(40, '0')).error().message, mismatch);
    write_file(repo / "README", "changed\n");
    EXPECT_EQ(verify_merge_result(repo, "main", head).error().message, mismatch);
    // Undoes the edit, because a dirty worktree would hide whether the merge state below is
    // noticed at all.
    git_ok(repo, {"checkout", "-q", "--", "README"});

    // A merge in progress with nothing else to show.
    write_file(repo / ".git/MERGE_HEAD", head + "\n");
    // The marker was written by hand and names the current HEAD, so branch, HEAD, index and files
    // are all as expected and the repository state alone can give the mismatch.
    auto in_progress = verify_merge_result(repo, "main", head);
    ASSERT_FALSE(in_progress.has_value());
    EXPECT_EQ(in_progress.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(in_progress.error().message, mismatch);
}


// Inside one read-only check the status is scanned once per repository; what the scan rests on
// besides the worktree (the index file, HEAD) is read at every question, and a change to either
// reads afresh. Outside a scope, on another thread, or once the scope ended, every read scans.
class StatusReuseTest : public Status {
  protected:
    // Two commits are needed so that HEAD~1 exists for the soft reset, and the fixed lengths let
    // tests edit a file without changing its size.
    std::filesystem::path clean_repo() {
        const auto repo = dir("repo");
        qov_test::init_repo(repo);
        commit_file(repo, "a.txt", "aaaa\n", "base");
        commit_file(repo, "b.txt", "bbbb\n", "second");
        return repo;
    }
};

TEST_F(StatusReuseTest, ASecondReadInOneScopeIsSparedUntilTheIndexOrHeadChanges) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
        std::size_t staged;
    };
    // After the soft reset b.txt is in the index but not in HEAD, hence one staged change. The
    // last case changes no entry, yet the rewritten index file alone must lead to a new scan, with
    // nothing staged.
    const std::vector<Case> cases{
        {"index rewritten with a staged edit of the same size",
         [](const std::filesystem::path& r) {
             write_file(r / "a.txt", "AAAA\n");
             git_ok(r, {"add", "a.txt"});
         },
         1},
        {"HEAD moved back, index kept", [](const std::filesystem::path& r) { git_ok(r, {"reset", "-q", "--soft", "HEAD~1"}); },
         1},
        {"index rewritten with the same entries", [](const std::filesystem::path& r) { git_ok(r, {"update-index", "--force-write-index", "--refresh"}); },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same directory, so the previous repository has to go before it is
        // built again.
        std::filesystem::remove_all(dir("repo"));
        const auto repo = clean_repo();
        // The count of reused answers starts again with each outermost scope, which is why every
        // case expects 1 and then 2. A scope should not span worktree edits that a later status
        // must show, since they alone do not trigger a new scan.
        const StatusReuse scope;
        const auto first = git.status(repo);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_FALSE(first->dirty);
        const auto again = git.status(repo);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *first);
        // The first read scanned and the second was answered from it; equal results alone would
        // not prove that.
        EXPECT_EQ(StatusReuse::reused(), 1u);

        c.change(repo);
        const auto after = git.status(repo);
        ASSERT_TRUE(after.has_value()) << after.error().message;
        // Still 1, so this read scanned.
        EXPECT_EQ(StatusReuse::reused(), 1u) << "the changed repository was answered from the earlier scan";
        EXPECT_EQ(after->staged, c.staged);
        // The fresh answer is the one kept from now on.
        const auto kept = git.status(repo);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, *after);
        // The third read after the change adds one reuse, and its equality with the fresh answer
        // shows that the old one was replaced.
        EXPECT_EQ(StatusReuse::reused(), 2u);
    }
}

TEST_F(StatusReuseTest, NoReadOutsideTheOutermostScopeOfItsOwnThreadIsSpared) {
    const auto repo = clean_repo();
    {
        const StatusReuse scope;
        ASSERT_TRUE(git.status(repo).has_value());
        // The ignored files' question is another question.
        ASSERT_TRUE(git.status_with_options(repo, true).has_value());
        // Neither read could be spared: the first had nothing to go by, and the second asked for
        // ignored files too.
        EXPECT_EQ(StatusReuse::reused(), 0u);
        // Starts at a value that the check below rejects, so the thread has to have written its
        // own count.
        std::size_t reused_there = 99;
        std::thread other([&] {
            const auto seen = git.status(repo);
            EXPECT_TRUE(seen.has_value());
            reused_there = StatusReuse::reused();
        });
        // The join comes before the read of the shared variable, so the thread has finished
        // writing it.
        other.join();
        EXPECT_EQ(reused_there, 0u);
        {
            // An inner scope neither starts afresh nor ends the outer one.
            const StatusReuse inner;
            ASSERT_TRUE(git.status(repo).has_value());
        }
        ASSERT_TRUE(git.status(repo).has_value());
        // One reuse came inside the inner scope and one after it ended, both from the very first
        // scan; neither the other thread nor the ignored-files read displaced it.
        EXPECT_EQ(StatusReuse::reused(), 2u);
    }
    // A file edited by hand with the same size, index and HEAD untouched, once the scope ended.
    write_file(repo / "b.txt", "BBBB\n");
    const auto after = git.status(repo);
    ASSERT_TRUE(after.has_value());
    // Reusing the earlier scan would give 0 here, because nothing but the worktree has changed.
    EXPECT_EQ(after->unstaged, 1u);
    // The count can still be read after the scope has ended, and this last read did not add to it.
    EXPECT_EQ(StatusReuse::reused(), 2u);
}

}  // namespace
