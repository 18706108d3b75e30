/*
 * Exercises the operations that commit, verify and roll back qov.conf files and staged bootstrap
 * files on a workspace root's branch. A typical test builds a repository with root(), records the
 * commit HEAD names, calls the shared git object with that id as the expected head, and compares
 * the result with a refusal text or a commit. What the call did is then read back through Git
 * commands run by the helpers and through images of the repository, so the code under test is not
 * its own witness. Later steps in a test often rely on the state earlier ones left, which makes
 * their order part of the test.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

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

using qov_git_test::outcome;
using qov_git_test::refusal;

// The text is copied into the candidate's own Bytes by its length, so a temporary may be passed
// and the candidate does not refer back to it.
GitCandidateFile candidate(const std::string& path, std::string_view contents) {
    return GitCandidateFile{path, Bytes(contents.begin(), contents.end())};
}
// Expected hashes are computed from the same text a test stages or submits, so changing that text
// needs no digest edited by hand.
std::string sha256(std::string_view contents) { return qov_core::model::hex_digest(qov_core::model::sha256(contents)); }

// Subject, blank line, trailer and final newline all matter: verify and rollback are given this
// text again and refuse a commit whose message differs from it by even one added character.
const std::string message = "qov merge: feature\n\nQOV-Merge-ID: m1\n";

class ScopedEvidence : public qov_test::GitTest {
protected:
    // One object serves every repository of a test, since the path is passed with each call.
    Git2Repository git = Git2Repository::make();

    // A workspace root on "main" with its lock committed and an identity in its configuration
    // (evidence commits take no identity from anywhere else).
    std::filesystem::path root(const std::string& name = "root") {
        // This brings a first commit of its own and the lock is committed on top of it, so HEAD~1
        // exists; tests use it as a real but outdated commit id. A test needing several
        // repositories gives each its own name.
        const auto repo = repo_with_commit(name);
        commit_file(repo, "qov.conf/qov.lock.yml", "lock: 1\n", "lock");
        git_ok(repo, {"config", "user.name", "Root Keeper"});
        git_ok(repo, {"config", "user.email", "root@example.invalid"});
        return repo;
    }
};

// Refused requests share one repository and one expected head, which works because a refusal must
// leave the branch where it was; a single look at main after the loop proves that for all the
// cases.
TEST_F(ScopedEvidence, CandidatesMustBeUniquePlainFilesBelowTheConfigurationDirectory) {
    const auto repo = root();
    const std::string head = rev_parse(repo, "HEAD");
    // The refusal quotes the path exactly as it was given, not a cleaned form: "qov.conf//x" must
    // come back with both slashes.
    const auto not_normalized = [](const std::string& path) {
        return refusal(ErrorCode::InvalidRequest,
                       "candidate path '" + path + "' must be a normalized repository-relative file below qov.conf/");
    };
    struct Case {
        std::string name;
        std::vector<GitCandidateFile> candidates;
        std::string message, expected;
    };
    std::vector<Case> cases;
    // The list covers the directory itself, an absolute path, an empty component, a .git
    // component, a path outside the directory, a trailing slash, and dot components at the start,
    // middle and end. "./qov.conf/x" names an acceptable file once normalized and is refused all
    // the same, so paths are judged as written.
    for (const std::string path : {"qov.conf", "/qov.conf/x", "qov.conf//x", "qov.conf/.git/x", "x/qov.conf",
                                   "qov.conf/", "qov.conf/./x", "qov.conf/../x", "./qov.conf/x", "qov.conf/markers/.."}) {
        cases.push_back({path, {candidate(path, "x")}, "m", not_normalized(path)});
    }
    cases.push_back({"no candidate", {}, "m",
                     refusal(ErrorCode::InvalidRequest, "scoped root commit requires at least one candidate file")});
    // The length 3 is passed explicitly because building the string from the literal alone would
    // stop at the NUL and leave a valid message "m".
    cases.push_back({"a NUL in the message", {candidate("qov.conf/a", "x")}, std::string("m\0n", 3),
                     refusal(ErrorCode::InvalidRequest, "scoped root commit message contains a NUL byte")});
    // The two equal paths are not neighbours and carry different contents, so neither comparing
    // adjacent entries nor comparing whole candidates would find the repetition.
    cases.push_back({"a repeated path", {candidate("qov.conf/a", "x"), candidate("qov.conf/b", "y"),
                                         candidate("qov.conf/a", "z")}, "m",
                     refusal(ErrorCode::InvalidRequest, "duplicate scoped root candidate path 'qov.conf/a'")});
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, head, c.candidates, c.message)), c.expected) << c.name;
    }
    EXPECT_EQ(rev_parse(repo, "main"), head);
    // The counterpart to the refusals: nested directories that the root does not have yet are
    // accepted, and with the same head, which the refused calls left current.
    EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, head, {candidate("qov.conf/markers/a/b.yaml", "x")}, "m")), "ok")
        << "three plain names below qov.conf/markers";
}

// Gives the index and the worktree contents that differ from the commit and from the candidates,
// so anything taken from either, or written to either, shows up in a comparison.
TEST_F(ScopedEvidence, ACompositionCommitTouchesOnlyTheBranch) {
    const auto repo = root();
    const std::string head = rev_parse(repo, "HEAD");
    // Other work in the index and the worktree, and a worktree copy of a candidate that differs.
    write_file(repo / "README", "staged\n");
    // README now has a staged version and, after the next write, a different worktree version.
    // Neither may reach the commit.
    git_ok(repo, {"add", "README"});
    write_file(repo / "README", "unstaged\n");
    // The candidate for this path says "lock: 2", so a commit that read the worktree file would be
    // caught by its hash and by the content shown from main.
    write_file(repo / "qov.conf/qov.lock.yml", "lock: worktree\n");
    write_file(repo / "untracked.txt", "u\n");
    // Read as raw bytes before the commit, so a rewrite of the index that kept the same entries
    // but changed other data would also be noticed.
    const std::string index_before = read_file(repo / ".git/index");
    const auto worktree_before = qov_test::repository_image(repo).files;

    auto result = git.commit_qov_paths_checked(
        repo, head, {candidate("qov.conf/qov.lock.yml", "lock: 2\n"), candidate("qov.conf/markers/m1.yaml", "m\n")},
        message);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->commit, rev_parse(repo, "main"));
    EXPECT_EQ(result->tree, rev_parse(repo, "main^{tree}"));
    // The lock file is passed first but expected second: "markers" sorts before "qov.lock.yml"
    // because m comes before q.
    EXPECT_EQ(result->candidate_hashes, (std::vector<GitCandidateHash>{{"qov.conf/markers/m1.yaml", sha256("m\n")},
                                                                       {"qov.conf/qov.lock.yml", sha256("lock: 2\n")}}))
        << "in path order, whatever the order given";
    // %P prints all parents, so equality with one id also rules out a second parent.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P", "main"}), head);
    // A raw commit has header lines, an empty line, then the message; the first "\n\n" ends the
    // headers and +2 steps over it. The expected text lacks the message's final newline, as the
    // other git_ok answers do, for instance "lock: 2" for the content "lock: 2\n".
    EXPECT_EQ(git_ok(repo, {"cat-file", "commit", "main"}).substr(git_ok(repo, {"cat-file", "commit", "main"}).find("\n\n") + 2),
              "qov merge: feature\n\nQOV-Merge-ID: m1");
    // The staged README is missing from this list, which shows that the new tree was built from
    // the parent and the candidates and not from the index.
    EXPECT_EQ(git_ok(repo, {"diff", "--name-only", head, "main"}), "qov.conf/markers/m1.yaml\nqov.conf/qov.lock.yml");
    EXPECT_EQ(git_ok(repo, {"show", "main:qov.conf/qov.lock.yml"}), "lock: 2");
    // A line of ls-tree starts with the six-digit mode; 100644 is a plain file that is not
    // executable.
    EXPECT_EQ(git_ok(repo, {"ls-tree", "main", "qov.conf/markers/m1.yaml"}).substr(0, 6), "100644");
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov merge composition");

    // The commands run since the copy was taken read commits, trees and the reflog. One such as
    // git status may rewrite the index to refresh its file data, and placed before this line could
    // fail the comparison.
    EXPECT_EQ(read_file(repo / ".git/index"), index_before) << "the root's index file is not written";
    auto worktree_after = qov_test::repository_image(repo).files;
    // Entries outside "worktree:" are dropped because the commit legitimately changes the
    // repository's own data, for example the branch and its reflog.
    std::erase_if(worktree_after, [](const auto& e) { return !e.first.starts_with("worktree:"); });
    std::map<std::string, std::string> worktree_expected = worktree_before;
    std::erase_if(worktree_expected, [](const auto& e) { return !e.first.starts_with("worktree:"); });
    EXPECT_EQ(worktree_after, worktree_expected) << "nor the worktree";

    // The same commit content whatever order the candidates come in.
    const auto other = root("other");
    // Tree and hashes are compared but not the commit ids, which also depend on the parent and the
    // commit time. The first root had README staged and this one has not, so equal trees show once
    // more that staged work stayed out.
    auto reversed = git.commit_qov_paths_checked(
        other, rev_parse(other, "HEAD"),
        {candidate("qov.conf/markers/m1.yaml", "m\n"), candidate("qov.conf/qov.lock.yml", "lock: 2\n")}, message);
    ASSERT_TRUE(reversed.has_value()) << reversed.error().message;
    EXPECT_EQ(reversed->tree, result->tree);
    EXPECT_EQ(reversed->candidate_hashes, result->candidate_hashes);
}

// Walks one repository through states in which the commit must be refused, checking in between
// that main has not moved, and ends with the unborn branch, where it succeeds. A state that would
// disturb the next step is undone first.
TEST_F(ScopedEvidence, TheBranchMustStandWhereTheCallerExpects) {
    const auto repo = root();
    const std::string head = rev_parse(repo, "HEAD");
    const std::vector<GitCandidateFile> files{candidate("qov.conf/qov.lock.yml", "lock: 2\n")};
    const std::string earlier = rev_parse(repo, "HEAD~1");
    EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, earlier, files, message)),
              refusal(ErrorCode::MergeDrift,
                      "workspace root changed before scoped commit; expected " + earlier + ", observed " + head));
    // A missing expected head is a claim that the branch is unborn, not a request to skip the
    // check, so an existing commit is reported as drift.
    EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, std::nullopt, files, message)),
              refusal(ErrorCode::MergeDrift, "workspace root was expected to be unborn, observed " + head));
    // HEAD still resolves to the expected commit after this, so the refusal can come only from its
    // being detached.
    git_ok(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, head, files, message)),
              refusal(ErrorCode::MergeDrift, "scoped root commit requires an attached local branch"));
    // HEAD is symbolic again but names a ref outside refs/heads/, which does not count as a local
    // branch.
    git_ok(repo, {"symbolic-ref", "HEAD", "refs/remotes/origin/main"});
    EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, head, files, message)),
              refusal(ErrorCode::MergeDrift, "scoped root commit requires an attached local branch"));
    EXPECT_EQ(rev_parse(repo, "main"), head);

    git_ok(repo, {"checkout", "-q", "main"});
    // Another writer holding HEAD's lock: the commit is refused and the lock is not ours to take.
    write_file(repo / ".git/HEAD.lock", "held\n");
    const auto locked = git.commit_qov_paths_checked(repo, head, files, message);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, ErrorCode::GitCommandFailed);
    // The bytes are compared, not just the file's presence, since a lock that was removed and
    // taken anew would also exist. This lock is neither empty nor equal to HEAD's content, unlike
    // those settled in the test on killed commits.
    EXPECT_EQ(read_file(repo / ".git/HEAD.lock"), "held\n");
    EXPECT_EQ(rev_parse(repo, "main"), head);
    std::filesystem::remove(repo / ".git/HEAD.lock");

    git_ok(repo, {"config", "--unset", "user.name"});
    const auto nameless = git.commit_qov_paths_checked(repo, head, files, message);
    ASSERT_FALSE(nameless.has_value()) << "no identity in the configuration";
    EXPECT_EQ(nameless.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(rev_parse(repo, "main"), head);
    // The name is put back because the commit on the unborn branch below needs an identity to
    // succeed.
    git_ok(repo, {"config", "user.name", "Root Keeper"});

    // An unborn branch takes a commit without parent, and only without an expected head.
    git_ok(repo, {"checkout", "-q", "--orphan", "fresh"});
    EXPECT_EQ(outcome(git.commit_qov_paths_checked(repo, head, files, message)),
              refusal(ErrorCode::MergeDrift,
                      "workspace root was expected at " + head + ", but its attached branch is unborn"));
    auto root_commit = git.commit_qov_paths_checked(repo, std::nullopt, files, message);
    ASSERT_TRUE(root_commit.has_value()) << root_commit.error().message;
    // Nothing stands before the bar when a commit has no parent, so the whole answer is the bar
    // and the subject.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%P|%s", "fresh"}), "|qov merge: feature");
    // git checkout --orphan keeps the previous index, which still lists the old branch's files.
    // Finding one path in the commit shows that its tree holds the candidate and nothing carried
    // over from that index.
    EXPECT_EQ(git_ok(repo, {"ls-tree", "-r", "--name-only", "fresh"}), "qov.conf/qov.lock.yml");
}

TEST_F(ScopedEvidence, TheLockFilesAKilledEvidenceCommitLeftAreSettled) {
    // The evidence commit takes HEAD's lock and the branch's empty for the whole step; killed
    // before the branch moved it leaves both, killed after it HEAD's. Such empty locks are settled
    // and the step ends as an undisturbed one; a lock naming a commit, or one a live process holds
    // open, keeps the library's lock failure with the branch where it was.
    struct Case {
        std::string name;
        std::string head_lock, branch_lock;  // bytes, or "-" for none
        // Needs a branch_lock other than "-", since it is that file which is opened.
        bool hold_open;
        bool committed;
    };
    const std::vector<Case> cases{
        {"both locks left empty", "", "", false, true},
        {"HEAD's lock holding what HEAD holds", "ref: refs/heads/main\n", "-", false, true},
        {"the branch's lock naming a commit", "", "named", false, false},
        {"the branch's lock held open", "-", "", true, false},
    };
    const std::vector<GitCandidateFile> files{candidate("qov.conf/qov.lock.yml", "lock: 2\n")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the vector is the case's index, giving "killed-0",
        // "killed-1" and so on. It holds only while c is a reference to the element; a copy would
        // have an unrelated address.
        const auto repo = root("killed-" + std::to_string(&c - cases.data()));
        const std::string head = rev_parse(repo, "HEAD");
        // "named" is a placeholder because a commit id exists only once the repository does. It
        // becomes the id of HEAD~1, a commit other than the one main stands at.
        const std::string branch_bytes = c.branch_lock == "named" ? rev_parse(repo, "HEAD~1") + "\n" : c.branch_lock;
        if (c.head_lock != "-") write_file(repo / ".git/HEAD.lock", c.head_lock);
        if (c.branch_lock != "-") write_file(repo / ".git/refs/heads/main.lock", branch_bytes);
        // The test process itself is the live holder, so the descriptor must stay open across the
        // commit call below. O_CLOEXEC keeps it out of Git processes started meanwhile, which
        // would otherwise be holders too.
        const int held = c.hold_open ? ::open((repo / ".git/refs/heads/main.lock").c_str(), O_RDONLY | O_CLOEXEC) : -1;

        const auto committed = git.commit_qov_paths_checked(repo, head, files, message);
        if (held >= 0) ::close(held);
        if (!c.committed) {
            ASSERT_FALSE(committed.has_value());
            EXPECT_EQ(committed.error().code, ErrorCode::GitCommandFailed);
            EXPECT_NE(committed.error().message.find("which a Git process that was killed"), std::string::npos)
                << committed.error().message;
            // For "named" this is the id with its newline, for the held lock an empty string; a
            // refused commit must leave either just as it found it.
            EXPECT_EQ(read_file(repo / ".git/refs/heads/main.lock"), branch_bytes);
            EXPECT_EQ(rev_parse(repo, "main"), head);
            continue;
        }
        ASSERT_TRUE(committed.has_value()) << committed.error().message;
        EXPECT_EQ(rev_parse(repo, "main"), committed->commit);
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/HEAD.lock"));
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/main.lock"));
    }

    // Killed after the branch moved: the step is found done and HEAD's lock it held is settled.
    const auto repo = root("moved");
    const std::string head = rev_parse(repo, "HEAD");
    const auto first = git.commit_qov_paths_checked(repo, head, files, message);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // Only HEAD's lock is recreated: the branch's lock is gone once the branch has moved.
    write_file(repo / ".git/HEAD.lock", "");
    // The old head is passed although main has moved on. This is not answered as drift, because
    // the commit found there is the one these arguments would have made.
    const auto again = git.commit_qov_paths_checked(repo, head, files, message);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // The same id proves that no second commit was stacked on the first.
    EXPECT_EQ(again->commit, first->commit);
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/HEAD.lock"));
}

TEST_F(ScopedEvidence, IdenticalFilesStillMakeACompositionCommitButNoBootstrapCommit) {
    const auto repo = root();
    const std::string head = rev_parse(repo, "HEAD");
    // The content is what root() already committed, so the new commit differs from its parent in
    // identity but not in tree.
    auto same = git.commit_qov_paths_checked(repo, head, {candidate("qov.conf/qov.lock.yml", "lock: 1\n")}, message);
    ASSERT_TRUE(same.has_value()) << same.error().message;
    EXPECT_NE(same->commit, head);
    EXPECT_EQ(same->tree, rev_parse(repo, head + "^{tree}"));

    const auto boot = root("bootstrap");
    const std::string boot_head = rev_parse(boot, "HEAD");
    const auto image = qov_test::repository_image(boot);
    auto nothing = git.commit_bootstrap_paths_checked(boot, boot_head, {"qov.conf/qov.lock.yml"}, "qov init");
    ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
    // There are two layers here: the outer result says that the call succeeded, the inner optional
    // that there was nothing to commit. Testing the outer one alone would not tell this from a
    // commit made.
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_EQ(qov_test::repository_image(boot), image);
}

// Unlike the qov.conf commit, which is handed its contents, the bootstrap commit is handed paths
// and takes the contents from the index.
TEST_F(ScopedEvidence, ABootstrapCommitTakesTheStagedManagedFiles) {
    const auto repo = root();
    const std::string head = rev_parse(repo, "HEAD");
    write_file(repo / "AGENTS.md", "agents, staged\n");
    write_file(repo / "qov.conf/qov.lock.yml", "lock: staged\n");
    write_file(repo / "README", "staged too, but not managed\n");
    git_ok(repo, {"add", "AGENTS.md", "qov.conf/qov.lock.yml", "README"});
    // Written after git add, so index and worktree disagree and the hash below reveals which one
    // was read.
    write_file(repo / "AGENTS.md", "agents, worktree\n");

    auto committed = git.commit_bootstrap_paths_checked(repo, head, {"qov.conf/qov.lock.yml", "AGENTS.md"}, "qov init\n");
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
    ASSERT_TRUE(committed->has_value());
    EXPECT_EQ((*committed)->commit, rev_parse(repo, "main"));
    EXPECT_EQ((*committed)->candidate_hashes,
              (std::vector<GitCandidateHash>{{"AGENTS.md", sha256("agents, staged\n")},
                                             {"qov.conf/qov.lock.yml", sha256("lock: staged\n")}}));
    EXPECT_EQ(git_ok(repo, {"diff", "--name-only", head, "main"}), "AGENTS.md\nqov.conf/qov.lock.yml");
    EXPECT_EQ(git_ok(repo, {"show", "main:AGENTS.md"}), "agents, staged");
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov init --update --commit");
    // The second status column compares worktree with index, the first index with HEAD. AGENTS.md
    // differs only in the worktree now that its staged version is committed, README is still
    // staged, and the lock file is not listed because all three agree.
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), " M AGENTS.md\nM  README") << "the index keeps its other changes";
}

TEST_F(ScopedEvidence, ABootstrapCommitRefusesPathsItDoesNotManageOrCannotTake) {
    const std::string bad_request = refusal(ErrorCode::InvalidRequest, "bootstrap commit requires unique managed bootstrap paths");
    struct Case {
        std::string name;
        // Runs after root() and before the expected head is read.
        std::function<void(const std::filesystem::path&)> arrange;
        std::vector<std::string> paths;
        std::string expected;
    };
    const auto nothing = [](const std::filesystem::path&) {};
    const std::vector<Case> cases{
        {"no path", nothing, {}, bad_request},
        {"a repeated path", nothing, {"qov.conf/qov.yml", "qov.conf/qov.yml"}, bad_request},
        {"an unmanaged path", nothing, {"qov.conf/other.yml"}, bad_request},
        {"not staged", nothing, {"AGENTS_QOV.md"},
         refusal(ErrorCode::MergeDrift, "bootstrap path is not staged: AGENTS_QOV.md")},
        {"skip-worktree", [](const auto& r) { git_ok(r, {"update-index", "--skip-worktree", "qov.conf/qov.lock.yml"}); },
         {"qov.conf/qov.lock.yml"},
         refusal(ErrorCode::MergeDrift, "bootstrap path is not an ordinary unsuppressed file: qov.conf/qov.lock.yml")},
        {"assume-valid", [](const auto& r) { git_ok(r, {"update-index", "--assume-unchanged", "qov.conf/qov.lock.yml"}); },
         {"qov.conf/qov.lock.yml"},
         refusal(ErrorCode::MergeDrift, "bootstrap path is not an ordinary unsuppressed file: qov.conf/qov.lock.yml")},
        {"executable", [](const auto& r) { git_ok(r, {"update-index", "--chmod=+x", "qov.conf/qov.lock.yml"}); },
         {"qov.conf/qov.lock.yml"},
         refusal(ErrorCode::MergeDrift, "bootstrap path is not an ordinary unsuppressed file: qov.conf/qov.lock.yml")},
        {"a merge in progress", [](const auto& r) { qov_test::make_conflict(r), qov_test::start_conflicted_merge(r); },
         {"qov.conf/qov.lock.yml"},
         refusal(ErrorCode::MergeDrift, "bootstrap commit requires a resolved index and no native Git operation")},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto r = root("boot-" + std::to_string(n++));
        c.arrange(r);
        // Read after arranging, because an arrangement may add commits; an id taken earlier could
        // cause a drift refusal in place of the one under test.
        const std::string at = rev_parse(r, "HEAD");
        EXPECT_EQ(outcome(git.commit_bootstrap_paths_checked(r, at, c.paths, "qov init")), c.expected) << c.name;
        EXPECT_EQ(rev_parse(r, "main"), at) << c.name;
    }
}

// Starts from a recorded commit that verifies, then changes one argument at a time, so each
// refusal can be traced to that argument.
TEST_F(ScopedEvidence, VerifyingProvesTheAttachedHeadIsTheRecordedCommit) {
    const auto repo = root();
    const std::string base = rev_parse(repo, "HEAD");
    const std::vector<GitCandidateFile> files{candidate("qov.conf/qov.lock.yml", "lock: 2\n")};
    const GitScopedCommitResult made = git.commit_qov_paths_checked(repo, base, files, message).value();
    auto verified = git.verify_qov_paths_commit(repo, made.commit, base, files, message);
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    // The entire result is compared, so verification has to arrive at the same commit, tree and
    // candidate hashes as the call that made the commit.
    EXPECT_EQ(*verified, made);

    const std::string not_recorded = refusal(ErrorCode::MergeDrift, "root HEAD is not the recorded merge composition commit");
    EXPECT_EQ(outcome(git.verify_qov_paths_commit(repo, made.commit, base, files, message + "x")), not_recorded);
    EXPECT_EQ(outcome(git.verify_qov_paths_commit(repo, made.commit, std::nullopt, files, message)), not_recorded);
    // Message and parent are right here, so the answer turns on the files: with "lock: 3" in place
    // of "lock: 2" the expected tree no longer equals the recorded one.
    EXPECT_EQ(outcome(git.verify_qov_paths_commit(repo, made.commit, base, {candidate("qov.conf/qov.lock.yml", "lock: 3\n")},
                                                  message)),
              refusal(ErrorCode::MergeDrift, "root composition candidate tree changed"));
    EXPECT_EQ(outcome(git.verify_qov_paths_commit(repo, made.commit, base, {candidate("qov.conf/other", "o")}, message)),
              refusal(ErrorCode::MergeDrift, "root composition candidate tree changed"));

    // A second parent.
    git_ok(repo, {"checkout", "-q", "-b", "side", base});
    const std::string side = commit_file(repo, "side.txt", "s\n", "side");
    git_ok(repo, {"checkout", "-q", "main"});
    const std::string tree = rev_parse(repo, made.commit + "^{tree}");
    // This commit has the recorded tree, base as its first parent and a matching message, so the
    // extra parent is what sets it apart. git commit-tree ends a -m message with a newline, hence
    // the "\n" in the text passed to verify.
    const std::string two_parents = git_ok(repo, {"commit-tree", tree, "-p", base, "-p", side, "-m", "qov merge: feature"});
    // main still stands at made.commit, yet the answer is not the one about a changed root, so the
    // commit's own shape is judged before the branch's position.
    EXPECT_EQ(outcome(git.verify_qov_paths_commit(repo, two_parents, base, files, "qov merge: feature\n")), not_recorded);

    // The recorded commit is unchanged but no longer the tip, which is a different refusal from
    // those above and names both ids.
    const std::string later = commit_file(repo, "later.txt", "l\n", "later");
    EXPECT_EQ(outcome(git.verify_qov_paths_commit(repo, made.commit, base, files, message)),
              refusal(ErrorCode::MergeDrift, "workspace root changed before scoped commit; expected " + made.commit +
                                                 ", observed " + later));
}

TEST_F(ScopedEvidence, RollingBackReturnsTheBranchToTheParentOrRemovesIt) {
    const auto repo = root();
    const std::string base = rev_parse(repo, "HEAD");
    const std::vector<GitCandidateFile> files{candidate("qov.conf/qov.lock.yml", "lock: 2\n")};
    const GitScopedCommitResult made = git.commit_qov_paths_checked(repo, base, files, message).value();
    // Rollback moves the branch without restoring files, so this edit must survive it.
    write_file(repo / "README", "the worktree is the caller's business\n");
    ASSERT_EQ(outcome(git.rollback_qov_paths_commit_checked(repo, "main", made.commit, base, files, message)), "ok");
    EXPECT_EQ(rev_parse(repo, "main"), base);
    EXPECT_EQ(git_ok(repo, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "qov checked composition evidence rollback");
    EXPECT_EQ(read_file(repo / "README"), "the worktree is the caller's business\n");

    git_ok(repo, {"checkout", "-q", "--orphan", "fresh"});
    const auto first = git.commit_qov_paths_checked(repo, std::nullopt, files, message);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // A commit made without a parent has nothing to return to, so passing no parent makes the
    // rollback remove the branch.
    ASSERT_EQ(outcome(git.rollback_qov_paths_commit_checked(repo, "fresh", first->commit, std::nullopt, files, message)),
              "ok");
    // With --verify -q, rev-parse exits with 1 and prints no error for a missing ref, so the exit
    // code is what is tested.
    EXPECT_EQ(qov_test::run_git_in(repo, {"rev-parse", "--verify", "-q", "refs/heads/fresh"}).exit_code, 1);
    EXPECT_EQ(git_ok(repo, {"symbolic-ref", "HEAD"}), "refs/heads/fresh") << "HEAD names the same branch, unborn";

    // Refusals leave the branch where it is.
    const auto other = root("other");
    const std::string other_base = rev_parse(other, "HEAD");
    const GitScopedCommitResult other_made = git.commit_qov_paths_checked(other, other_base, files, message).value();
    // main is attached and holds the right commit; the wrong branch name alone is enough for a
    // refusal.
    EXPECT_EQ(outcome(git.rollback_qov_paths_commit_checked(other, "trunk", other_made.commit, other_base, files, message)),
              refusal(ErrorCode::MergeDrift, "scoped evidence rollback requires the attached target branch"));
    EXPECT_EQ(outcome(git.rollback_qov_paths_commit_checked(other, "main", other_made.commit, other_base, files, "other")),
              refusal(ErrorCode::MergeDrift, "root HEAD is not the recorded merge composition commit"));
    EXPECT_EQ(rev_parse(other, "main"), other_made.commit);
}

// Every checked step of these operations, called again after its effect, answers that it is done
// and writes nothing: refs, reflogs, HEAD, index and worktree stay byte for byte.
TEST_F(ScopedEvidence, EveryCheckedStepRepeatedAfterItsEffectIsDone) {
    const std::vector<GitCandidateFile> files{candidate("qov.conf/qov.lock.yml", "lock: 2\n"),
                                              candidate("qov.conf/markers/m.yaml", "m\n")};
    struct Case {
        std::string name;
        // Arranges the repository and answers the step, which is run twice.
        std::function<std::function<std::string()>(const std::filesystem::path&)> arrange;
    };
    // Puts the commit id into the answer where the result has one, so a repeated call that made
    // another commit would give a different string and not a second plain "ok".
    const auto answer = [](const auto& r) -> std::string {
        if (!r) return outcome(r);
        if constexpr (requires { r->commit; }) return "ok " + r->commit;
        return "ok";
    };
    const std::vector<Case> cases{
        {"abort_merge",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             const auto c = qov_test::make_conflict(r);
             qov_test::start_conflicted_merge(r);
             // The step outlives the arrange call, so it copies the path and ids it needs;
             // capturing these locals by reference would leave them dangling when it runs.
             return [=, this] { return outcome(git.abort_merge(r, c.ours, c.theirs)); };
         }},
        {"set_branch_target_checked",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             const std::string before = rev_parse(r, "HEAD");
             const std::string after = commit_file(r, "f.txt", "f\n", "merged");
             return [=, this] {
                 auto moved = git.set_branch_target_checked(r, "main", after, before);
                 return moved ? "ok " + *moved->commit : outcome(moved);
             };
         }},
        {"delete_branch_target_checked",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             const std::string head = rev_parse(r, "HEAD");
             // The second call finds no branch to delete, and must treat the absent branch as its
             // own finished work.
             return [=, this] { return outcome(git.delete_branch_target_checked(r, "main", head)); };
         }},
        {"commit_qov_paths_checked",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             const std::string head = rev_parse(r, "HEAD");
             // The head is read once while arranging, so the repeated call passes the old one, as
             // a caller resuming after an interruption would.
             return [=, this] { return answer(git.commit_qov_paths_checked(r, head, files, message)); };
         }},
        {"commit_qov_paths_checked on an unborn branch",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             git_ok(r, {"checkout", "-q", "--orphan", "fresh"});
             return [=, this] { return answer(git.commit_qov_paths_checked(r, std::nullopt, files, message)); };
         }},
        {"commit_bootstrap_paths_checked",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             const std::string head = rev_parse(r, "HEAD");
             write_file(r / "AGENTS.md", "agents\n");
             git_ok(r, {"add", "AGENTS.md"});
             return [=, this] {
                 auto made = git.commit_bootstrap_paths_checked(r, head, {"AGENTS.md"}, "qov init\n");
                 if (!made) return outcome(made);
                 // After the first call the staged file equals HEAD, the state that elsewhere
                 // yields no commit. The repeat must still name the commit already made, and "ok
                 // nothing" would expose the difference.
                 return *made ? "ok " + (*made)->commit : std::string("ok nothing");
             };
         }},
        {"rollback_qov_paths_commit_checked",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             const std::string head = rev_parse(r, "HEAD");
             // The commit belongs to the arrangement, so what runs twice is the rollback alone; on
             // the repeat the branch already stands at head.
             const std::string made = git.commit_qov_paths_checked(r, head, files, message).value().commit;
             return [=, this] { return outcome(git.rollback_qov_paths_commit_checked(r, "main", made, head, files, message)); };
         }},
        {"rollback_qov_paths_commit_checked of a commit without parent",
         [&](const std::filesystem::path& r) -> std::function<std::string()> {
             git_ok(r, {"checkout", "-q", "--orphan", "fresh"});
             const std::string made = git.commit_qov_paths_checked(r, std::nullopt, files, message).value().commit;
             return [=, this] {
                 return outcome(git.rollback_qov_paths_commit_checked(r, "fresh", made, std::nullopt, files, message));
             };
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto repo = root("again-" + std::to_string(n++));
        const auto step = c.arrange(repo);
        const std::string first = step();
        // Checked before repeating, because a step refused in the same way both times would
        // otherwise satisfy the comparisons below.
        ASSERT_TRUE(first.starts_with("ok")) << c.name << ": " << first;
        // The image is taken after the first run, not before it: the first run may change the
        // repository, the second may not.
        const auto done = qov_test::repository_image(repo);
        EXPECT_EQ(step(), first) << c.name;
        const auto again = qov_test::repository_image(repo);
        EXPECT_EQ(done, again) << c.name << ":\n" << qov_test::image_difference(done, again);
    }
}

}  // namespace
