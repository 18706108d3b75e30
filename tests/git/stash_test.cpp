/*
 * Checks the backend's stash push, list, apply, pop and drop on test repositories, with the git
 * command line and plain file reads as the independent witness. Most tests edit README, push a
 * stash, and then look at three things: the worktree, the stash list and the error, if one is due.
 * The later tests build three stashes with similar ids and check how a target, an object id or a
 * message prefix, turns into a stash index. Positions shift with each push and drop, so tests hold
 * on to commit ids and resolve them anew. The prefix rule is also checked on bare strings, without
 * a repository.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "git/repository_support.hpp"
#include "git/stash_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;
namespace fsys = std::filesystem;

class Stashes : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // Changes README and saves a stash with the message; gives the stash commit.
    std::string stash_readme_change(const fsys::path& repo, const std::string& content, const std::string& message) {
        // The content must differ from the committed README, which holds "hello\n"; with no
        // difference there is nothing to stash and the push fails.
        write_file(repo / "README", content);
        auto saved = git.stash_push(repo, message, {});
        // An ASSERT cannot be used in a function that returns a value, so a failed push is
        // recorded here and the test runs on.
        EXPECT_TRUE(saved) << saved.error().message;
        // After a failed push the empty id keeps callers from reading a value that the result does
        // not hold.
        return saved ? saved->oid : std::string();
    }

    // The order is that of the stash list, newest first, so a whole-vector comparison checks the
    // order and the count as well as the texts.
    std::vector<std::string> listed_messages(const fsys::path& repo) {
        std::vector<std::string> messages;
        // The list gets a name of its own so that the loop does not depend on the lifetime of the
        // temporary result.
        const std::vector<GitStashEntry> entries = git.stash_list(repo).value();
        for (const GitStashEntry& entry : entries) messages.push_back(entry.message);
        return messages;
    }

    // Compares the index with HEAD, so edits that exist in the worktree alone do not show; an
    // empty string means that nothing is staged.
    static std::string staged_names(const fsys::path& repo) { return git_ok(repo, {"diff", "--cached", "--name-only"}); }
};

TEST_F(Stashes, PushSavesTrackedChangesAndListsThemNewestFirst) {
    const auto repo = repo_with_commit();
    write_file(repo / "README", "first change\n");
    auto first = git.stash_push(repo, "qov:stash_1: first", {});
    ASSERT_TRUE(first) << first.error().message;
    // The push result carries the bare message, while the list further down shows the same stash
    // with "On main: " in front.
    EXPECT_EQ(first->message, "qov:stash_1: first");
    // Right after a push the new stash is the top entry, so its id can be checked through position
    // 0.
    EXPECT_EQ(first->oid, rev_parse(repo, "stash@{0}"));
    // A push also puts the committed content back into the worktree.
    EXPECT_EQ(read_file(repo / "README"), "hello\n");

    // The branch changes between the pushes so that the two entries must carry different branch
    // parts.
    git_ok(repo, {"checkout", "-q", "-b", "feature"});
    const std::string second = stash_readme_change(repo, "second change\n", "qov:stash_2: second");

    auto list = git.stash_list(repo);
    ASSERT_TRUE(list) << list.error().message;
    // Each entry is index, commit id, message. The second push takes index 0 and moves the first
    // stash to 1, so an index kept from before a push names another stash afterwards.
    const std::vector<GitStashEntry> expected{{0, second, "On feature: qov:stash_2: second"},
                                              {1, first->oid, "On main: qov:stash_1: first"}};
    EXPECT_EQ(*list, expected);
    // Git's own reading of the stash log must agree with the backend's, branch part included.
    EXPECT_EQ(git_ok(repo, {"stash", "list", "--format=%gs"}),
              "On feature: qov:stash_2: second\nOn main: qov:stash_1: first");
}

TEST_F(Stashes, NothingToStashFailsAndSavesNothing) {
    const auto repo = repo_with_commit();
    write_file(repo / "untracked.txt", "new\n");  // not saved without include_untracked
    auto saved = git.stash_push(repo, "qov:stash_1: empty", {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, ErrorCode::GitCommandFailed);
    EXPECT_FALSE(saved.error().message.empty());
    // A failed push must not leave an empty entry behind.
    EXPECT_TRUE(git.stash_list(repo).value().empty());
    EXPECT_EQ(read_file(repo / "untracked.txt"), "new\n");
}

TEST_F(Stashes, OptionsChooseWhatIsSavedAndPopBringsItBack) {
    struct Case {
        const char* name;
        // The three flags are, in order, untracked files, ignored files and keep-index; the last
        // stays false here and has its own test.
        GitStashPushOptions options;
        bool untracked_saved;
        bool ignored_saved;
    };
    const std::vector<Case> cases{
        {"tracked changes only", {false, false, false}, false, false},
        {"with untracked files", {true, false, false}, true, false},
        {"with ignored files, which brings the untracked ones too", {false, true, false}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name goes into the repository so that files and stashes of one case do not
        // reach the next.
        const auto repo = repo_with_commit(c.name);
        // The ignore file has to be committed. Left untracked, it would itself be stashed with the
        // untracked files and take the *.log rule out of the worktree.
        commit_file(repo, ".gitignore", "*.log\n", "ignore logs");
        write_file(repo / "README", "changed\n");
        write_file(repo / "new.txt", "untracked\n");
        write_file(repo / "debug.log", "ignored\n");

        ASSERT_TRUE(git.stash_push(repo, "qov:stash_1: options", c.options));
        EXPECT_EQ(read_file(repo / "README"), "hello\n");
        // A saved file leaves the worktree, so existence is the opposite of the saved flag. In the
        // second case new.txt is gone while debug.log, being ignored, stays.
        EXPECT_EQ(fsys::exists(repo / "new.txt"), !c.untracked_saved);
        EXPECT_EQ(fsys::exists(repo / "debug.log"), !c.ignored_saved);

        // Files that the push did not save never left, so the three reads below hold in every
        // case, whichever files the pop has to bring back.
        ASSERT_TRUE(git.stash_pop(repo, {std::nullopt, "qov:stash_1"}, false));
        EXPECT_EQ(read_file(repo / "README"), "changed\n");
        EXPECT_EQ(read_file(repo / "new.txt"), "untracked\n");
        EXPECT_EQ(read_file(repo / "debug.log"), "ignored\n");
        EXPECT_TRUE(git.stash_list(repo).value().empty());
    }
}

TEST_F(Stashes, KeepIndexLeavesStagedChangesAndReinstateIndexRestagesThem) {
    const auto repo = repo_with_commit();
    commit_file(repo, "other.txt", "other\n", "other");
    write_file(repo / "README", "staged\n");
    git_ok(repo, {"add", "README"});
    // One file is staged and another is not, so that the index and the worktree can be told apart
    // after each step.
    write_file(repo / "other.txt", "unstaged\n");

    ASSERT_TRUE(git.stash_push(repo, "qov:stash_1: keep", {false, false, true}));
    // With keep-index, README stays staged and keeps its new content, while the unstaged edit of
    // other.txt is put away.
    EXPECT_EQ(staged_names(repo), "README");
    EXPECT_EQ(read_file(repo / "README"), "staged\n");
    EXPECT_EQ(read_file(repo / "other.txt"), "other\n");

    // README is still staged from the push. Without this reset the next check could not tell a
    // restaged change from a leftover one.
    git_ok(repo, {"reset", "-q", "--hard"});
    ASSERT_TRUE(git.stash_apply(repo, {std::nullopt, "qov:stash_1"}, false));
    // With the last argument false the changes come back to the worktree alone, even those that
    // were staged when saved.
    EXPECT_EQ(staged_names(repo), "");
    EXPECT_EQ(read_file(repo / "README"), "staged\n");

    // The same stash serves a second time because apply does not remove it; the reset clears the
    // first apply's result.
    git_ok(repo, {"reset", "-q", "--hard"});
    ASSERT_TRUE(git.stash_apply(repo, {std::nullopt, "qov:stash_1"}, true));
    EXPECT_EQ(staged_names(repo), "README");
    EXPECT_EQ(read_file(repo / "other.txt"), "unstaged\n");
}

TEST_F(Stashes, TheStashIsSignedWithTheRepositoryIdentityElseTheFallback) {
    const auto repo = repo_with_commit();
    stash_readme_change(repo, "one\n", "qov:stash_1: fallback");
    // No user name or email has been set in the repository yet, so the committer of the stash
    // commit is the fallback.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%cn <%ce>", "stash@{0}"}), "qov <qov@localhost>");

    git_ok(repo, {"config", "user.name", "Configured Person"});
    git_ok(repo, {"config", "user.email", "person@example.invalid"});
    // The same backend object is used after the configuration changed, so the identity has to be
    // looked up at each push, not once when the backend is made.
    stash_readme_change(repo, "two\n", "qov:stash_2: configured");
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%cn <%ce>", "stash@{0}"}),
              "Configured Person <person@example.invalid>");
}

TEST_F(Stashes, ApplyKeepsPopAndDropRemoveOnlyTheChosenStash) {
    const auto repo = repo_with_commit();
    const std::string one = stash_readme_change(repo, "one\n", "qov:stash_1: one");
    const std::string two = stash_readme_change(repo, "two\n", "qov:stash_2: two");

    // The older stash, at index 1, is chosen by its id; code that just took the top entry would
    // write "two\n" instead.
    ASSERT_TRUE(git.stash_apply(repo, {one, std::nullopt}, false));
    EXPECT_EQ(read_file(repo / "README"), "one\n");
    EXPECT_EQ(git.stash_list(repo).value().size(), 2u);

    // The applied change has to go first, since a pop onto a locally edited README would be
    // refused as a conflict.
    git_ok(repo, {"checkout", "--", "README"});
    ASSERT_TRUE(git.stash_pop(repo, {one, std::nullopt}, false));
    EXPECT_EQ(read_file(repo / "README"), "one\n");
    // The pop removed the entry at index 1 and left the newer one above it alone.
    EXPECT_EQ(listed_messages(repo), std::vector<std::string>{"On main: qov:stash_2: two"});

    ASSERT_TRUE(git.stash_drop(repo, {two, std::nullopt}));
    EXPECT_TRUE(git.stash_list(repo).value().empty());
    EXPECT_EQ(read_file(repo / "README"), "one\n");  // dropping touches no file
}

TEST_F(Stashes, AConflictingPopFailsAndKeepsTheStash) {
    const auto repo = repo_with_commit();
    const std::string saved = stash_readme_change(repo, "stashed\n", "qov:stash_1: conflict");
    // This edit is not committed, so restoring the stash would overwrite work that exists nowhere
    // else.
    write_file(repo / "README", "local edit\n");

    auto popped = git.stash_pop(repo, {saved, std::nullopt}, false);
    ASSERT_FALSE(popped);
    EXPECT_EQ(popped.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(popped.error().message.starts_with("stash restore conflict: ")) << popped.error().message;
    // The fixed opening must be followed by some detail; its wording is left open.
    EXPECT_GT(popped.error().message.size(), std::string("stash restore conflict: ").size());
    EXPECT_EQ(listed_messages(repo), std::vector<std::string>{"On main: qov:stash_1: conflict"});
    // The refusal must come before anything is written to README.
    EXPECT_EQ(read_file(repo / "README"), "local edit\n");
}

TEST_F(Stashes, ARestoreThatLeavesConflictsFailsAndAPopKeepsItsStash) {
    const auto repo = repo_with_commit();
    const std::string saved = stash_readme_change(repo, "stashed\n", "qov:stash_1: conflict");
    // A clean checkout whose HEAD changed the same lines since.
    commit_file(repo, "README", "committed\n", "diverge");

    // Here the worktree is clean and the merge itself conflicts: "hello" became "stashed" on one
    // side and "committed" on the other. Pop runs first, so the apply round also shows that the
    // stash outlived it.
    for (const bool pop : {true, false}) {
        auto restored = pop ? git.stash_pop(repo, {saved, std::nullopt}, false)
                            : git.stash_apply(repo, {saved, std::nullopt}, false);
        ASSERT_FALSE(restored) << pop;
        EXPECT_EQ(restored.error().code, ErrorCode::GitCommandFailed);
        EXPECT_TRUE(restored.error().message.starts_with("stash restore conflict: ")) << restored.error().message;
        EXPECT_EQ(listed_messages(repo), std::vector<std::string>{"On main: qov:stash_1: conflict"}) << pop;
        // Clears the conflict from index and worktree, so the second round fails for its own
        // reason and not because of leftovers.
        git_ok(repo, {"reset", "-q", "--hard"});
    }
}

// Three stashes, newest first: one stored with its message as given, one saved on main, one
// saved on a branch.
class StashTargets : public Stashes {
protected:
    void SetUp() override {
        repo_ = repo_with_commit();
        git_ok(repo_, {"checkout", "-q", "-b", "feature"});
        // The slots are filled from the back, because each later stash pushes this one down, from
        // index 0 to 2 in the end.
        oids_[2] = stash_readme_change(repo_, "one\n", "qov:stash_1: one");
        git_ok(repo_, {"checkout", "-q", "main"});
        oids_[1] = stash_readme_change(repo_, "ten\n", "qov:stash_10: ten");
        write_file(repo_ / "README", "seven\n");
        // Creating a stash commit this way neither lists it nor touches the worktree. Storing it
        // with -m then keeps the message without a branch part, and README has to be put back by
        // hand.
        const std::string created = git_ok(repo_, {"stash", "create"});
        git_ok(repo_, {"stash", "store", "-m", "qov:stash_7: stored", created});
        git_ok(repo_, {"checkout", "--", "README"});
        oids_[0] = created;
        // The tests below rely on these positions, so a wrong setup stops here and not in a
        // puzzling index further on.
        ASSERT_EQ(listed_messages(repo_), (std::vector<std::string>{"qov:stash_7: stored", "On main: qov:stash_10: ten",
                                                                    "On feature: qov:stash_1: one"}));
    }

    // Asks for the index directly, so a test sees which stash was chosen without changing the
    // list, and all cases can share one setup. The repository handle lives until the index or the
    // error is returned.
    qov_core::Result<std::size_t> resolve(const GitStashTarget& target) {
        RepoPtr repo = open_repo(repo_).value();
        return resolve_stash_index(repo.get(), target);
    }

    fsys::path repo_;
    // Slot n holds the commit id of the stash at index n once the setup is done.
    std::string oids_[3];
};

TEST_F(StashTargets, ResolveByObjectIdThenByWholeIdPrefix) {
    // Well formed but carried by no stash, which is what sends the lookup on to the prefix.
    const std::string unknown(40, '0');
    std::string upper = oids_[1];
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        GitStashTarget target;
        std::size_t index;
    };
    // The search goes from the newest stash down and takes the first whole match. For
    // "qov:stash_1", index 0 has another id, index 1 holds stash_10, where a digit follows the
    // prefix, so the answer is 2.
    const std::vector<Case> cases{
        {"object id", {oids_[2], std::nullopt}, 2},
        {"upper-case object id", {upper, std::nullopt}, 1},
        {"a matching object id wins over the prefix", {oids_[2], "qov:stash_10"}, 2},
        {"unknown object id falls back to the prefix", {unknown, "qov:stash_1"}, 2},
        {"prefix after the branch part", {std::nullopt, "qov:stash_10"}, 1},
        {"prefix at the start of a stored message", {std::nullopt, "qov:stash_7"}, 0},
        {"prefix ending in a colon", {std::nullopt, "qov:stash_1:"}, 2},
        {"prefix with message text", {std::nullopt, "qov:stash_10: ten"}, 1},
        {"bare qov: takes the newest qov stash", {std::nullopt, "qov:"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = resolve(c.target);
        ASSERT_TRUE(index) << index.error().message;
        EXPECT_EQ(*index, c.index);
    }
}

TEST_F(StashTargets, TargetsThatFindNothingOrMayNotLookAreRefused) {
    const std::string unknown(40, '0');
    struct Case {
        const char* name;
        GitStashTarget target;
        ErrorCode code;
        std::string message;  // empty: the library's own text
    };
    // The qov: limit applies once the id has found nothing, as the unknown id with "On main"
    // shows. A malformed id is different: it fails at once, although its prefix would have matched
    // index 2.
    const std::vector<Case> cases{
        {"a partial id never selects a longer one", {std::nullopt, "qov:stash_"}, ErrorCode::GitCommandFailed,
         "stash entry not found"},
        {"an id no stash carries", {std::nullopt, "qov:stash_3"}, ErrorCode::GitCommandFailed,
         "stash entry not found"},
        {"a prefix outside qov:", {std::nullopt, "stash_1"}, ErrorCode::InvalidRequest,
         "stash message prefix fallback is restricted to qov: prefixes"},
        {"an unknown id outside qov:", {unknown, "On main"}, ErrorCode::InvalidRequest,
         "stash message prefix fallback is restricted to qov: prefixes"},
        {"an unknown id and no prefix", {unknown, std::nullopt}, ErrorCode::GitCommandFailed,
         "stash entry not found"},
        {"an empty target", {std::nullopt, std::nullopt}, ErrorCode::GitCommandFailed, "stash entry not found"},
        {"an id that is not hexadecimal", {"not-an-id", "qov:stash_1"}, ErrorCode::GitCommandFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = resolve(c.target);
        // The streamed value is read when the assertion fails, that is, when there is an index to
        // show.
        ASSERT_FALSE(index) << "resolved to " << *index;
        EXPECT_EQ(index.error().code, c.code);
        if (c.message.empty()) {
            // The library's wording is not pinned down; it just has to differ from the plain
            // not-found answer, which would mean that the id had been accepted.
            EXPECT_NE(index.error().message, "stash entry not found");
            EXPECT_FALSE(index.error().message.empty());
        } else {
            EXPECT_EQ(index.error().message, c.message);
        }
    }
}

TEST_F(StashTargets, AShorterIdNeverDropsTheStashOfALongerOne) {
    // Newest first, stash_10 comes before stash_1, so a plain starts-with test would drop the
    // wrong stash here.
    ASSERT_TRUE(git.stash_drop(repo_, {std::nullopt, "qov:stash_1"}));
    EXPECT_EQ(listed_messages(repo_),
              (std::vector<std::string>{"qov:stash_7: stored", "On main: qov:stash_10: ten"}));

    // With stash_1 gone, stash_10 is the nearest candidate left and still must not be taken.
    auto again = git.stash_apply(repo_, {std::nullopt, "qov:stash_1"}, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "stash entry not found");
    EXPECT_EQ(read_file(repo_ / "README"), "hello\n");
}

TEST(StashMessagePrefix, MatchesWholeIdsAtTheStartOrAfterTheBranchPart) {
    struct Case {
        const char* message;
        const char* prefix;
        bool matches;
    };
    // A prefix that ends in an id needs that id to end there too: ':' or the end of the message
    // may follow, a further digit may not. A prefix that already includes a colon may stop
    // anywhere that the cases show, even before " more".
    const std::vector<Case> cases{
        {"qov:stash_1: one", "qov:stash_1", true},
        {"On main: qov:stash_1: one", "qov:stash_1", true},
        {"On main: qov:stash_1", "qov:stash_1", true},
        {"On main: qov:stash_10: ten", "qov:stash_1", false},
        {"qov:stash_10: ten", "qov:stash_1", false},
        {"On main: qov:stash_10: ten", "qov:stash_10", true},
        {"On main: qov:stash_1: one", "qov:stash_1:", true},
        {"On main: qov:stash_1: one more", "qov:stash_1: one", true},
        {"On main: qov:stash_1: one", "qov:", true},
        {"On main: wip", "qov:", false},
        {"On main: x: qov:stash_1: one", "qov:stash_1", false},  // only the first ": " counts
        {"On main: qov:stash_1: one", "stash_1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stash_message_matches(c.message, c.prefix), c.matches) << c.message << " / " << c.prefix;
    }
}

TEST_F(Stashes, PreservationIdsAreCheckedBeforeAnyRepositoryIsOpened) {
    for (const std::string id : {"", "a/b", "a b", "stash:1"}) {
        SCOPED_TRACE(id);
        // The test sets up no repository at this path, so InvalidRequest instead of an error from
        // opening shows that the id is checked first.
        auto listed = git.preservation_stashes(dir("no-such-repository"), id);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().code, ErrorCode::InvalidRequest);
        EXPECT_EQ(listed.error().message, "invalid merge preservation id '" + id + "'");
    }
}

}  // namespace
