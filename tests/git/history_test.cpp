/*
 * Runs a git backend against real repositories in a temporary directory and checks what it stages,
 * reads and reports. Tests build their repositories with the git command line through the fixture
 * helpers, call the backend on them, and judge the result by git's own output, by raw index bytes
 * or by literal values. Staging has further references: the library's own add-all call on the same
 * index, `git add -A` on a copy, and single-repository staging for the batch calls. Those
 * comparisons need a strict order of steps, because staging changes the index that the next run
 * would start from.
 */
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "git/backend.hpp"
#include "git/spare_threads.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::git::Strings;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

// GoogleTest builds a new fixture object for each test, so the backend held here never carries
// state from one test into the next.
class History : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // Two branches that both change "a.txt" and "b.txt", merged with conflicts in both.
    std::filesystem::path conflicted_repo() {
        // The directory name is fixed, and the repository state test asks for the same name before
        // calling this helper, so the two must stay in step.
        const auto repo = dir("conflicted");
        qov_test::init_repo(repo);
        write_file(repo / "a.txt", "base\n");
        write_file(repo / "b.txt", "base\n");
        // The base commit gives the merge a common ancestor. Both branches then rewrite the one
        // line of each file differently, so neither side can win automatically.
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "base"});
        git_ok(repo, {"checkout", "-q", "-b", "other"});
        write_file(repo / "a.txt", "theirs\n");
        write_file(repo / "b.txt", "theirs\n");
        git_ok(repo, {"commit", "-q", "-a", "-m", "theirs"});
        git_ok(repo, {"checkout", "-q", "main"});
        write_file(repo / "a.txt", "ours\n");
        write_file(repo / "b.txt", "ours\n");
        git_ok(repo, {"commit", "-q", "-a", "-m", "ours"});
        // A conflicting merge makes git exit with a non-zero code and leaves the merge open, which
        // is the state callers want. EXPECT is used because GoogleTest's ASSERT macros work only
        // in functions that return void.
        EXPECT_NE(qov_test::run_git_in(repo, {"merge", "-q", "other"}).exit_code, 0);
        return repo;
    }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(History, StagePathsCountsTheRegularFilesItStaged) {
    const auto repo = repo_with_commit();
    commit_file(repo, "gone.txt", "soon deleted\n", "add gone");
    write_file(repo / "new.txt", "new\n");
    write_file(repo / "README", "changed\n");
    std::filesystem::remove(repo / "gone.txt");
    write_file(repo / "dir/inner.txt", "inner\n");

    // Four changes are staged but the count is 2: `new.txt` and `README` are named as existing
    // files, while `gone.txt` is absent and `dir/inner.txt` gets in through its directory.
    auto count = git.stage_paths(repo, {"new.txt", "README", "gone.txt", "dir"});
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(*count, 2u) << "a deleted file and a directory are staged but not counted";
    EXPECT_EQ(git_ok(repo, {"diff", "--cached", "--name-status"}),
              "M\tREADME\nA\tdir/inner.txt\nD\tgone.txt\nA\tnew.txt");
}

// Putting a removed commit marker back out of the index relies on this: staging the path of a
// tracked file that is gone leaves it deleted in the index and touches nothing beside it.
TEST_F(History, StagingARemovedTrackedFileLeavesItDeletedInTheIndex) {
    const auto repo = repo_with_commit();
    write_file(repo / "qov.conf/markers/conf-integrity.yml", "integrity\n");
    // Staged without a commit of its own: the commit made for `m1.yaml` takes it along. Otherwise
    // the status below would also list it as added.
    git_ok(repo, {"add", "qov.conf"});
    commit_file(repo, "qov.conf/markers/m1.yaml", "marker\n", "markers");
    std::filesystem::remove(repo / "qov.conf/markers/m1.yaml");

    auto count = git.stage_paths(repo, {"qov.conf/markers/m1.yaml"});
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(*count, 0u);
    // `D` in the first column means the deletion is staged, and the blank second column means the
    // worktree agrees with the index.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=no"}), "D  qov.conf/markers/m1.yaml");
    EXPECT_EQ(git_ok(repo, {"ls-files", "qov.conf"}), "qov.conf/markers/conf-integrity.yml");
}

