/*
 * Exercises the Git backend's branch operations on repositories made by the fixture: naming,
 * listing, creating, deleting, switching, hard resets, fast-forwards and the settling of leftover
 * lock files. A typical test builds its history with the git command line, calls the backend, then
 * checks the returned result against what git and the files on disk say. Where libgit2's own
 * behaviour is the yardstick, a copied twin repository is driven through the library directly and
 * the two are compared. Refusals are checked together with the state they must leave alone, such
 * as refs, HEAD and file contents. Fixture repositories start on "main" with a README holding
 * "hello\n", which many expectations rely on.
 */
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <git2.h>

#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "git/libgit2_init.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;

class Branches : public qov_test::GitTest {
protected:
    // One backend object serves a whole test; the repository path goes with each call, so a test
    // can work on several repositories or worktrees through it.
    Git2Repository git = Git2Repository::make();

    // Asks git rather than the backend, so a wrong HEAD move cannot hide behind the backend's own
    // reading. symbolic-ref exits non-zero on a detached HEAD, so call this only where HEAD should
    // be on a branch.
    std::string current_branch(const std::filesystem::path& repo) {
        return git_ok(repo, {"symbolic-ref", "-q", "--short", "HEAD"});
    }
};

TEST(BranchNames, GitsOwnRuleForANewBranchAndHeadsShorthand) {
    // This is a plain TEST that makes no backend object, so the library is started explicitly
    // before any name is checked.
    ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized());
    for (const char* name : {"topic", "feature/x", "caf\xc3\xa9", "a.b", "v1.0"}) {
        EXPECT_TRUE(check_branch_name(name)) << name;
    }
    // Each name breaks a rule of its own: "a~1", "a^", "a:b" and "a@{1}" read as revision syntax,
    // "a..b" as a range, and "x.lock" would collide with the lock file of a branch "x". In
    // "refs/heads/x/.y" only the last component is at fault, which shows that the dot rule holds
    // for every component and not just the first.
    for (const char* name : {"a:b", "-x", "--force", "a~1", "a^", "@", "HEAD", "a..b", "x.lock", "a b", "a/", "/a",
                             "a//b", ".a", "a@{1}", "", "refs/heads/x/.y", "a?", "a*", "a[b", "a\\b"}) {
        const auto checked = check_branch_name(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().code, ErrorCode::InvalidRequest) << name;
        // Only the tail of the message is compared, because what stands before it may differ from
        // name to name.
        EXPECT_TRUE(checked.error().message.ends_with("is not a valid Git branch name; see git check-ref-format "
                                                      "--branch"))
            << checked.error().message;
    }
}

// A lock file that a killed Git process left behind stops every later writer; the refusal names
// the file and the way on, comes before any file of the worktree or the index is touched, and once
// the lock is gone the same step goes through.
TEST_F(Branches, ALockFileLeftBehindIsNamedWithTheWayOn) {
    const auto repo = repo_with_commit();
    const std::string first = rev_parse(repo, "HEAD");
    // This commit is taken off "main" again by the reset below, but its object stays in the
    // repository, which gives checkout_commit a target that differs from HEAD.
    const std::string second = commit_file(repo, "two", "2\n", "two");
    git_ok(repo, {"reset", "-q", "--hard", first});
    // README is changed twice: the first change goes into the stash for the last case, the second
    // stays in the worktree so that the first case has something to stage.
    write_file(repo / "README", "stashed\n");
    git_ok(repo, {"stash", "-q"});
    write_file(repo / "README", "changed\n");
    const auto git_dir = repo / ".git";
    // Joins status, README's bytes, the index entries with their object ids and HEAD's commit into
    // one string, so a single comparison catches a change in any of them. It also runs while
    // index.lock exists: git status refreshes the index only when it can get the lock, and reports
    // without it otherwise.
    const auto worktree_and_index = [&] {
        return git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}) + "|" + read_file(repo / "README") +
               "|" + git_ok(repo, {"ls-files", "-s"}) + "|" + git_ok(repo, {"rev-parse", "HEAD"});
    };
    struct Case {
        std::filesystem::path lock;
        // The backend calls return different result types; each lambda drops the value and passes
        // on only the error, so that they all fit one signature.
        std::function<qov_core::Result<void>()> step;
    };
    // The cases share one repository and run in order, each starting from what the previous one
    // left. The hard reset discards the README change that was staged first, the commit checkout
    // then detaches HEAD, and the stash is applied over a README that is clean again. Reordering
    // them can make a step fail for a reason other than its lock.
    const std::vector<Case> cases{
        {git_dir / "index.lock", [&]() -> qov_core::Result<void> {
             QOV_TRY(git.stage_paths(repo, {"README"}));
             return {};
         }},
        {git_dir / "refs/heads/topic.lock", [&]() -> qov_core::Result<void> {
             // Creating a branch writes a ref and not the index, so the lock in the way here is
             // the one beside the new ref's own file.
             QOV_TRY(git.branch_create(repo, "topic", "HEAD"));
             return {};
         }},
        {git_dir / "index.lock", [&]() -> qov_core::Result<void> {
             QOV_TRY(git.reset_hard(repo, "main", rev_parse(repo, "HEAD")));
             return {};
         }},
        {git_dir / "index.lock", [&]() -> qov_core::Result<void> {
             QOV_TRY(git.checkout_commit(repo, second));
             return {};
         }},
        {git_dir / "index.lock", [&]() -> qov_core::Result<void> {
             return git.stash_apply(repo, GitStashTarget{.object_id = rev_parse(repo, "stash@{0}"), .message_prefix = std::nullopt}, false);
         }},
    };
    for (const Case& c : cases) {
        // The lock is empty, and these steps still refuse it; only the fast-forward tests below
        // expect an empty lock to be cleared away.
        write_file(c.lock, "");
        const std::string before = worktree_and_index();
        const auto refused = c.step();
        ASSERT_FALSE(refused) << c.lock;
        // The lock goes before the second snapshot and before the retry, while the error it caused
        // stays available in "refused".
        std::filesystem::remove(c.lock);
        EXPECT_EQ(worktree_and_index(), before) << refused.error().message;
        EXPECT_NE(refused.error().message.find(fmt::format(
                      "another Git process may be working in that repository: if none is, remove '{}'",
                      c.lock.native())),
                  std::string::npos)
            << refused.error().message;
        // Repeating the very same step shows that the refusal left nothing half done, and its
        // effect becomes the starting state of the next case.
        const auto done = c.step();
        EXPECT_TRUE(done) << done.error().message;
    }
}

