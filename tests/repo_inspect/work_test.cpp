/*
 * Checks what observe_work reports for real repositories: entries, suppressed entries, sparse
 * absences, the stash count and an unfinished git operation. Several cases pass the observation on
 * to classify_work and check the verdict as well. All but the last case go through observe, which
 * needs inspect_layout to succeed first and then requires a known observation with no unknown
 * reasons. Lists are compared whole, so their order matters as much as their content.
 */
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect_fixture.hpp"
#include "repo_inspect_work.hpp"
#include "work_detector.hpp"

namespace qov_repo_inspect_test {
namespace {

using namespace qov_repo_contract;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

class WorkObserve : public InspectTest {
  protected:
    RepositoryInfo info_of(const fs::path& repo) {
        const auto info = inspector().inspect_layout(repo);
        // Throws because a function that returns a value cannot use ASSERT; GoogleTest reports the
        // exception as a failure of the test.
        if (!info) throw std::runtime_error(display(info.error()));
        return *info;
    }

    // The observation of a repository that must be known and read without an unknown reason.
    WorkObservation observe(const fs::path& repo) {
        const auto observed = inspector().observe_work(info_of(repo));
        if (!observed.is_known()) {
            ADD_FAILURE() << diagnostic(observed.reasons());
            return {};
        }
        // A known observation can still carry reasons for parts that could not be read, so being
        // known is not enough. This check does not stop the test.
        EXPECT_EQ(observed.value().unknown, std::vector<UnknownReason>{});
        return observed.value();
    }

