/*
 * Exercises how repositories are created, opened, shared and read, mostly by changing a real
 * repository with the git program or by hand and comparing the backend's answer with the library's
 * or with known values. Opening has layers: a RepositoryReuse scope lends one handle per path, and
 * KeptRepositories carries handles from one scope to the next while its Reads guard is in place.
 * That guard must be set up before the scope it is to serve. Other tests cover operation states,
 * HEAD read together with its branch, retained packs, argument checks and the process-wide
 * time-outs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <git2.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <thread>

#include "git/backend.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::write_file;

class RepositorySupport : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();
};

TEST_F(RepositorySupport, CreateRepoStartsUnbornOnMainWithPinnedLineEndings) {
    // None of the directories on this path have been made by the test, so creation has to supply
    // the parents too.
    const auto path = dir("a/b/new");
    auto created = git.create_repo(path);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_EQ(*created, path);

    auto head = git.head(path);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(*head, (GitHeadState{"main", std::nullopt, false}));
    // --local restricts the answer to the repository's own file, so a user or system setting
    // cannot make the check pass.
    EXPECT_EQ(git_ok(path, {"config", "--local", "core.autocrlf"}), "false");
    EXPECT_EQ(git_ok(path, {"config", "--local", "core.eol"}), "lf");
    EXPECT_EQ(git_ok(path, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(RepositorySupport, ASecondCreateIsRefusedAndChangesNothing) {
    const auto path = repo_with_commit();
    // Both values differ from what creation writes, which is autocrlf false and HEAD on main. A
    // second creation that went ahead would therefore change at least one of the two files
    // compared below.
    git_ok(path, {"config", "core.autocrlf", "true"});
    git_ok(path, {"checkout", "-q", "-b", "topic"});
    const std::string config_before = read_file(path / ".git/config");
    const std::string head_before = read_file(path / ".git/HEAD");

    auto again = git.create_repo(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::GitCommandFailed);
    EXPECT_FALSE(again.error().message.empty());
    EXPECT_EQ(read_file(path / ".git/config"), config_before);
    EXPECT_EQ(read_file(path / ".git/HEAD"), head_before);
}

TEST_F(RepositorySupport, UnbornHeadIsReadFromTheHeadFile) {
    const auto path = dir("unborn");
    qov_test::init_repo(path);
    struct Case {
        const char* content;
        std::optional<std::string> branch;
    };
    // The line end is optional and a branch name may contain slashes. A reference outside
    // refs/heads/ gives no branch, yet HEAD still counts as attached because it names a reference
    // and not a commit.
    const Case cases[] = {
        {"ref: refs/heads/x\n", "x"},
        {"ref: refs/heads/feature/y", "feature/y"},
        {"ref: refs/tags/x\n", std::nullopt},
    };
    for (const Case& c : cases) {
        write_file(path / ".git/HEAD", c.content);
        auto head = git.head(path);
        ASSERT_TRUE(head.has_value()) << c.content << head.error().message;
        EXPECT_EQ(*head, (GitHeadState{c.branch, std::nullopt, false})) << c.content;
    }
}

TEST_F(RepositorySupport, AttachedAndDetachedHeads) {
    const auto path = repo_with_commit();
    const std::string id = qov_test::rev_parse(path, "HEAD");
    EXPECT_EQ(*git.head(path), (GitHeadState{"main", id, false}));
    git_ok(path, {"checkout", "-q", "--detach"});
    // Detaching leaves the commit the same and takes away the branch name.
    EXPECT_EQ(*git.head(path), (GitHeadState{std::nullopt, id, true}));
}

TEST_F(RepositorySupport, OpeningIsExactAndFailuresCarryTheLibraryMessage) {
    const auto path = repo_with_commit();
    EXPECT_TRUE(git.head(path / ".git").has_value()) << "a Git directory opens as well";
    // The subdirectory lies inside a valid worktree, where the git program would walk up and find
    // the repository.
    std::filesystem::create_directories(path / "sub");
    auto below = git.head(path / "sub");
    ASSERT_FALSE(below.has_value()) << "parent directories are never searched";
    EXPECT_EQ(below.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(below.error().message.find("could not find repository"), std::string::npos) << below.error().message;
}

// Inside a scope a path is opened once and lent to every caller; a borrower letting go frees
// nothing, the scope's end frees it, and a failed open is tried afresh each time.
TEST_F(RepositorySupport, AReuseScopeLendsOneOpenRepositoryPerPath) {
    const auto a = repo_with_commit("a");
    const auto b = repo_with_commit("b");
    // Kept for comparing addresses. The scope below owns the repository, so the handle stays open
    // after the borrower that supplied it is gone.
    git_repository* lent = nullptr;
    {
        const RepositoryReuse reuse;
        {
            RepoPtr first = open_repo(a).value();
            lent = first.get();
        }
        RepoPtr again = open_repo(a).value();
        EXPECT_EQ(again.get(), lent);
        // The library reports the worktree with a trailing slash, which joining an empty component
        // adds to the expected path. The call also reads through the handle after its first
        // borrower let go.
        EXPECT_EQ(std::string(git_repository_workdir(again.get())), (a / "").string());
        RepoPtr other = open_repo(b).value();
        EXPECT_NE(other.get(), lent);
        {
            // A nested scope borrows from the outer one instead of opening the path again.
            const RepositoryReuse inner;
            EXPECT_EQ(open_repo(a).value().get(), lent);
        }
        // The inner scope's end left the outer one lending.
        EXPECT_EQ(open_repo(a).value().get(), lent);
        // The path fails here and succeeds once a repository exists, within the same scope, so a
        // failure must not be remembered.
        EXPECT_FALSE(open_repo(dir("late")).has_value());
        std::filesystem::create_directories(dir("late"));
        git_ok(dir("late"), {"init", "-q"});
        EXPECT_TRUE(open_repo(dir("late")).has_value());
    }
    // Outside a scope every open is the caller's own.
    RepoPtr own = open_repo(a).value();
    // Both handles are held at the same time, so different addresses prove two separate openings.
    RepoPtr second = open_repo(a).value();
    EXPECT_NE(own.get(), second.get());
}

// Kept repositories outlive the scopes that opened them, only on the thread and under the reads
// that keep them; a scope without them frees what it opened; forgetting a repository by any path
// to it (a symbolic link included) frees it and no other.
TEST_F(RepositorySupport, KeptRepositoriesOutliveTheirScopesUntilForgotten) {
    const auto a = repo_with_commit("a");
    const auto b = repo_with_commit("b");
    std::filesystem::create_symlink(a, dir("link"));
    KeptRepositories kept;
    // Plays one observation: the guard first, then the scope, then the openings. Destruction runs
    // the other way round, so the scope ends and hands back its repositories while the guard is
    // still in place. The returned pointers serve to compare identity and remain meaningful as
    // long as kept holds the repositories.
    const auto observe = [&](const std::vector<std::filesystem::path>& paths) {
        const KeptRepositories::Reads reads(&kept);
        const RepositoryReuse reuse;
        std::vector<git_repository*> opened;
        for (const auto& path : paths) opened.push_back(open_repo(path).value().get());
        return opened;
    };
    const auto first = observe({a, b});
    EXPECT_EQ(kept.size(), 2U);
    EXPECT_EQ(observe({a, b}), first) << "the next observation is lent the same repositories";
    {
        const RepositoryReuse reuse;
        // The kept handle is still alive, so a new opening cannot happen to get the same address.
        EXPECT_NE(open_repo(a).value().get(), first[0]) << "a scope begun without the reads keeps nothing";
    }
    EXPECT_EQ(kept.size(), 2U);

    kept.forget(dir("link"));
    EXPECT_EQ(kept.size(), 1U) << "a link to the repository names it";
    // Forgetting a must leave b untouched, so b is lent again under its old address.
    EXPECT_EQ(observe({b}), std::vector<git_repository*>{first[1]});
    // A trailing slash still names the same repository.
    kept.forget(b / "");
    EXPECT_EQ(kept.size(), 0U);
    // Fills the store again so that forget_all has two repositories to drop.
    observe({a, b});
    kept.forget_all();
    EXPECT_EQ(kept.size(), 0U);
}

// A kept repository is lent to one thread's scope at a time: a scope of another thread that asks
// for it meanwhile reads through one of its own, which is not kept; once the scope ends the next
// is lent the kept one again. The helpers of read_in_runs are lent the repositories their caller
// keeps, each one to one helper.
TEST_F(RepositorySupport, AKeptRepositoryIsLentToOneThreadAtATime) {
    const auto a = repo_with_commit("a");
    KeptRepositories kept;
    // Sets up guard and scope on whichever thread calls it, so it can be run on the test's thread
    // or on another. When it returns, a repository that was kept has already been given back.
    const auto open_under_kept = [&](const std::filesystem::path& path) {
        const KeptRepositories::Reads reads(&kept);
        const RepositoryReuse reuse;
        return open_repo(path).value().get();
    };
    git_repository* const first = open_under_kept(a);
    {
        const KeptRepositories::Reads reads(&kept);
        const RepositoryReuse reuse;
        EXPECT_EQ(open_repo(a).value().get(), first);
        EXPECT_EQ(kept.lent(), 1U);
        git_repository* elsewhere = nullptr;
        // The thread is joined at once, while this block's scope still holds the loan, so the
        // request is certain to meet a repository that is already lent. Its own handle is gone by
        // the time of the check and is compared by address alone.
        std::thread([&] { elsewhere = open_under_kept(a); }).join();
        EXPECT_NE(elsewhere, first) << "lent already: the other thread reads through its own";
        EXPECT_EQ(kept.size(), 1U) << "and does not keep it";
    }
    EXPECT_EQ(kept.lent(), 0U);
    git_repository* again = nullptr;
    std::thread([&] { again = open_under_kept(a); }).join();
    EXPECT_EQ(again, first) << "given back, it is lent to the next scope, on any thread";

    std::vector<std::filesystem::path> paths{a};
    for (const char* name : {"b", "c", "d", "e", "f"}) paths.push_back(repo_with_commit(name));
    std::vector<git_repository*> kept_ones;
    // Each repository is opened once beforehand, so its address is known before the helpers ask
    // for it.
    for (const auto& path : paths) kept_ones.push_back(open_under_kept(path));
    // Both vectors have their full size before the threads start, and each index is written by one
    // run. No element is shared, so no lock is needed.
    std::vector<git_repository*> lent(paths.size());
    std::vector<std::thread::id> readers(paths.size());
    {
        // The guard is set up on the calling thread alone; read_in_runs is what makes it count for
        // the helpers.
        const KeptRepositories::Reads reads(&kept);
        read_in_runs(paths.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                // One scope per item gives each repository back before the next is opened, which
                // is why none is on loan after the runs.
                const RepositoryReuse reuse;
                lent[i] = open_repo(paths[i]).value().get();
                readers[i] = std::this_thread::get_id();
            }
        });
    }
    EXPECT_EQ(lent, kept_ones);
    EXPECT_EQ(kept.lent(), 0U);
    // With a single usable core the caller may read everything itself, so help from another thread
    // is expected just where there is more than one.
    if (usable_cores() > 1) {
        EXPECT_NE(std::ranges::count(readers, std::this_thread::get_id()), static_cast<std::ptrdiff_t>(paths.size()))
            << "some were read on helpers";
    }
}

// A kept repository answers every question an owner's plan asks from disk: a branch moved, a
// merge state written, a stash dropped and an index rewritten by another program between two
// observations are each seen by the next.
TEST_F(RepositorySupport, AKeptRepositoryReadsRefsStateStashesAndIndexAfresh) {
    const auto path = repo_with_commit();
    const std::string first = qov_test::rev_parse(path, "HEAD");
    write_file(path / "work.txt", "work\n");
    // -u stashes the untracked work.txt as well, which leaves one stash and a clean worktree as
    // the starting point.
    git_ok(path, {"stash", "push", "-q", "-u", "-m", "kept"});
    KeptRepositories kept;
    // Bundles the four answers of one observation, so that a single comparison also catches a
    // change in a value that should have stayed the same.
    struct Seen {
        std::optional<std::string> branch;
        GitRepositoryState state;
        std::size_t stashes;
        bool staged;
        bool operator==(const Seen&) const = default;
    };
    // Every call begins a new guard and scope and is lent the repository the first call left in
    // kept. Anything the handle remembered from an earlier call would show up as a stale value.
    const auto observe = [&] {
        const KeptRepositories::Reads reads(&kept);
        const RepositoryReuse reuse;
        return Seen{git.read_ref(path, "refs/heads/main").value(), git.repository_state(path).value(),
                    git.stash_list(path).value().size(), git.preservation_image(path, true).value().staged};
    };
    EXPECT_EQ(observe(), (Seen{first, GitRepositoryState::Clean, 1, false}));
    ASSERT_EQ(kept.size(), 1U);

    write_file(path / "more.txt", "more\n");
    git_ok(path, {"add", "more.txt"});
    git_ok(path, {"commit", "-q", "-m", "more"});
    const std::string second = qov_test::rev_parse(path, "HEAD");
    EXPECT_EQ(observe(), (Seen{second, GitRepositoryState::Clean, 1, false})) << "the branch moved";
    write_file(path / ".git/MERGE_HEAD", first + "\n");
    EXPECT_EQ(observe().state, GitRepositoryState::Merge) << "a merge state written by hand";
    // Removing the file ends the merge state, so the next observation expects Clean again and can
    // differ in the stash count alone.
    std::filesystem::remove(path / ".git/MERGE_HEAD");
    git_ok(path, {"stash", "drop", "-q"});
    EXPECT_EQ(observe(), (Seen{second, GitRepositoryState::Clean, 0, false})) << "the stash dropped";
    // The new text has the same length as the committed one, 5 bytes, so the staged change has to
    // be found by content and not by size.
    write_file(path / "more.txt", "MORE\n");
    git_ok(path, {"add", "more.txt"});
    EXPECT_EQ(observe(), (Seen{second, GitRepositoryState::Clean, 0, true})) << "the index rewritten";
    EXPECT_EQ(kept.size(), 1U) << "every observation was lent the one kept repository";
}

// The operation state is answered from one listing of the Git directory where it shows none of
// the entries the library looks for; every state, and every entry that only looks like one of
// them, answers exactly as the library's own lookups do.
TEST_F(RepositorySupport, TheOperationStateIsTheLibrarysOwn) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& git_dir)> make;
    };
    // Returns a function that creates the file later, inside whichever Git directory it is given.
    // The captured pointer stays valid because each name is a string literal.
    const auto file = [](const char* relative) {
        return [relative](const fs::path& git_dir) { write_file(git_dir / relative, "0000\n"); };
    };
    const auto directory = [](const char* relative) {
        return [relative](const fs::path& git_dir) { fs::create_directories(git_dir / relative); };
    };
    // Real markers stand next to near misses: a directory, a dangling link, a lock file or a
    // lower-case name in place of MERGE_HEAD, and a file where a directory belongs. No expected
    // state is written down, because the library's answer for the same directory is the reference.
    const std::vector<Case> cases = {
        {"clean", [](const fs::path&) {}},
        {"merge", file("MERGE_HEAD")},
        {"merge_head_a_directory", directory("MERGE_HEAD")},
        {"merge_head_a_dangling_link", [](const fs::path& g) { fs::create_symlink("nowhere", g / "MERGE_HEAD"); }},
        {"merge_head_a_link_to_a_file",
         [](const fs::path& g) {
             write_file(g / "elsewhere", "0000\n");
             fs::create_symlink("elsewhere", g / "MERGE_HEAD");
         }},
        {"merge_head_lock_only", file("MERGE_HEAD.lock")},
        {"merge_head_in_lower_case", file("merge_head")},
        {"rebase_merge", directory("rebase-merge")},
        {"rebase_interactive", file("rebase-merge/interactive")},
        {"rebase_merge_a_file", file("rebase-merge")},
        {"rebase_apply", directory("rebase-apply")},
        {"rebase_apply_rebasing", file("rebase-apply/rebasing")},
        {"rebase_apply_applying", file("rebase-apply/applying")},
        {"revert", file("REVERT_HEAD")},
        {"revert_sequence",
         [](const fs::path& g) {
             // The to-do file turns a single revert into a sequence, so the pair is told apart
             // from the plain REVERT_HEAD case.
             write_file(g / "REVERT_HEAD", "0000\n");
             write_file(g / "sequencer/todo", "pick\n");
         }},
        {"cherry_pick", file("CHERRY_PICK_HEAD")},
        {"cherry_pick_sequence",
         [](const fs::path& g) {
             write_file(g / "CHERRY_PICK_HEAD", "0000\n");
             write_file(g / "sequencer/todo", "pick\n");
         }},
        {"sequence_without_a_head", file("sequencer/todo")},
        {"bisect", file("BISECT_LOG")},
        {"merge_and_revert", [](const fs::path& g) {
             // Two markers at once test that the order of precedence agrees with the library's.
             write_file(g / "MERGE_HEAD", "0000\n");
             write_file(g / "REVERT_HEAD", "0000\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir(c.name);
        qov_test::init_repo(path);
        c.make(path / ".git");
        // The reference answer comes from a handle opened directly through the library and freed
        // before the backend is asked, so the two share no state.
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, path.c_str()), 0);
        const int library = git_repository_state(raw);
        git_repository_free(raw);
        const auto ours = git.repository_state(path);
        ASSERT_TRUE(ours) << ours.error().message;
        // The enumeration's numeric values have to equal the library's, since the states are
        // compared as integers.
        EXPECT_EQ(static_cast<int>(*ours), library);
    }
}

// HEAD and its branch read in one look answer what HEAD and then the branch read on their own
// answer, through every shape the library reads a reference in and every text Git or a hand can
// leave in the two files.
TEST_F(RepositorySupport, HeadAndItsBranchInOneLookAreHeadThenTheBranch) {
    // branch is the name asked about, and has_target tells whether a commit is expected for it. A
    // target is expected where HEAD leads to that branch and its commit exists; the cases with
    // another branch, a detached HEAD or a missing object expect none.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& repo)> make;
        std::string branch = "main";
        bool has_target = true;
        // Asked in this linked worktree of the repository when set.
        const char* worktree = nullptr;
    };
    const auto bare_commit = [](const std::filesystem::path& repo) { return qov_test::rev_parse(repo, "HEAD"); };
    const std::vector<Case> cases = {
        {"loose", [](const auto&) {}},
        {"packed_only", [](const auto& repo) { git_ok(repo, {"pack-refs", "--all"}); }},
        {"loose_beside_a_stale_packed_one",
         [](const auto& repo) {
             // Packing moves the reference into packed-refs, and the commit that follows writes a
             // newer loose file. The loose value has to win.
             git_ok(repo, {"pack-refs", "--all"});
             qov_test::commit_file(repo, "b.txt", "b\n", "b");
         }},
        {"moved_into_packed_refs_only",
         [](const auto& repo) {
             qov_test::commit_file(repo, "b.txt", "b\n", "b");
             // The branch goes back one commit before it is packed, so the value to find stands in
             // packed-refs and no longer matches the newest commit.
             git_ok(repo, {"update-ref", "refs/heads/main", "HEAD~1"});
             git_ok(repo, {"pack-refs", "--all"});
         }},
        {"symbolic_chain",
         [](const auto& repo) {
             // HEAD leads to alias and alias to main. Asked for main, the chain has a target; the
             // next case asks for alias, the first name in the chain, and expects none.
             git_ok(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
             git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/alias"});
         }},
        {"chain_asked_by_its_first_name",
         [](const auto& repo) {
             git_ok(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
             git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/alias"});
         },
         "alias", false},
        {"another_branch", [](const auto& repo) { git_ok(repo, {"checkout", "-q", "-b", "side"}); }, "main", false},
        {"detached", [](const auto& repo) { git_ok(repo, {"checkout", "-q", "--detach"}); }, "main", false},
        {"unborn", [](const auto& repo) { git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/none"}); }, "none", false},
        {"attached_to_a_tag",
         [](const auto& repo) {
             git_ok(repo, {"tag", "v1"});
             git_ok(repo, {"symbolic-ref", "HEAD", "refs/tags/v1"});
         }, "main", false},
        {"a_missing_object",
         [bare_commit](const auto& repo) {
             // Changing the first digit, to 'b' if it was 'a' and to 'a' otherwise, keeps the id
             // well formed while it no longer names the commit.
             std::string missing = bare_commit(repo);
             missing[0] = missing[0] == 'a' ? 'b' : 'a';
             write_file(repo / ".git/refs/heads/main", missing + "\n");
         },
         "main", false},
        {"a_ref_lock_present",
         [](const auto& repo) { write_file(repo / ".git/refs/heads/main.lock", std::string(40, '1') + "\n"); }},
        {"a_head_lock_present", [](const auto& repo) { write_file(repo / ".git/HEAD.lock", "ref: refs/heads/x\n"); }},
        {"a_branch_with_trailing_text",
         [bare_commit](const auto& repo) { write_file(repo / ".git/refs/heads/main", bare_commit(repo) + " extra\n"); }},
        {"a_branch_without_its_line_end",
         [bare_commit](const auto& repo) { write_file(repo / ".git/refs/heads/main", bare_commit(repo)); }},
        {"a_branch_ending_in_a_carriage_return",
         [bare_commit](const auto& repo) { write_file(repo / ".git/refs/heads/main", bare_commit(repo) + "\r\n"); }},
        {"a_branch_in_upper_case",
         [bare_commit](const auto& repo) {
             std::string upper = bare_commit(repo);
             // std::toupper needs a value in the range of unsigned char, which the parameter type
             // ensures.
             std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
             write_file(repo / ".git/refs/heads/main", upper + "\n");
         }},
        {"a_branch_that_is_a_link_to_another_commit",
         [](const auto& repo) {
             const std::string first = qov_test::rev_parse(repo, "HEAD");
             qov_test::commit_file(repo, "b.txt", "b\n", "b");
             // The link target is resolved from .git/refs/heads, so "../../elsewhere" is
             // .git/elsewhere. It holds the older commit, which shows whether the link was
             // followed or the newer commit came from somewhere else.
             write_file(repo / ".git/elsewhere", first + "\n");
             std::filesystem::remove(repo / ".git/refs/heads/main");
             std::filesystem::create_symlink("../../elsewhere", repo / ".git/refs/heads/main");
         }},
        {"head_a_link_to_its_text",
         [](const auto& repo) {
             write_file(repo / ".git/head-text", "ref: refs/heads/main\n");
             std::filesystem::remove(repo / ".git/HEAD");
             std::filesystem::create_symlink("head-text", repo / ".git/HEAD");
         }},
        {"head_with_a_space_before_its_line_end",
         [](const auto& repo) { write_file(repo / ".git/HEAD", "ref: refs/heads/main \n"); }},
        {"head_naming_the_branch_twice_over",
         [](const auto& repo) { write_file(repo / ".git/HEAD", "ref: refs/heads/main\nref: refs/heads/main\n"); }},
        {"a_branch_name_below_the_branch",
         [](const auto& repo) {
             // The slash puts the reference file one directory deeper, at refs/heads/topic/deep.
             git_ok(repo, {"checkout", "-q", "-b", "topic/deep"});
             qov_test::commit_file(repo, "b.txt", "b\n", "b");
         },
         "topic/deep"},
        {"a_branch_name_leaving_the_branches",
         [](const auto& repo) { write_file(repo / ".git/HEAD", "ref: refs/heads/../../HEAD\n"); }, "../../HEAD", false},
        {"a_linked_worktree_on_its_own_branch",
         [](const auto& repo) {
             // A linked worktree has its own HEAD, while its branches live in the main
             // repository's Git directory, so the two files are in different places. The worktree
             // is created beside the repository with "-wt" added to its name, and the loop below
             // builds the same path from the suffix.
             git_ok(repo, {"worktree", "add", "-q", "-b", "side", (repo.parent_path() / (repo.filename().string() + "-wt")).string()});
         },
         "side", true, "-wt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = repo_with_commit(c.name);
        c.make(path);
        if (c.worktree != nullptr) path = path.parent_path() / (path.filename().string() + c.worktree);
        const auto one_look = git.attached_head(path, c.branch);
        // The qualified name calls the base class's version directly, even if the method is
        // virtual. That version is the reference for the combined look.
        const auto one_after_another = git.GitRepository::attached_head(path, c.branch);
        ASSERT_EQ(one_look.has_value(), one_after_another.has_value());
        // Failing is a valid outcome as long as both ways fail with the same message; there is
        // then no value left to compare.
        if (!one_look) {
            EXPECT_EQ(one_look.error().message, one_after_another.error().message);
            continue;
        }
        EXPECT_EQ(*one_look, *one_after_another);
        // Equality alone would also hold if both ways were wrong together, so the table's own
        // expectation is checked too.
        EXPECT_EQ(one_look->branch_target.has_value(), c.has_target);
    }
}

// Each look reads both files afresh: the branch moved by hand to another commit in the same
// second, with a file of the same size, or HEAD moved to another branch, is what the next look
// answers, as the library answers it.
TEST_F(RepositorySupport, HeadAndItsBranchInOneLookSeeAChangeByHandAtOnce) {
    struct Case {
        const char* name;
        // Given the commit the branch stood at before and the one it stands at.
        std::function<void(const std::filesystem::path& repo, const std::string& first, const std::string& second)>
            change;
        std::optional<std::string> branch_after;  // HEAD's branch after the change
        bool has_target = true;
    };
    const std::vector<Case> cases = {
        {"branch_rewritten_with_the_same_size_and_times",
         [](const auto& repo, const std::string& first, const std::string&) {
             // Both ids have the same length, so the file keeps its size, and putting the old
             // write time back hides the change from any check of size and time. An answer taken
             // from such a check would still be the second commit.
             const auto file = repo / ".git/refs/heads/main";
             const auto written = std::filesystem::last_write_time(file);
             write_file(file, first + "\n");
             std::filesystem::last_write_time(file, written);
         },
         "main"},
        {"branch_packed_and_moved_back_there_by_hand",
         [](const auto& repo, const std::string& first, const std::string& second) {
             // Once packed, the branch has no loose file and its value comes from packed-refs. The
             // ids are equally long, so replacing one leaves the rest of the line as it was.
             git_ok(repo, {"pack-refs", "--all"});
             std::string packed = read_file(repo / ".git/packed-refs");
             const auto at = packed.find(second + " refs/heads/main");
             ASSERT_NE(at, std::string::npos);
             packed.replace(at, second.size(), first);
             write_file(repo / ".git/packed-refs", packed);
         },
         "main"},
        {"head_moved_to_another_branch",
         [](const auto& repo, const std::string& first, const std::string&) {
             // main itself does not move here. It loses its target because HEAD now names side.
             git_ok(repo, {"branch", "side", first});
             write_file(repo / ".git/HEAD", "ref: refs/heads/side\n");
         },
         "side", false},
        {"head_detached_by_hand",
         [](const auto& repo, const std::string& first, const std::string&) {
             write_file(repo / ".git/HEAD", first + "\n");
         },
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = repo_with_commit(c.name);
        const std::string first = qov_test::rev_parse(path, "HEAD");
        const std::string second = qov_test::commit_file(path, "b.txt", "b\n", "b");
        // Both looks under one opening, as an owner's plan and its evidence share one.
        const RepositoryReuse reuse;
        const auto before = git.attached_head(path, "main");
        ASSERT_TRUE(before) << before.error().message;
        // Confirms that the first look really saw the second commit; without that, the later
        // answer would not prove that anything was read again.
        ASSERT_EQ(before->head.oid, second);
        c.change(path, first, second);
        const auto after = git.attached_head(path, "main");
        const auto library = git.GitRepository::attached_head(path, "main");
        ASSERT_TRUE(after) << after.error().message;
        ASSERT_TRUE(library) << library.error().message;
        EXPECT_EQ(*after, *library);
        EXPECT_EQ(after->head.detached, !c.branch_after.has_value());
        if (c.branch_after) {
            EXPECT_EQ(after->head.branch, *c.branch_after);
        }
        EXPECT_EQ(after->branch_target.has_value(), c.has_target);
        if (c.has_target) {
            // In the cases with a target the branch was moved back by hand, so the older commit is
            // the right answer and the one seen before would be stale.
            EXPECT_EQ(after->branch_target, first);
        }
    }
}

// Packs kept open by a retention are only kept: every opening under it, on its thread or on a
// helper of read_in_runs, lists the repository's packs afresh, so it finds objects that moved to a
// new pack and misses those whose pack is gone, as an opening without the scope does.
TEST_F(RepositorySupport, APackRetentionCarriesNoObjectsOver) {
    const auto path = repo_with_commit();
    git_ok(path, {"checkout", "-q", "-b", "side"});
    write_file(path / "side.txt", "side\n");
    git_ok(path, {"add", "side.txt"});
    git_ok(path, {"commit", "-q", "-m", "side"});
    const std::string side = qov_test::rev_parse(path, "side");
    // Leaves side, so that the branch can be deleted later.
    git_ok(path, {"checkout", "-q", "main"});
    // Gathers the objects of both branches into one pack and removes the old copies, so the side
    // commit can be found nowhere else.
    git_ok(path, {"repack", "-a", "-d", "-q"});

    // No reuse scope is active, so every call opens the repository anew and whatever carries over
    // can come only from the retention. When the lookup fails commit stays null, which
    // git_commit_free accepts.
    const auto lookup = [&](const std::string& id) {
        RepoPtr repo = open_repo(path).value();
        git_oid oid;
        EXPECT_EQ(git_oid_fromstrn(&oid, id.data(), id.size()), 0);
        git_commit* commit = nullptr;
        const bool found = git_commit_lookup(&commit, repo.get(), &oid) == 0;
        git_commit_free(commit);
        return found;
    };
    // Asks for the same id in two runs, which may fall to the caller and to a helper, and returns
    // one result for each.
    const auto on_each_thread = [&](const std::string& id) {
        // Elements of std::vector<bool> share bytes, so threads writing neighbouring results would
        // race; char gives each its own.
        std::vector<char> found(2, 0);
        read_in_runs(found.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) found[i] = lookup(id);
        });
        return found;
    };

    // Begins before the first lookup, so the pack with the side commit is opened under the
    // retention and is the one replaced below.
    const PackRetention packs;
    ASSERT_EQ(on_each_thread(side), std::vector<char>(2, 1));
    // The side commit's pack is replaced by one without it, and a new commit lands in a pack of
    // its own.
    git_ok(path, {"branch", "-q", "-D", "side"});
    // The reflog of HEAD still mentions the side commit after its branch is deleted. Until those
    // entries expire the commit counts as reachable and repacking would keep it.
    git_ok(path, {"reflog", "expire", "--expire=now", "--all"});
    git_ok(path, {"repack", "-a", "-d", "-q"});
    git_ok(path, {"prune", "--expire=now"});
    write_file(path / "later.txt", "later\n");
    git_ok(path, {"add", "later.txt"});
    git_ok(path, {"commit", "-q", "-m", "later"});
    // Without -a just the loose objects are packed, so the new commit gets a second pack and the
    // existing one stays.
    git_ok(path, {"repack", "-d", "-q"});
    const std::string later = qov_test::rev_parse(path, "HEAD");

    EXPECT_EQ(on_each_thread(side), std::vector<char>(2, 0));
    EXPECT_EQ(on_each_thread(later), std::vector<char>(2, 1));
}

TEST_F(RepositorySupport, ParseExistingCommitWantsAFullLowerCaseIdOfAnExistingCommit) {
    const auto path = repo_with_commit();
    const std::string id = qov_test::rev_parse(path, "HEAD");
    // This id is complete and exists but names a file's content, so it passes the check of form
    // and has to be refused for its type.
    const std::string blob = git_ok(path, {"rev-parse", "HEAD:README"});
    auto repo = open_repo(path);
    ASSERT_TRUE(repo.has_value());

    auto parsed = parse_existing_commit(repo->get(), id);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(oid_hex(*parsed), id);

    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each of these breaks one rule: upper-case letters, 7 digits, one digit too many, and two
    // characters that are not hexadecimal at the right length.
    for (const std::string& bad : {upper, id.substr(0, 7), id + "0", std::string("zz") + id.substr(2)}) {
        auto r = parse_existing_commit(repo->get(), bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(r.error().message, "commit id is not a complete lowercase id in the repository object format");
    }
    // A well-formed id without an object passes the check of form and fails in the lookup, so its
    // message must be a different one.
    auto missing = parse_existing_commit(repo->get(), std::string(40, 'a'));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(missing.error().message, "commit id is not a complete lowercase id in the repository object format");
    EXPECT_FALSE(parse_existing_commit(repo->get(), blob).has_value()) << "a blob is not a commit";
}

TEST_F(RepositorySupport, ResolveCommitOidPeelsTagsAndReportsUnknownRevisions) {
    const auto path = repo_with_commit();
    // An annotated tag is an object with an id of its own, so resolving it has to go on to the
    // commit it points at.
    git_ok(path, {"tag", "-a", "-m", "note", "v1"});
    auto repo = open_repo(path);
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(oid_hex(*resolve_commit_oid(repo->get(), "v1")), qov_test::rev_parse(path, "HEAD"));
    auto missing = resolve_commit_oid(repo->get(), "no-such-rev");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::GitCommandFailed);
}

TEST_F(RepositorySupport, CloneTargetMustBeMissingOrEmpty) {
    // Neither the target nor its parent has been created, and that is accepted.
    EXPECT_TRUE(ensure_clone_target_is_empty(dir("missing/deeper")).has_value());
    std::filesystem::create_directories(dir("empty"));
    EXPECT_TRUE(ensure_clone_target_is_empty(dir("empty")).has_value());

    write_file(dir("full/one"), "x");
    auto full = ensure_clone_target_is_empty(dir("full"));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, ErrorCode::PathCollision);
    EXPECT_EQ(full.error().message, "clone target is not empty");

    // A plain file gives the same error code as a filled directory; the message tells the two
    // apart.
    write_file(dir("file"), "x");
    auto file = ensure_clone_target_is_empty(dir("file"));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().code, ErrorCode::PathCollision);
    EXPECT_EQ(file.error().message, "clone target exists and is not a directory");
}

TEST_F(RepositorySupport, FindRemoteNamesAMissingRemote) {
    const auto path = repo_with_commit();
    // Adding a remote just writes configuration and contacts no host, so the address does not have
    // to exist.
    git_ok(path, {"remote", "add", "origin", "https://example.invalid/r.git"});
    auto repo = open_repo(path);
    ASSERT_TRUE(repo.has_value());
    auto found = find_remote(repo->get(), "origin");
    ASSERT_TRUE(found.has_value());
    EXPECT_STREQ(git_remote_url(found->get()), "https://example.invalid/r.git");
    auto missing = find_remote(repo->get(), "upstream");
    ASSERT_FALSE(missing.has_value());
    // A missing remote has a code of its own, so callers can tell it from a general Git failure
    // without reading the message.
    EXPECT_EQ(missing.error().code, ErrorCode::MissingRemote);
    EXPECT_EQ(missing.error().message, "missing remote 'upstream'");
}

// Root preservation takes its file steps from the layer above; a backend made without them
// refuses before it looks at anything, naming what it lacks.
TEST_F(RepositorySupport, RootPreservationWithoutCheckedFileStepsIsRefused) {
    const auto path = repo_with_commit();
    const GitRootPreservationStep step{GitRootPreservationStep::ResetRef{}};
    // The method calls below may return different result types, so a generic lambda reduces each
    // to its error. An empty optional means that the call was not refused.
    const auto refusal = [](const auto& answer) -> std::optional<qov_core::ModelError> {
        if (answer) return std::nullopt;
        return answer.error();
    };
    // The empty arguments describe no real preservation. They are enough because the refusal comes
    // before any of them matters.
    const std::vector<std::pair<std::string, std::optional<qov_core::ModelError>>> answers = {
        {"prepare_root_preservation_stash", refusal(git.prepare_root_preservation_stash(path, {}))},
        {"observe_root_preservation_step", refusal(git.observe_root_preservation_step(path, {}, step, {}))},
        {"execute_root_preservation_step_checked",
         refusal(git.execute_root_preservation_step_checked(path, {}, step, {}))},
    };
    for (const auto& [name, error] : answers) {
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_EQ(error->code, ErrorCode::UnsupportedOperation) << name;
        EXPECT_EQ(error->message,
                  name + " needs the checked workspace file steps, which this Git backend was made without");
    }
}

// 0 when the time-outs were not yet 3000 ms before the first backend and are afterwards.
int timeouts_fixed_by_first_backend() {
    // The library must be initialised before its options can be read, and here that happens before
    // any backend exists in the process.
    git_libgit2_init();
    int connect = -1;
    int server = -1;
    git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &connect);
    // Without this reading, a default that was already 3000 would pass for the backend's doing.
    const bool untouched = connect != 3000;
    (void)Git2Repository::make();
    git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &connect);
    git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &server);
    // The result becomes the exit status of the process, so 0 stands for success.
    return untouched && connect == 3000 && server == 3000 ? 0 : 1;
}

// Runs in a process of its own, because the time-outs are process-wide and fixed once.
TEST(BackendConstruction, TheFirstBackendFixesTheTransportTimeOuts) {
    // In this style the child process starts the test program afresh and runs just this test. A
    // plain fork would inherit the time-outs already fixed by backends that earlier tests had
    // made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(timeouts_fixed_by_first_backend()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
