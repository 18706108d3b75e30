#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/checkout_witness.hpp"
#include "operation/operation_services.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

// The attributes files of the library's search paths, which a case may write; none stays behind.
void remove_search_path_files() {
    std::filesystem::remove(qov_test::test_home() / ".config/attributes");
    std::filesystem::remove(qov_test::test_home() / "system/gitattributes");
}

class CheckoutWitness : public qov_test::GitTest {
  protected:
    const Git2Repository git = Git2Repository::make();
    const std::shared_ptr<const qov_core::filesystem::FileSystem> fs =
        qov_core::filesystem::native::NativeFileSystem::shared();

    // Three tracked files over two directory levels, the branch "main" at `head`.
    std::filesystem::path repo_ = dir("repo");
    std::string head_;

    void SetUp() override {
        qov_test::init_repo(repo_);
        commit_file(repo_, "a.txt", "alpha\n", "a");
        commit_file(repo_, "dir/b.txt", "bravo\n", "b");
        head_ = commit_file(repo_, "dir/sub/c.txt", "charlie\n", "c");
    }

    void TearDown() override { remove_search_path_files(); }

    // The repository made anew, as SetUp leaves it.
    void fresh() {
        remove_search_path_files();
        std::filesystem::remove_all(repo_);
        SetUp();
    }

    bool check(CheckoutWitnesses& witnesses, CheckoutProof proof = CheckoutProof::Witnessed,
               const GitCheckoutOverlay& overlay = {}) {
        const auto answer = witnesses.finished_checkout_matches(git, *fs, repo_, "main", head_, overlay, proof);
        EXPECT_TRUE(answer) << answer.error().message;
        return answer.value_or(false);
    }
};

// A change to what the comparison reads, and whether the full comparison still matches after it.
struct Change {
    const char* name;
    std::function<void(const std::filesystem::path& repo, const std::string& head)> change;
    bool matches;
    bool seen;  // no witness may prove the checkout unchanged after it
};

const std::vector<Change>& changes() {
    static const std::vector<Change> all{
        {"nothing", [](const auto&, const auto&) {}, true, false},
        // The same size in the same second leaves stat data that a size-and-second check would
        // take for the old content.
        {"file edited with the same size", [](const auto& repo, const auto&) { write_file(repo / "dir/b.txt", "BRAVO\n"); },
         false, true},
        {"file in a nested directory edited",
         [](const auto& repo, const auto&) { write_file(repo / "dir/sub/c.txt", "charliE\n"); }, false, true},
        {"file made executable",
         [](const auto& repo, const auto&) {
             std::filesystem::permissions(repo / "a.txt", std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add);
         },
         false, true},
        {"file removed", [](const auto& repo, const auto&) { std::filesystem::remove(repo / "dir/b.txt"); }, false, true},
        {"untracked file added", [](const auto& repo, const auto&) { write_file(repo / "dir/sub/new.txt", "n\n"); },
         false, true},
        {"index rewritten with the same entries", [](const auto& repo, const auto&) { git_ok(repo, {"read-tree", "HEAD"}); },
         true, true},
        {"index entry dropped", [](const auto& repo, const auto&) { git_ok(repo, {"rm", "-q", "--cached", "a.txt"}); },
         false, true},
        {"branch moved",
         [](const auto& repo, const auto& head) { git_ok(repo, {"update-ref", "refs/heads/main", head + "~1"}); }, false,
         true},
        {"branch file written again with the same commit",
         [](const auto& repo, const auto& head) { write_file(repo / ".git/refs/heads/main", head + "\n"); }, true, false},
        {"branch packed at the same commit", [](const auto& repo, const auto&) { git_ok(repo, {"pack-refs", "--all"}); },
         true, false},
        {"branch moved in the packed references only",
         [](const auto& repo, const auto& head) {
             git_ok(repo, {"pack-refs", "--all"});
             const std::string parent = qov_test::rev_parse(repo, head + "~1");
             std::string packed = qov_test::read_file(repo / ".git/packed-refs");
             packed.replace(packed.find(head + " refs/heads/main"), head.size(), parent);
             write_file(repo / ".git/packed-refs", packed);
         },
         false, true},
        {"head names another branch at the same commit",
         [](const auto& repo, const auto&) {
             git_ok(repo, {"branch", "other"});
             git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/other"});
         },
         false, true},
        {"head detached", [](const auto& repo, const auto& head) { git_ok(repo, {"checkout", "-q", "--detach", head}); },
         false, true},
        {"merge state left behind",
         [](const auto& repo, const auto& head) { write_file(repo / ".git/MERGE_HEAD", head + "\n"); }, false, true},
        {"attributes file outside the worktree",
         [](const auto& repo, const auto&) { write_file(repo / ".git/info/attributes", "*.txt text\n"); }, true, true},
        {"user's attributes file written",
         [](const auto&, const auto&) { write_file(qov_test::test_home() / ".config/attributes", "*.txt text\n"); },
         true, true},
        {"system attributes file written",
         [](const auto&, const auto&) { write_file(qov_test::test_home() / "system/gitattributes", "*.txt text\n"); },
         true, true},
        {"index rewritten in place with the same bytes",
         [](const auto& repo, const auto&) {
             const std::string bytes = qov_test::read_file(repo / ".git/index");
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
             write_file(repo / ".git/index", bytes);
         },
         true, true},
        {"head written again with the same text",
         [](const auto& repo, const auto&) { write_file(repo / ".git/HEAD", "ref: refs/heads/main\n"); }, true, false},
        {"head replaced by a link to the same text",
         [](const auto& repo, const auto&) {
             write_file(repo / ".git/HEAD.real", "ref: refs/heads/main\n");
             std::filesystem::remove(repo / ".git/HEAD");
             std::filesystem::create_symlink("HEAD.real", repo / ".git/HEAD");
         },
         true, false},
        {"rebase left behind", [](const auto& repo, const auto&) { std::filesystem::create_directory(repo / ".git/rebase-merge"); },
         false, true},
        {"git directory replaced by a copy with another index",
         [](const auto& repo, const auto&) {
             std::filesystem::rename(repo / ".git", repo / "../old.git");
             std::filesystem::copy(repo / "../old.git", repo / ".git", std::filesystem::copy_options::recursive);
             std::filesystem::remove_all(repo / "../old.git");
             git_ok(repo, {"rm", "-q", "--cached", "a.txt"});
         },
         false, true},
    };
    return all;
}