TEST_F(History, StagingAnIgnoredUntrackedFileFailsItsCheck) {
    const auto repo = repo_with_commit();
    commit_file(repo, ".gitignore", "*.log\n", "ignore logs");
    write_file(repo / "x.log", "log\n");
    // The file matches `*.log` and is untracked, so it never enters the index. The call reports
    // that as an error, unlike a deleted tracked file, which is also absent from the index
    // afterwards but succeeds with a count of 0.
    auto r = git.stage_paths(repo, {"x.log"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(r.error().message, "staged path missing from index after write: x.log");
}

TEST_F(History, StagePathsRefusesAnIndexWithConflicts) {
    const auto repo = conflicted_repo();
    // Staging `a.txt` settles that path, but `b.txt` is still conflicted, and one remaining
    // conflict is enough to fail the call. The variant that allows other conflicts is tested
    // further down.
    auto r = git.stage_paths(repo, {"a.txt"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "index has conflicts after staging");
}

// What the library's own add-all call leaves in the repository's index file, written as staging
// writes it: the reference staging everything must match byte for byte.
std::string index_after_library_add_all(const std::filesystem::path& repo, const Strings& pathspecs) {
    // These are direct libgit2 calls, which need the library to be initialised already; this
    // helper does not do it. The repository and index handles belong to this function and are
    // freed before it returns.
    git_repository* raw_repo = nullptr;
    EXPECT_EQ(git_repository_open(&raw_repo, repo.c_str()), 0);
    git_index* index = nullptr;
    EXPECT_EQ(git_repository_index(&index, raw_repo), 0);
    std::vector<char*> texts;
    // The array borrows the character data of `pathspecs` and copies nothing, so those strings
    // must outlive the add call. The cast is there because `git_strarray` holds non-const
    // pointers.
    for (const auto& p : pathspecs) texts.push_back(const_cast<char*>(p.c_str()));
    const git_strarray specs{texts.data(), texts.size()};
    // The default flag keeps the ignore rules in force, and the null callback means no path is
    // filtered out by the caller.
    EXPECT_EQ(git_index_add_all(index, &specs, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr), 0);
    // Adding changes the index in memory only. Without this write, the file read back below would
    // still be the old one.
    EXPECT_EQ(git_index_write(index), 0);
    git_index_free(index);
    git_repository_free(raw_repo);
    return qov_test::read_file(repo / ".git/index");
}

// Puts an index file back as it was, in place and with its modification time, so that a second
// staging starts from exactly what the first one saw.
void restore_index(const std::filesystem::path& index, const std::string& bytes,
                   std::filesystem::file_time_type modified) {
    // The content goes first, because writing sets a new modification time. That time matters: git
    // compares it with the times recorded in the entries to decide whether a file that looks
    // unchanged must be read again.
    write_file(index, bytes);
    std::filesystem::last_write_time(index, modified);
}

void make_executable(const std::filesystem::path& path) {
    // The `add` option keeps the other permission bits as they are. Git derives mode 100755 from
    // the owner's execute bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
}

// Staging everything leaves the index the library's add-all call leaves, byte for byte, and stages
// what `git add -A` stages on a copy of the same repository: new, changed, deleted and retyped
// paths, executable bits as core.fileMode says, ignored files, links, a nested repository's moved
// head, a same-size edit the file's times do not show, and the line endings attributes ask for.
TEST_F(History, StagingEverythingStagesWhatTheLibraryAndGitAddAllStage) {
    using Step = std::function<void(const std::filesystem::path&)>;
    // `committed` runs before the base commit and `changed` after it, so anything made in the
    // second step is what staging has to find. A case that leaves out `pathspecs` stages from the
    // repository root.
    struct Case {
        const char* name;
        Step committed;  // the state of the first commit, on top of README
        Step changed;    // the working-tree changes to stage
        Strings pathspecs = {"."};
    };
    const auto nothing = [](const std::filesystem::path&) {};
    const std::vector<Case> cases = {
        {"new modified deleted",
         [](const auto& r) {
             write_file(r / "gone.txt", "gone\n");
             write_file(r / "dir/kept.txt", "kept\n");
         },
         [](const auto& r) {
             write_file(r / "README", "changed\n");
             write_file(r / "new/deep/file.txt", "new\n");
             std::filesystem::remove(r / "gone.txt");
             std::filesystem::remove_all(r / "dir");
         }},
        {"pathspec limits the paths", nothing,
         [](const auto& r) {
             // `README` and `out.txt` lie outside `dir`, so they must stay unstaged. `dir/in.txt`
             // is the one path that may enter the index.
             write_file(r / "README", "changed\n");
             write_file(r / "dir/in.txt", "in\n");
             write_file(r / "out.txt", "out\n");
         },
         {"dir"}},
        {"executable bit with core.fileMode on", [](const auto& r) { write_file(r / "tool.sh", "echo\n"); },
         [](const auto& r) { make_executable(r / "tool.sh"); }},
        {"executable bit with core.fileMode off",
         [](const auto& r) {
             write_file(r / "tool.sh", "echo\n");
             git_ok(r, {"config", "core.fileMode", "false"});
         },
         [](const auto& r) {
             make_executable(r / "tool.sh");
             // With core.fileMode off, `tool.sh` keeps its recorded mode 100644 despite the new
             // execute bit, so a further file gives the case something to stage. It too is
             // recorded as 100644.
             write_file(r / "new.sh", "new\n");
             make_executable(r / "new.sh");
         }},
        {"ignored files",
         [](const auto& r) {
             write_file(r / ".gitignore", "*.log\nbuild/\n");
             write_file(r / "tracked.log", "tracked\n");
             // `-f` gets the file past its own ignore rule. Once tracked, it stays subject to
             // staging although it matches `*.log`, so its later change must be staged while
             // `fresh.log` is left out.
             git_ok(r, {"add", "-f", "tracked.log"});
         },
         [](const auto& r) {
             write_file(r / "tracked.log", "tracked and changed\n");
             write_file(r / "fresh.log", "ignored\n");
             write_file(r / "build/out.o", "ignored\n");
             write_file(r / "kept.txt", "kept\n");
         }},
        {"links and a file turned into a link",
         [](const auto& r) {
             std::filesystem::create_symlink("README", r / "link");
             write_file(r / "plain.txt", "plain\n");
         },
         [](const auto& r) {
             // The old link has to go first, since creating a link fails where a path already
             // exists. Git stores a link as its target text, so the link to `missing` must be
             // staged without being followed.
             std::filesystem::remove(r / "link");
             std::filesystem::create_symlink("plain.txt", r / "link");
             std::filesystem::remove(r / "plain.txt");
             std::filesystem::create_symlink("README", r / "plain.txt");
             std::filesystem::create_symlink("missing", r / "dangling");
         }},
        {"nested repository whose head moved",
         [](const auto& r) {
             qov_test::init_repo(r / "sub");
             commit_file(r / "sub", "a.txt", "a\n", "sub first");
             // Adding a directory that is a repository records the id of its head commit instead
             // of its files. The second commit in `sub` therefore shows up outside as one changed
             // entry.
             git_ok(r, {"add", "sub"});
         },
         [](const auto& r) { commit_file(r / "sub", "b.txt", "b\n", "sub second"); }},
        {"same-size edit with the recorded times",
         [](const auto& r) { write_file(r / "racy.txt", "aaaa\n"); },
         [](const auto& r) {
             // Both contents are 5 bytes long and the file gets its old time back after the edit,
             // so size and modification time show nothing. Giving the index file that same time
             // makes the entry no older than the index, which tells git that the match cannot be
             // trusted and the content must be compared.
             const auto modified = std::filesystem::last_write_time(r / "racy.txt");
             write_file(r / "racy.txt", "bbbb\n");
             std::filesystem::last_write_time(r / "racy.txt", modified);
             std::filesystem::last_write_time(r / ".git/index", modified);
         }},
        {"line endings by attributes and core.autocrlf",
         [](const auto& r) {
             write_file(r / ".gitattributes", "*.crlf text eol=crlf\n*.bin -text\n");
             git_ok(r, {"config", "core.autocrlf", "input"});
         },
         [](const auto& r) {
             // `a.crlf` is stored as `one\ntwo\n` because its attribute makes it text, and `b.txt`
             // loses its carriage returns through `core.autocrlf=input`. `c.bin` is marked `-text`
             // and keeps its `\r\n`.
             write_file(r / "a.crlf", "one\r\ntwo\r\n");
             write_file(r / "b.txt", "three\r\nfour\r\n");
             write_file(r / "c.bin", "five\r\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::ranges::replace(name, ' ', '-');
        const auto repo = repo_with_commit(name);
        c.committed(repo);
        git_ok(repo, {"add", "-A"});
        // A case whose first step does nothing has no change to commit here, and git refuses an
        // empty commit without `--allow-empty`.
        git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "base"});
        c.changed(repo);
        const auto copy = dir(name + "-git");
        // The copy is taken after the changes and before any staging, so git starts from the same
        // state as the backend. Links are copied as links; following them would fail on the
        // dangling one.
        std::filesystem::copy(repo, copy, std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::copy_symlinks);

        const auto index = repo / ".git/index";
        // Both stagings run in this same repository, one after the other, because the index
        // records file times and inode numbers. In a copy those would differ, and a byte
        // comparison could not hold.
        const std::string before = qov_test::read_file(index);
        const auto modified = std::filesystem::last_write_time(index);
        const std::string by_library = index_after_library_add_all(repo, c.pathspecs);
        restore_index(index, before, modified);
        const auto staged = git.stage_paths(repo, c.pathspecs);
        ASSERT_TRUE(staged.has_value()) << staged.error().message;
        EXPECT_EQ(qov_test::read_file(index), by_library);
        EXPECT_NE(qov_test::read_file(index), before) << "the case stages nothing";

        std::vector<std::string> add = {"add", "-A", "--"};
        add.insert(add.end(), c.pathspecs.begin(), c.pathspecs.end());
        git_ok(copy, add);
        // Against the copy, the comparison is by mode, blob id, stage and path, leaving out the
        // recorded file data that differs between two directories.
        EXPECT_EQ(git_ok(repo, {"ls-files", "--stage"}), git_ok(copy, {"ls-files", "--stage"}));
    }
}

// A repository with one commit and changes to stage: a modified, a new and a deleted file.
std::filesystem::path changed_for_staging(const std::filesystem::path& repo) {
    commit_file(repo, "gone.txt", "soon deleted\n", "add gone");
    // The directory name goes into the text so that `README` has a different blob in each
    // repository of a batch. A mix-up between repositories then shows in the ids.
    write_file(repo / "README", "changed in " + repo.filename().string() + "\n");
    write_file(repo / "dir/new.txt", "new\n");
    std::filesystem::remove(repo / "gone.txt");
    return repo;
}

// Staging in order over more repositories than are prepared at once (two windows and then some)
// leaves every index as staging each repository alone does, with each repository's own paths.
TEST_F(History, StagingInOrderEqualsStagingEachRepositoryAlone) {
    // With 8 usable cores this makes 35 repositories, and with one core 11, since the lower bound
    // of 2 applies.
    const std::size_t count = 4 * std::max<std::size_t>(2, usable_cores()) + 3;
    std::vector<std::filesystem::path> batch;
    std::vector<Strings> paths;
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(changed_for_staging(repo_with_commit("batch" + std::to_string(i))));
        // Repositories 1, 4, 7 and so on name two paths and leave the deletion of `gone.txt`
        // unstaged. A path list applied to the wrong repository would therefore change the result.
        paths.push_back(i % 3 == 1 ? Strings{"README", "dir"} : Strings{"."});
    }
    const auto counts = git.stage_paths_in_order(batch, paths);
    ASSERT_TRUE(counts.has_value()) << counts.error().message;
    ASSERT_EQ(counts->size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto alone = changed_for_staging(repo_with_commit("alone" + std::to_string(i)));
        // The text written for `alone0` names `alone0`, while its partner's names `batch0`. It is
        // rewritten to match, or the blob ids could never be equal.
        write_file(alone / "README", "changed in " + batch[i].filename().string() + "\n");
        const auto plain = git.stage_paths(alone, paths[i]);
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        // A repository staged with `.` counts 0, as `.` is a directory. One staged with `README`
        // and `dir` counts 1.
        EXPECT_EQ((*counts)[i], *plain) << batch[i];
        EXPECT_EQ(git_ok(batch[i], {"ls-files", "--stage"}), git_ok(alone, {"ls-files", "--stage"})) << batch[i];
        EXPECT_EQ(git_ok(batch[i], {"status", "--porcelain"}), git_ok(alone, {"status", "--porcelain"})) << batch[i];
    }
}

// The first failure ends the batch with the error staging that repository alone gives, whether
// its preparation, its index write or the check of what it wrote fails: the repositories before
// it stay staged, the ones after it (prepared ahead or not) keep their index byte for byte, with
// no lock file behind.
TEST_F(History, StagingInOrderStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        Strings paths;
    };
    // The cases fail at successive points: without `.git` the repository cannot be opened, an
    // existing `index.lock` blocks the index write, and the ignored path is noticed only when the
    // written index is checked.
    const std::vector<Case> cases = {
        {"not a repository", [](const std::filesystem::path& repo) { std::filesystem::remove_all(repo / ".git"); },
         {"."}},
        {"index locked", [](const std::filesystem::path& repo) { write_file(repo / ".git/index.lock", ""); }, {"."}},
        {"ignored path", [](const std::filesystem::path& repo) {
             commit_file(repo, ".gitignore", "*.log\n", "ignore logs");
             write_file(repo / "x.log", "log\n");
         }, {"x.log"}},
    };
    const std::size_t count = 2 * std::max<std::size_t>(2, usable_cores()) + 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the first space alone, so `not a repository` becomes `not-a repository`. A case
        // name must contain a space, since `replace` throws when given the position `find` returns
        // for no match.
        const std::string name = std::string(c.name).replace(std::string(c.name).find(' '), 1, "-");
        std::vector<std::filesystem::path> repos;
        std::vector<Strings> paths;
        for (std::size_t i = 0; i < count; ++i) {
            repos.push_back(changed_for_staging(repo_with_commit(name + std::to_string(i))));
            paths.push_back({"."});
        }
        // With at least 8 repositories, failing at position 2 leaves two before it that must be
        // staged and five or more after it that must stay untouched.
        const std::size_t failing = 2;
        c.spoil(repos[failing]);
        paths[failing] = c.paths;
        std::vector<std::string> before;
        // Taken before the batch runs. The first element belongs to repository 3, hence the offset
        // `i - failing - 1` when comparing below.
        for (std::size_t i = failing + 1; i < count; ++i) before.push_back(qov_test::read_file(repos[i] / ".git/index"));

        const auto counts = git.stage_paths_in_order(repos, paths);
        ASSERT_FALSE(counts.has_value());
        // Each cause of failure outlasts the batch: the missing `.git`, the lock file and the
        // ignore rule are still there. Staging the repository again on its own therefore yields
        // the error to compare with.
        const auto alone = git.stage_paths(repos[failing], paths[failing]);
        ASSERT_FALSE(alone.has_value());
        EXPECT_EQ(counts.error(), alone.error()) << counts.error().debug() << "\n" << alone.error().debug();
        for (std::size_t i = 0; i < failing; ++i) {
            EXPECT_EQ(git_ok(repos[i], {"diff", "--cached", "--name-status"}), "M\tREADME\nA\tdir/new.txt\nD\tgone.txt")
                << repos[i];
        }
        for (std::size_t i = failing + 1; i < count; ++i) {
            EXPECT_EQ(qov_test::read_file(repos[i] / ".git/index"), before[i - failing - 1]) << repos[i];
            EXPECT_FALSE(std::filesystem::exists(repos[i] / ".git/index.lock")) << repos[i];
        }
    }
}

// A repository named twice in one batch gets both stagings: its second one starts from the index
// its first one wrote, as one staging after the other would.
TEST_F(History, StagingInOrderTwiceInOneRepositoryKeepsBoth) {
    const auto twice = repo_with_commit("twice");
    const auto other = repo_with_commit("other");
    write_file(twice / "one.txt", "one\n");
    write_file(twice / "two.txt", "two\n");
    write_file(other / "three.txt", "three\n");
    // The third path is the first one spelled with a trailing `.`, so comparing path texts would
    // not reveal that both name one repository. If its staging were prepared from the index as it
    // was before the first write, `one.txt` would be lost.
    const auto counts = git.stage_paths_in_order({twice, other, twice / "."}, {{"one.txt"}, {"."}, {"two.txt"}});
    ASSERT_TRUE(counts.has_value()) << counts.error().message;
    // The middle count is 0 although `three.txt` is staged, because `.` names a directory.
    EXPECT_EQ(*counts, (std::vector<std::size_t>{1, 0, 1}));
    EXPECT_EQ(git_ok(twice, {"diff", "--cached", "--name-only"}), "one.txt\ntwo.txt");
    EXPECT_EQ(git_ok(other, {"diff", "--cached", "--name-only"}), "three.txt");
}

TEST_F(History, StagingOneConflictLeavesTheOther) {
    const auto repo = conflicted_repo();
    write_file(repo / "a.txt", "resolved\n");
    auto count = git.stage_paths_allowing_other_conflicts(repo, {"a.txt"});
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(*count, 1u);
    // `U` selects unmerged paths, so this lists the conflicts still open.
    EXPECT_EQ(git_ok(repo, {"diff", "--name-only", "--diff-filter=U"}), "b.txt");
    // `:a.txt` names the stage 0 entry, which a path has only once its conflict is settled.
    EXPECT_EQ(git_ok(repo, {"show", ":a.txt"}), "resolved");

    // A conflicted path that is gone from the worktree is removed; a path never tracked is
    // neither found nor counted.
    std::filesystem::remove(repo / "b.txt");
    count = git.stage_paths_allowing_other_conflicts(repo, {"b.txt", "never.txt"});
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(git_ok(repo, {"diff", "--name-only", "--diff-filter=U"}), "");
    EXPECT_EQ(git_ok(repo, {"ls-files", "--", "b.txt"}), "");
}

TEST_F(History, PathspecsExpandToTheIndexEntriesAndUntrackedFilesTheyCover) {
    const auto repo = conflicted_repo();
    write_file(repo / ".gitignore", "*.log\n");
    write_file(repo / "dir/new.txt", "new\n");
    write_file(repo / "dir/deep/more.txt", "more\n");
    write_file(repo / "dir/x.log", "log\n");
    write_file(repo / "top.txt", "top\n");
    // The nested repository is a boundary: neither `dir/nested` nor its `inner.txt` appears in the
    // expected lists, although `dir` covers both.
    qov_test::init_repo(repo / "dir/nested");
    write_file(repo / "dir/nested/inner.txt", "inner\n");

    const auto expanded = [&](Strings pathspecs) {
        auto r = git.paths_matching_pathspecs(repo, pathspecs);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        // A failed call yields a list that matches none of the expected ones, so the test goes on
        // and the comparison fails as well.
        return r.value_or(Strings{"<error>"});
    };
    // The order is by byte value. The conflicted files are listed once each, although a conflict
    // keeps several index entries under one path.
    const Strings everything{".gitignore", "a.txt", "b.txt", "dir/deep/more.txt", "dir/new.txt", "top.txt"};
    EXPECT_EQ(expanded({"."}), everything);
    EXPECT_EQ(expanded({"dir"}), (Strings{"dir/deep/more.txt", "dir/new.txt"}));
    EXPECT_EQ(expanded({"dir/"}), (Strings{"dir/deep/more.txt", "dir/new.txt"}));
    // The star also matches across slashes, so `*.txt` reaches `dir/deep/more.txt`.
    EXPECT_EQ(expanded({"*.txt"}), (Strings{"a.txt", "b.txt", "dir/deep/more.txt", "dir/new.txt", "top.txt"}));
    EXPECT_EQ(expanded({"a.txt", "a.txt", "top.txt"}), (Strings{"a.txt", "top.txt"}));
    // A pathspec that matches nothing, or an ignored file alone, gives an empty list and no error.
    EXPECT_EQ(expanded({"missing", "dir/x.log"}), Strings{});

    // What they expand to is what the open merge stages: both conflicts resolved at once.
    write_file(repo / "a.txt", "resolved a\n");
    write_file(repo / "b.txt", "resolved b\n");
    auto count = git.stage_paths_allowing_other_conflicts(repo, expanded({"."}));
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(git_ok(repo, {"diff", "--name-only", "--diff-filter=U"}), "");
    EXPECT_EQ(git_ok(repo, {"diff", "--cached", "--name-only"}),
              ".gitignore\na.txt\nb.txt\ndir/deep/more.txt\ndir/new.txt\ntop.txt");
}

TEST_F(History, ReadFileAtCommit) {
    const auto repo = repo_with_commit();
    const std::string id = commit_file(repo, "dir/f.txt", "inside\n", "dir");

    // Empty and `.` components are tolerated after the first one. A leading `./` is refused, as
    // the next test shows.
    for (const char* good : {"dir/f.txt", "dir//f.txt", "dir/./f.txt", "dir/f.txt/."}) {
        auto r = git.read_file_at_commit(repo, id, good);
        ASSERT_TRUE(r.has_value()) << good << ": " << r.error().message;
        EXPECT_EQ(*r, std::optional<Bytes>(bytes("inside\n"))) << good;
    }
    // A path absent from the commit is a normal answer without a value, whereas a directory or an
    // unreadable id is an error.
    EXPECT_EQ(*git.read_file_at_commit(repo, id, "missing.txt"), std::nullopt);

    auto directory = git.read_file_at_commit(repo, id, "dir");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(directory.error().message, "committed path 'dir' is not a file");

    EXPECT_EQ(git.read_file_at_commit(repo, "zz", "README").error().code, ErrorCode::GitCommandFailed);
}

TEST_F(History, ReadFileAtCommitRefusesPathsOutsideTheTreeBeforeOpeningAnything) {
    for (const char* bad : {"/etc/passwd", "../x", "a/../README", "./README", ".", "..", "a/.."}) {
        // No repository exists at this path, so getting InvalidRequest shows that the path was
        // checked before opening was tried. `a/../README` is refused too, even though it would
        // resolve to a place inside the tree.
        auto r = git.read_file_at_commit(dir("no-repository-here"), std::string(40, '0'), bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest) << bad;
        EXPECT_EQ(r.error().message, std::string("committed file path must be normalized and relative: '") + bad + "'");
    }
}

TEST_F(History, ReadRef) {
    const auto unborn = dir("unborn");
    ASSERT_TRUE(git.create_repo(unborn).has_value());
    // In a new repository HEAD points to a branch that has no commit yet. Both names then count as
    // absent, not as failures.
    EXPECT_EQ(*git.read_ref(unborn, "refs/heads/main"), std::nullopt);
    EXPECT_EQ(*git.read_ref(unborn, "HEAD"), std::nullopt);

    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");
    // `-a` creates a tag object with an id of its own, which is why reading `v1` differs from
    // reading the commit until `^{commit}` peels it.
    git_ok(repo, {"tag", "-a", "-m", "m", "v1"});
    EXPECT_EQ(*git.read_ref(repo, "main"), std::optional<std::string>(head));
    EXPECT_EQ(*git.read_ref(repo, "v1"), std::optional<std::string>(rev_parse(repo, "v1")));
    EXPECT_NE(*git.read_ref(repo, "v1"), std::optional<std::string>(head)) << "the tag object itself";
    EXPECT_EQ(*git.read_ref(repo, "refs/tags/v1^{commit}"), std::optional<std::string>(head));
    EXPECT_EQ(*git.read_ref(repo, "no-such-branch"), std::nullopt);
    // An unknown name gives no value, while text that is not a valid revision expression gives an
    // error.
    EXPECT_EQ(git.read_ref(repo, "HEAD@{").error().code, ErrorCode::GitCommandFailed);
}

TEST_F(History, CommitExists) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"tag", "-a", "-m", "m", "v1"});
    struct Case {
        std::string id;
        bool exists;
    };
    // A blob and a tree do exist as objects but do not peel to a commit, forty times `a` names no
    // object here, and the last two are no full ids. Each is answered with false, not with an
    // error.
    const Case cases[] = {
        {rev_parse(repo, "HEAD"), true},
        {rev_parse(repo, "v1"), true},  // an annotated tag peels to its commit
        {rev_parse(repo, "HEAD:README"), false},
        {rev_parse(repo, "HEAD^{tree}"), false},
        {std::string(40, 'a'), false},
        {"xyz", false},
        {rev_parse(repo, "HEAD") + "0", false},
    };
    for (const Case& c : cases) {
        auto r = git.commit_exists(repo, c.id);
        ASSERT_TRUE(r.has_value()) << c.id << ": " << r.error().message;
        EXPECT_EQ(*r, c.exists) << c.id;
    }
    // The repository is missing as well, so a plain false means the id text is judged before
    // anything is opened.
    EXPECT_EQ(git.commit_exists(dir("missing"), "xyz"), qov_core::Result<bool>(false)) << "text that is no id";
}