TEST_F(Branches, ListIsInByteOrderWithOnlyHeadsBranchCurrent) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    // The creation order differs from the expected order, so a list in creation order would fail.
    // "b" and "B" are separate loose ref files, which needs a file system that tells case apart.
    for (const char* name : {"b", "a", "B"}) git_ok(repo, {"branch", name});
    git_ok(repo, {"checkout", "-q", "a"});
    // Gives "a" a tip of its own, so that a list which reported HEAD's commit for every branch
    // would be noticed.
    const std::string a_tip = commit_file(repo, "a.txt", "a\n", "on a");

    auto list = git.branch_list(repo);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    // Byte order puts 'B' (0x42) before 'a' (0x61), so the upper-case name comes first; a
    // case-insensitive sort would put it beside "b".
    const std::vector<GitBranch> expected{
        {"B", base, false}, {"a", a_tip, true}, {"b", base, false}, {"main", base, false}};
    EXPECT_EQ(*list, expected);

    // HEAD stays on the commit "a" points to, yet "a" is no longer current: the flag follows the
    // ref HEAD names and not the commit it resolves to.
    git_ok(repo, {"checkout", "-q", "--detach"});
    list = git.branch_list(repo);
    ASSERT_TRUE(list.has_value());
    for (const auto& b : *list) EXPECT_FALSE(b.current) << b.name;
}

TEST_F(Branches, CreateAcceptsAnExistingBranchOnlyAtTheStartCommit) {
    const auto repo = repo_with_commit();
    const std::string first = rev_parse(repo, "HEAD");
    const std::string second = commit_file(repo, "two", "2\n", "two");

    auto created = git.branch_create(repo, "topic", "HEAD~1");
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // The last flag says whether this call made the branch; the one inside the inner braces says
    // whether HEAD is on it. "HEAD~1" comes back resolved to the full id of the first commit.
    EXPECT_EQ(*created, (GitBranchCreation{{"topic", first, false}, true}));
    EXPECT_EQ(current_branch(repo), "main") << "HEAD does not move";

    // Asking again for the same branch at the same commit succeeds with the flag false, so a
    // caller may repeat a creation. The start may be a full id here and a revision expression
    // above; what counts is the commit it resolves to.
    EXPECT_EQ(*git.branch_create(repo, "topic", first), (GitBranchCreation{{"topic", first, false}, false}));
    EXPECT_EQ(*git.branch_create(repo, "main", "HEAD"), (GitBranchCreation{{"main", second, true}, false}));

    // The second commit descends from the first, so moving "topic" would lose nothing, and it is
    // refused all the same: creation never moves a branch, not even forward.
    auto diverged = git.branch_create(repo, "topic", second);
    ASSERT_FALSE(diverged.has_value());
    EXPECT_EQ(diverged.error().code, ErrorCode::DivergedMember);
    EXPECT_EQ(diverged.error().message,
              fmt::format("branch 'topic' is at {}, not the target {}; refusing to move it", first, second));
    EXPECT_EQ(rev_parse(repo, "topic"), first);

    auto bad_start = git.branch_create(repo, "other", "no-such-revision");
    ASSERT_FALSE(bad_start.has_value());
    // A start that does not resolve is a failed Git command, which keeps it apart from the
    // diverged case above.
    EXPECT_EQ(bad_start.error().code, ErrorCode::GitCommandFailed);
}