// How a check reads the Git directory: through the descriptors the witnesses keep, or by path
// once their budget for descriptors is spent.
struct Road {
    const char* name;
    std::size_t descriptor_budget;
};
constexpr Road roads[] = {{"descriptors kept", 64}, {"by path", 0}};

// How many descriptors the process holds whose target starts with `prefix`, or does not when
// `holding` is false.
std::size_t descriptors(std::string_view prefix, bool holding = true) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor closed while the listing is read (the released watches' sockets) is gone.
        if (!ec && target.native().starts_with(prefix) == holding) ++count;
    }
    return count;
}

// Every descriptor but sockets: a gone witness set hands its watches to a socket pair that a thread
// of its own closes a moment later (TheWatchesOfAGoneBackendAreReleasedAside follows those).
std::size_t open_descriptors() { return descriptors("socket:", false); }

// Each change lands after a full comparison that matched and left its witness behind: the next
// witnessed check gives the full comparison's answer, and runs it whenever something it reads
// changed; whichever road the check reads by, and whether or not the check runs in a round that
// looked at the search paths after the change.
TEST_F(CheckoutWitness, EveryChangeTheComparisonReadsMakesItRunAgain) {
    const auto services = qov_core::operation::OperationServices::native();
    for (const Road& road : roads) {
        for (const bool in_round : {false, true}) {
            for (const Change& c : changes()) {
                SCOPED_TRACE(std::string(road.name) + (in_round ? ", in a round: " : ": ") + c.name);
                fresh();
                CheckoutWitnesses witnesses(1024, road.descriptor_budget);
                ASSERT_TRUE(check(witnesses));
                ASSERT_TRUE(check(witnesses));
                ASSERT_EQ(witnesses.full_comparisons(), 1u);
                c.change(repo_, head_);
                if (in_round) witnesses.begin_round();
                EXPECT_EQ(check(witnesses), c.matches);
                EXPECT_EQ(witnesses.full_comparisons(), c.seen ? 2u : 1u);
                if (in_round) witnesses.end_round();
                remove_search_path_files();
            }
        }
    }
}