TEST_F(History, AncestryAndMergeBases) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "side"});
    const std::string side = commit_file(repo, "s", "s\n", "side");
    git_ok(repo, {"checkout", "-q", "main"});
    // The history is now a fork: `side` and `tip` both have `base` as parent, and neither is an
    // ancestor of the other.
    const std::string tip = commit_file(repo, "t", "t\n", "tip");

    EXPECT_EQ(git.is_ancestor(repo, base, tip), qov_core::Result<bool>(true));
    EXPECT_EQ(git.is_ancestor(repo, tip, base), qov_core::Result<bool>(false));
    EXPECT_EQ(git.is_ancestor(repo, tip, tip), qov_core::Result<bool>(false)) << "no commit descends from itself";
    EXPECT_EQ(git.is_ancestor(repo, side, tip), qov_core::Result<bool>(false));
    EXPECT_EQ(git.is_ancestor(repo, "nothex", tip).error().code, ErrorCode::GitCommandFailed);

    EXPECT_EQ(*git.merge_base(repo, side, tip), std::optional<std::string>(base));
    // An orphan branch starts with a commit that has no parent, so it shares no history with
    // `main` and there is no merge base to find.
    git_ok(repo, {"checkout", "-q", "--orphan", "unrelated"});
    const std::string lone = commit_file(repo, "lone", "l\n", "lone");
    EXPECT_EQ(*git.merge_base(repo, lone, tip), std::nullopt);
}

