/*
 * Checks a stash save that works from the repository's status against libgit2's own
 * `git_stash_save`. A change is made in a fresh repository, the result is copied, each save runs
 * on one of the two, and a text description of the stash, the index and the worktree must come out
 * equal. Changes that the status save declines must leave the repository untouched, and
 * `stash_save` must then end as the library does. The last test instead sets file times by hand to
 * control which index entries count as unchanged, and compares with the git command.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git2_handles.hpp"
#include "git/stash_save.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::run_git_in;
using qov_test::write_file;
namespace fsys = std::filesystem;

constexpr std::uint32_t with_untracked = GIT_STASH_INCLUDE_UNTRACKED;
// Contains the untracked flag as well, so this saves both kinds of file.
constexpr std::uint32_t with_ignored = GIT_STASH_INCLUDE_UNTRACKED | GIT_STASH_INCLUDE_IGNORED;
// Shared by both saves, because the message ends up in the commits and the reflog that are
// compared.
constexpr const char* stash_save_message = "qov:stash_1: saved";

// A failed assertion leaves only this helper; the caller carries on with the failure recorded.
void run_shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Sets access and modification time to a whole second, and acts on a symlink itself rather than
// its target. The change time cannot be set this way.
void set_times(const fsys::path& path, std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A change made to a fresh repository before a save with the flags.
struct ChangeCase {
    const char* name;
    std::uint32_t flags;
    // Called with the root of the repository, after its files are committed.
    std::function<void(const fsys::path&)> change;
};

// Three outcomes are told apart: no `rc` when the save was declined, zero when it was made, and
// negative when it failed, with the message in `error`.
struct SavedStash {
    std::optional<int> rc;  // nothing: left to the library
    std::string error;
};

class StashSave : public qov_test::GitTest {
protected:
    SignaturePtr stasher() {
        git_signature* raw = nullptr;
        // The time is fixed, with an offset of 60 minutes (+0100). Taken from the clock, it could
        // differ between the two saves, and so would the commits.
        EXPECT_EQ(git_signature_new(&raw, "Stasher", "stasher@example.com", 1700000000, 60), 0);
        return SignaturePtr(raw);
    }

    // A repository whose commit holds files at the top, in a directory, an executable, a file the
    // attributes convert, and the ignore rules.
    fsys::path base(const std::string& name) {
        const fsys::path repo = repo_with_commit(name);
        write_file(repo / "a.txt", "alpha\n");
        write_file(repo / "dir/b.txt", "beta\n");
        write_file(repo / "run.sh", "#!/bin/sh\n");
        fsys::permissions(repo / "run.sh", fsys::perms::owner_exec, fsys::perm_options::add);
        write_file(repo / ".gitignore", "*.log\nbuild/\n");
        // The attribute stores these files with LF and checks them out with CRLF, so the committed
        // blob of `w.crlf` is "one\ntwo\n" while the worktree file keeps its CRLF.
        write_file(repo / ".gitattributes", "*.crlf text eol=crlf\n");
        write_file(repo / "w.crlf", "one\r\ntwo\r\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "files"});
        return repo;
    }

    // The case's change made in a fresh repository, and a copy of the result beside it.
    std::pair<fsys::path, fsys::path> prepared(const ChangeCase& c, std::size_t n) {
        // The index of the case goes into the directory names and keeps the repositories of one
        // test apart. The names contain a space, hence the quotes in the command below.
        const fsys::path ours = base("ours " + std::to_string(n));
        c.change(ours);
        const fsys::path theirs = dir("theirs " + std::to_string(n));
        // Copied after the change, so both sides share the same commit ids, index and objects.
        // `-a` keeps modes, times and symlinks, which the description or the status would
        // otherwise show as differences.
        run_shell("cp -a '" + ours.string() + "' '" + theirs.string() + "'");
        return {ours, theirs};
    }

    SavedStash save(const fsys::path& repo, std::uint32_t flags, bool library) {
        git_repository* raw = nullptr;
        // Opened anew for each save, so no index or configuration cached in a handle carries over
        // from an earlier step.
        EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
        RepoPtr handle(raw);
        const SignaturePtr who = stasher();
        git_oid out;
        SavedStash saved;
        if (library) {
            saved.rc = git_stash_save(&out, handle.get(), who.get(), stash_save_message, flags);
        } else {
            // The optional is passed on as it is: empty means that the status save declined.
            saved.rc = stash_save_from_status(&out, handle.get(), who.get(), stash_save_message, flags);
        }
        // Copied at once, because libgit2 keeps only the last error of the thread and a later call
        // may replace it.
        if (saved.rc && *saved.rc < 0 && git_error_last() != nullptr) saved.error = git_error_last()->message;
        return saved;
    }

    // Every object the stash names, its reflog entry, and what the reset left.
    static std::string described(const fsys::path& repo) {
        std::string text;
        // The stash commit holds the worktree, its second parent the index, and its third parent
        // the untracked files. The third exists only when such files were saved, so a commit that
        // cannot be shown is skipped.
        const std::vector<std::string> commits{"stash@{0}", "stash@{0}^2", "stash@{0}^3"};
        for (const std::string& commit : commits) {
            const auto shown = run_git_in(repo, {"cat-file", "-p", commit});
            if (shown.exit_code != 0) continue;
            // The commit text includes the tree and parent ids, so two equal descriptions mean
            // identical commits underneath, down to signature and message.
            text += commit + "\n" + shown.out + "\n" + git_ok(repo, {"ls-tree", "-r", "--full-tree", commit}) + "\n";
        }
        // Not `git_ok`, since a repository without a stash has no such reference and is described
        // too.
        text += run_git_in(repo, {"reflog", "show", "--format=%gs|%gn|%ge", "refs/stash"}).out + "\n";
        text += git_ok(repo, {"status", "--porcelain", "-uall", "--ignored"}) + "\n";
        text += git_ok(repo, {"ls-files", "-s"}) + "\n";
        for (const auto& entry : fsys::recursive_directory_iterator(repo)) {
            const fsys::path relative = fsys::relative(entry.path(), repo);
            // The inside of `.git` is left out: its index holds stat data such as inodes, which
            // differ between a repository and its copy.
            if (*relative.begin() == ".git") continue;
            // Does not follow symlinks, so a link is described by its target path and not by the
            // file it leads to.
            const auto status = fsys::symlink_status(entry.path());
            text += relative.string();
            if (fsys::is_symlink(status)) {
                text += " -> " + fsys::read_symlink(entry.path()).string();
            } else if (fsys::is_regular_file(status)) {
                // The owner's bit is the one git tracks. An executable reads as "run.sh x "
                // followed by its content, another file as "a.txt - "; a directory adds only its
                // name, which still shows empty ones left behind.
                const bool exec = (status.permissions() & fsys::perms::owner_exec) != fsys::perms::none;
                text += (exec ? " x " : " - ") + read_file(entry.path());
            }
            text += "\n";
        }
        return text;
    }
};

TEST_F(StashSave, WritesWhatTheLibrarysSaveWritesAndResetsTheSame) {
    const std::vector<ChangeCase> cases{
        {"modified", 0, [](const fsys::path& r) { write_file(r / "dir/b.txt", "beta, longer\n"); }},
        {"deleted", 0, [](const fsys::path& r) { fsys::remove(r / "a.txt"); }},
        {"added to the index", 0,
         [](const fsys::path& r) {
             write_file(r / "new/c.txt", "gamma\n");
             git_ok(r, {"add", "new/c.txt"});
         }},
        {"added, then edited", 0,
         [](const fsys::path& r) {
             write_file(r / "c.txt", "gamma\n");
             git_ok(r, {"add", "c.txt"});
             // The index now holds "gamma" and the worktree "gamma, edited", so the two commits of
             // the stash must differ for this path.
             write_file(r / "c.txt", "gamma, edited\n");
         }},
        {"added, then deleted", 0,
         [](const fsys::path& r) {
             write_file(r / "c.txt", "gamma\n");
             git_ok(r, {"add", "c.txt"});
             // The file is now in the index alone, neither in HEAD nor in the worktree.
             fsys::remove(r / "c.txt");
             write_file(r / "a.txt", "alpha 2\n");
         }},
        {"staged, then edited again", 0,
         [](const fsys::path& r) {
             write_file(r / "a.txt", "alpha 2\n");
             git_ok(r, {"add", "a.txt"});
             // Three versions exist at once: "alpha" in HEAD, "alpha 2" in the index and "alpha 3"
             // in the worktree.
             write_file(r / "a.txt", "alpha 3\n");
         }},
        {"staged, then deleted", 0,
         [](const fsys::path& r) {
             write_file(r / "a.txt", "alpha 2\n");
             git_ok(r, {"add", "a.txt"});
             fsys::remove(r / "a.txt");
         }},
        {"removed from the index, kept in the worktree", 0,
         [](const fsys::path& r) { git_ok(r, {"rm", "-q", "--cached", "a.txt"}); }},
        {"file to symlink", 0,
         [](const fsys::path& r) {
             // Removed first, because `create_symlink` fails on a path that exists.
             fsys::remove(r / "a.txt");
             fsys::create_symlink("dir/b.txt", r / "a.txt");
         }},
        {"file to symlink, staged", 0,
         [](const fsys::path& r) {
             fsys::remove(r / "a.txt");
             fsys::create_symlink("dir/b.txt", r / "a.txt");
             git_ok(r, {"add", "a.txt"});
         }},
        {"file to directory", with_untracked,
         [](const fsys::path& r) {
             fsys::remove(r / "a.txt");
             // The tracked file counts as deleted and `a.txt/inner` as untracked, so the reset has
             // to clear a directory away before it can restore the file.
             write_file(r / "a.txt/inner", "inner\n");
         }},
        {"mode change", 0,
         [](const fsys::path& r) {
             // All execute bits go while the content stays, so the mode is the only change to
             // save.
             fsys::permissions(r / "run.sh", fsys::perms::owner_exec | fsys::perms::group_exec |
                                                 fsys::perms::others_exec, fsys::perm_options::remove);
         }},
        {"untracked in new and nested directories", with_untracked,
         [](const fsys::path& r) {
             write_file(r / "top.txt", "top\n");
             write_file(r / "dir/side.txt", "side\n");
             write_file(r / "fresh/deep/er/leaf.txt", "leaf\n");
             write_file(r / "fresh/exec.sh", "#!/bin/sh\n");
             fsys::permissions(r / "fresh/exec.sh", fsys::perms::owner_exec, fsys::perm_options::add);
             fsys::create_symlink("top.txt", r / "fresh/link");
             // Git records no empty directories, so these show only in the walk over the worktree.
             fsys::create_directories(r / "empty/dir");
             // This file and the next match the ignore rules, and the flags ask only for untracked
             // files, so both must stay out of the stash.
             write_file(r / "debug.log", "ignored\n");
             write_file(r / "build/out.o", "ignored\n");
         }},
        {"untracked only with tracked changes beside", with_untracked,
         [](const fsys::path& r) {
             write_file(r / "dir/b.txt", "beta 2\n");
             write_file(r / "dir/side.txt", "side\n");
         }},
        {"ignored files saved when asked", with_ignored,
         [](const fsys::path& r) {
             write_file(r / "top.txt", "top\n");
             write_file(r / "debug.log", "ignored\n");
             write_file(r / "build/out.o", "ignored\n");
             // The directory is new and holds nothing but an ignored file.
             write_file(r / "dir/deeper/trace.log", "ignored\n");
         }},
        {"converted by the attributes", with_untracked,
         [](const fsys::path& r) {
             write_file(r / "w.crlf", "one\r\ntwo\r\nthree\r\n");
             write_file(r / "n.crlf", "new\r\nfile\r\n");
             // Matches no attribute, so its CRLF must be stored unchanged, unlike the two files
             // above.
             write_file(r / "plain.txt", "kept\r\nas is\r\n");
         }},
        {"keep index", GIT_STASH_KEEP_INDEX,
         [](const fsys::path& r) {
             // Staged, so it stays in the index and the worktree after the save, while the
             // unstaged edit of `dir/b.txt` is reset.
             write_file(r / "a.txt", "alpha 2\n");
             git_ok(r, {"add", "a.txt"});
             write_file(r / "dir/b.txt", "beta 2\n");
         }},
        {"detached head", with_untracked,
         [](const fsys::path& r) {
             // With no branch checked out, the commit messages have no branch to name, and both
             // saves must word that alike.
             git_ok(r, {"checkout", "-q", "--detach"});
             write_file(r / "a.txt", "alpha 2\n");
             write_file(r / "top.txt", "top\n");
         }},
        {"a gitlink as head has it", with_untracked,
         [](const fsys::path& r) {
             const std::string head = git_ok(r, {"rev-parse", "HEAD"});
             git_ok(r, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
             git_ok(r, {"commit", "-q", "-m", "gitlink"});
             // The directory stands for a submodule that is not checked out; without it the
             // gitlink would count as deleted.
             fsys::create_directories(r / "sub");
             write_file(r / "a.txt", "alpha 2\n");
         }},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the vector, so the difference of addresses is the
        // index of the case.
        const auto [ours, theirs] = prepared(c, &c - cases.data());

        const SavedStash by_status = save(ours, c.flags, false);
        // Checked before the value is read: a declined save would otherwise go unnoticed as an
        // untested case.
        ASSERT_TRUE(by_status.rc.has_value()) << "left to the library";
        ASSERT_EQ(*by_status.rc, 0) << by_status.error;
        const SavedStash by_library = save(theirs, c.flags, true);
        ASSERT_EQ(by_library.rc, 0) << by_library.error;
        EXPECT_EQ(described(ours), described(theirs));
    }
}

// What the status road leaves to the library it leaves before writing anything, and the library's
// own save then refuses or saves exactly as it would alone.
TEST_F(StashSave, WhatItLeavesToTheLibraryTheLibraryRefusesOrSavesAsAlone) {
    struct Left {
        ChangeCase change;
        // Whether the library fails on this change as well; when false, it makes the stash.
        bool refused;
    };
    const std::vector<Left> cases{
        {{"nothing changed", with_untracked, [](const fsys::path&) {}}, true},
        {{"only untracked files, not asked for", 0, [](const fsys::path& r) { write_file(r / "top.txt", "top\n"); }},
         true},
        {{"only ignored files, not asked for", with_untracked,
          [](const fsys::path& r) { write_file(r / "debug.log", "ignored\n"); }},
         true},
        {{"a conflicted index", with_untracked,
          [](const fsys::path& r) {
              qov_test::make_conflict(r);
              qov_test::start_conflicted_merge(r);
          }},
         true},
        {{"no commit yet", with_untracked,
          [](const fsys::path& r) {
              // The worktree files stay, but the new repository has no commit for a stash to build
              // on.
              fsys::remove_all(r / ".git");
              qov_test::init_repo(r);
          }},
         true},
        {{"core.filemode off", 0,
          [](const fsys::path& r) {
              git_ok(r, {"config", "core.filemode", "false"});
              // With `core.filemode` off this does not count as a change, so the edit of `a.txt`
              // gives the library something to save.
              fsys::permissions(r / "run.sh", fsys::perms::owner_exec, fsys::perm_options::remove);
              write_file(r / "a.txt", "alpha 2\n");
          }},
         false},
        {{"an intent-to-add entry", with_untracked,
          [](const fsys::path& r) {
              write_file(r / "c.txt", "gamma\n");
              // Puts the path in the index without its content.
              git_ok(r, {"add", "-N", "c.txt"});
              write_file(r / "a.txt", "alpha 2\n");
          }},
         false},
        {{"a skip-worktree entry", 0,
          [](const fsys::path& r) {
              // Git no longer compares this file with the worktree; the edit below is to another
              // one.
              git_ok(r, {"update-index", "--skip-worktree", "a.txt"});
              write_file(r / "dir/b.txt", "beta 2\n");
          }},
         false},
        {{"a gitlink other than head's", 0,
          [](const fsys::path& r) {
              const std::string head = git_ok(r, {"rev-parse", "HEAD"});
              // The fixture commits twice, so HEAD has a parent. Both ids are read before the
              // gitlink commit moves HEAD.
              const std::string first = git_ok(r, {"rev-parse", "HEAD~1"});
              git_ok(r, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
              git_ok(r, {"commit", "-q", "-m", "gitlink"});
              // The index now names the older commit while HEAD names the newer, so the gitlink
              // itself is a staged change.
              git_ok(r, {"update-index", "--cacheinfo", "160000," + first + ",sub"});
              fsys::create_directories(r / "sub");
              write_file(r / "a.txt", "alpha 2\n");
          }},
         false},
    };
    for (const Left& c : cases) {
        SCOPED_TRACE(c.change.name);
        const auto [ours, theirs] = prepared(c.change, &c - cases.data());
        const std::string before = described(ours);

        EXPECT_FALSE(save(ours, c.change.flags, false).rc.has_value());
        // Compares references, index and worktree with the state before the call, so declining
        // halfway through the work would show.
        EXPECT_EQ(described(ours), before);

        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, ours.c_str()), 0);
        const RepoPtr repo(raw);
        const SignaturePtr who = stasher();
        git_oid out;
        const int rc = stash_save(&out, repo.get(), who.get(), stash_save_message, c.change.flags);
        // Read before the next save, which may replace the thread's last error.
        const std::string error = rc < 0 && git_error_last() != nullptr ? git_error_last()->message : "";
        const SavedStash by_library = save(theirs, c.change.flags, true);
        ASSERT_TRUE(by_library.rc.has_value());
        EXPECT_EQ(rc < 0, c.refused) << error;
        EXPECT_EQ(rc, *by_library.rc);
        EXPECT_EQ(error, by_library.error);
        EXPECT_EQ(described(ours), described(theirs));
    }
}

// A same-size edit whose stat data still matches the index entry is only seen through the index
// file's time: an entry not older than the index is read again, as git reads it, and one older is
// trusted. Git's own save in a twin repository agrees on the worktree tree either way.
TEST_F(StashSave, AnEntryRacyAgainstTheIndexIsReadAgainAndATrustedOneIsNot) {
    struct Case {
        const char* name;
        // Whether the index file is given a time after that of the entry.
        bool index_later;
        // What the stash must hold for `r.txt`, whose content on disk is "two\n" in both cases.
        const char* saved;
    };
    const std::vector<Case> cases{
        {"racy: the entry is not older than the index", false, "two\n"},
        {"trusted: the index was written after the entry", true, "one\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lies in the future so that the order of times does not depend on the speed of the test.
        // With the clock at T, the entry is at T+1000 and the index is written near T, which makes
        // the entry racy; moved to T+1010, the index is later and the entry is trusted.
        const std::time_t entry_time = std::time(nullptr) + 1000;
        const auto prepare = [&](const std::string& name) {
            const fsys::path repo = base(name);
            // Setting the times updates the change time, which would give away the rewrite below.
            git_ok(repo, {"config", "core.trustctime", "false"});
            write_file(repo / "r.txt", "one\n");
            // Has to come before the add, which copies the time into the index entry.
            set_times(repo / "r.txt", entry_time);
            git_ok(repo, {"add", "r.txt"});
            git_ok(repo, {"commit", "-q", "-m", "r"});
            // Done after the commit, since git may write the index again and reset its time.
            if (c.index_later) set_times(repo / ".git/index", entry_time + 10);
            // Rewritten in place: the inode, size and times stay those of the index entry.
            std::ofstream(repo / "r.txt", std::ios::in | std::ios::out | std::ios::binary) << "two\n";
            // The stream above is a temporary, closed at the end of its statement, so no later
            // write can move the time again.
            set_times(repo / "r.txt", entry_time);
            write_file(repo / "a.txt", "alpha 2\n");  // something the stat data shows in every case
            return repo;
        };
        const fsys::path ours = prepare(std::string("ours ") + (c.index_later ? "later" : "racy"));
        const fsys::path twin = prepare(std::string("twin ") + (c.index_later ? "later" : "racy"));

        const SavedStash saved = save(ours, 0, false);
        ASSERT_TRUE(saved.rc.has_value());
        ASSERT_EQ(*saved.rc, 0) << saved.error;
        // `git_ok` returns the output without its last newline, so it is added back for the
        // comparison.
        EXPECT_EQ(git_ok(ours, {"show", "stash@{0}:r.txt"}) + "\n", c.saved);
        EXPECT_EQ(git_ok(ours, {"show", "stash@{0}:a.txt"}), "alpha 2");

        git_ok(twin, {"stash", "push", "-q"});
        // Only the trees are compared: the two stashes have different signatures and messages, so
        // their commit ids differ.
        EXPECT_EQ(git_ok(ours, {"rev-parse", "stash@{0}^{tree}"}), git_ok(twin, {"rev-parse", "stash@{0}^{tree}"}));
    }
}

}  // namespace