TEST_F(Branches, DeleteRefusesTheCurrentBranchAndReportsAMissingOne) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"branch", "old"});

    auto current = git.branch_delete(repo, "main");
    ASSERT_FALSE(current.has_value());
    EXPECT_EQ(current.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(current.error().message, "cannot delete current branch 'main'");

    auto missing = git.branch_delete(repo, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::GitCommandFailed);

    ASSERT_TRUE(git.branch_delete(repo, "old").has_value());
    // The ref's absence is the expected outcome, so this looks at the exit code through run_git_in
    // instead of using git_ok, which is for commands that should succeed.
    EXPECT_NE(qov_test::run_git_in(repo, {"rev-parse", "--verify", "-q", "refs/heads/old"}).exit_code, 0);

    // An unborn HEAD still names its branch.
    const auto unborn = dir("unborn");
    // A new repository has no commit, so refs/heads/main does not exist yet. The refusal therefore
    // has to come from the name HEAD holds; looking the branch up first would report it as
    // missing.
    ASSERT_TRUE(git.create_repo(unborn).has_value());
    EXPECT_EQ(git.branch_delete(unborn, "main").error().message, "cannot delete current branch 'main'");
}

TEST_F(Branches, SwitchKeepsLocalChangesOnTheSameCommitAndRefusesThemOtherwise) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    // "same" shares main's commit and "ahead" has one more, so the two switches below differ only
    // in whether the checked out tree must change.
    git_ok(repo, {"branch", "same"});
    git_ok(repo, {"checkout", "-q", "-b", "ahead"});
    const std::string ahead = commit_file(repo, "ahead.txt", "ahead\n", "ahead");
    git_ok(repo, {"checkout", "-q", "main"});

    // One tracked edit and one untracked file, both of which must survive a switch that changes no
    // commit.
    write_file(repo / "README", "local edit\n");
    write_file(repo / "scratch", "untracked\n");
    auto same = git.switch_branch(repo, "same");
    ASSERT_TRUE(same.has_value()) << same.error().message;
    // The id is unchanged, yet the flag is true because HEAD now names another branch.
    EXPECT_EQ(*same, (GitIntegrateResult{base, true, {}}));
    EXPECT_EQ(current_branch(repo), "same");
    EXPECT_EQ(read_file(repo / "README"), "local edit\n");

    // Restores the tracked file so that only the untracked "scratch" is left. It would not collide
    // with anything "ahead" brings, and the switch is refused nevertheless.
    git_ok(repo, {"checkout", "-q", "--", "README"});
    auto dirty = git.switch_branch(repo, "ahead");
    ASSERT_FALSE(dirty.has_value()) << "an untracked file counts as dirty";
    EXPECT_EQ(dirty.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(dirty.error().message, "cannot switch a dirty worktree to a different commit");
    EXPECT_EQ(current_branch(repo), "same");

    // With the last local file gone the same switch goes through, which shows that it was the only
    // obstacle.
    std::filesystem::remove(repo / "scratch");
    auto clean = git.switch_branch(repo, "ahead");
    ASSERT_TRUE(clean.has_value()) << clean.error().message;
    EXPECT_EQ(*clean, (GitIntegrateResult{ahead, true, {}}));
    EXPECT_EQ(read_file(repo / "ahead.txt"), "ahead\n");

    EXPECT_EQ(git.switch_branch(repo, "missing").error().code, ErrorCode::GitCommandFailed);
}