TEST_F(History, ChangedPathsAreSortedAndUniqueWithoutRenameDetection) {
    const auto repo = dir("paths");
    qov_test::init_repo(repo);
    write_file(repo / "m.txt", "m\n");
    write_file(repo / "gone.txt", "g\n");
    // The file is moved with its content unchanged, which rename detection would report as one
    // rename. Here the old and the new name must both be listed.
    write_file(repo / "old-name.txt", "a long enough body to be seen as a rename\n");
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "from"});
    const std::string from = rev_parse(repo, "HEAD");
    write_file(repo / "m.txt", "changed\n");
    write_file(repo / "A-new.txt", "new\n");
    git_ok(repo, {"rm", "-q", "gone.txt"});
    git_ok(repo, {"mv", "old-name.txt", "new-name.txt"});
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "to"});
    const std::string to = rev_parse(repo, "HEAD");

    auto paths = git.changed_paths_between(repo, from, to);
    ASSERT_TRUE(paths.has_value()) << paths.error().message;
    // Sorting by bytes puts `A-new.txt` first, as capital letters come before small ones.
    EXPECT_EQ(*paths, (Strings{"A-new.txt", "gone.txt", "m.txt", "new-name.txt", "old-name.txt"}));
    EXPECT_TRUE(git.changed_paths_between(repo, to, to)->empty());
}

