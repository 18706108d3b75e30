/*
 * Exercises the repository operations that describe, check, snapshot and abort a conflicted merge
 * left in progress by git itself. Most tests build that state with git commands, alter one thing,
 * and compare the flattened answer with an expected text. Where an operation must not write, an
 * image of the repository taken before the call is compared with one taken after it. The last part
 * recreates the states an interrupted abort can leave, and checks which of them are recognised and
 * can be finished.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "git/backend.hpp"
#include "model/sha256.hpp"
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

// What an operation answered: "ok", or the code's number and the message.
using qov_git_test::outcome;
using qov_git_test::refusal;

// Hashes the file as it is at the moment of the call, so when a test calls this decides which
// version it expects.
std::string sha256_of(const std::filesystem::path& file) {
    return qov_core::model::hex_digest(qov_core::model::sha256(read_file(file)));
}

class NativeMergeRecovery : public qov_test::GitTest {
protected:
    // GoogleTest builds a new fixture object for each test, so this backend object is not shared
    // between tests.
    Git2Repository git = Git2Repository::make();

    // A native conflicted merge of "theirs" into "main".
    std::pair<std::filesystem::path, qov_test::ConflictSetup> conflicted(const std::string& name = "repo") {
        // The name keeps several repositories of one test apart; the table tests add a counter to
        // it. The conflict has to be committed on both branches before the merge can start and
        // stop on it.
        const auto repo = repo_with_commit(name);
        const auto setup = qov_test::make_conflict(repo);
        qov_test::start_conflicted_merge(repo);
        return {repo, setup};
    }
};

TEST_F(NativeMergeRecovery, MergeStateReadsMergeHeadAndTheConflicts) {
    auto [repo, c] = conflicted();
    // Two layers are compared: the outer result says whether the question could be answered, the
    // inner optional whether a merge is in progress.
    EXPECT_EQ(*git.merge_state(repo), (std::optional<GitNativeMergeState>(GitNativeMergeState{c.theirs, {"conflict.txt"}})));
    write_file(repo / "conflict.txt", "resolved\n");
    // Staging empties the conflict list, but MERGE_HEAD stays until the merge is committed or
    // aborted.
    git_ok(repo, {"add", "conflict.txt"});
    EXPECT_EQ(*git.merge_state(repo), (std::optional<GitNativeMergeState>(GitNativeMergeState{c.theirs, {}})))
        << "every conflict staged: the merge is still in progress";

    const auto clean = repo_with_commit("clean");
    EXPECT_EQ(*git.merge_state(clean), std::nullopt);

    // A rebase stopped at a conflict is not a merge.
    const auto rebasing = repo_with_commit("rebasing");
    qov_test::make_conflict(rebasing);
    EXPECT_NE(qov_test::run_git_in(rebasing, {"rebase", "-q", "theirs"}).exit_code, 0);
    const GitRepositoryState state = *git.repository_state(rebasing);
    // Make sure the rebase really stopped. Had it finished or never begun, the empty answer below
    // would prove no more than the clean repository above.
    ASSERT_NE(state, GitRepositoryState::Clean);
    ASSERT_NE(state, GitRepositoryState::Merge);
    EXPECT_EQ(*git.merge_state(rebasing), std::nullopt);
}

TEST_F(NativeMergeRecovery, MergeStateTakesOnlyAFullIdInTheRepositoryFormat) {
    auto [repo, c] = conflicted();
    struct Case {
        std::string name, content, expected;
    };
    // White space around the id is trimmed. The branch name and the 12-digit prefix could both be
    // resolved by git, yet they are refused, because the content has to be a complete id as it
    // stands. Sixty-four hex digits fail for the opposite reason: this repository uses ids of 40.
    const std::vector<Case> cases{
        {"with surrounding white space", "\n " + c.theirs + " \r\n", "ok"},
        {"a branch name", "theirs\n",
         refusal(ErrorCode::GitCommandFailed, "object id 'theirs' is not a full id in the repository object format")},
        {"an abbreviated id", c.theirs.substr(0, 12) + "\n",
         refusal(ErrorCode::GitCommandFailed,
                 "object id '" + c.theirs.substr(0, 12) + "' is not a full id in the repository object format")},
        {"a SHA-256 id", std::string(64, 'a') + "\n",
         refusal(ErrorCode::GitCommandFailed,
                 "object id '" + std::string(64, 'a') + "' is not a full id in the repository object format")},
    };
    for (const Case& k : cases) {
        write_file(repo / ".git/MERGE_HEAD", k.content);
        const auto state = git.merge_state(repo);
        EXPECT_EQ(outcome(state), k.expected) << k.name;
        if (state) {
            // The id comes back without the white space that was written around it.
            EXPECT_EQ((*state)->merge_head, c.theirs) << k.name;
        }
    }
}

// The last argument picks the form: false asks whether the merge may be aborted, true whether its
// resolution is ready. Aborting tolerates edits to the conflict file, since they are to be thrown
// away, but not an untracked file elsewhere. The resolution form wants everything staged.
TEST_F(NativeMergeRecovery, RecoveryStateIsCheckedInTheAbortOrTheResolutionForm) {
    const std::string unresolved = refusal(
        ErrorCode::DirtyMember, "merge resolution must be fully resolved and staged with no unrelated worktree changes");
    const std::string overwrite =
        refusal(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&, const qov_test::ConflictSetup&)> arrange;
        std::string abort_form, resolution_form;
    };
    // In the last case the conflict is still unresolved, yet the resolution form reports the moved
    // MERGE_HEAD, so that mismatch takes precedence over the state of the files.
    const std::vector<Case> cases{
        {"as the merge left it", [](const auto&, const auto&) {}, "ok", unresolved},
        {"a conflict file edited, not staged",
         [](const auto& r, const auto&) { write_file(r / "conflict.txt", "half done\n"); }, "ok", unresolved},
        {"resolved and staged",
         [](const auto& r, const auto&) { write_file(r / "conflict.txt", "done\n"), git_ok(r, {"add", "-A"}); }, "ok",
         "ok"},
        {"an untracked file", [](const auto& r, const auto&) { write_file(r / "new.txt", "n\n"); }, overwrite,
         unresolved},
        {"MERGE_HEAD moved",
         [](const auto& r, const auto& c) { write_file(r / ".git/MERGE_HEAD", c.base + "\n"); },
         "MERGE_HEAD changed", "MERGE_HEAD changed"},
    };
    int n = 0;
    for (const Case& k : cases) {
        auto [repo, c] = conflicted("state-" + std::to_string(n++));
        k.arrange(repo, c);
        // The full message contains an id that exists only once the repository is built, so the
        // table holds a short key that is expanded here for each case.
        const auto expect = [&](const std::string& expected) {
            return expected == "MERGE_HEAD changed"
                       ? refusal(ErrorCode::MergeDrift, "MERGE_HEAD changed; expected " + c.theirs)
                       : expected;
        };
        // Both forms are asked of the same repository one after the other, so the second answer
        // also depends on the first call changing nothing.
        EXPECT_EQ(outcome(git.validate_merge_recovery_state(repo, c.ours, c.theirs, false)), expect(k.abort_form)) << k.name;
        EXPECT_EQ(outcome(git.validate_merge_recovery_state(repo, c.ours, c.theirs, true)), expect(k.resolution_form))
            << k.name;
    }
    auto [repo, c] = conflicted("ids");
    std::string upper = c.ours;
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold. The capitals make the id unacceptable here, whereas parse_full_object_id accepts them
    // and answers in lower case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(outcome(git.validate_merge_recovery_state(repo, upper, c.theirs, false)),
              refusal(ErrorCode::GitCommandFailed, "commit id is not a complete lowercase id in the repository object format"));
}

TEST_F(NativeMergeRecovery, ASnapshotHashesEachConflictFileInPathOrder) {
    const auto repo = repo_with_commit();
    // Both files are committed before the branches part, so each side changes a shared base
    // version and each file conflicts.
    commit_file(repo, "a.txt", "base a\n", "base a");
    commit_file(repo, "B.txt", "base B\n", "base B");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    commit_file(repo, "a.txt", "their a\n", "their a");
    const std::string theirs = commit_file(repo, "B.txt", "their B\n", "their B");
    git_ok(repo, {"checkout", "-q", "main"});
    commit_file(repo, "a.txt", "our a\n", "our a");
    const std::string ours = commit_file(repo, "B.txt", "our B\n", "our B");
    qov_test::start_conflicted_merge(repo);
    // Only one of the two files is edited after the merge. Its hash must be that of the edited
    // text, which shows that the snapshot reads the worktree and not the index.
    write_file(repo / "a.txt", "being resolved\n");

    auto rows = git.merge_conflict_snapshot(repo, ours, theirs);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    // B.txt comes before a.txt because the order is by byte, 0x42 before 0x61, not alphabetical
    // without regard to case.
    EXPECT_EQ(*rows, (std::vector<GitConflictFileSnapshot>{{"B.txt", sha256_of(repo / "B.txt")},
                                                            {"a.txt", sha256_of(repo / "a.txt")}}));
    EXPECT_NE(read_file(repo / "B.txt").find("<<<<<<<"), std::string::npos) << "the worktree file as the merge left it";
}

TEST_F(NativeMergeRecovery, ASnapshotRefusesAConflictItCannotRecordExactly) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&, const qov_test::ConflictSetup&)> arrange;
        // A function and not a string, because some messages quote commit ids that differ from one
        // repository to the next.
        std::function<std::string(const qov_test::ConflictSetup&)> expected;
    };
    // The first two cases belong together: staging a resolution of the conflict path is accepted,
    // while staging a change to README is refused. The index may therefore differ from the
    // original merge at the conflict path, but not at README.
    const std::vector<Case> cases{
        {"staging the resolution itself passes",
         [](const auto& r, const auto&) { write_file(r / "conflict.txt", "done\n"), git_ok(r, {"add", "conflict.txt"}); },
         [](const auto&) { return std::string("ok"); }},
        {"a staged change outside the conflict",
         [](const auto& r, const auto&) { write_file(r / "README", "x\n"), git_ok(r, {"add", "README"}); },
         [](const auto&) {
             return refusal(ErrorCode::DirtyMember, "merge conflict index no longer matches its original unresolved state");
         }},
        {"the conflict file removed", [](const auto& r, const auto&) { std::filesystem::remove(r / "conflict.txt"); },
         [](const auto&) {
             // The tail of the message is the system's text for error 2, a file that does not
             // exist.
             return refusal(ErrorCode::DirtyMember, "failed to read original conflict file 'conflict.txt': No such file "
                                                    "or directory (os error 2)");
         }},
        {"the conflict file replaced by a link",
         [](const auto& r, const auto&) {
             std::filesystem::remove(r / "conflict.txt");
             // The link points at README, an ordinary file that can be read. Opening the path
             // would succeed, so the refusal depends on looking at the link itself.
             std::filesystem::create_symlink("README", r / "conflict.txt");
         },
         [](const auto&) {
             return refusal(ErrorCode::DirtyMember,
                            "conflict file 'conflict.txt' is not an ordinary file and requires manual recovery");
         }},
        {"MERGE_HEAD moved", [](const auto& r, const auto& c) { write_file(r / ".git/MERGE_HEAD", c.base + "\n"); },
         [](const auto& c) { return refusal(ErrorCode::MergeDrift, "MERGE_HEAD changed; expected " + c.theirs); }},
        {"the branch moved on", [](const auto& r, const auto& c) {
             // Moves the checked-out branch and leaves the index, the worktree and MERGE_HEAD
             // alone, so only the comparison with the expected target commit can notice.
             git_ok(r, {"update-ref", "refs/heads/main", c.base});
         },
         [](const auto& c) {
             return refusal(ErrorCode::MergeDrift, "merge target changed; expected " + c.ours + ", observed " + c.base);
         }},
    };
    int n = 0;
    for (const Case& k : cases) {
        auto [repo, c] = conflicted("snapshot-" + std::to_string(n++));
        k.arrange(repo, c);
        EXPECT_EQ(outcome(git.merge_conflict_snapshot(repo, c.ours, c.theirs)), k.expected(c)) << k.name;
    }
}

TEST_F(NativeMergeRecovery, AbortRestoresThePreMergeStateAndCanBeRepeated) {
    const auto repo = repo_with_commit();
    const auto c = qov_test::make_conflict(repo);
    commit_file(repo, "ours-only.txt", "kept\n", "another of ours");
    // The extra commit makes c.ours out of date, so the expected head is read again. The abort
    // must return to this commit and not to the older one.
    const std::string ours = rev_parse(repo, "HEAD");
    // Recorded before the merge. A merge that stops at a conflict does not move the branch, so an
    // equal log afterwards means that the abort added no entry either.
    const std::string reflog = git_ok(repo, {"reflog", "refs/heads/main"});
    qov_test::start_conflicted_merge(repo);
    write_file(repo / "conflict.txt", "half resolved\n");

    ASSERT_EQ(outcome(git.abort_merge(repo, ours, c.theirs)), "ok");
    EXPECT_EQ(rev_parse(repo, "main"), ours);
    EXPECT_EQ(git_ok(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    // With this option git also lists single files inside untracked directories, so a leftover
    // cannot hide behind a directory name.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(read_file(repo / "conflict.txt"), "ours\n") << "the conflicted file is overwritten";
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));
    EXPECT_EQ(git_ok(repo, {"reflog", "refs/heads/main"}), reflog) << "the branch never moved";
    EXPECT_EQ(*git.repository_state(repo), GitRepositoryState::Clean);

    // The second abort finds no merge in progress and HEAD at the expected commit. It must answer
    // ok and write nothing, so a caller that is unsure whether the first one finished can simply
    // repeat it.
    const auto after = qov_test::repository_image(repo);
    EXPECT_EQ(outcome(git.abort_merge(repo, ours, c.theirs)), "ok") << "already aborted";
    const auto again = qov_test::repository_image(repo);
    EXPECT_EQ(after, again) << qov_test::image_difference(after, again);
}

TEST_F(NativeMergeRecovery, AbortUndoesAModifyDeleteConflict) {
    const auto repo = repo_with_commit();
    commit_file(repo, "doomed.txt", "base\n", "base");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    const std::string theirs = commit_file(repo, "doomed.txt", "theirs\n", "their change");
    git_ok(repo, {"checkout", "-q", "main"});
    // One side deletes the file and the other changes it. Git then leaves the changed version in
    // the worktree, so undoing the merge means removing a file instead of restoring one.
    git_ok(repo, {"rm", "-q", "doomed.txt"});
    git_ok(repo, {"commit", "-q", "-m", "our removal"});
    const std::string ours = rev_parse(repo, "HEAD");
    qov_test::start_conflicted_merge(repo);
    // Without this, the check after the abort would also pass if the merge had never put the file
    // there.
    ASSERT_TRUE(std::filesystem::exists(repo / "doomed.txt"));

    ASSERT_EQ(outcome(git.abort_merge(repo, ours, theirs)), "ok");
    EXPECT_FALSE(std::filesystem::exists(repo / "doomed.txt"));
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST_F(NativeMergeRecovery, AbortRefusesBeforeTouchingAnything) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&, const qov_test::ConflictSetup&)> arrange;
        std::function<std::string(const qov_test::ConflictSetup&)> expected;
    };
    // Removing the index entry in the first case leaves the file in place but untracked, so being
    // at a conflict path is not enough to let it be overwritten. The last case has no merge left
    // to abort: that counts as already aborted only when HEAD is the expected commit, and here a
    // later commit has moved it.
    const std::vector<Case> cases{
        {"an untracked file inside a conflict path",
         [](const auto& r, const auto&) { git_ok(r, {"rm", "-q", "--cached", "conflict.txt"}); },
         [](const auto&) {
             return refusal(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
         }},
        {"a changed file outside the conflict", [](const auto& r, const auto&) { write_file(r / "README", "mine\n"); },
         [](const auto&) {
             return refusal(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
         }},
        {"MERGE_HEAD moved", [](const auto& r, const auto& c) { write_file(r / ".git/MERGE_HEAD", c.base + "\n"); },
         [](const auto& c) { return refusal(ErrorCode::MergeDrift, "MERGE_HEAD changed; expected " + c.theirs); }},
        {"clean at another commit", [](const auto& r, const auto&) {
             git_ok(r, {"merge", "--abort"});
             commit_file(r, "later.txt", "later\n", "later");
         },
         [](const auto&) {
             return refusal(ErrorCode::GitCommandFailed,
                            "post-merge branch, HEAD, worktree, or native state did not match");
         }},
    };
    int n = 0;
    for (const Case& k : cases) {
        auto [repo, c] = conflicted("refused-" + std::to_string(n++));
        k.arrange(repo, c);
        // The image is taken after the arrangement, so the comparison covers just the abort call.
        const auto before = qov_test::repository_image(repo);
        EXPECT_EQ(outcome(git.abort_merge(repo, c.ours, c.theirs)), k.expected(c)) << k.name;
        const auto after = qov_test::repository_image(repo);
        EXPECT_EQ(before, after) << k.name << ":\n" << qov_test::image_difference(before, after);
    }
}

}  // namespace

namespace {

// A conflicted merge that also brings a changed file and a new one, and an abort of it killed part
// way: what each stop of the abort's reset leaves, and what someone else's change leaves instead.
class KilledAbort : public NativeMergeRecovery {
protected:
    // What a caller has to remember about a merge in order to judge a stopped abort later: the
    // commits and the hashes of the conflict files as the merge wrote them.
    struct Merge {
        std::filesystem::path repo;
        qov_test::ConflictSetup c;
        std::vector<GitConflictFileSnapshot> files;
    };
    Merge merge(const std::string& name) {
        const auto repo = repo_with_commit(name);
        // The file list stays empty until the merge has run, because the conflict file gets its
        // final content only then.
        Merge m{repo, qov_test::make_conflict(repo), {}};
        git_ok(repo, {"checkout", "-q", "theirs"});
        // Only their side changes README and adds added.txt, so both merge without conflict. An
        // abort then has three kinds of work: a file to put back, a file to remove and a conflict
        // to undo.
        commit_file(repo, "README", "hello from theirs, a longer line than ours\n", "their readme");
        commit_file(repo, "added.txt", "added by theirs\n", "their file");
        // Their branch has gained two commits since make_conflict, so its id must be read again.
        // Main has not moved, and c.ours still holds.
        m.c.theirs = rev_parse(repo, "HEAD");
        git_ok(repo, {"checkout", "-q", "main"});
        qov_test::start_conflicted_merge(repo);
        // Hashed before a test touches anything, so a later edit to the conflict file shows up as
        // a difference.
        m.files = {{"conflict.txt", sha256_of(repo / "conflict.txt")}};
        return m;
    }
};

TEST_F(KilledAbort, OnlyTheAbortsOwnWritesCountAsAStopPartWay) {
    using Arrange = std::function<void(const std::filesystem::path&)>;
    // These are the bytes README has on our side, so writing them does what the abort's reset
    // would do to this one file.
    const Arrange readme_back = [](const auto& r) { write_file(r / "README", "hello\n"); };
    struct Case {
        std::string name;
        Arrange arrange;
        bool part_way;
    };
    // A state counts when each path holds what the merge left, what our commit holds, or a
    // beginning of it, such as the three bytes hel of hello. Content from elsewhere, such as a
    // hand edit, an untracked file or a staged resolution, rules it out. With -u, read-tree also
    // updates the worktree; without it only the index goes back while the merge's files remain,
    // which is refused.
    const std::vector<Case> cases{
        {"nothing done yet", [](const auto&) {}, true},
        {"a file back", readme_back, true},
        {"a file written part way", [](const auto& r) { write_file(r / "README", "hel"); }, true},
        {"the new file gone and the conflicted file back",
         [](const auto& r) {
             std::filesystem::remove(r / "added.txt");
             write_file(r / "conflict.txt", "ours\n");
         },
         true},
        {"the index and the worktree back, MERGE_HEAD still there",
         [](const auto& r) { git_ok(r, {"read-tree", "--reset", "-u", "HEAD"}); }, true},
        {"the conflicted file edited by hand beside a file back",
         [&](const auto& r) { readme_back(r), write_file(r / "conflict.txt", "half resolved\n"); }, false},
        {"a file of neither side", [](const auto& r) { write_file(r / "README", "mine\n"); }, false},
        {"an untracked file beside a file back", [&](const auto& r) { readme_back(r), write_file(r / "new.txt", "n\n"); },
         false},
        {"the index back under the merge's files",
         [](const auto& r) { git_ok(r, {"read-tree", "--reset", "HEAD"}); }, false},
        {"a resolution staged",
         [](const auto& r) { write_file(r / "conflict.txt", "resolved\n"), git_ok(r, {"add", "-A"}); },
         false},
        {"the merge state gone", [](const auto& r) { std::filesystem::remove(r / ".git/MERGE_HEAD"); }, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        Merge m = merge("part-way-" + std::to_string(n++));
        k.arrange(m.repo);
        const auto before = qov_test::repository_image(m.repo);
        EXPECT_EQ(git.merge_abort_stopped_between(m.repo, "main", m.c.ours, m.c.theirs, m.files), k.part_way) << k.name;
        // The same state must be denied when asked about a branch that is not checked out.
        EXPECT_EQ(git.merge_abort_stopped_between(m.repo, "other", m.c.ours, m.c.theirs, m.files), false) << k.name;
        EXPECT_EQ(before, qov_test::repository_image(m.repo)) << k.name << ": the question wrote";
        // The other states are not the abort's own work, so finishing is tried only for those that
        // count.
        if (!k.part_way) continue;
        // Stopped part way, the abort is finished where the exact abort would refuse the files.
        EXPECT_EQ(outcome(git.finish_merge_abort(m.repo, m.c.ours, m.c.theirs, m.files)), "ok") << k.name;
        EXPECT_EQ(rev_parse(m.repo, "HEAD"), m.c.ours) << k.name;
        EXPECT_EQ(git_ok(m.repo, {"status", "--porcelain", "--untracked-files=all"}), "") << k.name;
        EXPECT_FALSE(std::filesystem::exists(m.repo / ".git/MERGE_HEAD")) << k.name;
    }
    const std::string refused =
        refusal(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
    // Picks a file back and a file of neither side by position, so reordering the table changes
    // what this loop tests. The counter runs on from the first loop.
    for (const Case& k : {cases[1], cases[6]}) {
        Merge m = merge("refused-" + std::to_string(n++));
        k.arrange(m.repo);
        const auto before = qov_test::repository_image(m.repo);
        EXPECT_EQ(outcome(git.abort_merge(m.repo, m.c.ours, m.c.theirs)), refused) << k.name << ": not the exact merge";
        // Finishing is expected to refuse only the foreign content. For the other case it would
        // succeed and change the repository, which would spoil the comparison below.
        if (!k.part_way) {
            EXPECT_EQ(outcome(git.finish_merge_abort(m.repo, m.c.ours, m.c.theirs, m.files)), refused) << k.name;
        }
        EXPECT_EQ(before, qov_test::repository_image(m.repo)) << k.name;
    }
}

TEST_F(KilledAbort, TheBranchLockOfAKilledAbortIsSettledAndAnyOtherIsLeftWithItsAdvice) {
    struct Case {
        std::string name;
        std::string content;
        bool held_open;
        bool settled;
    };
    // A lock is settled only when it is empty and no process has it open. The second and third
    // cases each break one of these conditions, and then lock and merge must both stay.
    const std::vector<Case> cases{
        {"empty, held by no process", "", false, true},
        {"held open by a live process", "", true, false},
        {"holding another commit", "0123456789012345678901234567890123456789\n", false, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        Merge m = merge("lock-" + std::to_string(n++));
        // Git guards a loose ref with a file of the same name plus .lock, so this one blocks
        // updates of main.
        const auto lock = m.repo / ".git/refs/heads/main.lock";
        write_file(lock, k.content);
        std::optional<int> fd;
        // The test process itself plays the live holder. The descriptor has to stay open until
        // finish_merge_abort has answered.
        if (k.held_open) fd = ::open(lock.c_str(), O_RDONLY);
        // The plain abort refuses even the lock that can be settled. It runs first because
        // finishing would remove that lock.
        EXPECT_NE(outcome(git.abort_merge(m.repo, m.c.ours, m.c.theirs)), "ok") << k.name << ": no step of ours";
        const std::string finished = outcome(git.finish_merge_abort(m.repo, m.c.ours, m.c.theirs, m.files));
        // Closed before the expectations, which work on the answer already stored.
        if (fd) ::close(*fd);
        if (k.settled) {
            EXPECT_EQ(finished, "ok") << k.name;
            EXPECT_FALSE(std::filesystem::exists(lock)) << k.name;
        } else {
            // Only the part of the message that names the lock and how it may have come about is
            // compared, not the whole text.
            EXPECT_NE(finished.find("refs/heads/main.lock', which a Git process that was killed"), std::string::npos)
                << k.name << ": " << finished;
            EXPECT_TRUE(std::filesystem::exists(lock)) << k.name;
            // MERGE_HEAD is still there, so the merge remains in progress and the abort can be
            // tried again once the lock is gone.
            EXPECT_TRUE(std::filesystem::exists(m.repo / ".git/MERGE_HEAD")) << k.name;
        }
    }
}

}  // namespace