// A switch writes each file as the library's own checkout does, filters included, wherever the
// rule that converts it comes from: the configuration, an attributes file beside the written file
// or above it, the info directory or one the configuration names. Without any of them the file is
// its blob's bytes.
TEST_F(Branches, SwitchWritesFilesAsTheLibrarysFilteredCheckoutDoes) {
    // Makes git store the text with LF and write it out with CRLF, so that a file written past the
    // filters is told apart by its bytes.
    const std::string rule = "*.txt text eol=crlf\n";
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> place;  // on main, before "topic" is made
        // Whether sub/deep/a.txt must come out with CRLF after the switch.
        bool converted;
    };
    const std::vector<Case> cases{
        {"nothing converts", [](const std::filesystem::path&) {}, false},
        {"line endings configured",
         [](const std::filesystem::path& r) { git_ok(r, {"config", "core.autocrlf", "true"}); }, true},
        {"beside the written file",
         [&](const std::filesystem::path& r) { commit_file(r, "sub/deep/.gitattributes", rule, "rule"); }, true},
        {"above it, untracked and ignored",
         [&](const std::filesystem::path& r) {
             write_file(r / "sub/.gitattributes", rule);
             // Without this line the untracked attributes file would make the worktree dirty, and
             // a switch to a different commit would be refused before it wrote anything.
             write_file(r / ".git/info/exclude", ".gitattributes\n");
         },
         true},
        {"in the info directory", [&](const std::filesystem::path& r) { write_file(r / ".git/info/attributes", rule); },
         true},
        {"named by the configuration",
         [&](const std::filesystem::path& r) {
             write_file(r / ".git/own-attributes", rule);
             // The setting is an absolute path into this repository, which is why the twin needs
             // its own value further down.
             git_ok(r, {"config", "core.attributesfile", (r / ".git/own-attributes").string()});
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is raised here, so the repository "filters-0" is paired with "twin-1"; the
        // prefixes keep the directories apart.
        const auto repo = repo_with_commit("filters-" + std::to_string(n++));
        commit_file(repo, "sub/deep/a.txt", "before\n", "before");
        c.place(repo);
        git_ok(repo, {"checkout", "-q", "-b", "topic"});
        // "topic" rewrites one existing file and adds another, so both ways of writing a file are
        // covered. Where the rule lies in sub/deep it governs a.txt but not sub/b.txt, which must
        // then keep its LF.
        commit_file(repo, "sub/deep/a.txt", "one\ntwo\n", "after");
        commit_file(repo, "sub/b.txt", "new\n", "another");
        git_ok(repo, {"checkout", "-q", "main"});
        const auto twin = dir("twin-" + std::to_string(n));
        // The copy is made while both are still on "main" and before the backend has written
        // anything; a later copy would already hold the result it is meant to check.
        std::filesystem::copy(repo, twin, std::filesystem::copy_options::recursive);
        // The copied configuration still names the first repository's attributes file. Pointing it
        // at the twin's own copy keeps the two independent.
        if (c.name == "named by the configuration") {
            git_ok(twin, {"config", "core.attributesfile", (twin / ".git/own-attributes").string()});
        }

        const auto switched = git.switch_branch(repo, "topic");
        ASSERT_TRUE(switched) << switched.error().message;
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, twin.c_str()), 0);
        // The library hands out a raw pointer that the caller must free; wrapping it at once frees
        // it on every way out, including an ASSERT that returns early. The target object below is
        // handled the same way.
        const RepoPtr library(raw);
        git_object* target = nullptr;
        ASSERT_EQ(git_revparse_single(&target, library.get(), "topic"), 0);
        const ObjectPtr target_owner(target);
        git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
        options.checkout_strategy = GIT_CHECKOUT_SAFE;
        // git_checkout_tree writes files and index but leaves HEAD alone, which is enough here
        // because only file contents are compared.
        ASSERT_EQ(git_checkout_tree(library.get(), target, &options), 0);

        for (const char* file : {"sub/deep/a.txt", "sub/b.txt"}) {
            EXPECT_EQ(read_file(repo / file), read_file(twin / file)) << file;
        }
        // The twin comparison alone would pass if neither side converted anything, so the exact
        // bytes are checked as well.
        EXPECT_EQ(read_file(repo / "sub/deep/a.txt"), c.converted ? "one\r\ntwo\r\n" : "one\ntwo\n");
    }
}

// A switch that brings an attributes file of its own writes the files beside it through that file's
// rules, as the library's checkout does.
TEST_F(Branches, SwitchBringingAnAttributesFileWritesTheFilesBesideItThroughIt) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"checkout", "-q", "-b", "topic"});
    // The rule and the file it governs arrive in the same commit and neither is on "main", so the
    // rule can only be found in the tree being switched to.
    write_file(repo / "sub/.gitattributes", "*.txt text eol=crlf\n");
    write_file(repo / "sub/a.txt", "one\ntwo\n");
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "rules and a file"});
    git_ok(repo, {"checkout", "-q", "main"});
    // Makes sure that no attributes file is left in the worktree, from which the rule could be
    // read without regard to the incoming tree.
    ASSERT_FALSE(std::filesystem::exists(repo / "sub"));

    ASSERT_TRUE(git.switch_branch(repo, "topic"));
    EXPECT_EQ(read_file(repo / "sub/a.txt"), "one\r\ntwo\r\n");
    // The stored text has LF and the worktree CRLF; an empty status shows that git takes this for
    // the rule's doing and not for a local change.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

// The last entry of HEAD's reflog without its time: old and new commit, identity, message.
std::string last_head_move(const std::filesystem::path& repo) {
    std::string log = read_file(repo / ".git/logs/HEAD");
    // Drops the final newline, so that the search below finds the one before the last entry. With
    // a single entry rfind returns npos, and npos + 1 is 0, which takes the whole text. The log
    // must not be empty.
    log.pop_back();
    std::string line = log.substr(log.rfind('\n') + 1);
    const std::size_t tab = line.find('\t');
    // An entry ends its header with "<mail> time zone" before the tab. Two steps back over spaces
    // from the tab pass the zone and then the time, so spaces in the name do no harm: "A B N <e>
    // 100 +0000\tmsg" becomes "A B N <e>\tmsg". The time has to go because the two moves can fall
    // into different seconds.
    const std::size_t time = line.rfind(' ', line.rfind(' ', tab - 1) - 1);
    return line.erase(time, tab - time);
}