// The descriptors road is the one taken while the budget lasts, and it lets go of what it holds.
TEST_F(CheckoutWitness, KeptDescriptorsStayWithinTheirBudgetAndGoWithTheWitness) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{3}, std::size_t{4}}) {
        SCOPED_TRACE(budget);
        const std::size_t before = open_descriptors();
        {
            CheckoutWitnesses witnesses(1024, budget);
            EXPECT_TRUE(check(witnesses));
            const std::size_t watching = open_descriptors();
            EXPECT_TRUE(check(witnesses));
            EXPECT_EQ(witnesses.full_comparisons(), 1u);
            // The directory, HEAD, the branch and the index, all four, or none.
            EXPECT_EQ(open_descriptors(), watching + (budget >= 4 ? 3 : 0));
            witnesses.forget(repo_);
            EXPECT_EQ(open_descriptors(), watching - (budget >= 4 ? 1 : 0));
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

// A round looks at the search paths once, when it begins; a check after it ends looks again.
TEST_F(CheckoutWitness, ARoundTakesTheSearchPathsAsItFoundThem) {
    CheckoutWitnesses witnesses;
    ASSERT_TRUE(check(witnesses));
    witnesses.begin_round();
    write_file(qov_test::test_home() / ".config/attributes", "*.txt text\n");
    EXPECT_TRUE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 1u);
    witnesses.end_round();
    EXPECT_TRUE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 2u);
    remove_search_path_files();
}

// A directory above the worktree replaced by a copy keeps every watch and descriptor quiet: the
// copy is looked at by name, and its edit seen.
TEST_F(CheckoutWitness, AnAncestorReplacedByACopyIsReadAsTheCopy) {
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::filesystem::path outer = dir("outer");
        std::filesystem::remove_all(outer);
        std::filesystem::create_directories(outer);
        std::filesystem::rename(repo_, outer / "repo");
        const std::filesystem::path repo = outer / "repo";
        CheckoutWitnesses witnesses(1024, road.descriptor_budget);
        const auto ask = [&] {
            const auto answer = witnesses.finished_checkout_matches(git, *fs, repo, "main", head_, {},
                                                                    CheckoutProof::Witnessed);
            EXPECT_TRUE(answer) << answer.error().message;
            return answer.value_or(false);
        };
        ASSERT_TRUE(ask());
        ASSERT_TRUE(ask());
        ASSERT_EQ(witnesses.full_comparisons(), 1u);
        const std::filesystem::path held = dir("held");
        std::filesystem::remove_all(held);
        std::filesystem::rename(outer, held);
        std::filesystem::copy(held, outer, std::filesystem::copy_options::recursive);
        write_file(repo / "dir/b.txt", "BRAVO\n");
        EXPECT_FALSE(ask());
        EXPECT_EQ(witnesses.full_comparisons(), 2u);
        std::filesystem::remove_all(held);
        std::filesystem::remove_all(outer);
        SetUp();
    }
}

// A witness set without comparing anything, for a check whose full form is the caller's own:
// every change a full comparison would see takes it away, for good, and nothing was compared.
TEST_F(CheckoutWitness, ARenewedWitnessFallsToEveryChangeItMustSee) {
    for (const Change& c : changes()) {
        SCOPED_TRACE(c.name);
        fresh();
        CheckoutWitnesses witnesses;
        ASSERT_TRUE(witnesses.renew(git, repo_, "main", head_));
        c.change(repo_, head_);
        EXPECT_EQ(witnesses.witnessed(repo_, "main", head_), !c.seen);
        EXPECT_EQ(witnesses.witnessed(repo_, "main", head_), !c.seen);
        EXPECT_EQ(witnesses.full_comparisons(), 0u);
    }
}

