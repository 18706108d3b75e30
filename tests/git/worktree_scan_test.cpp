#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/git2_handles.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_scan.hpp"
#include "operation/par_map.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_core::git;
using qov_test::git_ok;
using qov_test::write_file;

// What the library's own worktree walk reports, path and status bits, in its order.
std::vector<std::pair<std::string, unsigned>> library_worktree_status(git_repository* repo) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR | GIT_STATUS_OPT_NO_REFRESH;
    git_status_list* raw = nullptr;
    EXPECT_EQ(git_status_list_new(&raw, repo, &options), 0) << (git_error_last() ? git_error_last()->message : "");
    StatusListPtr list(raw);
    std::vector<std::pair<std::string, unsigned>> out;
    for (std::size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        out.emplace_back(e->index_to_workdir->old_file.path, e->status);
    }
    return out;
}

void set_mtime(const fs::path& path, fs::file_time_type when) { fs::last_write_time(path, when); }

struct ScanCase {
    std::string name;
    std::function<void(const fs::path&)> change;  // after the base commit
    bool answers;                                 // whether the scan, not the library, decides
};

class WorktreeScan : public qov_test::GitTest {
protected:
    // A committed tree whose names sort differently as files and as directories ("a-b", "a.c",
    // "a/x"), a symbolic link, an executable and a nested directory.
    fs::path base_repo(const std::string& name) {
        const fs::path repo = dir(name);
        qov_test::init_repo(repo);
        write_file(repo / "a-b", "a-b\n");
        write_file(repo / "a.c", "a.c\n");
        write_file(repo / "a/x", "x\n");
        write_file(repo / "a/deeper/y.txt", "y\n");
        write_file(repo / "b.txt", "b content\n");
        write_file(repo / "tool.sh", "#!/bin/sh\n");
        fs::permissions(repo / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
        fs::create_symlink("b.txt", repo / "link");
        write_file(repo / ".gitignore", "*.log\nbuild/\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "base"});
        return repo;
    }

    // The scan's answer must be the library's whenever it gives one.
    static void expect_library_answer(const fs::path& repo, bool answers) {
        RepoPtr handle = open_repo(repo).value();
        const auto scanned = worktree_scan::changes_when_nothing_staged(handle.get());
        ASSERT_EQ(scanned.has_value(), answers) << (scanned ? "the scan answered" : "the scan declined");
        if (!scanned) return;
        std::vector<std::string> modified;
        for (const auto& [path, bits] : library_worktree_status(handle.get())) {
            EXPECT_EQ(bits, unsigned{GIT_STATUS_WT_MODIFIED}) << path;
            modified.push_back(path);
        }
        EXPECT_EQ(*scanned, modified);
    }
};

TEST_F(WorktreeScan, AnswersExactlyAsTheLibraryOrDeclines) {
    const auto same_size_other_bytes = [](const fs::path& file) {
        std::string content = qov_test::read_file(file);
        content[0] = content[0] == 'X' ? 'Y' : 'X';
        write_file(file, content);
    };
    const auto same_size_other_bytes_old_time = [&](const fs::path& file) {
        const auto before = fs::last_write_time(file);
        same_size_other_bytes(file);
        set_mtime(file, before);
    };
    const std::vector<ScanCase> cases{
        {"clean", [](const fs::path&) {}, true},
        {"content_and_size_changed", [](const fs::path& r) { write_file(r / "a/deeper/y.txt", "longer now\n"); }, true},
        {"same_size_other_bytes", [&](const fs::path& r) { same_size_other_bytes(r / "a.c"); }, true},
        {"touched_unchanged",
         [](const fs::path& r) { set_mtime(r / "b.txt", fs::last_write_time(r / "b.txt") + std::chrono::hours(1)); },
         true},
        // Same bytes in size, old time restored: the changed inode time still gives it away.
        {"time_restored_ctime_trusted", [&](const fs::path& r) { same_size_other_bytes_old_time(r / "a-b"); }, true},
        // Without the inode time neither side can see it: both must still agree.
        {"time_restored_ctime_not_trusted",
         [&](const fs::path& r) {
             git_ok(r, {"config", "core.trustctime", "false"});
             same_size_other_bytes_old_time(r / "a-b");
         },
         true},
        // Written after the index with unchanged stat data in it: racy, decided by content.
        {"racy_after_refresh",
         [&](const fs::path& r) {
             set_mtime(r / "b.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
             git_ok(r, {"update-index", "-q", "--refresh"});
             same_size_other_bytes(r / "b.txt");
             set_mtime(r / "b.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
         },
         true},
        {"exec_bit_dropped",
         [](const fs::path& r) { fs::permissions(r / "tool.sh", fs::perms::owner_exec, fs::perm_options::remove); },
         true},
        {"exec_bit_dropped_filemode_off",
         [](const fs::path& r) {
             git_ok(r, {"config", "core.filemode", "false"});
             fs::permissions(r / "tool.sh", fs::perms::owner_exec, fs::perm_options::remove);
         },
         true},
        {"link_retargeted_other_length",
         [](const fs::path& r) {
             fs::remove(r / "link");
             fs::create_symlink("a/deeper/y.txt", r / "link");
         },
         true},
        {"line_endings_converted_back",
         [](const fs::path& r) {
             git_ok(r, {"config", "core.autocrlf", "true"});
             set_mtime(r / "b.txt", fs::last_write_time(r / "b.txt") + std::chrono::hours(1));
         },
         true},
        // Racy bytes that differ from the blob's only by what the filters take away: clean for
        // both, whether a rule comes from the configuration or from an attributes file.
        {"racy_line_endings_converted_by_the_configuration",
         [](const fs::path& r) {
             git_ok(r, {"config", "core.autocrlf", "true"});
             write_file(r / "b.txt", "b content\r\n");
             git_ok(r, {"add", "b.txt"});
             set_mtime(r / "b.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
         },
         true},
        {"racy_line_endings_converted_by_an_attributes_file",
         [](const fs::path& r) {
             write_file(r / "a/.gitattributes", "*.txt text\n");
             write_file(r / "a/deeper/y.txt", "y\r\n");
             git_ok(r, {"add", "-A"});
             git_ok(r, {"commit", "-q", "-m", "rules"});
             set_mtime(r / "a/deeper/y.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
         },
         true},
        {"ignored_untracked_file_and_directory",
         [](const fs::path& r) {
             write_file(r / "a/trace.log", "ignored\n");
             write_file(r / "build/out.o", "ignored\n");
         },
         true},
        {"index_version_4",
         [](const fs::path& r) {
             git_ok(r, {"update-index", "--index-version", "4"});
             write_file(r / "a/x", "x changed\n");
         },
         true},
        // A directory the rules do not hide, all of whose entries they do (a workspace root's
        // directory of members): the library shows nothing of it.
        {"untracked_directory_of_ignored_entries",
         [](const fs::path& r) {
             write_file(r / "members/one/trace.log", "ignored\n");
             write_file(r / "members/build/out.o", "ignored\n");
         },
         true},
        {"untracked_directory_with_one_shown_entry",
         [](const fs::path& r) {
             write_file(r / "members/one/trace.log", "ignored\n");
             write_file(r / "members/one/notes.txt", "shown\n");
         },
         false},
        {"untracked_directory_holding_a_repository",
         [](const fs::path& r) {
             write_file(r / "members/trace.log", "ignored\n");
             qov_test::init_repo(r / "members/nested");
         },
         false},
        {"untracked_file", [](const fs::path& r) { write_file(r / "a/new.txt", "new\n"); }, false},
        {"untracked_empty_directory", [](const fs::path& r) { fs::create_directories(r / "empty"); }, false},
        {"deleted_file", [](const fs::path& r) { fs::remove(r / "a.c"); }, false},
        {"file_became_directory",
         [](const fs::path& r) {
             fs::remove(r / "b.txt");
             write_file(r / "b.txt/inner", "inner\n");
         },
         false},
        {"link_retargeted_same_length",
         [](const fs::path& r) {
             write_file(r / "c.txt", "c\n");
             git_ok(r, {"add", "c.txt"});
             git_ok(r, {"commit", "-q", "-m", "c"});
             fs::remove(r / "link");
             fs::create_symlink("c.txt", r / "link");
         },
         false},
        // Staged again as it was: the tree cache has lost its root, and the entries decide.
        {"index_equal_to_head_without_tree_cache",
         [](const fs::path& r) {
             git_ok(r, {"rm", "-q", "--cached", "b.txt"});
             git_ok(r, {"add", "b.txt"});
             write_file(r / "a.c", "a.c now\n");
         },
         true},
        {"staged_change",
         [](const fs::path& r) {
             write_file(r / "b.txt", "staged\n");
             git_ok(r, {"add", "b.txt"});
         },
         false},
        {"staged_mode_change",
         [](const fs::path& r) { git_ok(r, {"update-index", "--chmod=+x", "b.txt"}); },
         false},
        {"staged_removal_put_back_in_the_worktree",
         [](const fs::path& r) { git_ok(r, {"rm", "-q", "--cached", "b.txt"}); },
         false},
        {"assume_unchanged", [](const fs::path& r) { git_ok(r, {"update-index", "--assume-unchanged", "b.txt"}); },
         false},
        {"skip_worktree", [](const fs::path& r) { git_ok(r, {"update-index", "--skip-worktree", "b.txt"}); }, false},
        {"ignore_case", [](const fs::path& r) { git_ok(r, {"config", "core.ignorecase", "true"}); }, false},
        // The library refuses such an index; the scan must not answer in its place.
        {"corrupt_index_trailer",
         [](const fs::path& r) {
             std::string bytes = qov_test::read_file(r / ".git/index");
             bytes.back() = static_cast<char>(bytes.back() ^ 1);
             write_file(r / ".git/index", bytes);
         },
         false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = base_repo(c.name);
        c.change(repo);
        expect_library_answer(repo, c.answers);
    }
}

TEST_F(WorktreeScan, UnbornHeadAndSubmodulesAreTheLibrarys) {
    const fs::path unborn = dir("unborn");
    qov_test::init_repo(unborn);
    write_file(unborn / "a.txt", "a\n");
    git_ok(unborn, {"add", "a.txt"});
    expect_library_answer(unborn, false);

    const fs::path inner = repo_with_commit("inner");
    const fs::path outer = repo_with_commit("outer");
    git_ok(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "sub"});
    git_ok(outer, {"commit", "-q", "-m", "sub"});
    expect_library_answer(outer, false);
}

// Paths of a version 4 index are rebuilt from prefix lengths outside the file's bytes: short ones
// must survive the index being handed back, and a path dropping 128 bytes or more of the one
// before takes Git's two-byte prefix length.
TEST_F(WorktreeScan, PathsOfAVersion4Index) {
    for (const std::string& first : {std::string("a"), "a/" + std::string(150, 'x')}) {
        SCOPED_TRACE(first);
        const fs::path repo = dir("v4_" + std::to_string(first.size()));
        qov_test::init_repo(repo);
        write_file(repo / first, "first\n");
        write_file(repo / "b", "b\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "two"});
        git_ok(repo, {"update-index", "--index-version", "4"});
        write_file(repo / "b", "b changed\n");
        expect_library_answer(repo, true);
        RepoPtr handle = open_repo(repo).value();
        EXPECT_EQ(*worktree_scan::changes_when_nothing_staged(handle.get()), (std::vector<std::string>{"b"}));
    }
}

// A damaged index whose trailer still matches (as a faulty writer would leave it) never crashes
// the scan, and whenever the scan answers, the library reads the same index and agrees.
TEST_F(WorktreeScan, DamagedIndexesAreDeclinedOrAgreedOn) {
    const fs::path repo = base_repo("damaged");
    write_file(repo / "a/x", "x changed\n");
    const std::string original = qov_test::read_file(repo / ".git/index");
    std::mt19937 random(20261217);
    int answered = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes = original;
        const std::size_t body = bytes.size() - 20;
        for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
            bytes[12 + random() % (body - 12)] = static_cast<char>(random() % 256);
        }
        unsigned int length = 0;
        EVP_Digest(bytes.data(), body, reinterpret_cast<unsigned char*>(bytes.data() + body), &length, EVP_sha1(),
                   nullptr);
        write_file(repo / ".git/index", bytes);
        RepoPtr handle = open_repo(repo).value();
        const auto scanned = worktree_scan::changes_when_nothing_staged(handle.get());
        if (!scanned) continue;
        ++answered;
        SCOPED_TRACE("round " + std::to_string(round));
        expect_library_answer(repo, true);
    }
    // Most changes land in stat data, which the scan still reads: the comparison must have run.
    EXPECT_GT(answered, 0);
}

// Large indexes are read on several threads: the answer must not depend on it.
TEST_F(WorktreeScan, ManyDirectoriesReadSideBySide) {
    const fs::path repo = dir("many");
    qov_test::init_repo(repo);
    for (int d = 0; d < 40; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string sub = d % 4 == 0 ? "/nested/level" : "";
            write_file(repo / ("d" + std::to_string(d) + sub) / ("f" + std::to_string(f)), "content\n");
        }
    }
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "many"});
    for (const char* path : {"d0/nested/level/f7", "d13/f99", "d39/f0", "d8/nested/level/f50"}) {
        write_file(repo / path, "changed content\n");
    }
    expect_library_answer(repo, true);
    RepoPtr handle = open_repo(repo).value();
    EXPECT_EQ(*worktree_scan::changes_when_nothing_staged(handle.get()),
              (std::vector<std::string>{"d0/nested/level/f7", "d13/f99", "d39/f0", "d8/nested/level/f50"}));

    // A deletion deep in one directory makes the whole scan decline, whichever thread finds it.
    ASSERT_TRUE(fs::remove(repo / "d21/f42"));
    expect_library_answer(repo, false);
}

// A merge's scans of one member read its directories on threads the merge keeps: whatever
// changed, each answer must be the one a scan on one thread gives, and the library's.
TEST_F(WorktreeScan, ScansOnKeptThreadsAnswerAsScansOnOneThread) {
    if (usable_cores() < 3) GTEST_SKIP() << "fewer than two threads to spare";
    // Ten directories of thirty files each and an ignore rule, as a member of some size.
    const auto member = [&](const std::string& name) {
        const fs::path repo = dir(name);
        qov_test::init_repo(repo);
        for (int d = 0; d < 10; ++d) {
            for (int f = 0; f < 30; ++f) {
                write_file(repo / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                           "file " + std::to_string(d * 30 + f) + "\n");
            }
        }
        write_file(repo / ".gitignore", "*.log\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "base"});
        return repo;
    };
    const auto same_size_edit_same_second = [](const fs::path& file) {
        const auto before = fs::last_write_time(file);
        std::string content = qov_test::read_file(file);
        content[0] = 'X';
        write_file(file, content);
        set_mtime(file, before);
    };
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> change;
        bool answers;                        // whether the scan, not the library, decides
        std::vector<std::string> modified;   // its answer then
        bool tree;                           // whether the checkout is HEAD's tree
    };
    const std::vector<Row> rows{
        {"clean", [](const fs::path&) {}, true, {}, true},
        {"same_size_edits_within_the_second_in_three_directories",
         [&](const fs::path& r) {
             for (const char* path : {"d1/f3.txt", "d5/f29.txt", "d9/f0.txt"}) same_size_edit_same_second(r / path);
         },
         true, {"d1/f3.txt", "d5/f29.txt", "d9/f0.txt"}, false},
        // Written after the index with stat data the index holds: racy, decided by the bytes.
        {"racy_file_edited",
         [&](const fs::path& r) {
             const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
             set_mtime(r / "d7/f11.txt", later);
             git_ok(r, {"update-index", "-q", "--refresh"});
             same_size_edit_same_second(r / "d7/f11.txt");
             set_mtime(r / "d7/f11.txt", later);
         },
         true, {"d7/f11.txt"}, false},
        {"racy_file_unchanged",
         [&](const fs::path& r) {
             const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
             set_mtime(r / "d7/f11.txt", later);
             git_ok(r, {"update-index", "-q", "--refresh"});
             set_mtime(r / "d7/f11.txt", later);
         },
         true, {}, true},
        {"ignored_file_created", [](const fs::path& r) { write_file(r / "d4/trace.log", "x\n"); }, true, {}, true},
        {"file_created", [](const fs::path& r) { write_file(r / "d8/new.txt", "new\n"); }, false, {}, false},
        {"file_removed", [](const fs::path& r) { fs::remove(r / "d6/f17.txt"); }, false, {}, false},
        // Every entry's stat data dropped: each file is hashed.
        {"index_rewritten_without_stat_data", [](const fs::path& r) { git_ok(r, {"read-tree", "HEAD"}); }, true, {},
         true},
        {"index_rewritten_with_a_staged_edit",
         [](const fs::path& r) {
             write_file(r / "d2/f2.txt", "staged\n");
             git_ok(r, {"add", "d2/f2.txt"});
         },
         false, {}, false},
        {"directory_made_a_link",
         [](const fs::path& r) {
             fs::rename(r / "d3", r / "elsewhere");
             fs::create_directory_symlink("elsewhere", r / "d3");
         },
         false, {}, false},
    };
    qov_core::operation::KeptThreads threads;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path repo = member(row.name);
        row.change(repo);
        RepoPtr handle = open_repo(repo).value();
        git_object* tree_raw = nullptr;
        ASSERT_EQ(git_revparse_single(&tree_raw, handle.get(), "HEAD^{tree}"), 0);
        const ObjectPtr tree(tree_raw);
        const git_oid tree_id = *git_object_id(tree.get());

        const auto alone = worktree_scan::changes_when_nothing_staged(handle.get());
        const bool alone_tree = worktree_scan::checkout_is_tree(handle.get(), tree_id);
        std::optional<std::vector<std::string>> kept;
        bool kept_tree = false;
        {
            const worktree_scan::KeptScanThreads use(&threads);
            kept = worktree_scan::changes_when_nothing_staged(handle.get());
            kept_tree = worktree_scan::checkout_is_tree(handle.get(), tree_id);
        }
        EXPECT_EQ(kept, alone);
        EXPECT_EQ(kept_tree, alone_tree);
        ASSERT_EQ(kept.has_value(), row.answers);
        if (kept) {
            EXPECT_EQ(*kept, row.modified);
        }
        EXPECT_EQ(kept_tree, row.tree);
        expect_library_answer(repo, row.answers);
    }
    EXPECT_GT(threads.started(), 0u) << "no scan read on the kept threads";
}

// The index as the library lists it, entry by entry.
std::optional<GitIndexSnapshot> library_index(const fs::path& repo) {
    RepoPtr handle = open_repo(repo).value();
    git_index* raw = nullptr;
    if (git_repository_index(&raw, handle.get()) < 0) return std::nullopt;
    IndexPtr index(raw);
    GitIndexSnapshot snapshot;
    snapshot.path = fs::path(git_index_path(index.get()));
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        const git_index_entry* e = git_index_get_byindex(index.get(), i);
        GitIndexEntry entry{e->ctime.seconds, e->ctime.nanoseconds, e->mtime.seconds, e->mtime.nanoseconds,
                            e->dev,           e->ino,               e->mode,          e->uid,
                            e->gid,           e->file_size,         Bytes(e->id.id, e->id.id + GIT_OID_SHA1_SIZE),
                            e->flags,         e->flags_extended,    {}};
        entry.path.assign(e->path, e->path + std::strlen(e->path));
        snapshot.entries.push_back(std::move(entry));
    }
    return snapshot;
}

