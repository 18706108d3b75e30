/*
 * Checks the guards that decide whether a merge recovery or a rollback may go ahead, against real
 * repositories put into a chosen state. The git command line and plain file writes arrange the
 * state, a libgit2 handle is then opened on it, and the guard's answer is flattened to a string
 * and compared with "ok" or the exact refusal. Handles are opened after the arranging, so that
 * they see its result. Most table tests give each row a repository of its own, numbered by a
 * counter; the test of filter kinds reuses one and resets it between rows. The test of index
 * entries needs no repository and works on an index in memory.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using namespace qov_core::git::recovery_support;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

// The check is non-fatal because gtest's ASSERT macros work only in functions returning void. A
// bad id therefore marks the test as failed, but the caller carries on.
git_oid oid_from_hex(const std::string& hex) {
    git_oid oid;
    EXPECT_EQ(git_oid_fromstrn(&oid, hex.data(), hex.size()), 0) << hex;
    return oid;
}

// What a guard answered: "ok", or the code's number and the message.
using qov_git_test::outcome;
using qov_git_test::refusal;

// What the foreign-filter guard answers for a rewrite from one tree to another, by their ids.
std::string filter_outcome(git_repository* repo, const std::string& before, const std::string& after) {
    // A failed lookup comes back as text too, so it shows up in the caller's comparison as a
    // mismatch that names the tree. Each raw pointer goes into its owner right after its lookup,
    // so the first tree is freed even if the second is not found.
    const git_oid before_oid = oid_from_hex(before);
    const git_oid after_oid = oid_from_hex(after);
    git_tree* before_raw = nullptr;
    git_tree* after_raw = nullptr;
    if (git_tree_lookup(&before_raw, repo, &before_oid) < 0) return "no tree " + before;
    TreePtr before_tree(before_raw);
    if (git_tree_lookup(&after_raw, repo, &after_oid) < 0) return "no tree " + after;
    TreePtr after_tree(after_raw);
    return outcome(refuse_foreign_filtered_rewrites(repo, before_tree.get(), after_tree.get()));
}

class RecoveryGuards : public qov_test::GitTest {
protected:
    // Each call opens a new handle that the caller owns. In a call such as guard(open(repo).get())
    // the temporary lives until the end of the full expression, so the pointer is valid while the
    // guard runs but must not be kept after it.
    RepoPtr open(const std::filesystem::path& path) {
        auto repo = open_repo(path);
        EXPECT_TRUE(repo.has_value());
        return std::move(*repo);
    }

    // A repository in the native conflicted merge of "theirs" into "main".
    std::pair<std::filesystem::path, qov_test::ConflictSetup> conflicted(const std::string& name) {
        // make_conflict has to come first: it creates the two sides, and the merge is started from
        // what it leaves. The returned setup carries the ids base, ours and theirs that the tests
        // compare with.
        const auto repo = repo_with_commit(name);
        const auto setup = qov_test::make_conflict(repo);
        qov_test::start_conflicted_merge(repo);
        return {repo, setup};
    }
};

TEST_F(RecoveryGuards, AttachedHeadRefNeedsALocalBranch) {
    const auto repo = repo_with_commit();
    EXPECT_EQ(*attached_head_ref(open(repo).get()), "refs/heads/main");
    // HEAD stays on the same commit and only its link to the branch is gone, so the refusal is
    // about the missing branch and not about a different commit.
    git_ok(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(outcome(attached_head_ref(open(repo).get())),
              refusal(ErrorCode::MergeDrift, "merge recovery requires an attached local branch"));
}

TEST_F(RecoveryGuards, CleanRecoveryStateBeforeARollback) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> arrange;
        std::string expected;
    };
    const std::string dirty = refusal(ErrorCode::DirtyMember, "rollback requires a clean index and worktree");
    const std::string not_attached = refusal(ErrorCode::MergeDrift, "rollback target is not the attached branch 'main'");
    // The rows around .qov fix where the exemption ends: anything below catalog-final/ passes, as
    // does the file checked-artifacts, but catalog-finalx is a different name that merely starts
    // alike and counts as dirt. The last row also has a conflicted index and worktree, yet it
    // expects the integration state in the answer, so that check must answer before the one for
    // dirt.
    const std::vector<Case> cases{
        {"clean", [](const auto&) {}, "ok"},
        {"checked catalog private", [](const auto& r) { write_file(r / ".qov/catalog-final/x", "x"); }, "ok"},
        {"checked artifacts", [](const auto& r) { write_file(r / ".qov/checked-artifacts", "x"); }, "ok"},
        {"a longer name", [](const auto& r) { write_file(r / ".qov/catalog-finalx", "x"); }, dirty},
        {"modified", [](const auto& r) { write_file(r / "README", "changed\n"); }, dirty},
        {"staged", [](const auto& r) { commit_file(r, "README", "x\n", "c"), write_file(r / "README", "y\n"),
                                       git_ok(r, {"add", "README"}); }, dirty},
        {"detached", [](const auto& r) { git_ok(r, {"checkout", "-q", "--detach"}); }, not_attached},
        {"another branch", [](const auto& r) { git_ok(r, {"checkout", "-q", "-b", "other"}); }, not_attached},
        {"merge in progress", [](const auto& r) { qov_test::make_conflict(r); qov_test::start_conflicted_merge(r); },
         refusal(ErrorCode::MergeDrift, "rollback found integration state Merge")},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each row its own directory (clean-0, clean-1 and so on), so that no
        // state carries over from one row to the next.
        const auto repo = repo_with_commit("clean-" + std::to_string(n++));
        c.arrange(repo);
        EXPECT_EQ(outcome(ensure_clean_recovery_state(repo, open(repo).get(), "main")), c.expected) << c.name;
    }
}

TEST_F(RecoveryGuards, RestoredMergeStateIsTheBranchAtThePreMergeCommit) {
    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");
    EXPECT_EQ(outcome(verify_restored_merge_state(repo, oid_from_hex(head))), "ok");
    // The worktree is clean and main is still attached; only HEAD has moved on from the recorded
    // commit, and that alone must be refused.
    const std::string next = commit_file(repo, "n.txt", "n\n", "next");
    EXPECT_EQ(outcome(verify_restored_merge_state(repo, oid_from_hex(head))),
              refusal(ErrorCode::GitCommandFailed, "post-merge branch, HEAD, worktree, or native state did not match"));
    git_ok(repo, {"checkout", "-q", "--detach"});
    // Passes next, the commit HEAD is really at, so the id matches and the detached HEAD is the
    // one thing left to refuse.
    EXPECT_EQ(outcome(verify_restored_merge_state(repo, oid_from_hex(next))),
              refusal(ErrorCode::MergeDrift, "repository is detached after restoring the pre-merge state"));
}

TEST(ComparableIndexEntries, SortByPathModeIdAndStageAndLeaveOutConflictPaths) {
    qov_test::isolate_git_environment();  // initialises the library
    git_index* raw = nullptr;
    ASSERT_EQ(git_index_new(&raw), 0);
    IndexPtr index(raw);
    // The ASSERT inside leaves only this lambda, not the test. The stage is stored in bits of the
    // entry's flags, which is why it is set through the macro after the other fields.
    const auto add = [&](const char* path, std::uint32_t mode, const std::string& id, int stage) {
        git_index_entry e{};
        e.path = path;
        e.mode = mode;
        e.id = oid_from_hex(id);
        GIT_INDEX_ENTRY_STAGE_SET(&e, stage);
        ASSERT_EQ(git_index_add(index.get(), &e), 0) << path;
    };
    // Ids of one repeated digit make the first byte readable in the output: low prints as 11 and
    // high as 22.
    const std::string low(40, '1');
    const std::string high(40, '2');
    // The three entries for "a" set the keys against each other. Mode counts before id and id
    // before stage, so stage 3 (100644, 11) comes first, then stage 2 (100644, 22), then stage 1
    // (100755, 11). "B" sorts ahead of "a" because paths compare by bytes, without folding case.
    add("b", 0100644, low, 0);
    add("a", 0100755, low, 1);
    add("a", 0100644, high, 2);
    add("a", 0100644, low, 3);
    add("conflicted", 0100644, low, 2);
    add("B", 0100644, low, 0);

    // Entries are left out by path and not by stage: "conflicted" disappears because the set names
    // it, while the staged sides of "a" stay in.
    const auto entries = comparable_index_entries(index.get(), ConflictPathSet{"conflicted"});
    std::vector<std::string> order;
    for (const auto& e : entries) {
        order.push_back(fmt::format("{} {:o} {:02x} {}", e.path, e.mode, e.id.front(), e.stage));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B 100644 11 0", "a 100644 11 3", "a 100644 22 2", "a 100755 11 1",
                                               "b 100644 11 0"}));
}

TEST_F(RecoveryGuards, ExpectedNativeMergeReadsMergeHeadInTheRepositoryFormat) {
    struct Case {
        std::string name;
        std::function<std::string(const qov_test::ConflictSetup&)> merge_head;  // the file's new content
        bool passes;
    };
    // Blank space around the id is tolerated, but the content must be exactly one full id of the
    // repository's format. The row that appends 24 zeros to theirs makes 64 hex digits whose first
    // 40 are the expected id, so reading just the first 40 would wrongly accept it.
    const std::vector<Case> cases{
        {"as Git wrote it", [](const auto& c) { return c.theirs + "\n"; }, true},
        {"between blank lines", [](const auto& c) { return "\n  \r\n" + c.theirs + "\r\n\n"; }, true},
        {"moved", [](const auto& c) { return c.base + "\n"; }, false},
        {"two ids", [](const auto& c) { return c.theirs + "\n" + c.base + "\n"; }, false},
        {"a SHA-256 id", [](const auto&) { return std::string(64, 'a') + "\n"; }, false},
        {"a SHA-256 id beginning with the expected one", [](const auto& c) { return c.theirs + std::string(24, '0'); },
         false},
        {"a short id", [](const auto& c) { return c.theirs.substr(0, 12) + "\n"; }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto [repo, setup] = conflicted("native-" + std::to_string(n++));
        // Only the file's content is replaced. HEAD and the conflicted index stay as the merge
        // left them, so the answer depends on MERGE_HEAD alone.
        write_file(repo / ".git/MERGE_HEAD", c.merge_head(setup));
        const auto r = validate_expected_native_merge(open(repo).get(), oid_from_hex(setup.ours), oid_from_hex(setup.theirs));
        EXPECT_EQ(outcome(r), c.passes ? "ok" : refusal(ErrorCode::MergeDrift, "MERGE_HEAD changed; expected " + setup.theirs))
            << c.name;
    }

    auto [repo, setup] = conflicted("native-states");
    // Gives theirs as the expected target while HEAD is at ours. MERGE_HEAD is untouched and
    // correct, so the refusal comes from the target check and names both ids.
    EXPECT_EQ(outcome(validate_expected_native_merge(open(repo).get(), oid_from_hex(setup.theirs), oid_from_hex(setup.theirs))),
              refusal(ErrorCode::MergeDrift,
                      "merge target changed; expected " + setup.theirs + ", observed " + setup.ours));
    // Git marks a merge in progress by this file. Without it the repository's state reads as
    // Clean, even though the index still has its conflicts, and the message reports that state
    // instead of a changed MERGE_HEAD.
    std::filesystem::remove(repo / ".git/MERGE_HEAD");
    EXPECT_EQ(outcome(validate_expected_native_merge(open(repo).get(), oid_from_hex(setup.ours), oid_from_hex(setup.theirs))),
              refusal(ErrorCode::MergeDrift, "expected native merge state, observed Clean"));
}

TEST_F(RecoveryGuards, AbortAndResolutionAllowChangesOnlyInsideTheConflictPaths) {
    const std::string outside_index =
        refusal(ErrorCode::DirtyMember, "merge index contains changes outside the expected conflict paths");
    const std::string abort_refused =
        refusal(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
    const std::string unresolved = refusal(
        ErrorCode::DirtyMember, "merge resolution must be fully resolved and staged with no unrelated worktree changes");
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> arrange;
        std::string abort, resolution;
    };
    // Rows with a change outside the conflict start from this finished resolution, so that the
    // outside change is the only thing either guard can object to.
    const auto stage_resolution = [](const std::filesystem::path& r) {
        write_file(r / "conflict.txt", "resolved\n");
        git_ok(r, {"add", "conflict.txt"});
    };
    // Each row is judged twice. Aborting throws away work in the conflict paths, so edits there
    // are fine, staged or not; accepting a resolution also needs those paths resolved and staged.
    // In the last row both guards give the index message and not their own, so the comparison of
    // the index comes ahead of the worktree check.
    const std::vector<Case> cases{
        {"as the merge left it", [](const auto&) {}, "ok", unresolved},
        {"conflict edited, not staged", [](const auto& r) { write_file(r / "conflict.txt", "edited\n"); }, "ok",
         unresolved},
        {"resolved and staged", stage_resolution, "ok", "ok"},
        {"untracked file", [&](const auto& r) { stage_resolution(r), write_file(r / "new.txt", "n\n"); }, abort_refused,
         unresolved},
        {"tracked file changed outside", [&](const auto& r) { stage_resolution(r), write_file(r / "README", "x\n"); },
         abort_refused, unresolved},
        {"staged change outside", [&](const auto& r) {
             stage_resolution(r), write_file(r / "README", "x\n"), git_ok(r, {"add", "README"});
         }, outside_index, outside_index},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto [repo, setup] = conflicted("guards-" + std::to_string(n++));
        c.arrange(repo);
        // Opened after arrange(), so the handle reads the index as git add left it. Both guards
        // use it in turn, and the second answer relies on the first guard having changed nothing.
        RepoPtr handle = open(repo);
        EXPECT_EQ(outcome(validate_abort_index_and_worktree(repo, handle.get(), oid_from_hex(setup.ours), oid_from_hex(setup.theirs))),
                  c.abort)
            << c.name;
        EXPECT_EQ(outcome(validate_resolution_index_and_worktree(repo, handle.get(), oid_from_hex(setup.ours),
                                                                 oid_from_hex(setup.theirs))),
                  c.resolution)
            << c.name;
    }
}

TEST_F(RecoveryGuards, EachPathOfARenameConflictIsInTheConflictSet) {
    // The library keeps index conflicts by path, so the three sides of a rename/rename conflict
    // are three conflicts of one side each; every one of their paths is a conflict path.
    const auto repo = repo_with_commit();
    // Both sides rename this file without editing it, so the content is identical and the renames
    // are certain to be detected. What conflicts is the new name alone.
    commit_file(repo, "old.txt", "line 1\nline 2\nline 3\nline 4\nline 5\n", "base");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    git_ok(repo, {"mv", "old.txt", "theirs.txt"});
    git_ok(repo, {"commit", "-q", "-m", "rename theirs"});
    const std::string theirs = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "main"});
    git_ok(repo, {"mv", "old.txt", "ours.txt"});
    git_ok(repo, {"commit", "-q", "-m", "rename ours"});
    const std::string ours = rev_parse(repo, "HEAD");

    RepoPtr handle = open(repo);
    // The expected conflicts and index are worked out from the two commits, before any native
    // merge has run in this repository; HEAD is simply at ours.
    auto expected = expected_conflicts_and_index(handle.get(), oid_from_hex(ours), oid_from_hex(theirs));
    ASSERT_TRUE(expected.has_value()) << expected.error().message;
    EXPECT_EQ(expected->first, (ConflictPathSet{"old.txt", "ours.txt", "theirs.txt"}));
    // With the three conflict paths left out, the one entry remaining is README at stage 0, which
    // neither side touched.
    const auto rest = comparable_index_entries(expected->second.get(), expected->first);
    std::vector<std::string> paths;
    for (const auto& e : rest) paths.push_back(e.path + ":" + std::to_string(e.stage));
    EXPECT_EQ(paths, (std::vector<std::string>{"README:0"}));

    // The native merge leaves the same conflicts, so the live index passes the comparison.
    git_ok(repo, {"config", "merge.conflictstyle", "merge"});
    // Exit code 1 is how git merge reports conflicts, so the failure is the wanted result and
    // git_ok would not do here.
    EXPECT_EQ(qov_test::run_git_in(repo, {"merge", "-q", "--no-edit", "theirs"}).exit_code, 1);
    // A new handle, so that the index is read as the native merge has just written it.
    RepoPtr merged = open(repo);
    EXPECT_EQ(outcome(validate_recovery_index(merged.get(), oid_from_hex(ours), oid_from_hex(theirs))), "ok");
}

TEST_F(RecoveryGuards, ForeignContentFiltersRefuseARecoveryCheckout) {
    const auto repo = repo_with_commit();
    // The last two rules give the attribute no filter name: "-filter" unsets it and a bare
    // "filter" just sets it. Neither can lead to a filter driver.
    write_file(repo / ".gitattributes", "*.foo filter=foo\n*.lfs filter=lfs\n*.bar filter=bar\n*.baz filter=baz\n"
                                        "*.off -filter\n*.on filter\n");
    for (const char* name : {"a.foo", "gone.foo", "b.lfs", "c.bar", "d.baz", "e.off", "f.on"}) {
        write_file(repo / name, "before\n");
    }
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "before"});
    const std::string before = rev_parse(repo, "HEAD^{tree}");
    // Configured after the first commit, so the "before" blobs are stored unfiltered. filter.bar
    // is left without a command on purpose. None of the drivers is marked as required, so git add
    // still succeeds in the cases below if a command cannot be run.
    git_ok(repo, {"config", "filter.foo.clean", ""});
    git_ok(repo, {"config", "filter.lfs.clean", "git-lfs clean -- %f"});
    git_ok(repo, {"config", "filter.baz.process", "baz-filter"});

    // One tree per case: the files that differ from "before".
    const auto tree_changing = [&](const std::vector<std::string>& changed, const std::vector<std::string>& removed) {
        // Starts from "before", stages the difference and writes a tree without committing, so
        // HEAD stays put and each case differs from the same base. The final reset also deletes a
        // new file such as new.foo, because it was staged.
        git_ok(repo, {"reset", "-q", "--hard", "HEAD"});
        for (const auto& name : changed) write_file(repo / name, "after\n");
        for (const auto& name : removed) git_ok(repo, {"rm", "-q", name});
        git_ok(repo, {"add", "-A"});
        const std::string tree = git_ok(repo, {"write-tree"});
        git_ok(repo, {"reset", "-q", "--hard", "HEAD"});
        return tree;
    };
    // The text names both keys, clean and process, whichever of them is configured, so the foo and
    // baz rows can share it.
    const auto refused = [](const std::string& path, const std::string& filter) {
        return refusal(ErrorCode::DirtyMember, "recovery checkout would rewrite '" + path +
                                                   "' through configured foreign filter '" + filter + "' (filter." +
                                                   filter + ".clean/process); refusing before any ref or worktree mutation");
    };
    struct Case {
        std::string name;
        std::vector<std::string> changed, removed;
        std::string expected;
    };
    // A refusal needs three things together: the path is written, an attribute names a filter for
    // it, and that filter has a clean or process entry in the configuration. Each "ok" row lacks
    // one of these, except lfs, which has all three and is let through by name. For gone.foo
    // nothing is written, as the file is only removed.
    const std::vector<Case> cases{
        {"a configured clean command, even empty", {"a.foo"}, {}, refused("a.foo", "foo")},
        {"a configured process command", {"d.baz"}, {}, refused("d.baz", "baz")},
        {"lfs is exempt", {"b.lfs"}, {}, "ok"},
        {"an unconfigured filter", {"c.bar"}, {}, "ok"},
        {"unset and set attributes", {"e.off", "f.on"}, {}, "ok"},
        {"a deletion is never checked", {}, {"gone.foo"}, "ok"},
        {"a new file through a foreign filter", {"new.foo"}, {}, refused("new.foo", "foo")},
    };
    // One handle serves all rows. It is opened after the filters are configured, and it looks up
    // trees that the git command line writes later in the loop.
    RepoPtr handle = open(repo);
    for (const Case& c : cases) {
        const std::string after = tree_changing(c.changed, c.removed);
        EXPECT_EQ(filter_outcome(handle.get(), before, after),
                  c.expected)
            << c.name;
    }
}

// Where no attributes file lies anywhere the lookup reads, no path is asked about; wherever one
// lies (beside a written path or above it, in the worktree or only in the index, in the
// repository's info directory or named by the configuration), the foreign filter is still found.
TEST_F(RecoveryGuards, AForeignFilterIsFoundWhereverItsAttributesFileLies) {
    const std::string rule = "*.foo filter=foo\n";
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> place;  // after "before" is committed
        bool refuses;
    };
    // filter.foo.clean is configured in every row, so the first one shows that configuration
    // without an attributes file refuses nothing. The other rows place the same rule in one spot
    // each.
    const std::vector<Case> cases{
        {"no attributes file anywhere", [](const std::filesystem::path&) {}, false},
        {"beside the written path, untracked",
         [&](const std::filesystem::path& r) { write_file(r / "sub/deep/.gitattributes", rule); }, true},
        {"in a directory above it", [&](const std::filesystem::path& r) { write_file(r / "sub/.gitattributes", rule); },
         true},
        {"only in the index",
         [&](const std::filesystem::path& r) {
             // Staging the file and then deleting it from the worktree leaves the index as the
             // only place where the rule can be found.
             write_file(r / "sub/.gitattributes", rule);
             git_ok(r, {"add", "sub/.gitattributes"});
             std::filesystem::remove(r / "sub/.gitattributes");
         },
         true},
        {"in the info directory", [&](const std::filesystem::path& r) { write_file(r / ".git/info/attributes", rule); },
         true},
        {"named by the configuration",
         [&](const std::filesystem::path& r) {
             // The file lies inside .git under a name Git does not look for, so only the
             // core.attributesfile setting leads to it.
             write_file(r / ".git/own-attributes", rule);
             git_ok(r, {"config", "core.attributesfile", (r / ".git/own-attributes").string()});
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit("attributes-" + std::to_string(n++));
        write_file(repo / "sub/deep/a.foo", "before\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "before"});
        const std::string before = rev_parse(repo, "HEAD^{tree}");
        write_file(repo / "sub/deep/a.foo", "after\n");
        git_ok(repo, {"add", "-A"});
        const std::string after = git_ok(repo, {"write-tree"});
        // The reset comes before place(), since afterwards it would undo the row that stages its
        // attributes file. The trees are written by then too, so the attributes file is in neither
        // of them.
        git_ok(repo, {"reset", "-q", "--hard", "HEAD"});
        // "cat" passes content through unchanged and is refused all the same: what counts is that
        // a command is configured, not what it does.
        git_ok(repo, {"config", "filter.foo.clean", "cat"});
        c.place(repo);

        // Opened only after place(), so the handle sees the index and configuration as that row
        // left them.
        RepoPtr handle = open(repo);
        EXPECT_EQ(filter_outcome(handle.get(), before, after),
                  c.refuses ? refusal(ErrorCode::DirtyMember,
                                      "recovery checkout would rewrite 'sub/deep/a.foo' through configured foreign "
                                      "filter 'foo' (filter.foo.clean/process); refusing before any ref or worktree "
                                      "mutation")
                            : "ok");
    }
}

}  // namespace