// No witness is set where the stat data cannot prove the checkout is the commit's tree, the refs
// stand elsewhere, or a directory cannot be watched; and one forgotten proves nothing.
TEST_F(CheckoutWitness, ARenewalProvesOnlyAnExactCheckoutOfItsCommit) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::size_t budget;
        std::string commit;  // "" for the head
    };
    const Case cases[] = {
        {"a file differs from the tree", [&] { write_file(repo_ / "dir/b.txt", "BRAVO\n"); }, 100, ""},
        {"an ignored untracked file", [&] {
             write_file(repo_ / ".git/info/exclude", "*.log\n");
             write_file(repo_ / "build.log", "log\n");
         }, 100, ""},
        {"another commit", [] {}, 100, "HEAD~1"},
        {"too few watches", [] {}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.before();
        const std::string commit = c.commit.empty() ? head_ : qov_test::rev_parse(repo_, c.commit);
        CheckoutWitnesses witnesses(c.budget);
        EXPECT_FALSE(witnesses.renew(git, repo_, "main", commit));
        EXPECT_FALSE(witnesses.witnessed(repo_, "main", commit));
    }
    fresh();
    CheckoutWitnesses witnesses;
    ASSERT_TRUE(witnesses.renew(git, repo_, "main", head_));
    ASSERT_TRUE(witnesses.witnessed(repo_, "main", head_));
    witnesses.forget(repo_);
    EXPECT_FALSE(witnesses.witnessed(repo_, "main", head_));
}

TEST_F(CheckoutWitness, FullProofAlwaysComparesAndRenewsTheWitness) {
    CheckoutWitnesses witnesses;
    EXPECT_TRUE(check(witnesses, CheckoutProof::Full));
    EXPECT_TRUE(check(witnesses, CheckoutProof::Full));
    EXPECT_EQ(witnesses.full_comparisons(), 2u);
    EXPECT_TRUE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 2u);

    // A change seen by a full check is not carried into the next witnessed one.
    write_file(repo_ / "a.txt", "ALPHA\n");
    EXPECT_FALSE(check(witnesses, CheckoutProof::Full));
    EXPECT_FALSE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 4u);
    write_file(repo_ / "a.txt", "alpha\n");
    EXPECT_TRUE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 5u);
}

// Without a watch on every directory the comparison lists, nothing is witnessed: every check is
// full, and a change is seen by it.
TEST_F(CheckoutWitness, AWatchThatCannotBeSetLeavesEveryCheckFull) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(budget);
        CheckoutWitnesses witnesses(budget);
        EXPECT_TRUE(check(witnesses));
        EXPECT_TRUE(check(witnesses));
        EXPECT_EQ(witnesses.full_comparisons(), 2u);
        write_file(repo_ / "dir/sub/c.txt", "CHARLIE\n");
        EXPECT_FALSE(check(witnesses));
        EXPECT_EQ(witnesses.full_comparisons(), 3u);
        write_file(repo_ / "dir/sub/c.txt", "charlie\n");
    }
    // Three directories need three watches.
    CheckoutWitnesses enough(3);
    EXPECT_TRUE(check(enough));
    EXPECT_TRUE(check(enough));
    EXPECT_EQ(enough.full_comparisons(), 1u);
}

// What the ignore rules decide is read from files no watch covers: a checkout with an ignored
// untracked path, or one the tree scan cannot prove (an overlaid change), is compared in full
// every time.
TEST_F(CheckoutWitness, WhatNoWitnessCoversIsComparedEveryTime) {
    write_file(repo_ / ".git/info/exclude", "*.log\n");
    write_file(repo_ / "build.log", "log\n");
    CheckoutWitnesses witnesses;
    EXPECT_TRUE(check(witnesses));
    write_file(repo_ / ".git/info/exclude", "");
    EXPECT_FALSE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 2u);
    std::filesystem::remove(repo_ / "build.log");

    write_file(repo_ / "dir/b.txt", "changed\n");
    const GitCheckoutOverlay overlay{{"dir/b.txt"}, {}};
    EXPECT_TRUE(check(witnesses, CheckoutProof::Witnessed, overlay));
    EXPECT_TRUE(check(witnesses, CheckoutProof::Witnessed, overlay));
    EXPECT_EQ(witnesses.full_comparisons(), 4u);
}