std::optional<GitIndexSnapshot> plain_snapshot(const fs::path& repo) {
    RepoPtr handle = open_repo(repo).value();
    const auto listing = worktree_scan::plain_index_listing(handle.get());
    if (!listing) return std::nullopt;
    return snapshot_of(*listing);
}

// The plain reading of an index is the library's listing, field for field; every other shape is
// left to the library, and the backend's listing is the library's either way.
TEST_F(WorktreeScan, APlainIndexIsListedAsTheLibraryListsIt) {
    struct IndexCase {
        std::string name;
        std::function<void(const fs::path&)> change;
        bool plain;
    };
    const std::vector<IndexCase> cases = {
        {"committed", [](const fs::path&) {}, true},
        {"staged and racy",
         [](const fs::path& repo) {
             write_file(repo / "a/new", "new\n");
             git_ok(repo, {"add", "a/new"});
         },
         true},
        {"gitlink",
         [](const fs::path& repo) {
             git_ok(repo, {"update-index", "--add", "--cacheinfo",
                           "160000,1234567890123456789012345678901234567890,sub"});
         },
         true},
        {"version 4", [](const fs::path& repo) { git_ok(repo, {"update-index", "--index-version", "4"}); }, true},
        {"ordinary dot-git names",
         [](const fs::path& repo) {
             write_file(repo / "d/.gitattributes", "* text\n");
             git_ok(repo, {"add", "d/.gitattributes"});
         },
         true},
        {"assume unchanged", [](const fs::path& repo) { git_ok(repo, {"update-index", "--assume-unchanged", "b.txt"}); },
         false},
        {"intent to add",
         [](const fs::path& repo) {
             write_file(repo / "later", "later\n");
             git_ok(repo, {"add", "-N", "later"});
         },
         false},
        {"skip worktree", [](const fs::path& repo) { git_ok(repo, {"update-index", "--skip-worktree", "a.c"}); },
         false},
        {"conflict",
         [](const fs::path& repo) {
             git_ok(repo, {"checkout", "-q", "-b", "other"});
             write_file(repo / "a.c", "other\n");
             git_ok(repo, {"commit", "-q", "-am", "other"});
             git_ok(repo, {"checkout", "-q", "-"});
             write_file(repo / "a.c", "mine\n");
             git_ok(repo, {"commit", "-q", "-am", "mine"});
             EXPECT_NE(qov_test::run_git_in(repo, {"merge", "-q", "other"}).exit_code, 0);
         },
         false},
        {"name outside ASCII",
         [](const fs::path& repo) {
             write_file(repo / "caf\xc3\xa9", "x\n");
             git_ok(repo, {"add", "caf\xc3\xa9"});
         },
         false},
        {"no index", [](const fs::path& repo) { fs::remove(repo / ".git/index"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = base_repo("index_" + std::to_string(&c - cases.data()));
        c.change(repo);
        const auto library = library_index(repo);
        ASSERT_TRUE(library.has_value());
        const auto plain = plain_snapshot(repo);
        EXPECT_EQ(plain.has_value(), c.plain);
        if (plain) {
            EXPECT_EQ(*plain, *library);
        }
        const auto listed = Git2Repository::make().repository_index(repo);
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        EXPECT_EQ(*listed, *library);
    }
}

// A damaged index whose trailer still matches is read plainly only where the library reads the
// same entries.
TEST_F(WorktreeScan, DamagedIndexesAreListedPlainlyOnlyAsTheLibraryListsThem) {
    const fs::path repo = base_repo("damaged_listing");
    const std::string original = qov_test::read_file(repo / ".git/index");
    std::mt19937 random(20261218);
    int listed = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes = original;
        const std::size_t body = bytes.size() - 20;
        for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
            bytes[12 + random() % (body - 12)] = static_cast<char>(random() % 256);
        }
        unsigned int length = 0;
        EVP_Digest(bytes.data(), body, reinterpret_cast<unsigned char*>(bytes.data() + body), &length, EVP_sha1(),
                   nullptr);
        write_file(repo / ".git/index", bytes);
        const auto plain = plain_snapshot(repo);
        if (!plain) continue;
        ++listed;
        SCOPED_TRACE("round " + std::to_string(round));
        const auto library = library_index(repo);
        ASSERT_TRUE(library.has_value()) << "the library refuses an index read plainly";
        EXPECT_EQ(*plain, *library);
    }
    EXPECT_GT(listed, 0);
}

// The status a caller sees is the same whichever side decided it.
TEST_F(WorktreeScan, StatusReportsTheScannedChanges) {
    const fs::path repo = base_repo("status");
    write_file(repo / "a/x", "x changed\n");
    fs::permissions(repo / "tool.sh", fs::perms::owner_exec, fs::perm_options::remove);
    RepoPtr handle = open_repo(repo).value();
    const auto status = read_status(handle.get(), false);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    const std::vector<GitFileStatus> expected{{"a/x", " ", "M", std::nullopt}, {"tool.sh", " ", "M", std::nullopt}};
    EXPECT_EQ(status->entries, expected);
    EXPECT_EQ(status->unstaged, 2u);
    EXPECT_EQ(status->staged + status->untracked + status->conflicted + status->ignored, 0u);
    EXPECT_TRUE(status->dirty);
    // Real Git agrees.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), " M a/x\n M tool.sh");
}

// ------------------------------------------------------------------ a checkout proven to be a tree

// Byte for byte, by the real `git`: the index holds the commit's tree, no untracked path escapes
// the ignore rules, and every tracked path holds its blob's unfiltered bytes with the blob's
// kind and execute bit.
bool checkout_is_commit_by_bytes(const fs::path& repo, const std::string& commit) {
    if (qov_test::run_git_in(repo, {"diff-index", "--cached", "--quiet", commit}).exit_code != 0) return false;
    if (!git_ok(repo, {"ls-files", "--others", "--exclude-standard"}).empty()) return false;
    std::istringstream rows(git_ok(repo, {"ls-tree", "-r", commit}));
    for (std::string row; std::getline(rows, row);) {
        const std::string mode = row.substr(0, 6);
        const std::string id = row.substr(12, 40);
        const fs::path path = repo / row.substr(row.find('\t') + 1);
        const auto status = fs::symlink_status(path);
        if (mode == "120000") {
            if (!fs::is_symlink(status) || fs::read_symlink(path).string() != git_ok(repo, {"cat-file", "blob", id})) {
                return false;
            }
            continue;
        }
        if (!fs::is_regular_file(status)) return false;
        const bool executable = (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                         fs::perms::others_exec)) != fs::perms::none;
        if (executable != (mode == "100755")) return false;
        if (git_ok(repo, {"hash-object", "--no-filters", path.string()}) != id) return false;
    }
    return true;
}