// A switch leaves HEAD and its reflog as the library's own HEAD move leaves them, from a branch,
// a branch with a slash in its name and a detached HEAD alike, over twin repositories.
TEST_F(Branches, SwitchMovesHeadAsTheLibrarysOwnHeadMoveDoes) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"branch", "topic"});
    git_ok(repo, {"branch", "feature/x"});
    const auto twin = dir("twin");
    std::filesystem::copy(repo, twin, std::filesystem::copy_options::recursive);
    // "--detach" is passed as the checkout argument itself and detaches HEAD where it stands,
    // which by then is "topic" from the previous round.
    for (const auto& [from, checkout] : std::vector<std::pair<std::string, std::string>>{
             {"a branch", "main"}, {"a branch with a slash", "feature/x"}, {"a detached HEAD", "--detach"}}) {
        SCOPED_TRACE(from);
        // Both repositories get the same command first, so their logs differ only if the move that
        // follows is recorded differently.
        for (const auto& r : {repo, twin}) git_ok(r, {"checkout", "-q", checkout});
        ASSERT_TRUE(git.switch_branch(repo, "topic"));
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, twin.c_str()), 0);
        const RepoPtr library(raw);
        // Moves only HEAD and writes its log entry. That is a fair comparison because all the
        // branches here sit on the same commit, so a switch has no files to change.
        ASSERT_EQ(git_repository_set_head(library.get(), "refs/heads/topic"), 0);
        EXPECT_EQ(read_file(repo / ".git/HEAD"), "ref: refs/heads/topic\n");
        EXPECT_EQ(read_file(repo / ".git/HEAD"), read_file(twin / ".git/HEAD"));
        EXPECT_EQ(last_head_move(repo), last_head_move(twin));
        // Guards against both logs lacking the entry; the leading tab pins the text to the start
        // of the message.
        EXPECT_NE(last_head_move(repo).find("\tcheckout: moving from "), std::string::npos) << last_head_move(repo);
    }
}

// A branch checked out in a linked worktree is refused as the library refuses it, from the main
// worktree and from a linked one.
TEST_F(Branches, SwitchRefusesABranchAnotherWorktreeHasCheckedOut) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"branch", "topic"});
    git_ok(repo, {"branch", "other"});
    const auto linked = dir("linked");
    // Adding the worktree checks "topic" out there, which takes it for that worktree.
    git_ok(repo, {"worktree", "add", "-q", linked.string(), "topic"});
    const auto refused = git.switch_branch(repo, "topic");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    // Matches a fragment of the library's own wording, so that a refusal for some other reason
    // does not pass.
    EXPECT_NE(refused.error().message.find("current HEAD of a linked repository"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(current_branch(repo), "main");
    // The same rule seen from the other side: "main" is held by the main worktree.
    const auto from_linked = git.switch_branch(linked, "main");
    ASSERT_FALSE(from_linked);
    EXPECT_NE(from_linked.error().message.find("current HEAD of a linked repository"), std::string::npos)
        << from_linked.error().message;
    EXPECT_EQ(current_branch(linked), "topic");
    // A branch that nobody has checked out can still be switched to, so it is the branch that
    // blocks and not the mere presence of a linked worktree.
    ASSERT_TRUE(git.switch_branch(repo, "other"));
    EXPECT_EQ(current_branch(repo), "other");
}

TEST_F(Branches, SwitchRefusesAnOperationInProgress) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"branch", "same"});
    // This file is how git marks an unfinished merge. It lies inside .git and "same" is on the
    // current commit, so neither a dirty worktree nor a changed tree can be the cause of the
    // refusal.
    write_file(repo / ".git/MERGE_HEAD", rev_parse(repo, "HEAD") + "\n");
    auto r = git.switch_branch(repo, "same");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "cannot switch branches during an in-progress Git operation");
    EXPECT_EQ(current_branch(repo), "main");
}

TEST_F(Branches, CheckoutBranchCreatesOrAcceptsButNeverMovesABranch) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    const std::string next = commit_file(repo, "next", "n\n", "next");

    auto created = git.checkout_branch(repo, "at-base", base);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_EQ(*created, (GitIntegrateResult{base, true, {}}));
    EXPECT_EQ(current_branch(repo), "at-base");
    // "next" belongs only to the later commit, so its absence shows that the worktree followed
    // HEAD back to the base.
    EXPECT_FALSE(std::filesystem::exists(repo / "next"));

    // "main" already exists, but exactly at the requested commit, so it is checked out as it is.
    auto existing = git.checkout_branch(repo, "main", next);
    ASSERT_TRUE(existing.has_value()) << existing.error().message;
    EXPECT_EQ(current_branch(repo), "main");

    // The branch exists at another commit. The refusal comes before HEAD moves, so "main" is still
    // checked out afterwards.
    auto refused = git.checkout_branch(repo, "at-base", next);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::DivergedMember);
    EXPECT_EQ(rev_parse(repo, "at-base"), base);
    EXPECT_EQ(current_branch(repo), "main");
}

