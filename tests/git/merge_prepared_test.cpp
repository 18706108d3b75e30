/*
 * Checks merges that are planned first and carried out later: a prepare call returns a plan,
 * validation tells whether the plan still fits the repository, and execution validates again
 * before it moves the branch or stops at a conflict. Tests build small repositories with the git
 * program, run the engine on them, and read commits, reflog, index and files back. Interrupted
 * runs are imitated by writing the files such a run leaves and then executing the same plan again.
 * Expected ids are taken from the repository just before the call, because execution refuses a
 * branch that is elsewhere. The last tests cover rebase_onto, which plans and acts in one call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_scan.hpp"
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

// Start of each validation refusal. The table of stale plans appends its own detail, so a test
// compares the whole message and not only the error code.
const std::string intent_mismatch = "prepared merge intent no longer matches the repository: ";

// Gives both signatures explicit times, in milliseconds, and offsets, in minutes. With no clock
// involved, equal inputs give equal plans, and repeated executions can give the same commit id.
// Author and committer differ in all parts so that a swap between them shows up.
OperationAttribution fixed_attribution() {
    return OperationAttribution{std::nullopt, GitObjectIdentity{"Ann Author", "ann@example.com", 1700000000999, 120},
                                GitObjectIdentity{"Carl Committer", "carl@example.com", 1600000000500, -60}, std::nullopt};
}

class PreparedMerge : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // A repository whose "main" and "theirs" both change the generated root metadata from a
    // common base; "theirs" also changes the manifest when asked to.
    struct Workspace {
        std::filesystem::path repo;
        std::string base, ours, theirs;
    };
    // Builds three kinds of conflict under qov.conf: the lock file and marker a.yaml are edited on
    // both sides, while b.yaml is edited on "theirs" and deleted on "main". ours.txt and
    // theirs.txt merge without trouble. The optional manifest edit is made on one side only, so it
    // causes no conflict itself; it only changes whether the others may be resolved.
    Workspace generated_metadata_conflict(const std::string& name, bool theirs_changes_manifest) {
        Workspace w{dir(name), {}, {}, {}};
        qov_test::init_repo(w.repo);
        write_file(w.repo / "qov.conf/qov.yml", "manifest\n");
        write_file(w.repo / "qov.conf/qov.lock.yml", "lock base\n");
        write_file(w.repo / "qov.conf/markers/a.yaml", "marker base\n");
        write_file(w.repo / "qov.conf/markers/b.yaml", "marker b base\n");
        write_file(w.repo / "README", "readme\n");
        git_ok(w.repo, {"add", "-A"});
        git_ok(w.repo, {"commit", "-q", "-m", "base"});
        w.base = rev_parse(w.repo, "HEAD");
        git_ok(w.repo, {"checkout", "-q", "-b", "theirs"});
        write_file(w.repo / "qov.conf/qov.lock.yml", "lock theirs\n");
        write_file(w.repo / "qov.conf/markers/a.yaml", "marker theirs\n");
        write_file(w.repo / "qov.conf/markers/b.yaml", "marker b theirs\n");
        write_file(w.repo / "theirs.txt", "theirs\n");
        if (theirs_changes_manifest) write_file(w.repo / "qov.conf/qov.yml", "manifest theirs\n");
        git_ok(w.repo, {"add", "-A"});
        git_ok(w.repo, {"commit", "-q", "-m", "theirs"});
        w.theirs = rev_parse(w.repo, "HEAD");
        // Going back to main restores the base files, so the next commit has the base as its
        // parent and the two branches really diverge. It also leaves main checked out for the
        // caller.
        git_ok(w.repo, {"checkout", "-q", "main"});
        write_file(w.repo / "qov.conf/qov.lock.yml", "lock ours\n");
        write_file(w.repo / "qov.conf/markers/a.yaml", "marker ours\n");
        // Deleting what the other side edits makes a conflict with no target version of the file.
        // Resolving to the target must then drop the path and not bring back the source's copy.
        git_ok(w.repo, {"rm", "-q", "qov.conf/markers/b.yaml"});
        write_file(w.repo / "ours.txt", "ours\n");
        git_ok(w.repo, {"add", "-A"});
        git_ok(w.repo, {"commit", "-q", "-m", "ours"});
        w.ours = rev_parse(w.repo, "HEAD");
        return w;
    }

    // main one commit ahead of the base, "side" one other commit ahead: a clean true merge.
    qov_test::ConflictSetup clean_true_merge(const std::filesystem::path& repo) {
        // Expects main to be checked out and no branch called "theirs" yet. The two sides add
        // different files, so nothing can clash, and main ends up checked out at s.ours.
        qov_test::ConflictSetup s;
        s.base = rev_parse(repo, "HEAD");
        git_ok(repo, {"checkout", "-q", "-b", "theirs"});
        s.theirs = commit_file(repo, "theirs.txt", "t\n", "theirs");
        git_ok(repo, {"checkout", "-q", "main"});
        s.ours = commit_file(repo, "ours.txt", "o\n", "ours");
        return s;
    }

    // "theirs" one commit ahead of main, adding "theirs.txt": a fast-forward.
    qov_test::ConflictSetup fast_forward(const std::filesystem::path& repo) {
        qov_test::ConflictSetup s;
        // ours and base are the same commit here, so callers can pass s.ours as the expected head
        // for this shape and for clean_true_merge alike.
        s.base = s.ours = rev_parse(repo, "HEAD");
        git_ok(repo, {"checkout", "-q", "-b", "theirs"});
        s.theirs = commit_file(repo, "theirs.txt", "t\n", "theirs");
        git_ok(repo, {"checkout", "-q", "main"});
        return s;
    }

    std::string reflog_subject(const std::filesystem::path& repo) {
        // Asks for the branch's own reflog, not HEAD's, because HEAD's log also records the
        // checkouts the tests make.
        return git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"});
    }
};

TEST_F(PreparedMerge, AnalysisAndSimulationDescribeTheRelation) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    const auto conflict = qov_test::make_conflict(repo);

    auto true_merge = git.merge_analysis(repo, "main", "theirs");
    ASSERT_TRUE(true_merge.has_value()) << true_merge.error().message;
    // The source was passed as a branch name, yet the analysis reports full commit ids for both
    // sides. The next call passes an id directly and gets the same form back.
    EXPECT_EQ(*true_merge, (GitMergeAnalysis{"main", conflict.ours, conflict.theirs, true, false,
                                             GitMergeClass::TrueMerge}));
    auto up_to_date = git.merge_analysis(repo, "main", base);
    ASSERT_TRUE(up_to_date.has_value());
    EXPECT_EQ(*up_to_date, (GitMergeAnalysis{"main", conflict.ours, base, false, true, GitMergeClass::UpToDate}));

    auto simulated = git.merge_simulate(repo, conflict.ours, conflict.theirs);
    ASSERT_TRUE(simulated.has_value()) << simulated.error().message;
    // Two layers are unwrapped here: the outer result says whether the simulation ran, the inner
    // optional holds the conflicting paths. No value inside means that the pair joins without
    // conflict, as the next two lines expect for an identical commit and for a fast-forward.
    EXPECT_EQ(*simulated, std::optional<Strings>(Strings{"conflict.txt"}));
    EXPECT_EQ(*git.merge_simulate(repo, conflict.ours, conflict.ours), std::nullopt);
    EXPECT_EQ(*git.merge_simulate(repo, conflict.base, conflict.theirs), std::nullopt) << "a fast-forward";
    // A simulation must leave index and files alone, even when it finds conflicts.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

TEST_F(PreparedMerge, AnIntegrationInProgressRefusesPlanning) {
    const auto repo = repo_with_commit();
    const auto conflict = qov_test::make_conflict(repo);
    qov_test::start_conflicted_merge(repo);
    const std::string expected = "repository has an integration operation in progress: Merge";
    auto analysis = git.merge_analysis(repo, "main", "theirs");
    auto simulation = git.merge_simulate(repo, conflict.ours, conflict.theirs);
    auto preparation = git.prepare_merge_upstream_checked(repo, "main", conflict.ours, conflict.theirs, std::nullopt);
    // The three planning calls share one precondition, so they must give the same code and text.
    // The ids passed to them are valid, which leaves the unfinished merge as the reason for the
    // refusal.
    for (const auto& error : {analysis.error(), simulation.error(), preparation.error()}) {
        EXPECT_EQ(error.code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(error.message, expected);
    }
}

TEST_F(PreparedMerge, PlansFollowTheClassAndTheMergeResult) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    const std::string ahead = commit_file(repo, "ahead.txt", "a\n", "ahead");
    const std::string ahead_tree = rev_parse(repo, "HEAD^{tree}");
    // main goes back to the base, while the commit made above stays in the object database and is
    // reached by its id. That gives a source ahead of the target without a second branch.
    git_ok(repo, {"reset", "-q", "--hard", base});
    const auto attribution = fixed_attribution();
    // Plans hold whole seconds: 1700000000999 ms becomes 1700000000 and 1600000000500 ms becomes
    // 1600000000, with the remainder dropped. The offsets stay in minutes, unchanged.
    const GitPreparedSignature author{"Ann Author", "ann@example.com", 1700000000, 120};
    const GitPreparedSignature committer{"Carl Committer", "carl@example.com", 1600000000, -60};

    struct Case {
        std::string name;
        std::string expected_head, source;
        bool force;
        GitPreparedMerge plan;
    };
    // The last two rows use the same pair of commits and differ only in the force flag. Without it
    // the plan needs no data; with it the plan freezes a merge commit whose tree is the source's,
    // since the target adds nothing to a fast-forward.
    const std::vector<Case> cases{
        {"same commit", base, base, false, {GitPreparedMerge::UpToDate{}}},
        {"fast-forward", base, ahead, false, {GitPreparedMerge::FastForward{}}},
        {"fast-forward with a merge commit", base, ahead, true, {GitPreparedCommit{ahead_tree, author, committer}}},
    };
    for (const Case& c : cases) {
        auto plan = git.prepare_merge_upstream_mode_checked(repo, "main", c.expected_head, c.source, c.force, attribution);
        ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message;
        EXPECT_EQ(*plan, c.plan) << c.name;
    }
    git_ok(repo, {"reset", "-q", "--hard", ahead});
    // Now the roles are turned round: the branch already contains the source. That counts as up to
    // date although the two ids differ.
    auto behind = git.prepare_merge_upstream_checked(repo, "main", ahead, base, std::nullopt);
    ASSERT_TRUE(behind.has_value());
    EXPECT_EQ(*behind, (GitPreparedMerge{GitPreparedMerge::UpToDate{}})) << "a target ahead of the source";
    EXPECT_EQ(rev_parse(repo, "main"), ahead) << "preparation moves nothing";
}

TEST_F(PreparedMerge, GeneratedMetadataConflictsResolveToTheTargetOnlyWithTheSameManifest) {
    const auto same = generated_metadata_conflict("same", false);
    auto simulated = git.merge_simulate(same.repo, same.ours, same.theirs);
    ASSERT_TRUE(simulated.has_value());
    // The simulation reports the plain Git conflicts, including the modify/delete pair on b.yaml.
    // The rule that settles generated metadata belongs to preparation, so these same commits get a
    // commit plan below.
    EXPECT_EQ(*simulated, std::optional<Strings>(Strings{"qov.conf/markers/a.yaml", "qov.conf/markers/b.yaml",
                                                         "qov.conf/qov.lock.yml"}));
    auto plan = git.prepare_merge_upstream_checked(same.repo, "main", same.ours, same.theirs, fixed_attribution());
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_TRUE(std::holds_alternative<GitPreparedCommit>(plan->plan));
    // The merged tree is already an object in the repository once preparation returns, which is
    // why git can list and show it before anything has been executed.
    const std::string tree = std::get<GitPreparedCommit>(plan->plan).tree_oid;
    EXPECT_EQ(git_ok(same.repo, {"ls-tree", "-r", "--name-only", tree}),
              "README\nours.txt\nqov.conf/markers/a.yaml\nqov.conf/qov.lock.yml\nqov.conf/qov.yml\ntheirs.txt")
        << "the marker that only the source still has is gone";
    // The lock file and marker a.yaml carry the target's bytes whole, with no conflict markers and
    // no mixture of both sides.
    EXPECT_EQ(git_ok(same.repo, {"show", tree + ":qov.conf/qov.lock.yml"}), "lock ours");
    EXPECT_EQ(git_ok(same.repo, {"show", tree + ":qov.conf/markers/a.yaml"}), "marker ours");
    EXPECT_TRUE(git.validate_prepared_merge_upstream_state(same.repo, "main", same.ours, same.theirs, *plan).has_value());

    auto merged = git.execute_prepared_merge_upstream_checked(same.repo, "main", same.ours, same.theirs, "merge", *plan);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    // Execution must commit the planned tree and also write it to disk. The two file checks cover
    // one path resolved to the target and one that came only from the source.
    EXPECT_EQ(rev_parse(same.repo, "HEAD^{tree}"), tree);
    EXPECT_EQ(read_file(same.repo / "qov.conf/qov.lock.yml"), "lock ours\n");
    EXPECT_EQ(read_file(same.repo / "theirs.txt"), "theirs\n");

    // The same three conflicts, but the source also changed qov.yml. The metadata is then no
    // longer settled for the target, and the plan becomes a conflict although the manifest edit
    // itself merges cleanly.
    const auto differing = generated_metadata_conflict("differing", true);
    auto conflict = git.prepare_merge_upstream_checked(differing.repo, "main", differing.ours, differing.theirs,
                                                       std::nullopt);
    ASSERT_TRUE(conflict.has_value()) << conflict.error().message;
    EXPECT_EQ(*conflict, (GitPreparedMerge{GitPreparedMerge::Conflict{}}));
}

TEST_F(PreparedMerge, ReValidationRefusesAPlanThatNoLongerHolds) {
    const auto repo = repo_with_commit();
    const auto conflict = qov_test::make_conflict(repo);
    // Branches off the base with an unrelated file. Against main, "clean" is thus a true merge
    // without conflicts and "theirs" one with conflicts, so each kind of plan can be paired with
    // the wrong kind of source.
    git_ok(repo, {"checkout", "-q", "-b", "clean", conflict.base});
    const std::string clean = commit_file(repo, "clean.txt", "c\n", "clean change");
    git_ok(repo, {"checkout", "-q", "main"});
    // An existing tree that no merge here would produce: it is main's own tree, which lacks
    // clean.txt.
    const std::string any_tree = rev_parse(repo, "HEAD^{tree}");
    const GitPreparedSignature sig{"N", "n@x", 1, 0};

    struct Case {
        std::string name;
        std::string source;
        GitPreparedMerge plan;
        std::string detail;
    };
    // Each row is stale in one way, and the detail shows how far validation got. The malformed id
    // is not hexadecimal, while the missing one is well formed but names no object. The row with
    // the bad signature also carries the wrong tree, yet the signature is named, so that check
    // comes before the merged trees are compared.
    const std::vector<Case> cases{
        {"conflict plan, clean merge", clean, {GitPreparedMerge::Conflict{}}, "prepared conflict merge is now clean"},
        {"commit plan, conflicting merge", conflict.theirs, {GitPreparedCommit{any_tree, sig, sig}},
         "prepared clean merge now has conflicts"},
        {"commit plan, changed tree", clean, {GitPreparedCommit{any_tree, sig, sig}},
         "clean merge tree changed after intent persistence"},
        {"commit plan, malformed tree", clean, {GitPreparedCommit{"xyz", sig, sig}},
         "recorded tree object id is malformed"},
        {"commit plan, missing tree", clean, {GitPreparedCommit{std::string(40, '1'), sig, sig}},
         "recorded tree object is unavailable"},
        {"commit plan, invalid signature", clean, {GitPreparedCommit{any_tree, GitPreparedSignature{"<", "n@x", 1, 0}, sig}},
         "frozen Git signature is invalid: git_identity.name contains characters Git signatures cannot represent"},
        {"fast-forward plan, true merge", clean, {GitPreparedMerge::FastForward{}}, "true-merge result class changed"},
        {"up-to-date plan, true merge", clean, {GitPreparedMerge::UpToDate{}}, "true-merge result class changed"},
        {"fast-forward plan, up to date", conflict.base, {GitPreparedMerge::FastForward{}}, "up-to-date result class changed"},
    };
    for (const Case& c : cases) {
        auto r = git.validate_prepared_merge_upstream_state(repo, "main", conflict.ours, c.source, c.plan);
        ASSERT_FALSE(r.has_value()) << c.name;
        // A plan that no longer fits has its own code, MergeRecoveryRequired. A branch that has
        // moved is reported as MergeDrift instead, so a caller can tell a changed outcome from a
        // changed starting point.
        EXPECT_EQ(r.error().code, ErrorCode::MergeRecoveryRequired) << c.name;
        EXPECT_EQ(r.error().message, intent_mismatch + c.detail) << c.name;
    }

    // The fast-forward classes, from the base.
    git_ok(repo, {"reset", "-q", "--hard", conflict.base});
    // From the base, the same source is a fast-forward. A commit plan is still allowed there, as a
    // forced merge commit, but only with the source's tree, and any_tree is another one.
    auto forced = git.validate_prepared_merge_upstream_state(repo, "main", conflict.base, clean,
                                                             {GitPreparedCommit{any_tree, sig, sig}});
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error().message, intent_mismatch + "forced merge-commit tree does not match the source tree");
    // A fast-forward cannot conflict, so a conflict plan is refused for its class alone.
    auto conflict_plan = git.validate_prepared_merge_upstream_state(repo, "main", conflict.base, clean,
                                                                    {GitPreparedMerge::Conflict{}});
    ASSERT_FALSE(conflict_plan.has_value());
    EXPECT_EQ(conflict_plan.error().message, intent_mismatch + "fast-forward result class changed");
}

TEST_F(PreparedMerge, PreparationRefusesAMovedBranchAndUntrackedFilesButNotIgnoredOnes) {
    const auto repo = repo_with_commit();
    const auto s = clean_true_merge(repo);

    // s.base was main's commit before clean_true_merge added "ours". Passing it as the expected
    // head imitates a caller whose view of the branch is one commit old.
    auto moved = git.prepare_merge_upstream_checked(repo, "main", s.base, s.theirs, std::nullopt);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(moved.error().message, "target branch 'main' changed before merge preparation; expected " + s.base);

    write_file(repo / ".gitignore", "*.log\n");
    // The ignore rule has to be committed first. Left untracked, .gitignore would itself make the
    // worktree unclean and hide what the build.log case is about. The commit also moves main, so
    // the expected head is read again.
    git_ok(repo, {"add", ".gitignore"});
    git_ok(repo, {"commit", "-q", "-m", "ignore logs"});
    const std::string head = rev_parse(repo, "HEAD");
    write_file(repo / "build.log", "ignored\n");
    auto ignored = git.prepare_merge_upstream_checked(repo, "main", head, s.theirs, std::nullopt);
    EXPECT_TRUE(ignored.has_value()) << ignored.error().message;

    // Nothing in the merge touches new.txt. It is refused all the same: the rule asks for a clean
    // worktree, not just for the absence of a collision.
    write_file(repo / "new.txt", "untracked\n");
    auto untracked = git.prepare_merge_upstream_checked(repo, "main", head, s.theirs, std::nullopt);
    ASSERT_FALSE(untracked.has_value());
    EXPECT_EQ(untracked.error().code, ErrorCode::DirtyMember);
    EXPECT_EQ(untracked.error().message, "merge requires a clean index and worktree");
    // The one-call form applies the same rule and must leave main where it was.
    auto pulled = git.merge_upstream(repo, "main", "theirs");
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().message, "merge requires a clean index and worktree");
    EXPECT_EQ(rev_parse(repo, "main"), head);
}

TEST_F(PreparedMerge, PlansWithExplicitTimesAreEqualAcrossPreparations) {
    const auto repo = repo_with_commit();
    const auto s = clean_true_merge(repo);
    // Both calls get the same explicit times, so the moment of preparation cannot enter the plan.
    // The comparison covers the tree id and both signatures.
    auto first = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
    auto second = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second);
}

TEST_F(PreparedMerge, ExecutingACommitPlanWritesExactlyThePlannedMergeCommit) {
    const auto repo = repo_with_commit();
    const auto s = clean_true_merge(repo);
    auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    const GitPreparedCommit prepared = std::get<GitPreparedCommit>(plan->plan);
    // The text has a body and no final newline. It must be stored byte for byte, which the raw
    // object check below and the matching calls rely on.
    const std::string message = "Merge theirs\n\nwith a body";

    auto merged = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, message, *plan);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    ASSERT_TRUE(merged->commit.has_value());
    const std::string commit = *merged->commit;
    EXPECT_EQ(*merged, (GitIntegrateResult{commit, true, {}}));
    EXPECT_EQ(rev_parse(repo, "main"), commit);
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P", commit}), s.ours + " " + s.theirs);
    // Second 1700000000 is 22:13:20 UTC on 14 November 2023; the 120 minutes of offset move the
    // shown time past midnight to the 15th. For the committer, 12:26:40 UTC less 60 minutes gives
    // 11:26:40.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%an <%ae> %at %ai", commit}),
              "Ann Author <ann@example.com> 1700000000 2023-11-15 00:13:20 +0200");
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%cn <%ce> %ct %ci", commit}),
              "Carl Committer <carl@example.com> 1600000000 2020-09-13 11:26:40 -0100");
    // A raw commit object has its headers, a blank line and then the message. The first "\n\n" is
    // that separator, and skipping two bytes lands on the message; the blank line inside the
    // message comes later and is not matched.
    EXPECT_EQ(git_ok(repo, {"cat-file", "commit", commit}).substr(git_ok(repo, {"cat-file", "commit", commit}).find("\n\n") + 2),
              message);
    EXPECT_EQ(rev_parse(repo, "HEAD^{tree}"), prepared.tree_oid);
    EXPECT_EQ(reflog_subject(repo), "qov merge");
    // The reflog entry is signed by the planned committer, not by the author or by the
    // repository's configured user.
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gn <%ge>", "refs/heads/main"}),
              "Carl Committer <carl@example.com>");
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");

    // Matching is exact: swapped parents or one more newline in the message give false. A text
    // that is no id also gives false and not an error, since no commit can have that name.
    EXPECT_TRUE(*git.commit_matches_merge(repo, commit, s.ours, s.theirs, message));
    EXPECT_FALSE(*git.commit_matches_merge(repo, commit, s.theirs, s.ours, message));
    EXPECT_FALSE(*git.commit_matches_merge(repo, commit, s.ours, s.theirs, message + "\n"));
    EXPECT_FALSE(*git.commit_matches_merge(repo, "not an id", s.ours, s.theirs, message));
    EXPECT_FALSE(*git.commit_matches_merge(dir("no-repository"), "not an id", s.ours, s.theirs, message))
        << "an id that names no commit is answered before the repository is opened";
    // A well-formed id has to be looked up, so a repository that cannot be opened is now an error
    // instead of a plain "no".
    EXPECT_FALSE(git.commit_matches_merge(dir("no-repository"), commit, s.ours, s.theirs, message).has_value());
    EXPECT_FALSE(*git.commit_matches_merge(repo, std::string(40, '0'), s.ours, s.theirs, message));
    EXPECT_TRUE(*git.commit_matches_prepared_merge(repo, commit, s.ours, s.theirs, message, prepared));
    // The stricter match also compares what the plan froze. One second on the committer's time is
    // enough to differ, and so is another tree, even though parents and message are the same.
    GitPreparedCommit later = prepared;
    later.committer.time_seconds += 1;
    EXPECT_FALSE(*git.commit_matches_prepared_merge(repo, commit, s.ours, s.theirs, message, later));
    GitPreparedCommit other_tree = prepared;
    other_tree.tree_oid = rev_parse(repo, s.ours + "^{tree}");
    EXPECT_FALSE(*git.commit_matches_prepared_merge(repo, commit, s.ours, s.theirs, message, other_tree));

    // main now stands at the merge commit and no longer at s.ours. The expected head fails, so
    // running a finished plan twice cannot stack a second merge on the first.
    auto again = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, message, *plan);
    ASSERT_FALSE(again.has_value()) << "a completed execution is refused by its re-validation";
    EXPECT_EQ(again.error().code, ErrorCode::MergeDrift);
}

TEST_F(PreparedMerge, ASignatureTheLibraryWouldWriteDifferentlyIsCaughtAfterWriting) {
    // The library stores a time before 1970 as an unsigned number; the commit it writes then
    // differs from the plan, and the branch must not move to it.
    const auto repo = repo_with_commit();
    const auto s = clean_true_merge(repo);
    OperationAttribution before_epoch = fixed_attribution();
    // One millisecond before the epoch has to be rounded down: the plan holds second -1, where
    // cutting the fraction off would give 0 and lose the sign.
    before_epoch.git_committer->time_ms = -1;
    auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, before_epoch);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(std::get<GitPreparedCommit>(plan->plan).committer.time_seconds, -1);
    auto refused = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message, "post-merge commit metadata does not match the checked merge plan");
    // The comparison with the plan happens before the checkout and the branch write, so a refusal
    // here leaves main, index and files as they were.
    EXPECT_EQ(rev_parse(repo, "main"), s.ours);
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

TEST_F(PreparedMerge, AForcedMergeCommitOfAFastForwardablePairHasTheSourceTree) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    const std::string source = commit_file(repo, "t.txt", "t\n", "theirs");
    git_ok(repo, {"checkout", "-q", "main"});
    // The flag asks for a merge commit even though main could simply move forward. The result has
    // two parents, the old head first, and exactly the source's tree, because the target has no
    // changes of its own.
    auto plan = git.prepare_merge_upstream_mode_checked(repo, "main", base, source, true, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    auto merged = git.execute_prepared_merge_upstream_checked(repo, "main", base, source, "no-ff", *plan);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P", "main"}), base + " " + source);
    EXPECT_EQ(rev_parse(repo, "main^{tree}"), rev_parse(repo, source + "^{tree}"));
    EXPECT_EQ(read_file(repo / "t.txt"), "t\n");
}

TEST_F(PreparedMerge, ExecutingAFastForwardOrUpToDatePlan) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    const std::string source = commit_file(repo, "t.txt", "t\n", "theirs");
    git_ok(repo, {"checkout", "-q", "main"});

    // The branch advanced after planning: refused before anything is touched.
    const std::string advanced = commit_file(repo, "m.txt", "m\n", "advanced");
    // The plan expects main at the base, but main has one more commit. The absence of t.txt shows
    // that the head is compared before the checkout begins.
    auto drift = git.execute_prepared_merge_upstream_checked(repo, "main", base, source, "m",
                                                             {GitPreparedMerge::FastForward{}});
    ASSERT_FALSE(drift.has_value());
    EXPECT_EQ(drift.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(rev_parse(repo, "main"), advanced);
    EXPECT_FALSE(std::filesystem::exists(repo / "t.txt"));
    // Puts main back at the base so that the same plan fits again.
    git_ok(repo, {"reset", "-q", "--hard", base});

    auto forward = git.execute_prepared_merge_upstream_checked(repo, "main", base, source, "m",
                                                               {GitPreparedMerge::FastForward{}});
    ASSERT_TRUE(forward.has_value()) << forward.error().message;
    // A fast-forward makes no commit, so the result names the source itself and the message "m"
    // appears nowhere; the reflog gets the engine's own text.
    EXPECT_EQ(*forward, (GitIntegrateResult{source, true, {}}));
    EXPECT_EQ(rev_parse(repo, "main"), source);
    EXPECT_EQ(reflog_subject(repo), "qov fast-forward");
    EXPECT_EQ(read_file(repo / "t.txt"), "t\n");

    // Up to date with the branch ahead of the source: the result names the branch's commit.
    auto up_to_date = git.execute_prepared_merge_upstream_checked(repo, "main", source, base, "m",
                                                                  {GitPreparedMerge::UpToDate{}});
    ASSERT_TRUE(up_to_date.has_value()) << up_to_date.error().message;
    // The arguments have changed places: main stands at the former source, and the base is now
    // what would be merged. The result still names a commit but reports no change.
    EXPECT_EQ(*up_to_date, (GitIntegrateResult{source, false, {}}));
    EXPECT_EQ(reflog_subject(repo), "qov fast-forward") << "nothing was written";

    // Even a plan that writes nothing insists on a clean worktree, so a caller gets the same
    // refusal whatever the class of the plan.
    write_file(repo / "README", "dirty\n");
    auto dirty = git.execute_prepared_merge_upstream_checked(repo, "main", source, base, "m",
                                                             {GitPreparedMerge::UpToDate{}});
    ASSERT_FALSE(dirty.has_value());
    EXPECT_EQ(dirty.error().code, ErrorCode::DirtyMember);
}

// The engine's checkouts leave the index as git leaves it: a whole tree cache of the tree checked
// out and stat data matching every file, so later reads of the member compare stat data only.
TEST_F(PreparedMerge, TheIndexAfterTheEnginesCheckoutHoldsTheTreeAndFreshStatData) {
    struct Case {
        std::string name;
        std::function<qov_core::Result<GitIntegrateResult>(const std::filesystem::path&, const qov_test::ConflictSetup&,
                                                           const std::string& source)>
            run;
    };
    const std::vector<Case> cases = {
        {"fast-forward plan",
         [&](const auto& repo, const auto& s, const std::string& source) {
             return git.execute_prepared_merge_upstream_checked(repo, "main", s.base, source, "m",
                                                                {GitPreparedMerge::FastForward{}});
         }},
        {"fast-forward",
         [&](const auto& repo, const auto&, const std::string& source) { return git.fast_forward(repo, "main", source); }},
        {"merge commit plan",
         [&](const auto& repo, const auto& s, const std::string&) -> qov_core::Result<GitIntegrateResult> {
             // The loop hands over main at the base, where merging would be a fast-forward. Moving
             // it to s.ours brings back the divergence that a merge commit plan needs. This case
             // merges s.theirs and does not use the source argument.
             git_ok(repo, {"reset", "-q", "--hard", s.ours});
             auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
             // The lambda passes the planning error on as its own result. Its return type is
             // spelled out because this return and the next one have different types.
             if (!plan) return std::unexpected(plan.error());
             return git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "merge", *plan);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit(c.name);
        // Spreads twelve files over three directories by i % 3: f0, f3, f6 and f9 go to d0, f1,
        // f4, f7 and f10 to d1, the rest to d2. The index's tree cache then has several subtrees
        // to get right.
        for (int i = 0; i < 12; ++i) write_file(repo / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "files"});
        const auto s = clean_true_merge(repo);
        // "ours" advanced main; the fast-forward cases start again from the base.
        git_ok(repo, {"reset", "-q", "--hard", s.base});
        git_ok(repo, {"checkout", "-q", "-b", "ahead", s.theirs});
        // For the fast-forward cases this leaves one directory with a changed file (d1), one with
        // an added file (d2) and one untouched (d0), so updated and kept parts of the tree cache
        // are both covered.
        write_file(repo / "d1/f1", "changed\n");
        write_file(repo / "d2/new", "new\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "ahead"});
        const std::string source = rev_parse(repo, "HEAD");
        git_ok(repo, {"checkout", "-q", "main"});

        auto done = c.run(repo, s, source);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        ASSERT_TRUE(done->changed);
        // diff-files compares the recorded stat data without refreshing the index. It has to run
        // before git status, which may refresh stale entries and so hide what the engine's
        // checkout left.
        EXPECT_EQ(git_ok(repo, {"diff-files", "--name-only"}), "") << "stat data differs from the files";
        RepoPtr handle = open_repo(repo).value();
        const auto scanned = worktree_scan::changes_when_nothing_staged(handle.get());
        // A missing value means that the quick scan could not be used at all; an empty list means
        // that it ran and found nothing changed. The test needs the second answer, so both are
        // checked.
        ASSERT_TRUE(scanned.has_value()) << "the index's tree cache is not HEAD's whole tree";
        EXPECT_TRUE(scanned->empty());
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
    }
}

TEST_F(PreparedMerge, ACheckoutOfThePlanStoppedPartWayIsFinishedAndNoOtherChangeIs) {
    // A process killed inside the plan's checkout leaves files of the planned tree written (and,
    // once the checkout is done, the index too) with the branch where it was. Running the plan
    // again finishes it; a change that is not on the way to the planned tree is the user's and
    // is refused before anything is touched.
    struct Case {
        std::string name;
        bool fast_forward;
        std::function<void(const std::filesystem::path&)> left;
        bool finished;
    };
    // The planned file holds "t\n". What a killed write leaves is a beginning of that: nothing,
    // "t" or the whole. "t\nmore\n" runs past it and "x" departs from it, so those belong to
    // someone else and must be kept.
    const std::vector<Case> cases{
        {"merge commit, the new file written", false, [](const auto& r) { write_file(r / "theirs.txt", "t\n"); }, true},
        {"merge commit, the new file written and staged", false,
         [](const auto& r) {
             write_file(r / "theirs.txt", "t\n");
             git_ok(r, {"add", "theirs.txt"});
         },
         true},
        {"fast-forward, the new file written", true, [](const auto& r) { write_file(r / "theirs.txt", "t\n"); }, true},
        // Killed while the checkout wrote the file: empty, or the start of its content.
        {"merge commit, the new file cut short", false, [](const auto& r) { write_file(r / "theirs.txt", "t"); }, true},
        {"fast-forward, the new file left empty", true, [](const auto& r) { write_file(r / "theirs.txt", ""); }, true},
        {"the new file holding its content and more", false,
         [](const auto& r) { write_file(r / "theirs.txt", "t\nmore\n"); }, false},
        {"the new file holding the start of other content", false,
         [](const auto& r) { write_file(r / "theirs.txt", "x"); }, false},
        {"the new file with other content", false, [](const auto& r) { write_file(r / "theirs.txt", "mine\n"); }, false},
        {"the new file staged with other content", false,
         [](const auto& r) {
             // The wrong content is staged first and the planned bytes are then written to disk. A
             // check of the file alone would accept this; the staged blob gives it away.
             write_file(r / "theirs.txt", "mine\n");
             git_ok(r, {"add", "theirs.txt"});
             write_file(r / "theirs.txt", "t\n");
         },
         false},
        {"the new file written and a tracked file edited", false,
         [](const auto& r) {
             write_file(r / "theirs.txt", "t\n");
             write_file(r / "ours.txt", "edited\n");
         },
         false},
        {"the new file written and another one beside it", false,
         [](const auto& r) {
             write_file(r / "theirs.txt", "t\n");
             write_file(r / "extra.txt", "x\n");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the case name up to its comma and adds the row number, giving "merge commit0" for
        // the first row. The number keeps directories apart when names start alike. It comes from
        // the address of c, so c must stay a reference into the vector and not a copy.
        const auto repo = repo_with_commit(c.name.substr(0, c.name.find(',')) + std::to_string(&c - cases.data()));
        const qov_test::ConflictSetup s = c.fast_forward ? fast_forward(repo) : clean_true_merge(repo);
        auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        // Recorded before the interruption, so a finished run can be shown to add exactly one
        // entry on top.
        const std::string reflog = git_ok(repo, {"reflog", "--format=%gs", "refs/heads/main"});
        c.left(repo);
        // Status and content are taken after the leftovers are in place. A refusal must keep
        // precisely these, not bring back the clean state from before them.
        const std::string status = git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});
        const std::string held = read_file(repo / "theirs.txt");

        const auto ran = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan);
        if (!c.finished) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(ran.error().code, ErrorCode::DirtyMember);
            EXPECT_EQ(rev_parse(repo, "main"), s.ours);
            EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), status);
            EXPECT_EQ(read_file(repo / "theirs.txt"), held);
            continue;
        }
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        EXPECT_EQ(rev_parse(repo, "main"), *ran->commit);
        if (c.fast_forward) {
            EXPECT_EQ(*ran->commit, s.theirs);
        } else {
            // A merge commit gets a new id, so the finished run is judged by its tree; the
            // fast-forward above can be compared with the source commit directly.
            EXPECT_EQ(rev_parse(repo, "HEAD^{tree}"), std::get<GitPreparedCommit>(plan->plan).tree_oid);
        }
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(git_ok(repo, {"reflog", "--format=%gs", "refs/heads/main"}),
                  (c.fast_forward ? "qov fast-forward\n" : "qov merge\n") + reflog);
    }
}

TEST_F(PreparedMerge, ExecutingAConflictPlanLeavesTheNativeConflictedMerge) {
    const auto repo = repo_with_commit();
    const auto c = qov_test::make_conflict(repo);
    auto plan = git.prepare_merge_upstream_checked(repo, "main", c.ours, c.theirs, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    // The plan for a conflict carries no paths. They are found again when the merge runs and come
    // back in its result.
    ASSERT_EQ(*plan, (GitPreparedMerge{GitPreparedMerge::Conflict{}}));

    auto stopped = git.execute_prepared_merge_upstream_checked(repo, "main", c.ours, c.theirs, "m", *plan);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    // Stopping at a conflict is a successful outcome of the call: no commit, no change of the
    // branch, and the paths left for the user to resolve.
    EXPECT_EQ(*stopped, (GitIntegrateResult{std::nullopt, false, {"conflict.txt"}}));
    auto state = git.merge_state(repo);
    ASSERT_TRUE(state.has_value()) << state.error().message;
    // The recorded state names the merged commit and the open paths, so a later call can pick up
    // the merge from the repository alone.
    EXPECT_EQ(*state, (std::optional<GitNativeMergeState>(GitNativeMergeState{c.theirs, {"conflict.txt"}})));
    EXPECT_EQ(read_file(repo / ".git/MERGE_HEAD"), c.theirs + "\n");
    EXPECT_EQ(rev_parse(repo, "main"), c.ours);
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock")) << "the lock is released";
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "UU conflict.txt");
}

TEST_F(PreparedMerge, AConflictingMergeKilledWhileWritingAConflictedFileIsMergedAgain) {
    // The native merge writes its state files, then the files it adds, then each conflicted file,
    // then the index, each state and conflicted file through a lock file beside it that it renames
    // into place. A process killed inside such a write leaves the lock file: the merge's own, when
    // it holds the start of what the merge writes there. Anything else is refused with the
    // repository left as it was.
    struct Case {
        // left turns the prepared repository into one that a killed run, or somebody else, could
        // have left. Its second argument is conflict.txt as an undisturbed merge writes it,
        // markers included.
        std::string name;
        std::function<void(const std::filesystem::path&, const std::string& marked)> left;
        bool merged_again;
    };
    const auto lock = [](const std::filesystem::path& r, const std::string& bytes) {
        // This lock lies beside the conflicted file in the worktree, not under .git, so status
        // shows it as an untracked file unless the engine recognises it.
        write_file(r / "conflict.txt.lock", bytes);
    };
    // Where a run killed before the merge wrote its first state file leaves the repository.
    const auto before_state_files = [](const std::filesystem::path& r) {
        for (const char* name : {"ORIG_HEAD", "MERGE_HEAD", "MERGE_MODE", "MERGE_MSG"}) {
            std::filesystem::remove(r / ".git" / name);
        }
        // State files are written before added files. With no state file there yet, added.txt
        // cannot exist either, so it has to go as well for the picture to be consistent.
        std::filesystem::remove(r / "added.txt");
    };
    const std::vector<Case> cases{
        {"no conflicted file begun", [](const auto&, const auto&) {}, true},
        {"the lock holding all of the marked file", [&](const auto& r, const auto& m) { lock(r, m); }, true},
        {"the lock holding the start of it", [&](const auto& r, const auto& m) { lock(r, m.substr(0, 9)); }, true},
        {"the lock left empty", [&](const auto& r, const auto&) { lock(r, ""); }, true},
        // The run killed inside the merge also held the branch's lock, never written, and the index's.
        {"the branch's and the index's locks left too",
         [&](const auto& r, const auto& m) {
             lock(r, m.substr(0, 9));
             write_file(r / ".git/refs/heads/main.lock", "");
             // "DIRC" is the signature at the start of a Git index file, so this is an index write
             // cut off after four bytes.
             write_file(r / ".git/index.lock", "DIRC");
         },
         true},
        // Killed while the merge wrote its state files, each through a lock file it renames into place.
        {"killed before any state file, ORIG_HEAD's lock left empty",
         [&](const auto& r, const auto&) {
             before_state_files(r);
             write_file(r / ".git/ORIG_HEAD.lock", "");
             write_file(r / ".git/refs/heads/main.lock", "");
         },
         true},
        {"killed writing the mode, its lock holding it",
         [&](const auto& r, const auto&) {
             // The merge writes ORIG_HEAD and MERGE_HEAD before the mode, and the message after
             // it. Being killed at the mode therefore leaves the first two in place, the mode only
             // in its lock, and neither message nor added file.
             std::filesystem::remove(r / ".git/MERGE_MODE");
             std::filesystem::remove(r / ".git/MERGE_MSG");
             std::filesystem::remove(r / "added.txt");
             write_file(r / ".git/MERGE_MODE.lock", "no-ff");
             write_file(r / ".git/refs/heads/main.lock", "");
         },
         true},
        {"killed appending the conflicts to the message",
         [&](const auto& r, const auto&) {
             std::filesystem::remove(r / "added.txt");
             const std::string message = read_file(r / ".git/MERGE_MSG");
             // The lock lacks the message's last three bytes, so it is a true beginning of what
             // the merge writes there and can be recognised as its own.
             write_file(r / ".git/MERGE_MSG.lock", message.substr(0, message.size() - 3));
             write_file(r / ".git/refs/heads/main.lock", "");
         },
         true},
        // The killed run held the branch's lock for its whole step: a state file's lock without it
        // is no proof of that run.
        {"ORIG_HEAD's lock left empty without the branch's",
         [&](const auto& r, const auto&) {
             before_state_files(r);
             write_file(r / ".git/ORIG_HEAD.lock", "");
         },
         false},
        {"a state file's lock holding other bytes",
         [&](const auto& r, const auto&) {
             before_state_files(r);
             write_file(r / ".git/ORIG_HEAD.lock", rev_parse(r, "theirs") + "\n");
         },
         false},
        {"a branch lock naming a commit",
         [&](const auto& r, const auto& m) {
             lock(r, m);
             // A conflict stop does not move the branch, so the killed run's lock on it would be
             // empty. One that holds a commit id belongs to a different update and must survive.
             write_file(r / ".git/refs/heads/main.lock", rev_parse(r, "theirs") + "\n");
         },
         false},
        {"the lock holding other bytes", [&](const auto& r, const auto&) { lock(r, "mine\n"); }, false},
        {"the lock holding the marked file and more", [&](const auto& r, const auto& m) { lock(r, m + "x"); }, false},
        {"a lock beside a file without a conflict",
         [](const auto& r, const auto&) { write_file(r / "added.txt.lock", "added\n"); }, false},
        {"the added file edited",
         [&](const auto& r, const auto& m) {
             lock(r, m);
             write_file(r / "added.txt", "mine\n");
         },
         false},
        {"a file the merge does not write",
         [&](const auto& r, const auto& m) {
             lock(r, m);
             write_file(r / "extra.txt", "x\n");
         },
         false},
        {"the index changed",
         [&](const auto& r, const auto& m) {
             lock(r, m);
             // The merge writes the index last, after the conflicted files. A staged added.txt
             // next to an unfinished conflict.txt.lock cannot come from it.
             git_ok(r, {"add", "added.txt"});
         },
         false},
        {"a conflict style the lock's bytes are not written in",
         [&](const auto& r, const auto& m) {
             lock(r, m);
             // The diff3 style also puts the base version between the markers. Merging now would
             // give other bytes than the lock holds, so the lock no longer counts as the start of
             // this merge's output.
             git_ok(r, {"config", "merge.conflictstyle", "diff3"});
         },
         false},
    };
    const std::vector<std::string> state_files{"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "ORIG_HEAD"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit("killed-conflict-" + std::to_string(&c - cases.data()));
        auto s = qov_test::make_conflict(repo);
        git_ok(repo, {"checkout", "-q", "theirs"});
        // Replaces the source by a commit that also adds a file. The merge then has a conflicted
        // path and a clean one, and s.theirs must name this newer commit before the plan is made.
        s.theirs = commit_file(repo, "added.txt", "added\n", "added");
        git_ok(repo, {"checkout", "-q", "main"});
        auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, std::nullopt);
        ASSERT_TRUE(plan.has_value()) << plan.error().message;

        // What the undisturbed merge writes, then its state files put over the checkout it began from.
        ASSERT_TRUE(git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan));
        // Taken from a real run, so the cases compare with the bytes the engine itself produces
        // and not with markers written by hand.
        const std::string marked = read_file(repo / "conflict.txt");
        std::map<std::string, std::string> state;
        for (const std::string& name : state_files) state[name] = read_file(repo / ".git" / name);
        // The abort restores files and index and removes the state files, which is why they were
        // read first. Putting them back, with added.txt untracked, gives the moment before the
        // first conflicted file is written.
        git_ok(repo, {"merge", "--abort"});
        for (const auto& [name, bytes] : state) write_file(repo / ".git" / name, bytes);
        write_file(repo / "added.txt", "added\n");
        c.left(repo, marked);
        const std::string status = git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});
        // Some cases remove MERGE_HEAD. A refusal must neither create nor delete it, so its
        // presence is noted before the call.
        const bool merging = std::filesystem::exists(repo / ".git/MERGE_HEAD");

        const auto ran = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan);
        // Holds on both paths: a conflict stop and a refusal alike leave the branch at its old
        // commit.
        EXPECT_EQ(rev_parse(repo, "main"), s.ours);
        if (!c.merged_again) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), status);
            EXPECT_EQ(std::filesystem::exists(repo / ".git/MERGE_HEAD"), merging);
            if (merging) {
                EXPECT_EQ(read_file(repo / ".git/MERGE_HEAD"), state["MERGE_HEAD"]);
            }
            continue;
        }
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        EXPECT_EQ(*ran, (GitIntegrateResult{std::nullopt, false, {"conflict.txt"}}));
        // The added file is staged and the conflict is unmerged, with no lock listed as untracked:
        // the same end as a run that was never interrupted.
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), "A  added.txt\nUU conflict.txt");
        EXPECT_EQ(read_file(repo / "conflict.txt"), marked);
        for (const std::string name : {"refs/heads/main", "index", "ORIG_HEAD", "MERGE_HEAD", "MERGE_MODE", "MERGE_MSG"}) {
            EXPECT_FALSE(std::filesystem::exists(repo / ".git" / (name + ".lock"))) << name;
        }
        EXPECT_EQ(read_file(repo / ".git/MERGE_MSG"), state["MERGE_MSG"]);
    }
}

TEST_F(PreparedMerge, TheLockFilesOfAFastForwardOrMergeCommitKilledBeforeItMovedTheBranchAreSettled) {
    // The branch's lock is taken empty before the checkout and written with the step's result just
    // before its rename; the checkout writes the index through its own lock last. A run killed in
    // between leaves them beside a checkout part way or done: running the plan again settles them
    // and ends where an undisturbed run does. Any other lock, or a repository the killed run would
    // not have left so, keeps the library's lock failure and its advice, and nothing is touched.
    struct Case {
        // left gets the id that an undisturbed run puts on the branch, since a killed run may
        // already have written it into the branch's lock.
        std::string name;
        bool fast_forward;
        std::function<void(const std::filesystem::path&, const std::string& result)> left;
        bool settled;
        std::string named_lock;  // the refusal's lock file, when refused
    };
    const std::string branch_lock = ".git/refs/heads/main.lock";
    // One of the file's two bytes: a write cut off midway. The helper after it stands for a
    // checkout that is complete, index included.
    const auto written = [](const std::filesystem::path& r) { write_file(r / "theirs.txt", "t"); };
    const auto checked_out = [](const std::filesystem::path& r) {
        write_file(r / "theirs.txt", "t\n");
        git_ok(r, {"add", "theirs.txt"});
    };
    const auto lock = [&](const std::filesystem::path& r, const std::string& bytes) { write_file(r / branch_lock, bytes); };
    std::vector<Case> cases;
    // Runs the same four interruptions for both classes. The stored lambdas capture by reference
    // and are called after this loop has ended, so they may use the helpers declared above it but
    // not kind or ff.
    for (const bool ff : {true, false}) {
        const std::string kind = ff ? "fast-forward, " : "merge commit, ";
        cases.push_back({kind + "a file begun and the branch lock empty", ff,
                         [&](const auto& r, const auto&) {
                             written(r);
                             lock(r, "");
                         },
                         true, ""});
        cases.push_back({kind + "the checkout done but for the index, both locks left", ff,
                         [&](const auto& r, const auto&) {
                             // The files are done but theirs.txt is not staged, because the index
                             // is still in its own lock. Both locks have to be recognised together
                             // for the run to go on.
                             write_file(r / "theirs.txt", "t\n");
                             lock(r, "");
                             write_file(r / ".git/index.lock", "DIRC");
                         },
                         true, ""});
        cases.push_back({kind + "the checkout done and the branch lock naming the result", ff,
                         [&](const auto& r, const auto& result) {
                             // The id goes into the lock only after the checkout is complete, so
                             // this leftover comes with a staged file. What remains is the move of
                             // the branch.
                             checked_out(r);
                             lock(r, result + "\n");
                         },
                         true, ""});
        cases.push_back({kind + "nothing written yet but the branch lock", ff,
                         [&](const auto& r, const auto&) { lock(r, ""); }, true, ""});
    }
    cases.push_back({"a branch lock naming another commit", false,
                     [&](const auto& r, const auto&) {
                         // For a merge commit the branch would get the new commit, not the source.
                         // A lock naming "theirs" is thus not this plan's, though the checkout
                         // looks finished.
                         checked_out(r);
                         lock(r, rev_parse(r, "theirs") + "\n");
                     },
                     false, branch_lock});
    cases.push_back({"a branch lock naming the result with more after it", true,
                     [&](const auto& r, const auto& result) {
                         // The lock starts with the right line but goes on after it. Its content
                         // must match as a whole; a matching beginning is not enough.
                         checked_out(r);
                         lock(r, result + "\nx");
                     },
                     false, branch_lock});
    cases.push_back({"HEAD on another branch at the same commit", true,
                     [&](const auto& r, const auto&) {
                         // The plan is for main, and its checkout belongs to a worktree on main.
                         // With HEAD on "other" the half-written file cannot be credited to that
                         // run, even though both branches name the same commit.
                         git_ok(r, {"checkout", "-q", "-b", "other"});
                         written(r);
                         lock(r, "");
                     },
                     false, branch_lock});
    cases.push_back({"a tracked file edited", false,
                     [&](const auto& r, const auto&) {
                         // The begun file and the empty lock alone would be settled, as in the
                         // loop above. The edit to ours.txt, which this checkout does not write,
                         // is what turns the case into a refusal.
                         written(r);
                         write_file(r / "ours.txt", "edited\n");
                         lock(r, "");
                     },
                     false, branch_lock});
    cases.push_back({"a file the checkout does not write", true,
                     [&](const auto& r, const auto&) {
                         written(r);
                         write_file(r / "extra.txt", "x\n");
                         lock(r, "");
                     },
                     false, branch_lock});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit("killed-checkout-" + std::to_string(&c - cases.data()));
        const qov_test::ConflictSetup s = c.fast_forward ? fast_forward(repo) : clean_true_merge(repo);
        auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        // What the undisturbed run makes, then the branch put back where the plan found it.
        const auto undisturbed = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan);
        ASSERT_TRUE(undisturbed.has_value()) << undisturbed.error().message;
        const std::string result = *undisturbed->commit;
        // Takes branch, index and files back to the planned start. The reset adds a reflog entry
        // of its own, so the log is read after it.
        git_ok(repo, {"reset", "-q", "--hard", s.ours});
        const std::string reflog = git_ok(repo, {"reflog", "--format=%gs", "refs/heads/main"});
        c.left(repo, result);
        const std::string status = git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});
        const std::string lock_bytes = read_file(repo / branch_lock);

        const auto ran = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan);
        if (!c.settled) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(ran.error().code, ErrorCode::GitCommandFailed);
            // The advice must give the full path of the lock that is in the way, so that the user
            // can find and judge it.
            EXPECT_NE(ran.error().message.find("remove '" + (repo / c.named_lock).string() +
                                               "', which a Git process that was killed"),
                      std::string::npos)
                << ran.error().message;
            EXPECT_EQ(rev_parse(repo, "main"), s.ours);
            EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), status);
            // The refused lock keeps its bytes as well as its place; status would not show a
            // change under .git.
            EXPECT_EQ(read_file(repo / branch_lock), lock_bytes);
            continue;
        }
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        // Equality includes the commit id. That works for merge commits because the tree, parents,
        // message and both fixed signatures are the same as in the first run.
        EXPECT_EQ(*ran, *undisturbed);
        EXPECT_EQ(rev_parse(repo, "main"), result);
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(git_ok(repo, {"reflog", "--format=%gs", "refs/heads/main"}),
                  (c.fast_forward ? "qov fast-forward\n" : "qov merge\n") + reflog);
        EXPECT_FALSE(std::filesystem::exists(repo / branch_lock));
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/index.lock"));
    }
}

TEST_F(PreparedMerge, ALockFileALiveProcessHoldsOpenIsNeverSettled) {
    // The branch's lock or the index's, held open by a descriptor of a live process (this one),
    // beside a checkout the killed run could have left: refused with the lock's advice, and the
    // lock and the repository stay as they were.
    for (const std::string lock : {".git/refs/heads/main.lock", ".git/index.lock"}) {
        SCOPED_TRACE(lock);
        // The two lock paths are 25 and 15 characters long, so their lengths are enough to give
        // each pass its own directory.
        const auto repo = repo_with_commit("held-open-" + std::to_string(lock.size()));
        const auto s = clean_true_merge(repo);
        auto plan = git.prepare_merge_upstream_checked(repo, "main", s.ours, s.theirs, fixed_attribution());
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        // Left with an empty branch lock, a begun or complete checkout like this is what the
        // previous test sees settled. For that lock, the open descriptor is the difference that
        // forces the refusal.
        write_file(repo / "theirs.txt", "t\n");
        write_file(repo / lock, "");
        // Reading is enough to count as holding the file. O_CLOEXEC keeps the git programs started
        // below from inheriting the descriptor, so this process stays its only holder; it must
        // remain open until the engine has answered.
        const int held = ::open((repo / lock).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string status = git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});

        const auto ran = git.execute_prepared_merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", *plan);
        ::close(held);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().code, ErrorCode::GitCommandFailed);
        EXPECT_NE(ran.error().message.find("remove '" + (repo / lock).string() + "'"), std::string::npos)
            << ran.error().message;
        // The lock must still be there after the holder has closed it: the refused run may not
        // remove it late.
        EXPECT_TRUE(std::filesystem::exists(repo / lock));
        EXPECT_EQ(rev_parse(repo, "main"), s.ours);
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), status);
    }
}

TEST_F(PreparedMerge, OneCallMergesAndTheirRefusals) {
    const auto repo = repo_with_commit();
    const auto s = clean_true_merge(repo);

    // The length is given because a plain C string would end at the NUL and lose the byte under
    // test. The directory is no repository, which shows how early the message is checked.
    auto nul = git.execute_prepared_merge_upstream_checked(dir("not-a-repository"), "main", s.ours, s.theirs,
                                                           std::string("a\0b", 3), {GitPreparedMerge::FastForward{}});
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().code, ErrorCode::InvalidRequest) << "refused before the repository is opened";
    EXPECT_EQ(nul.error().message, "merge commit message contains a NUL byte");

    // Git itself would accept seven characters as an abbreviation. The engine wants full ids, so
    // that a plan cannot come to mean another commit when more objects appear.
    auto abbreviated = git.prepare_merge_upstream_checked(repo, "main", s.ours.substr(0, 7), s.theirs, std::nullopt);
    ASSERT_FALSE(abbreviated.has_value());
    EXPECT_EQ(abbreviated.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(abbreviated.error().message,
              "object id '" + s.ours.substr(0, 7) + "' is not a full id in the repository object format");
    // 64 hexadecimal digits is the length of a SHA-256 id, while this repository's ids have 40.
    auto sha256 = git.merge_simulate(repo, std::string(64, 'a'), s.theirs);
    ASSERT_FALSE(sha256.has_value()) << "a SHA-256 id in a SHA-1 repository";
    EXPECT_EQ(sha256.error().code, ErrorCode::GitCommandFailed);

    // Someone else holds the branch's lock: a live process has it open.
    write_file(repo / ".git/refs/heads/main.lock", "");
    // The open descriptor marks the lock as in use. An empty lock with nobody behind it could be
    // taken for the remains of a killed run.
    const int held = ::open((repo / ".git/refs/heads/main.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto locked = git.merge_upstream_checked(repo, "main", s.ours, s.theirs, "m", std::nullopt);
    ::close(held);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(rev_parse(repo, "main"), s.ours);
    // Removed by hand, because the refusal leaves it in place and the next merge needs the same
    // lock.
    std::filesystem::remove(repo / ".git/refs/heads/main.lock");

    auto merged = git.merge_upstream(repo, "main", "theirs");
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    EXPECT_EQ(rev_parse(repo, "main"), *merged->commit);
    // With no message given, the text is built from the two names as they were passed.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%B", "main"}), "Merge theirs into main");
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P", "main"}), s.ours + " " + s.theirs);
}

// Covers replaying a branch on top of another. Outcomes use the same result type as merges: a
// commit and a changed flag, or the conflicting paths.
class RebaseOnto : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();
};

TEST_F(RebaseOnto, UpToDateNamesTheBranchsCommitAndFastForwardMoves) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    const std::string ahead = commit_file(repo, "a.txt", "a\n", "ahead");
    // The base is an ancestor of main, so there is nothing to replay. The result names main's own
    // commit, not the upstream that was passed.
    auto contained = git.rebase_onto(repo, "main", base);
    ASSERT_TRUE(contained.has_value()) << contained.error().message;
    EXPECT_EQ(*contained, (GitIntegrateResult{ahead, false, {}})) << "HEAD is ahead of the upstream";

    // "up" is created before main's next commit and so falls one behind it. With no commits of its
    // own, rebasing it onto main only moves it forward, and no commit is rewritten.
    git_ok(repo, {"branch", "up"});
    const std::string up = commit_file(repo, "b.txt", "b\n", "more");
    git_ok(repo, {"checkout", "-q", "up"});
    auto forward = git.rebase_onto(repo, "up", "main");
    ASSERT_TRUE(forward.has_value()) << forward.error().message;
    EXPECT_EQ(*forward, (GitIntegrateResult{up, true, {}}));
    EXPECT_EQ(rev_parse(repo, "up"), up);
}

TEST_F(RebaseOnto, ReplaysTheBranchOntoTheUpstream) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"checkout", "-q", "-b", "up"});
    const std::string up = commit_file(repo, "u.txt", "u\n", "upstream");
    git_ok(repo, {"checkout", "-q", "main"});
    // Two commits, so that the order of replay can be seen as well as the fact of it.
    commit_file(repo, "m1.txt", "1\n", "mine one");
    commit_file(repo, "m2.txt", "2\n", "mine two");

    auto rebased = git.rebase_onto(repo, "main", "up");
    ASSERT_TRUE(rebased.has_value()) << rebased.error().message;
    ASSERT_TRUE(rebased->commit.has_value());
    EXPECT_EQ(rev_parse(repo, "main"), *rebased->commit);
    // Exactly two steps back from the new tip lies the upstream commit, so both commits were
    // replayed on it and nothing else came in between.
    EXPECT_EQ(rev_parse(repo, "main~2"), up);
    EXPECT_EQ(git_ok(repo, {"log", "--format=%s|%an|%cn", "-2", "main"}),
              "mine two|Qov Test|qov\nmine one|Qov Test|qov")
        << "authors and messages kept, the fallback identity commits";
    // HEAD must name the branch again and not a bare commit, otherwise the user's next commit
    // would not land on main.
    EXPECT_EQ(git_ok(repo, {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

TEST_F(RebaseOnto, StopsAtAConflictWithTheRebaseInProgress) {
    const auto repo = repo_with_commit();
    const auto c = qov_test::make_conflict(repo);
    auto stopped = git.rebase_onto(repo, "main", "theirs");
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    // As with merges, a conflict is a normal result and not an error: no commit, no change, and
    // the path to resolve.
    EXPECT_EQ(*stopped, (GitIntegrateResult{std::nullopt, false, {"conflict.txt"}}));
    auto state = git.repository_state(repo);
    ASSERT_TRUE(state.has_value());
    // The rebase stays open in the repository, so it can be continued or aborted later. The branch
    // still has its old commit at this point, which keeps aborting simple.
    EXPECT_EQ(*state, GitRepositoryState::RebaseMerge);
    EXPECT_EQ(rev_parse(repo, "main"), c.ours) << "the branch has not moved";
}

}  // namespace