struct ProofCase {
    std::string name;
    std::function<void(const fs::path&)> change;  // after the base commit
    bool proves;                                  // whether the stat data alone may answer
};

// Checked out again through Git, with whatever conversion is configured now.
void check_out_again(const fs::path& repo, const std::string& path) {
    fs::remove(repo / path);
    git_ok(repo, {"checkout", "--", path});
}

TEST_F(WorktreeScan, ACheckoutIsProvenTheTreeOnlyWhenItsBytesAre) {
    const auto same_size_other_bytes = [](const fs::path& file) {
        std::string content = qov_test::read_file(file);
        content[0] = content[0] == 'X' ? 'Y' : 'X';
        write_file(file, content);
    };
    const std::vector<ProofCase> cases{
        {"clean", [](const fs::path&) {}, true},
        {"touched_unchanged",
         [](const fs::path& r) { set_mtime(r / "b.txt", fs::last_write_time(r / "b.txt") + std::chrono::hours(1)); },
         true},
        {"ignored_untracked_file_and_directory",
         [](const fs::path& r) {
             write_file(r / "a/trace.log", "ignored\n");
             write_file(r / "build/out.o", "ignored\n");
         },
         true},
        // Staged and staged back: the index is the tree again, its tree cache no longer says so.
        {"tree_cache_invalidated",
         [](const fs::path& r) {
             write_file(r / "a/x", "staged for a moment\n");
             git_ok(r, {"add", "a/x"});
             write_file(r / "a/x", "x\n");
             git_ok(r, {"add", "a/x"});
         },
         true},
        {"tree_cache_invalidated_index_differs",
         [](const fs::path& r) {
             write_file(r / "a/x", "staged\n");
             git_ok(r, {"add", "a/x"});
             write_file(r / "a/x", "x\n");
         },
         false},
        {"same_size_other_bytes", [&](const fs::path& r) { same_size_other_bytes(r / "a.c"); }, false},
        {"content_and_size_changed", [](const fs::path& r) { write_file(r / "a/deeper/y.txt", "longer now\n"); }, false},
        {"untracked_file", [](const fs::path& r) { write_file(r / "a/new.txt", "new\n"); }, false},
        {"deleted_file", [](const fs::path& r) { fs::remove(r / "a.c"); }, false},
        {"staged_change",
         [](const fs::path& r) {
             write_file(r / "b.txt", "staged\n");
             git_ok(r, {"add", "b.txt"});
         },
         false},
        {"exec_bit_dropped",
         [](const fs::path& r) { fs::permissions(r / "tool.sh", fs::perms::owner_exec, fs::perm_options::remove); },
         false},
        // Git looks at the owner's bit only; the image at any of them.
        {"group_exec_bit_only",
         [](const fs::path& r) { fs::permissions(r / "b.txt", fs::perms::group_exec, fs::perm_options::add); },
         false},
        // Each of these checks out bytes that differ from the blob while the stat data stays clean.
        {"attributes_file_converts",
         [](const fs::path& r) {
             write_file(r / ".gitattributes", "*.txt text eol=crlf\n");
             git_ok(r, {"add", ".gitattributes"});
             git_ok(r, {"commit", "-q", "-m", "attributes"});
             check_out_again(r, "b.txt");
         },
         false},
        {"info_attributes_convert",
         [](const fs::path& r) {
             write_file(r / ".git/info/attributes", "*.txt text eol=crlf\n");
             check_out_again(r, "b.txt");
         },
         false},
        {"autocrlf_converts",
         [](const fs::path& r) {
             git_ok(r, {"config", "core.autocrlf", "true"});
             check_out_again(r, "b.txt");
         },
         false},
        {"filemode_off",
         [](const fs::path& r) { git_ok(r, {"config", "core.filemode", "false"}); }, false},
    };
    const Git2Repository git = Git2Repository::make();
    for (const ProofCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path repo = base_repo(c.name);
        c.change(repo);
        const std::string head = qov_test::rev_parse(repo, "HEAD");
        const bool by_bytes = checkout_is_commit_by_bytes(repo, head);
        RepoPtr handle = open_repo(repo).value();
        git_oid tree;
        ASSERT_EQ(git_oid_fromstr(&tree, qov_test::rev_parse(repo, "HEAD^{tree}").c_str()), 0);
        const bool proven = worktree_scan::checkout_is_tree(handle.get(), tree);
        EXPECT_EQ(proven, c.proves);
        if (proven) {
            EXPECT_TRUE(by_bytes);
        }
        // Whichever side decides, the comparison answers as the bytes do.
        const auto compared = git.checkout_matches_commit_except(repo, head, {});
        ASSERT_TRUE(compared.has_value()) << compared.error().message;
        EXPECT_EQ(*compared, by_bytes);
        if (c.proves) {
            // Another tree is never proven.
            git_oid other_tree;
            ASSERT_EQ(git_oid_fromstr(&other_tree, qov_test::rev_parse(repo, "HEAD:a").c_str()), 0);
            EXPECT_FALSE(worktree_scan::checkout_is_tree(handle.get(), other_tree));
        }
    }
}