// A workspace root keeps its members in directories that only its exclude file hides: the
// directory holding them is listed and watched, and the ignore files outside the worktree are
// held to their stat data and bytes. Whatever would make the full comparison see another set of
// untracked paths makes it run again; a change inside a hidden directory does not.
TEST_F(CheckoutWitness, UntrackedPathsTheIgnoreRulesHideAreWitnessedToo) {
    const auto hide_members = [&] {
        write_file(repo_ / "repos/m1/f.txt", "one\n");
        write_file(repo_ / "repos/m2/f.txt", "two\n");
        write_file(repo_ / ".git/info/exclude", "/repos/m1/\n/repos/m2/\n");
    };
    const std::filesystem::path user_ignore = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "ignore";
    const std::vector<Change> cases{
        {"the exclude file edited",
         [](const auto& repo, const auto&) { write_file(repo / ".git/info/exclude", "/repos/m1/\n"); }, false, true},
        {"the exclude file written again with the same rules",
         [](const auto& repo, const auto&) { write_file(repo / ".git/info/exclude", "/repos/m1/\n/repos/m2/\n"); },
         true, true},
        {"a file beside the hidden directories",
         [](const auto& repo, const auto&) { write_file(repo / "repos/new.txt", "new\n"); }, false, true},
        {"a file inside a hidden directory",
         [](const auto& repo, const auto&) { write_file(repo / "repos/m1/more.txt", "more\n"); }, true, false},
        {"the user's ignore file made", [&](const auto&, const auto&) { write_file(user_ignore, "*.md\n"); }, true,
         true},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        hide_members();
        CheckoutWitnesses witnesses;
        ASSERT_TRUE(check(witnesses));
        ASSERT_TRUE(check(witnesses));
        ASSERT_EQ(witnesses.full_comparisons(), 1u);
        c.change(repo_, head_);
        EXPECT_EQ(check(witnesses), c.matches);
        EXPECT_EQ(witnesses.full_comparisons(), c.seen ? 2u : 1u);
        std::filesystem::remove(user_ignore);
    }

    // An ignore file the configuration names is read from a place no stamp covers.
    fresh();
    hide_members();
    git_ok(repo_, {"config", "core.excludesFile", (repo_.parent_path() / "elsewhere").string()});
    CheckoutWitnesses witnesses;
    EXPECT_TRUE(check(witnesses));
    EXPECT_TRUE(check(witnesses));
    EXPECT_EQ(witnesses.full_comparisons(), 2u);
}

// Witnesses checked side by side share one queue of the watches' events, which a check reads
// only when no other check has begun reading it since its own facts were read: an edit by hand
// with the same size in the same second, which only a watch sees, is still seen by the check of
// its repository alone, whichever thread read the queue, and only that one compares in full.
TEST_F(CheckoutWitness, ChecksSideBySideEachSeeAnEditOfTheirOwnRepository) {
    constexpr std::size_t count = 8;
    std::vector<std::filesystem::path> repos;
    std::vector<std::string> heads;
    for (std::size_t i = 0; i < count; ++i) {
        repos.push_back(dir("side" + std::to_string(i)));
        qov_test::init_repo(repos.back());
        commit_file(repos.back(), "a.txt", "alpha\n", "a");
        heads.push_back(commit_file(repos.back(), "dir/b.txt", "bravo\n", "b"));
    }
    CheckoutWitnesses witnesses;
    // Whether each repository matched, all checked at once.
    const auto round = [&] {
        std::vector<int> matched(count, -1);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                const auto answer = witnesses.finished_checkout_matches(git, *fs, repos[i], "main", heads[i], {},
                                                                        CheckoutProof::Witnessed);
                matched[i] = answer ? static_cast<int>(*answer) : -1;
            });
        }
        for (auto& thread : threads) thread.join();
        return matched;
    };
    const std::vector<int> all(count, 1);
    ASSERT_EQ(round(), all);
    ASSERT_EQ(witnesses.full_comparisons(), count);
    for (std::size_t edited = 0; edited < count; ++edited) {
        SCOPED_TRACE(edited);
        const std::size_t full = witnesses.full_comparisons();
        write_file(repos[edited] / "dir/b.txt", "BRAVO\n");
        std::vector<int> expected = all;
        expected[edited] = 0;
        EXPECT_EQ(round(), expected);
        EXPECT_EQ(witnesses.full_comparisons(), full + 1);
        write_file(repos[edited] / "dir/b.txt", "bravo\n");
        EXPECT_EQ(round(), all);
        EXPECT_EQ(witnesses.full_comparisons(), full + 2);
    }
}