TEST_F(Branches, ASafeCheckoutThatWouldOverwriteLocalChangesFails) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    // README now has three versions: "hello" in the base, "newer" in HEAD and "uncommitted" in the
    // worktree. Going back to the base would have to replace the last one, which exists nowhere
    // else.
    commit_file(repo, "README", "newer\n", "newer");
    write_file(repo / "README", "uncommitted\n");
    auto r = git.checkout_branch(repo, "old", base);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(r.error().message.find("conflict"), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(repo / "README"), "uncommitted\n");
}

TEST_F(Branches, CheckoutCommitDetachesHead) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    commit_file(repo, "next", "n\n", "next");
    auto r = git.checkout_commit(repo, base);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, (GitIntegrateResult{base, true, {}}));
    // No branch name, the commit id, and the flag for a detached HEAD.
    EXPECT_EQ(*git.head(repo), (GitHeadState{std::nullopt, base, true}));
    EXPECT_EQ(git.checkout_commit(repo, "not-hex").error().code, ErrorCode::GitCommandFailed);
}

TEST_F(Branches, ResetHardMovesTheBranchHeadIsOnAndItsWorktree) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    commit_file(repo, "next", "n\n", "next");
    // A hard reset discards this edit, whereas the safe checkout in the test above stops at one.
    write_file(repo / "README", "dirty\n");
    auto r = git.reset_hard(repo, "main", "HEAD~1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, (GitIntegrateResult{base, true, {}}));
    EXPECT_EQ(rev_parse(repo, "main"), base);
    EXPECT_EQ(read_file(repo / "README"), "hello\n");
    EXPECT_FALSE(std::filesystem::exists(repo / "next"));
}

TEST_F(Branches, ResetHardRefusesBeforeTouchingABranchHeadIsNotOn) {
    // HEAD on "feature" with a commit no other branch holds: resetting "main" must not move
    // "feature" (its commit would be lost) and must not touch the worktree.
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "feature"});
    const std::string only_here = commit_file(repo, "feature.txt", "work\n", "feature work");
    write_file(repo / "README", "uncommitted\n");

    // "main" already is at the base, so even a reset that would not move it is refused; what
    // decides is where HEAD is.
    auto r = git.reset_hard(repo, "main", base);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(r.error().message, "cannot reset branch 'main' while HEAD is not on it; switch to the branch first");
    EXPECT_EQ(rev_parse(repo, "feature"), only_here);
    EXPECT_EQ(rev_parse(repo, "main"), base);
    EXPECT_EQ(current_branch(repo), "feature");
    EXPECT_EQ(read_file(repo / "README"), "uncommitted\n");

    // HEAD is now on the very commit "feature" points to, but not on the branch, and that is not
    // enough.
    git_ok(repo, {"checkout", "-q", "--detach"});
    auto detached = git.reset_hard(repo, "feature", base);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(rev_parse(repo, "HEAD"), only_here) << "a detached HEAD does not move either";
}

TEST_F(Branches, ResetHardToAnAnnotatedTagFailsItsVerification) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"tag", "-a", "-m", "release", "v1"});
    // For an annotated tag this is the id of the tag object and not of the commit it points to.
    // HEAD holds a commit id after the reset, so the two cannot match, and the call reports
    // failure although HEAD is on the tagged commit.
    const std::string tag_object = rev_parse(repo, "v1");
    auto r = git.reset_hard(repo, "main", "v1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              fmt::format("post-update HEAD {} does not match target {}", rev_parse(repo, "HEAD"), tag_object));
}

TEST_F(Branches, FastForwardMovesTheNamedBranchWithItsReflogMessage) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "upstream"});
    const std::string tip = commit_file(repo, "up.txt", "up\n", "upstream work");
    git_ok(repo, {"checkout", "-q", "main"});

    // "main" is an ancestor of "upstream", so there is nothing to move: the flag is false and the
    // id is upstream's own tip, not the older commit that was passed in.
    auto up_to_date = git.fast_forward(repo, "upstream", "main");
    ASSERT_TRUE(up_to_date.has_value()) << up_to_date.error().message;
    EXPECT_EQ(*up_to_date, (GitIntegrateResult{tip, false, {}}))
        << "an ancestor leaves the branch where it is, and the result names where that is";
    EXPECT_EQ(rev_parse(repo, "upstream"), tip);

    auto moved = git.fast_forward(repo, "main", "upstream");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, (GitIntegrateResult{tip, true, {}}));
    EXPECT_EQ(rev_parse(repo, "main"), tip);
    EXPECT_EQ(current_branch(repo), "main");
    EXPECT_EQ(read_file(repo / "up.txt"), "up\n");
    // The branch's own log must name the operation, and that text is matched exactly.
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov fast-forward");

    // The target may also be given as an id, and repeating a finished fast-forward is harmless.
    EXPECT_EQ(*git.fast_forward(repo, "main", tip), (GitIntegrateResult{tip, false, {}}));
}