TEST_F(History, RepositoryIndexMirrorsTheIndexEntries) {
    const auto repo = repo_with_commit();
    commit_file(repo, "b/c.txt", "cc\n", "second");
    auto index = git.repository_index(repo);
    ASSERT_TRUE(index.has_value()) << index.error().message;
    EXPECT_EQ(index->path, std::optional<std::filesystem::path>(repo / ".git/index"));
    ASSERT_EQ(index->entries.size(), 2u);
    // Index entries are ordered by the bytes of their path, so `README` precedes `b/c.txt`.
    const GitIndexEntry& readme = index->entries[0];
    EXPECT_EQ(readme.path, bytes("README"));
    EXPECT_EQ(index->entries[1].path, bytes("b/c.txt"));
    EXPECT_EQ(readme.mode, 0100644u);
    EXPECT_EQ(readme.file_size, 6u);
    std::string id_hex;
    // Two digits per byte keep leading zeros: a byte of 5 must give `05`, or the text would not
    // match git's id.
    for (std::uint8_t b : readme.id) id_hex += fmt::format("{:02x}", b);
    EXPECT_EQ(id_hex, git_ok(repo, {"rev-parse", ":README"}));
    // Bits 12 and 13 of the flags hold the merge stage, which is 0 for an entry without a
    // conflict.
    EXPECT_EQ(readme.flags & 0x3000, 0) << "stage 0";
}