    static qov_work_detector::WorkClassification classify(const WorkObservation& observation) {
        return qov_work_detector::classify_work(observation, {});
    }
};

// README differs twice, HEAD from the index ("staged") and the index from the worktree ("modified
// again"), so one path gives two entries.
TEST_F(WorkObserve, StagedThenModifiedGivesTwoEntriesStagedFirst) {
    const fs::path repo = repo_with_commit();
    write_file(repo / "README", "staged\n");
    git_ok(repo, {"add", "README"});
    write_file(repo / "README", "modified again\n");
    const WorkObservation observed = observe(repo);
    EXPECT_EQ(observed.entries, (std::vector<WorkEntry>{{"README", false, WorkKind::Staged},
                                                        {"README", false, WorkKind::Unstaged}}));
    EXPECT_TRUE(observed.suppressed.empty());
    EXPECT_EQ(observed.native_operation, std::nullopt);
    EXPECT_EQ(observed.native_stash_entries, 0u);
}

// The second field of an entry tells whether the content is binary. It is nullopt for the link,
// while the regular file "tool" has false. The executable bit alone gives both a ModeChange and an
// Unstaged entry, though no byte of the file changed.
TEST_F(WorkObserve, ModeAndLinkChanges) {
    const fs::path repo = repo_with_commit();
    commit_file(repo, "tool", "#!/bin/sh\n", "tool");
    fs::permissions(repo / "tool", fs::perms::owner_exec, fs::perm_options::add);
    // The file must go first, since create_symlink fails when the name is taken.
    fs::remove(repo / "README");
    fs::create_symlink("tool", repo / "README");
    EXPECT_EQ(observe(repo).entries,
              (std::vector<WorkEntry>{{"README", std::nullopt, WorkKind::LinkChange},
                                      {"tool", false, WorkKind::ModeChange},
                                      {"tool", false, WorkKind::Unstaged}}));
}

TEST_F(WorkObserve, UntrackedDirectoryPerFileIgnoredDirectoryOnce) {
    const fs::path repo = repo_with_commit();
    // Committed, so that .gitignore does not itself appear as an untracked file.
    commit_file(repo, ".gitignore", "build/\n", "ignore build");
    write_file(repo / "new" / "a", "a\n");
    // The length is given because the constructor would otherwise stop at the NUL. That NUL is
    // what makes new/b binary.
    write_file(repo / "new" / "b", std::string("b\0", 2));
    write_file(repo / "build" / "out", "x\n");
    write_file(repo / "build" / "deeper" / "more", "y\n");
    // The ignored directory is one entry with a trailing slash and no binary answer, however many
    // files lie below it.
    EXPECT_EQ(observe(repo).entries, (std::vector<WorkEntry>{{"build/", std::nullopt, WorkKind::Ignored},
                                                             {"new/a", false, WorkKind::Untracked},
                                                             {"new/b", true, WorkKind::Untracked}}));
}

TEST_F(WorkObserve, BinaryProbeReadsTheFirst8000Bytes) {
    const fs::path repo = repo_with_commit();
    std::string late(10000, 'x');
    // Index 8000 is byte 8001, just past the probe, so "late" counts as text. Index 7999 below is
    // byte 8000, the last one read, so "early" counts as binary.
    late[8000] = '\0';
    std::string early(10000, 'x');
    early[7999] = '\0';
    write_file(repo / "late", late);
    write_file(repo / "early", early);
    EXPECT_EQ(observe(repo).entries, (std::vector<WorkEntry>{{"early", true, WorkKind::Untracked},
                                                             {"late", false, WorkKind::Untracked}}));
}

TEST_F(WorkObserve, AssumeUnchangedIsSuppressedWorkOnlyWhenEdited) {
    const fs::path repo = repo_with_commit();
    commit_file(repo, "kept", "same\n", "kept");
    git_ok(repo, {"update-index", "--assume-unchanged", "README", "kept"});
    // Written after the flag is set. Git then trusts the index for this path, so the edit shows up
    // in suppressed and not in entries.
    write_file(repo / "README", "edited behind the index's back\n");
    const WorkObservation observed = observe(repo);
    EXPECT_EQ(observed.entries, std::vector<WorkEntry>{});
    EXPECT_EQ(observed.suppressed,
              (std::vector<SuppressedEntry>{{"README", SuppressionFlag::AssumeUnchanged, WorktreeState::Differs},
                                            {"kept", SuppressionFlag::AssumeUnchanged, WorktreeState::Matches}}));
    // Both paths are listed as suppressed, but only README, whose bytes differ, becomes a hazard;
    // "kept" matches and adds nothing.
    const auto classified = classify(observed);
    EXPECT_EQ(classified.hazards,
              (std::vector<qov_work_detector::Hazard>{{qov_work_detector::hazard_kind::Suppressed{}, "README",
                                                       "assume-unchanged path: the worktree bytes differ from the "
                                                       "index"}}));
    EXPECT_EQ(classified.verdict, qov_work_detector::WorkVerdict::Hazardous);
}

TEST_F(WorkObserve, AbsentSkipWorktreeIsNothingOnlyUnderSparseCheckout) {
    const fs::path repo = repo_with_commit();
    // The flag goes on while the file still exists; the removal after it is then hidden from git's
    // own comparison.
    git_ok(repo, {"update-index", "--skip-worktree", "README"});
    fs::remove(repo / "README");

    const WorkObservation unset = observe(repo);
    // Git does not compare a skip-worktree path with the worktree, so its absence is no deletion.
    EXPECT_EQ(unset.entries, std::vector<WorkEntry>{});
    EXPECT_EQ(unset.suppressed, (std::vector<SuppressedEntry>{
                                    {"README", SuppressionFlag::SkipWorktree, WorktreeState::Absent}}));
    const auto unknown = classify(unset);
    EXPECT_EQ(unknown.unknown, (std::vector<UnknownReason>{{UnknownKind::UnsupportedIndexFlag, "README",
                                                            "skip-worktree path: absent with no recorded valid "
                                                            "sparse absence"}}));
    EXPECT_EQ(unknown.verdict, qov_work_detector::WorkVerdict::Unknown);

    // Only this setting changes between the two observations. The same absent file moves from
    // suppressed to sparse_absent, and the verdict from Unknown to Clean.
    git_ok(repo, {"config", "core.sparseCheckout", "true"});
    const WorkObservation sparse = observe(repo);
    EXPECT_EQ(sparse.sparse_absent, std::vector<std::string>{"README"});
    EXPECT_EQ(sparse.suppressed, std::vector<SuppressedEntry>{});
    EXPECT_EQ(classify(sparse).verdict, qov_work_detector::WorkVerdict::Clean);
}

TEST_F(WorkObserve, MatchingIntentToAddStillMakesTheVerdictUnknown) {
    const fs::path repo = repo_with_commit();
    // Empty on purpose: intent-to-add records empty content in the index, so the worktree state is
    // Matches.
    write_file(repo / "planned", "");
    git_ok(repo, {"add", "--intent-to-add", "planned"});
    const WorkObservation observed = observe(repo);
    EXPECT_EQ(observed.suppressed,
              (std::vector<SuppressedEntry>{{"planned", SuppressionFlag::Other, WorktreeState::Matches}}));
    // Unlike a matching assume-unchanged path, which adds nothing, a match under the flag Other
    // still leaves an unknown reason.
    const auto classified = classify(observed);
    EXPECT_EQ(classified.unknown,
              (std::vector<UnknownReason>{{UnknownKind::UnsupportedIndexFlag, "planned",
                                           "uninterpreted index flag: the bytes match the index, but what else the "
                                           "flag suppresses is not interpreted"}}));
    EXPECT_EQ(classified.verdict, qov_work_detector::WorkVerdict::Unknown);
}

TEST_F(WorkObserve, InteractiveRebaseIsAnUnfinishedNativeOperation) {
    const fs::path repo = repo_with_commit();
    commit_file(repo, "second", "2\n", "second");
    git_ok(repo, {"-c", "sequence.editor=sed -i 1s/^pick/edit/", "rebase", "-i", "HEAD~1"});
    const WorkObservation observed = observe(repo);
    EXPECT_EQ(observed.native_operation, NativeOperation::Rebase);
    const auto classified = classify(observed);
    // Guards the indexing of hazards[0] below.
    ASSERT_EQ(classified.hazards.size(), 1u);
    EXPECT_EQ(classified.hazards[0].detail, "unfinished native git rebase");
    // The operation concerns the repository as a whole, so the hazard names no path.
    EXPECT_EQ(classified.hazards[0].path, std::nullopt);
}

TEST_F(WorkObserve, BareRepositoryHasNoEntriesButItsStashCount) {
    const fs::path repo = repo_with_commit();
    for (const char* content : {"one\n", "two\n"}) {
        write_file(repo / "README", content);
        // Each push returns README to its committed content, so the next write is a change again
        // and makes a second stash.
        git_ok(repo, {"stash", "push", "-q"});
    }
    EXPECT_EQ(observe(repo).native_stash_entries, 2u);
    const fs::path bare = made("bare.git");
    // The copy brings along the index, which still lists README, and the stash with its two
    // entries.
    fs::copy(repo / ".git", bare, fs::copy_options::recursive);
    // The copied configuration describes a repository with a worktree, so the setting has to be
    // changed for the copy to count as bare.
    git_ok(bare, {"config", "core.bare", "true"});
    // Has the name of a tracked file but different bytes; it would show as a change if the
    // directory were taken for a worktree.
    write_file(bare / "README", "not a worktree file\n");
    const WorkObservation observed = observe(bare);
    EXPECT_EQ(observed, (WorkObservation{{}, {}, {}, {}, 2, std::nullopt}));
}

TEST_F(WorkObserve, UnopenableRepositoryIsUnknownWithOneReason) {
    const fs::path missing = dir("gone") / ".git";
    // Filled in by hand, because inspect_layout gives no RepositoryInfo for a path that does not
    // exist. observe_work is called directly for the same reason.
    const RepositoryInfo info{dir("gone"), missing, missing, head::Unborn{"refs/heads/main"}, false,
                              ObjectFormat::Sha1};
    const auto observed = qov_repo_inspect::work::observe_work(info);
    ASSERT_FALSE(observed.is_known());
    ASSERT_EQ(observed.reasons().size(), 1u);
    EXPECT_EQ(observed.reasons()[0].kind, UnknownKind::Unreadable);
    EXPECT_EQ(observed.reasons()[0].path, std::nullopt);
    // Only the path prefix is compared, which leaves the wording of the underlying error free.
    EXPECT_TRUE(observed.reasons()[0].detail.starts_with(missing.string() + ": ")) << observed.reasons()[0].detail;
}

}  // namespace
}  // namespace qov_repo_inspect_test