// A plain index large enough for its trailer to be hashed on a spare thread while its entries are
// read: it is listed as the library lists it, and a trailer that does not match still keeps it
// from being listed plainly.
class LargeIndexListing : public qov_test::GitTest {
protected:
    // A repository whose index holds 32,000 entries of one blob, about 2.5 MiB, written by the
    // library; nothing is checked out.
    fs::path large_index_repo() {
        const fs::path repo = repo_with_commit("large");
        const std::string blob = qov_test::git_ok(repo, {"rev-parse", "HEAD:README"});
        RepoPtr handle = open_repo(repo).value();
        git_index* raw = nullptr;
        EXPECT_EQ(git_repository_index(&raw, handle.get()), 0);
        IndexPtr index(raw);
        git_index_entry entry{};
        entry.mode = GIT_FILEMODE_BLOB;
        EXPECT_EQ(git_oid_fromstr(&entry.id, blob.c_str()), 0);
        for (int i = 0; i < 32000; ++i) {
            const std::string path = "dir" + std::to_string(1000 + i / 100) + "/file" + std::to_string(10000 + i);
            entry.path = path.c_str();
            EXPECT_EQ(git_index_add(index.get(), &entry), 0);
        }
        EXPECT_EQ(git_index_write(index.get()), 0);
        EXPECT_GT(fs::file_size(repo / ".git/index"), std::uintmax_t{2} << 20);
        return repo;
    }

};