// What a fast-forward killed in its last writes leaves: the branch's lock holding the upstream
// (cut before its rename) or nothing yet, and HEAD's lock holding what HEAD holds. The next
// fast-forward removes them and does its work, or has none left to do; a lock holding anything
// else is somebody else's and still refuses.
TEST_F(Branches, FastForwardSettlesTheLocksAKilledFastForwardLeft) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "upstream"});
    const std::string tip = commit_file(repo, "up.txt", "up\n", "upstream work");
    // "upstream" ends here, one commit beyond the tip, so the calls below pass the tip's id and
    // not the branch name. This commit also serves as lock content that the fast-forward would
    // never have written.
    const std::string other = commit_file(repo, "other.txt", "other\n", "other work");
    git_ok(repo, {"checkout", "-q", "main"});
    const auto branch_lock = repo / ".git/refs/heads/main.lock";
    const auto head_lock = repo / ".git/HEAD.lock";
    struct Case {
        std::string name;
        std::string branch_lock;
        // No value means that no lock file is made, while an empty string means an empty lock
        // file; the cases need both.
        std::optional<std::string> head_lock;
        // Puts "main" at the tip beforehand, as if the branch had been moved and only HEAD's lock
        // were left over.
        bool at_tip_already;
        bool settled;
    };
    const std::vector<Case> cases{
        {"branch lock holding the upstream", tip + "\n", std::nullopt, false, true},
        {"empty branch lock", "", std::nullopt, false, true},
        {"HEAD lock over a moved branch", "", "ref: refs/heads/main\n", true, true},
        {"empty HEAD lock over a moved branch", "", "", true, true},
        {"branch lock holding another commit", other + "\n", std::nullopt, false, false},
        {"HEAD lock pointing elsewhere", "", "ref: refs/heads/upstream\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to run before the locks are written, since git would itself refuse to move a locked
        // branch.
        git_ok(repo, {"reset", "-q", "--hard", c.at_tip_already ? tip : base});
        // A case with "main" already at the tip and no lock content gets no branch lock at all; in
        // every other case the file is written, even if it is empty. "empty branch lock" thus gets
        // an empty file and "empty HEAD lock over a moved branch" none.
        if (!c.at_tip_already || !c.branch_lock.empty()) write_file(branch_lock, c.branch_lock);
        if (c.head_lock) write_file(head_lock, *c.head_lock);
        const auto done = git.fast_forward(repo, "main", tip);
        if (c.settled) {
            ASSERT_TRUE(done.has_value()) << done.error().message;
            // The flag tells whether the branch moved in this call, so clearing away a HEAD lock
            // alone reports false.
            EXPECT_EQ(*done, (GitIntegrateResult{tip, !c.at_tip_already, {}}));
            EXPECT_EQ(rev_parse(repo, "main"), tip);
            EXPECT_FALSE(std::filesystem::exists(branch_lock));
            EXPECT_FALSE(std::filesystem::exists(head_lock));
        } else if (c.head_lock) {
            // This lock names a branch that HEAD is not on, so it is left in place, but with no
            // writing to do it does not stand in the way either.
            ASSERT_TRUE(done.has_value()) << "an up-to-date branch writes nothing";
            EXPECT_TRUE(std::filesystem::exists(head_lock));
        } else {
            ASSERT_FALSE(done.has_value());
            // The message must name the lock file, so that the user knows what to remove.
            EXPECT_NE(done.error().message.find("remove '" + branch_lock.native() + "'"), std::string::npos)
                << done.error().message;
            EXPECT_EQ(rev_parse(repo, "main"), base);
        }
        // The next round's git reset would fail on a remaining lock. Removing a file that is not
        // there is no error.
        std::filesystem::remove(branch_lock);
        std::filesystem::remove(head_lock);
    }
}

