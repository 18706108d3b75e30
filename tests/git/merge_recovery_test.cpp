/*
 * Drives the Git backend's merge-resolution calls on real repositories and checks the outcome with
 * Git commands, the ref and the files under .git as well as the returned values. The usual path is
 * a conflicted merge of theirs into main, a staged resolution, a prepare call that freezes tree
 * and identities, and a commit call that takes the frozen value together with the expected heads.
 * The frozen value describes the index at the moment of preparation, so staging must come first
 * and later staging makes it stale. Interrupted runs are imitated by finishing a resolution and
 * then putting MERGE_HEAD, the branch or its lock file back by hand. The last test instead calls a
 * wide set of merge operations and looks at nothing but the kind of error they give.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::model::GitObjectIdentity;
using qov_core::model::OperationAttribution;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;

// GoogleTest builds a new fixture object for each test, so the backend instance is shared by the
// helpers and body of one test but not between tests.
class ResolutionCommits : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // A native conflicted merge of "theirs" into "main", optionally with the resolution staged.
    std::pair<std::filesystem::path, qov_test::ConflictSetup> conflicted(bool staged, const std::string& name = "repo") {
        // A test that builds several repositories passes a different name for each; the default
        // serves tests that need just one.
        const auto repo = repo_with_commit(name);
        const auto setup = qov_test::make_conflict(repo);
        qov_test::start_conflicted_merge(repo);
        // Staging has to follow the start of the merge, since it is the merge that puts the
        // unmerged entries into the index. Without it the repository stays at the conflict, which
        // the refusal tests rely on.
        if (staged) stage(repo, "resolved\n");
        return {repo, setup};
    }
    void stage(const std::filesystem::path& repo, const std::string& content) {
        // The file is written first because git add takes the content from the worktree. Adding a
        // conflicted path replaces its unmerged entries with one ordinary entry, and only then can
        // the index be written as a tree.
        write_file(repo / "conflict.txt", content);
        git_ok(repo, {"add", "conflict.txt"});
    }
};

TEST_F(ResolutionCommits, ACheckedResolutionCommitIsWrittenExactlyAsPrepared) {
    auto [repo, c] = conflicted(true);
    // Attribution times are in milliseconds while the prepared commit holds seconds: 1500000001000
    // becomes 1500000001. The last number of an identity is the zone offset in minutes, so 30 is
    // printed by Git as +0030. Author and committer differ in all fields, so swapping them would
    // be noticed.
    const OperationAttribution attribution{std::nullopt, GitObjectIdentity{"Ann", "ann@x", 1500000000000, 0},
                                           GitObjectIdentity{"Carl", "carl@x", 1500000001000, 30}, std::nullopt};
    auto prepared = git.prepare_merge_resolution_checked(repo, "main", c.ours, c.theirs, attribution);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    // write-tree derives the tree id from the index by way of Git itself, which gives an expected
    // value that does not depend on the backend.
    EXPECT_EQ(*prepared, (GitPreparedCommit{git_ok(repo, {"write-tree"}), {"Ann", "ann@x", 1500000000, 0},
                                            {"Carl", "carl@x", 1500000001, 30}}));
    EXPECT_TRUE(git.validate_prepared_merge_resolution_state(repo, "main", c.ours, c.theirs, *prepared).has_value());

    const std::string message = "Merge theirs\n";
    auto commit = git.commit_prepared_merge_resolution_checked(repo, "main", c.ours, c.theirs, message, *prepared);
    ASSERT_TRUE(commit.has_value()) << commit.error().message;
    EXPECT_EQ(rev_parse(repo, "main"), *commit);
    // Parent order matters: ours must be first, as the branch's previous tip, and theirs second.
    // The date format reduces %cd to the committer's zone.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P|%an %at|%cn %ct %cd", "--date=format:%z", *commit}),
              c.ours + " " + c.theirs + "|Ann 1500000000|Carl 1500000001 +0030");
    // The reflog entry carries the committer's identity, not the author's.
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs|%gn <%ge>", "refs/heads/main"}),
              "qov merge resolution|Carl <carl@x>");
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
    EXPECT_EQ(read_file(repo / "conflict.txt"), "resolved\n");
    // Empty porcelain output means that HEAD, index and worktree agree, so the commit holds
    // exactly what was staged.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
    EXPECT_TRUE(*git.commit_matches_prepared_merge(repo, *commit, c.ours, c.theirs, message, *prepared));

    // A repeat after a complete run finds main past c.ours and MERGE_HEAD gone. It must report
    // drift instead of writing a second merge.
    auto again = git.commit_prepared_merge_resolution_checked(repo, "main", c.ours, c.theirs, message, *prepared);
    ASSERT_FALSE(again.has_value()) << "there is no native merge any more";
    EXPECT_EQ(again.error().code, ErrorCode::MergeDrift);
}

TEST_F(ResolutionCommits, AResolutionWhoseBranchMovedBeforeTheCleanupIsFinishedOnlyWhenTheCommitIsItsOwn) {
    // A process killed between the branch's move and the cleanup leaves the commit on the branch
    // with Git's merge state in place: put back here after a complete resolution.
    struct Case {
        std::string name;
        std::string message;  // the message the second run is given
        bool finished;
    };
    // The message is part of the bytes a commit id is computed from. With tree, parents and
    // identities equal, another message still gives another id, so the commit found on main is
    // then not the one the second run stands for.
    const std::vector<Case> cases{
        {"the frozen commit", "Merge theirs\n", true},
        {"another commit on the branch", "Merge theirs, another message\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [repo, setup] = conflicted(true, c.finished ? "own" : "other");
        auto prepared = git.prepare_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, std::nullopt);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        // The first run uses the same message in both cases; c.message goes to the second run
        // alone.
        auto commit =
            git.commit_prepared_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, "Merge theirs\n", *prepared);
        ASSERT_TRUE(commit.has_value()) << commit.error().message;
        write_file(repo / ".git/MERGE_HEAD", setup.theirs + "\n");
        write_file(repo / ".git/MERGE_MSG", "Merge theirs\n");
        // The reflog is compared as well as the ref, because an update that left main at the same
        // id could not be seen from rev_parse.
        const std::string reflog = git_ok(repo, {"reflog", "--format=%gs", "refs/heads/main"});

        auto again =
            git.commit_prepared_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, c.message, *prepared);
        EXPECT_EQ(git_ok(repo, {"reflog", "--format=%gs", "refs/heads/main"}), reflog) << "the branch moves once";
        EXPECT_EQ(rev_parse(repo, "main"), *commit);
        if (!c.finished) {
            ASSERT_FALSE(again.has_value());
            EXPECT_TRUE(std::filesystem::exists(repo / ".git/MERGE_HEAD")) << "a merge state that is not its own stays";
            // In this case the result holds an error, so the checks below, which dereference it,
            // must be skipped.
            continue;
        }
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(*again, *commit);
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/MERGE_MSG"));
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
    }
}

TEST_F(ResolutionCommits, TheBranchLockAKilledStepOfTheMergeLeftIsSettledAtTheResolutionsStart) {
    // The conflicting merge holds the branch's lock, empty, until it stopped at the conflicts, and
    // the resolution's own write holds it empty, then with the frozen commit's id just before its
    // rename: a step killed there leaves it. At the resolution's start such a lock is settled; one
    // naming another commit, one a live process holds open, or a repository no longer where the
    // resolution starts keeps the library's lock failure, and nothing is touched.
    struct Case {
        std::string name;
        // A function rather than a string, since the frozen commit's id is not known until the
        // repository has been built and the commit written.
        std::function<std::string(const std::filesystem::path&, const std::string& frozen)> lock;  // its bytes
        std::function<void(const std::filesystem::path&)> also;
        bool settled;
    };
    const auto nothing = [](const std::filesystem::path&) {};
    // The last case uses the same empty lock as the first, so the changed index is what turns a
    // settled lock into a refused one.
    const std::vector<Case> cases{
        {"empty", [](const auto&, const auto&) { return std::string(); }, nothing, true},
        {"naming the frozen commit", [](const auto&, const auto& frozen) { return frozen + "\n"; }, nothing, true},
        {"naming another commit", [](const auto& r, const auto&) { return rev_parse(r, "theirs") + "\n"; }, nothing,
         false},
        {"the resolution staged anew", [](const auto&, const auto&) { return std::string(); },
         [this](const auto& r) { stage(r, "resolved again\n"); }, false},
    };
    const std::string message = "Merge theirs\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index names the repository, from locked-0 to locked-3. This works because c
        // is a reference into the vector; with a copy the pointer difference would be meaningless.
        auto [repo, setup] = conflicted(true, "locked-" + std::to_string(&c - cases.data()));
        auto prepared = git.prepare_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, std::nullopt);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        // The frozen commit's id: written once, then the branch and the merge state put back.
        const std::string merge_msg = read_file(repo / ".git/MERGE_MSG");
        auto frozen = git.commit_prepared_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, message, *prepared);
        ASSERT_TRUE(frozen.has_value()) << frozen.error().message;
        // update-ref moves the branch alone, so index and worktree keep the resolved content and
        // the resolution counts as staged again once main is back at ours. It must run before the
        // lock file is created, because Git needs that same lock to update the ref.
        git_ok(repo, {"update-ref", "refs/heads/main", setup.ours});
        write_file(repo / ".git/MERGE_HEAD", setup.theirs + "\n");
        write_file(repo / ".git/MERGE_MSG", merge_msg);
        c.also(repo);
        const std::string bytes = c.lock(repo, *frozen);
        // Git holds this file while it updates refs/heads/main, and its presence blocks other
        // updates of the ref.
        write_file(repo / ".git/refs/heads/main.lock", bytes);
        // Taken after the case's own changes, so a difference later on can come only from the call
        // under test.
        const std::string status = git_ok(repo, {"status", "--porcelain"});

        auto ran = git.commit_prepared_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, message, *prepared);
        if (!c.settled) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(rev_parse(repo, "main"), setup.ours);
            // A refused lock must keep its exact bytes, not merely exist.
            EXPECT_EQ(read_file(repo / ".git/refs/heads/main.lock"), bytes);
            EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), status);
            EXPECT_TRUE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
            continue;
        }
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        // The prepared value fixes tree, identities and times, so the rerun arrives at the same
        // commit id as the first write.
        EXPECT_EQ(*ran, *frozen);
        EXPECT_EQ(rev_parse(repo, "main"), *frozen);
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
    }

    // Held open by a live process (this one): refused, the lock and the merge stay.
    auto [repo, setup] = conflicted(true, "held-open");
    auto prepared = git.prepare_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, std::nullopt);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    write_file(repo / ".git/refs/heads/main.lock", "");
    // A read-only descriptor is enough to count as holding the lock, and close-on-exec keeps it
    // from passing to programs started meanwhile. It is closed before the assertions, since a
    // failing ASSERT returns from the test at once.
    const int held = ::open((repo / ".git/refs/heads/main.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto ran = git.commit_prepared_merge_resolution_checked(repo, "main", setup.ours, setup.theirs, message, *prepared);
    ::close(held);
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().message.find("which a Git process that was killed"), std::string::npos) << ran.error().message;
    EXPECT_TRUE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));
    EXPECT_EQ(rev_parse(repo, "main"), setup.ours);
    EXPECT_TRUE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
}

TEST_F(ResolutionCommits, ARestagedResolutionNoLongerMatchesThePlan) {
    auto [repo, c] = conflicted(true);
    auto prepared = git.prepare_merge_resolution_checked(repo, "main", c.ours, c.theirs, std::nullopt);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    // Changes the index tree after it was frozen, while branch and MERGE_HEAD stay as expected.
    stage(repo, "resolved differently\n");
    const std::string expected =
        "prepared merge intent no longer matches the repository: resolved index tree changed after intent persistence";
    auto validated = git.validate_prepared_merge_resolution_state(repo, "main", c.ours, c.theirs, *prepared);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().message, expected);
    auto commit = git.commit_prepared_merge_resolution_checked(repo, "main", c.ours, c.theirs, "m", *prepared);
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(commit.error().message, expected);
    EXPECT_EQ(rev_parse(repo, "main"), c.ours);
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock")) << "the lock is released";

    GitPreparedCommit malformed = *prepared;
    // Sixty-four hex digits are the wrong length for this repository's ids, while forty are well
    // formed but name no object here. The index still differs from the plan at this point, yet the
    // messages speak of the recorded id, so that id is examined before the trees are compared.
    malformed.tree_oid = std::string(64, 'a');
    auto refused = git.validate_prepared_merge_resolution_state(repo, "main", c.ours, c.theirs, malformed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "prepared merge intent no longer matches the repository: recorded resolution tree object id is malformed");
    malformed.tree_oid = std::string(40, 'a');
    refused = git.validate_prepared_merge_resolution_state(repo, "main", c.ours, c.theirs, malformed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "prepared merge intent no longer matches the repository: recorded resolution tree object is unavailable");
}

TEST_F(ResolutionCommits, PreparationRefusesWhatIsNotAResolvedMergeOfTheExpectedCommits) {
    auto [repo, c] = conflicted(false);
    auto unstaged = git.prepare_merge_resolution_checked(repo, "main", c.ours, c.theirs, std::nullopt);
    ASSERT_FALSE(unstaged.has_value());
    EXPECT_EQ(unstaged.error().code, ErrorCode::DirtyMember);
    EXPECT_EQ(unstaged.error().message,
              "merge resolution must be fully resolved and staged with no unrelated worktree changes");

    // With the resolution staged, the refusals below can come only from the arguments.
    stage(repo, "resolved\n");
    struct Case {
        std::string name, branch, head, merge_head;
        ErrorCode code;
        std::string message;
    };
    // Each case spoils one argument. c.base is a real commit, so those two cases test the
    // comparison and not the lookup; the twelve-character prefix shows that an abbreviated id is
    // refused outright.
    const std::vector<Case> cases{
        {"another branch", "other", c.ours, c.theirs, ErrorCode::MergeDrift,
         "merge target changed; expected attached branch 'other'"},
        {"another head", "main", c.base, c.theirs, ErrorCode::MergeDrift,
         "merge target branch 'main' changed; expected " + c.base + ", observed " + c.ours},
        {"another MERGE_HEAD", "main", c.ours, c.base, ErrorCode::MergeDrift, "MERGE_HEAD changed; expected " + c.base},
        {"an abbreviated id", "main", c.ours.substr(0, 12), c.theirs, ErrorCode::GitCommandFailed,
         "commit id is not a complete lowercase id in the repository object format"},
    };
    for (const Case& k : cases) {
        auto r = git.commit_merge_resolution_checked(repo, k.branch, k.head, k.merge_head, "m", std::nullopt);
        // Stops the test on an unexpected success, because that would finish the merge the
        // remaining cases share.
        ASSERT_FALSE(r.has_value()) << k.name;
        EXPECT_EQ(r.error().code, k.code) << k.name;
        EXPECT_EQ(r.error().message, k.message) << k.name;
    }
    EXPECT_EQ(rev_parse(repo, "main"), c.ours);

    // The same repository can still be committed, which shows that the refusals did not use up the
    // merge. Without an attribution the committer is the default identity checked here.
    auto committed = git.commit_merge_resolution_checked(repo, "main", c.ours, c.theirs, "m", std::nullopt);
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%cn <%ce>", *committed}), "qov <qov@localhost>");
}

TEST_F(ResolutionCommits, ThePlainResolutionCommitTakesEveryMergeHead) {
    auto [repo, c] = conflicted(true);
    git_ok(repo, {"branch", "third", c.base});
    const std::string third = rev_parse(repo, "third");
    // The blank line between the ids must be skipped, and the parents follow the file's order
    // after ours.
    write_file(repo / ".git/MERGE_HEAD", c.theirs + "\n\n" + third + "\n");
    auto commit = git.commit_merge_resolution(repo, "octopus");
    ASSERT_TRUE(commit.has_value()) << commit.error().message;
    EXPECT_EQ(rev_parse(repo, "main"), *commit);
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P|%B", *commit}), c.ours + " " + c.theirs + " " + third + "|octopus");
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/MERGE_HEAD"));
}

TEST_F(ResolutionCommits, ThePlainResolutionCommitRefusesAnUnfinishedMerge) {
    // One repository passes through four refusals, each set up by clearing the previous obstacle
    // and adding the next.
    auto [repo, c] = conflicted(false);
    auto conflicts = git.commit_merge_resolution(repo, "m");
    ASSERT_FALSE(conflicts.has_value());
    EXPECT_EQ(conflicts.error().message, "cannot commit merge resolution while index has conflicts");

    stage(repo, "resolved\n");
    // Lines holding nothing but whitespace count as no id, which is reported differently from a
    // missing file.
    write_file(repo / ".git/MERGE_HEAD", "\n  \n");
    auto empty = git.commit_merge_resolution(repo, "m");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(empty.error().message, "MERGE_HEAD is empty");

    std::filesystem::remove(repo / ".git/MERGE_HEAD");
    auto missing = git.commit_merge_resolution(repo, "m");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "failed to read MERGE_HEAD: No such file or directory (os error 2)");

    // Restores a valid merge, leaving the message as the sole reason to refuse.
    write_file(repo / ".git/MERGE_HEAD", c.theirs + "\n");
    // The explicit length 3 keeps the NUL; built from the literal alone, the string would end
    // after "a".
    auto nul = git.commit_merge_resolution(repo, std::string("a\0b", 3));
    ASSERT_FALSE(nul.has_value()) << "a message the library would cut short is not written";
    EXPECT_EQ(nul.error().message, "merge commit message contains a NUL byte");
    EXPECT_EQ(rev_parse(repo, "main"), c.ours);
}

// Every merge operation this backend offers answers for itself, none with "not built yet".
TEST_F(ResolutionCommits, EveryMergeOperationIsBuilt) {
    // No merge is under way here, so a call may well fail. Either outcome is accepted as long as
    // the error is a real answer.
    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");
    // A commit id stands where the tree id belongs, which does no harm because the test does not
    // judge whether the plan is valid.
    const GitPreparedCommit commit{head, {"N", "n@x", 0, 0}, {"N", "n@x", 0, 0}};
    const GitPreparedMerge up_to_date{GitPreparedMerge::UpToDate{}};
    std::vector<std::pair<std::string, std::optional<qov_core::ModelError>>> answers;
    // Generic because the operations return different value types; a success is stored as nullopt
    // and its value dropped.
    const auto record = [&](const std::string& name, const auto& result) {
        answers.emplace_back(name, result ? std::nullopt : std::optional(result.error()));
    };
    record("merge_analysis", git.merge_analysis(repo, "main", "HEAD"));
    record("merge_simulate", git.merge_simulate(repo, head, head));
    record("merge_state", git.merge_state(repo));
    record("prepare_merge_upstream_checked", git.prepare_merge_upstream_checked(repo, "main", head, head, std::nullopt));
    record("prepare_merge_upstream_mode_checked",
           git.prepare_merge_upstream_mode_checked(repo, "main", head, head, true, std::nullopt));
    record("validate_prepared_merge_upstream_state",
           git.validate_prepared_merge_upstream_state(repo, "main", head, head, up_to_date));
    record("execute_prepared_merge_upstream_checked",
           git.execute_prepared_merge_upstream_checked(repo, "main", head, head, "m", up_to_date));
    record("merge_upstream_checked", git.merge_upstream_checked(repo, "main", head, head, "m", std::nullopt));
    record("merge_upstream", git.merge_upstream(repo, "main", "HEAD"));
    record("commit_matches_merge", git.commit_matches_merge(repo, head, head, head, "m"));
    record("commit_matches_prepared_merge", git.commit_matches_prepared_merge(repo, head, head, head, "m", commit));
    record("rebase_onto", git.rebase_onto(repo, "main", "HEAD"));
    record("commit_merge_resolution", git.commit_merge_resolution(repo, "m"));
    record("commit_merge_resolution_checked",
           git.commit_merge_resolution_checked(repo, "main", head, head, "m", std::nullopt));
    record("prepare_merge_resolution_checked", git.prepare_merge_resolution_checked(repo, "main", head, head, std::nullopt));
    record("commit_prepared_merge_resolution_checked",
           git.commit_prepared_merge_resolution_checked(repo, "main", head, head, "m", commit));
    record("validate_prepared_merge_resolution_state",
           git.validate_prepared_merge_resolution_state(repo, "main", head, head, commit));
    // Ties the list to its expected length: adding or removing a record call means changing this
    // number too.
    ASSERT_EQ(answers.size(), 17u);
    for (const auto& [name, error] : answers) {
        if (!error) continue;
        // Code and text are checked separately, so a placeholder message under some other code is
        // caught as well.
        EXPECT_NE(error->code, ErrorCode::UnsupportedOperation) << name << ": " << error->message;
        EXPECT_EQ(error->message.find("not built yet"), std::string::npos) << name;
    }
}

}  // namespace