TEST_F(LargeIndexListing, ALargePlainIndexIsListedAsTheLibraryListsIt) {
    const fs::path repo = large_index_repo();
    const auto plain = plain_snapshot(repo);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->entries.size(), 32001u);
    const auto listed = Git2Repository::make().repository_index(repo);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(*listed, *plain);
    const auto listing = Git2Repository::make().repository_index_listing(repo);
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    EXPECT_EQ(snapshot_of(*listing), *plain);
}

TEST_F(LargeIndexListing, ALargeIndexWhoseTrailerDoesNotMatchIsLeftToTheLibrary) {
    const fs::path repo = large_index_repo();
    std::string bytes = qov_test::read_file(repo / ".git/index");
    // A byte of the last entry's stat data: the entries still read, only the trailer disagrees.
    const std::size_t last = bytes.rfind("dir1319/file41999");
    ASSERT_NE(last, std::string::npos);
    bytes[last - 62 + 8] = static_cast<char>(bytes[last - 62 + 8] ^ 1);
    qov_test::write_file(repo / ".git/index", bytes);
    EXPECT_FALSE(plain_snapshot(repo).has_value());
    EXPECT_FALSE(Git2Repository::make().repository_index(repo).has_value()) << "the library refuses the checksum";
}

}  // namespace