// Where the branch is already at its upstream no fast-forward runs to settle HEAD's lock, so it is
// asked for on its own; it takes the lock only where a killed fast-forward's rename would have
// changed nothing.
TEST_F(Branches, AHeadLockOverABranchAtItsUpstreamIsSettledOnlyWhenItsRenameWouldChangeNothing) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "upstream"});
    const std::string tip = commit_file(repo, "up.txt", "up\n", "upstream work");
    git_ok(repo, {"checkout", "-q", "main"});
    const auto head_lock = repo / ".git/HEAD.lock";
    struct Case {
        std::string name;
        std::optional<std::string> lock;
        std::string head_on;
        // Where "main" stands in this case: at the tip means level with its upstream, at the base
        // means that a fast-forward is still due.
        std::string main_at;
        bool held_open;
        bool settled;
    };
    // The first two cases are the ones to settle, and each later one takes away a single
    // condition. With HEAD on "upstream" the lock does hold what HEAD holds, yet it is left,
    // because HEAD is not on the branch that was asked about.
    const std::vector<Case> cases{
        {"holding what HEAD holds", "ref: refs/heads/main\n", "main", tip, false, true},
        {"empty", "", "main", tip, false, true},
        {"no lock", std::nullopt, "main", tip, false, false},
        {"pointing elsewhere", "ref: refs/heads/upstream\n", "main", tip, false, false},
        {"branch behind its upstream", "ref: refs/heads/main\n", "main", base, false, false},
        {"HEAD on another branch", "ref: refs/heads/upstream\n", "upstream", tip, false, false},
        {"held open by a process", "", "main", tip, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left HEAD on "upstream". Without this checkout the reset would
        // move that branch and spoil the cases after it.
        git_ok(repo, {"checkout", "-q", "main"});
        git_ok(repo, {"reset", "-q", "--hard", c.main_at});
        git_ok(repo, {"checkout", "-q", c.head_on});
        if (c.lock) write_file(head_lock, *c.lock);
        std::optional<std::ifstream> holder;
        // The test itself keeps the file open to play the live process. The lock is empty like
        // that of the second case, so the open handle is the only difference between being settled
        // and being left.
        if (c.held_open) holder.emplace(head_lock);
        const auto settled = git.settle_head_lock_at_upstream(repo, "main", "upstream");
        // Leaving a lock alone is a regular answer of false and not an error.
        ASSERT_TRUE(settled.has_value()) << settled.error().message;
        EXPECT_EQ(*settled, c.settled);
        // A lock may remain only if there was one and it was not settled; without a lock none may
        // appear.
        EXPECT_EQ(std::filesystem::exists(head_lock), c.lock && !c.settled);
        if (c.lock && !c.settled) {
            EXPECT_EQ(read_file(head_lock), *c.lock);
        }
        // Closes the handle before the file is removed and the next case starts.
        holder.reset();
        std::filesystem::remove(head_lock);
        EXPECT_EQ(rev_parse(repo, "main"), c.main_at);
    }
}

TEST_F(Branches, FastForwardRefusesDivergedHistories) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    const std::string other = commit_file(repo, "o.txt", "o\n", "other");
    git_ok(repo, {"checkout", "-q", "main"});
    // Each branch now has a commit that the other lacks, so neither is an ancestor of the other.
    const std::string mine = commit_file(repo, "m.txt", "m\n", "mine");

    auto r = git.fast_forward(repo, "main", "other");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::DivergedMember);
    EXPECT_EQ(r.error().message, "branch cannot be fast-forwarded");
    EXPECT_EQ(rev_parse(repo, "main"), mine);
    EXPECT_EQ(rev_parse(repo, "other"), other);
}

TEST_F(Branches, FastForwardJudgesTheBranchItMovesNotTheBranchHeadIsOn) {
    // "main" holds a commit that "feature" does not; the upstream descends from "feature".
    // Judged from HEAD (on "feature") this is a fast-forward, and moving "main" to it would drop
    // main's own commit.
    const auto repo = repo_with_commit();
    git_ok(repo, {"branch", "feature"});
    const std::string main_only = commit_file(repo, "main.txt", "main\n", "main only");
    git_ok(repo, {"checkout", "-q", "feature"});
    commit_file(repo, "f.txt", "f\n", "feature");
    git_ok(repo, {"checkout", "-q", "-b", "feature-next"});
    const std::string upstream = commit_file(repo, "g.txt", "g\n", "feature next");
    git_ok(repo, {"checkout", "-q", "feature"});

    auto r = git.fast_forward(repo, "main", "feature-next");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::DivergedMember);
    EXPECT_EQ(rev_parse(repo, "main"), main_only);
    EXPECT_EQ(current_branch(repo), "feature");
    // merge-base --is-ancestor prints nothing and answers through its exit status, so the empty
    // output goes with a successful run.
    EXPECT_EQ(git_ok(repo, {"merge-base", "--is-ancestor", main_only, "main"}), "");

    // The other way round: "main" can fast-forward although HEAD's branch could not.
    const auto repo2 = repo_with_commit("second");
    git_ok(repo2, {"checkout", "-q", "-b", "side"});
    commit_file(repo2, "side.txt", "s\n", "side");
    // Starts from "main" and not from "side", so "main" is an ancestor of "up" while HEAD's branch
    // is not.
    git_ok(repo2, {"checkout", "-q", "-b", "up", "main"});
    const std::string up = commit_file(repo2, "up.txt", "u\n", "up");
    git_ok(repo2, {"checkout", "-q", "side"});
    auto moved = git.fast_forward(repo2, "main", "up");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, (GitIntegrateResult{up, true, {}}));
    EXPECT_EQ(rev_parse(repo2, "main"), up);
    // HEAD was on "side" before the call. A fast-forward that goes through also checks out the
    // branch it moved, which is why side.txt is gone below.
    EXPECT_EQ(current_branch(repo2), "main");
    EXPECT_FALSE(std::filesystem::exists(repo2 / "side.txt"));
}

}  // namespace