// The answer for one commit is no witness for another.
TEST_F(CheckoutWitness, AWitnessStandsForItsCommitOnly) {
    CheckoutWitnesses witnesses;
    EXPECT_TRUE(check(witnesses));
    const std::string previous = qov_test::rev_parse(repo_, "HEAD~1");
    const auto answer =
        witnesses.finished_checkout_matches(git, *fs, repo_, "main", previous, {}, CheckoutProof::Witnessed);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(*answer);
    EXPECT_EQ(witnesses.full_comparisons(), 2u);
}

// The checked branch move of a participant the caller has just proved takes its clean checkout
// from the witness while the witness holds; a change made since makes it read the status, which
// refuses a dirty checkout before anything moves.
TEST_F(CheckoutWitness, TheCheckedBranchMoveTakesItsCleanCheckoutFromAWitnessThatStillHolds) {
    const auto services = qov_core::operation::OperationServices::native();
    struct Case {
        const char* name;
        std::function<void()> change;
        bool proved;
        bool moves;
    };
    const Case cases[] = {
        {"nothing", [] {}, true, true},
        {"file edited with the same size", [&] { write_file(repo_ / "dir/b.txt", "BRAVO\n"); }, false, false},
        {"untracked file added", [&] { write_file(repo_ / "dir/new.txt", "n\n"); }, false, false},
        {"index rewritten with the same entries", [&] { git_ok(repo_, {"read-tree", "HEAD"}); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string previous = qov_test::rev_parse(repo_, "HEAD~1");
        const auto seen = finished_checkout_matches(services.git, *services.fs, repo_, "main", head_, {},
                                                    CheckoutProof::Witnessed);
        ASSERT_TRUE(seen && *seen);
        EXPECT_FALSE(CleanCheckoutWitness::proves(*services.git, repo_, "main", head_)) << "outside a scope";
        const CleanCheckoutWitness scope(services.git, *services.fs, repo_);
        EXPECT_FALSE(CleanCheckoutWitness::proves(*services.git, repo_, "main", previous)) << "another commit";
        EXPECT_FALSE(CleanCheckoutWitness::proves(git, repo_, "main", head_)) << "another backend";
        c.change();
        EXPECT_EQ(CleanCheckoutWitness::proves(*services.git, repo_, "main", head_), c.proved);
        const auto moved = services.git->set_branch_target_checked(repo_, "main", head_, previous);
        if (c.moves) {
            ASSERT_TRUE(moved) << moved.error().message;
            EXPECT_EQ(qov_test::rev_parse(repo_, "main"), previous);
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().message, "rollback requires a clean index and worktree");
            EXPECT_EQ(qov_test::rev_parse(repo_, "main"), head_);
        }
    }
}

// The witnesses live beside the backend that made them: once its last copy is gone, so are their
// watches.
TEST_F(CheckoutWitness, TheWitnessesGoWithTheirBackend) {
    const auto inotify_descriptors = [] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec).native() == "anon_inode:inotify") ++count;
        }
        return count;
    };
    const std::size_t before = inotify_descriptors();
    {
        const auto services = qov_core::operation::OperationServices::native();
        for (int i = 0; i < 2; ++i) {
            const auto answer = finished_checkout_matches(services.git, *services.fs, repo_, "main", head_, {},
                                                          CheckoutProof::Witnessed);
            ASSERT_TRUE(answer && *answer);
        }
        EXPECT_EQ(inotify_descriptors(), before + 1);
    }
    EXPECT_EQ(inotify_descriptors(), before);
}

// Releasing the watches is left to a thread of its own, which must still happen: the descriptors
// that carry the instance there are gone soon after, and the instance is gone from the process at
// once.
TEST_F(CheckoutWitness, TheWatchesOfAGoneBackendAreReleasedAside) {
    const std::size_t inotify_before = descriptors("anon_inode:inotify");
    const std::size_t sockets_before = descriptors("socket:");
    for (int round = 0; round < 3; ++round) {
        const auto services = qov_core::operation::OperationServices::native();
        const auto answer =
            finished_checkout_matches(services.git, *services.fs, repo_, "main", head_, {}, CheckoutProof::Witnessed);
        ASSERT_TRUE(answer && *answer);
        EXPECT_EQ(descriptors("anon_inode:inotify"), inotify_before + 1);
    }
    EXPECT_EQ(descriptors("anon_inode:inotify"), inotify_before);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (descriptors("socket:") != sockets_before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(descriptors("socket:"), sockets_before);
}

}  // namespace