TEST_F(History, RepositoryPathsOfMainAndLinkedWorktreesAndBareRepositories) {
    const auto repo = repo_with_commit();
    // The three values are the repository's own git directory, the one shared between worktrees,
    // and the worktree root. The first two coincide in a main worktree.
    EXPECT_EQ(*git.repository_paths(repo), (GitRepositoryPaths{repo / ".git", repo / ".git", repo}));
    EXPECT_EQ(*git.repository_paths(repo / ".git"), (GitRepositoryPaths{repo / ".git", repo / ".git", repo}));

    const auto linked = dir("linked");
    git_ok(repo, {"worktree", "add", "-q", "-b", "wt", linked.string()});
    // A linked worktree keeps its own git directory under the main one's `worktrees`, named after
    // its last path component, and shares the main `.git`.
    EXPECT_EQ(*git.repository_paths(linked), (GitRepositoryPaths{repo / ".git/worktrees/linked", repo / ".git", linked}));

    const auto bare = dir("bare.git");
    git_ok(tmp_.path(), {"init", "-q", "--bare", bare.string()});
    // A bare repository is its own git directory and has no worktree, so the last value is empty.
    EXPECT_EQ(*git.repository_paths(bare), (GitRepositoryPaths{bare, bare, std::nullopt}));
}

TEST_F(History, RepositoryStateAndIsRepository) {
    // This is the path `conflicted_repo` will create, so the first check has to run before that
    // call.
    const auto repo = dir("conflicted");
    EXPECT_EQ(git.is_repository(repo), qov_core::Result<bool>(false)) << "missing path";
    conflicted_repo();
    EXPECT_EQ(git.repository_state(repo), qov_core::Result<GitRepositoryState>(GitRepositoryState::Merge));
    EXPECT_EQ(repository_state_name(GitRepositoryState::Merge), "Merge");
    EXPECT_EQ(repository_state_name(GitRepositoryState::ApplyMailboxOrRebase), "ApplyMailboxOrRebase");

    const auto clean = repo_with_commit();
    EXPECT_EQ(git.repository_state(clean), qov_core::Result<GitRepositoryState>(GitRepositoryState::Clean));
    EXPECT_EQ(git.is_repository(clean), qov_core::Result<bool>(true));
    EXPECT_EQ(git.is_repository(clean / ".git"), qov_core::Result<bool>(true));
    std::filesystem::create_directories(clean / "sub");
    // The check does not search parent directories: `sub` lies inside a repository but is not one
    // itself. The temporary root that holds the repositories is refused in the same way.
    EXPECT_EQ(git.is_repository(clean / "sub"), qov_core::Result<bool>(false));
    EXPECT_EQ(git.is_repository(tmp_.path()), qov_core::Result<bool>(false));
}

}  // namespace
