/*
 * Exercises the Git operations that save a repository's state around a merge: backup references,
 * preservation stashes, and the observations used to check a checkout and its index. Tests build
 * real temporary repositories with the git command line, call the backend, and compare the outcome
 * as one string, either "ok" or a refusal with its exact code and message. The checked operations
 * take the branch, commit and digest that were persisted earlier, and must refuse when the
 * repository has drifted from them. Repeating a finished step must succeed without writing, which
 * the tests show by comparing repository images taken before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/preservation.hpp"
#include "support/case_name.hpp"
#include "support/forwarding_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/repository_image.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

using qov_git_test::outcome;
using qov_git_test::refusal;

// One merge component and one target component sit between the fixed prefix and suffix, so the
// name passes the check that the first test pins down.
constexpr char backup[] = "refs/qov/merge/m1/root/head";

class Preservation : public qov_test::GitTest {
protected:
    // One backend serves a whole test, so anything it keeps from one call is still there for the
    // next. googletest builds a new fixture object for each test, so nothing carries over between
    // tests.
    const Git2Repository git = Git2Repository::make();
};

// ------------------------------------------------------------------ backup references

TEST_F(Preservation, BackupRefNamesNeedThePrefixTheSuffixAndAValidName) {
    struct Case {
        std::string name;
        bool valid;
    };
    // "refs/qov/merge/head" starts with "refs/qov/merge/" and ends with "/head", but the two share
    // a slash and leave no component between them, so it is refused. The last three have the right
    // frame and break Git's own naming rules: a double dot, a component ending in ".lock", and a
    // space.
    const Case cases[] = {
        {"refs/qov/merge/m1/root/head", true},
        {"refs/qov/merge/m1/head", true},  // one component between prefix and suffix
        {"refs/qov/merge/head", false},
        {"refs/heads/x", false},
        {"refs/qov/merge/m1/root/tail", false},
        {"refs/qov/merge/m..1/root/head", false},
        {"refs/qov/merge/m1/a.lock/head", false},
        {"refs/qov/merge/m 1/root/head", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preservation::valid_backup_ref_name(c.name), c.valid) << c.name;
    }
    // The name is valid to Git and the target is a real commit, so the namespace is the one thing
    // left to refuse. This shows that creation applies the check itself and does not leave it to
    // callers.
    const auto repo = repo_with_commit();
    EXPECT_EQ(outcome(git.create_backup_ref(repo, "refs/heads/x", rev_parse(repo, "HEAD"))),
              refusal(ErrorCode::InvalidRequest,
                      "preservation ref must be a valid 'refs/qov/merge/<merge>/<target>/head' name"));
}

TEST_F(Preservation, CreatingABackupRefTwiceWritesOnceAndRefusesAnotherCommit) {
    const auto repo = repo_with_commit();
    const std::string first = rev_parse(repo, "HEAD");
    // This moves HEAD past the first commit. The unchecked creation below still accepts the first
    // one: its target need not be the current HEAD, unlike that of the checked variant.
    const std::string second = commit_file(repo, "b.txt", "b\n", "second");

    ASSERT_EQ(outcome(git.create_backup_ref(repo, backup, first)), "ok");
    EXPECT_EQ(rev_parse(repo, backup), first);
    // Taken after the first creation, so an equal image later means the second call left the
    // repository as it was, not merely that the reference has the same value.
    const auto image = qov_test::repository_image(repo);
    ASSERT_EQ(outcome(git.create_backup_ref(repo, backup, first)), "ok");
    EXPECT_EQ(qov_test::repository_image(repo), image) << "the second call writes nothing";

    // An existing backup is never moved to another commit. The message gives both ids, found and
    // wanted, and the next check confirms that the reference stayed.
    EXPECT_EQ(outcome(git.create_backup_ref(repo, backup, second)),
              refusal(ErrorCode::MergeDrift,
                      fmt::format("preservation ref '{}' points to '{}' instead of '{}'", backup, first, second)));
    EXPECT_EQ(rev_parse(repo, backup), first);

    // A reference name not used so far keeps the existing backup out of the picture, so the
    // malformed id alone causes the refusal. It is reported as a bad request, not as drift.
    EXPECT_EQ(outcome(git.create_backup_ref(repo, "refs/qov/merge/m1/x/head", "ABC")),
              refusal(ErrorCode::InvalidRequest,
                      "invalid preservation target 'ABC': PreservationEvidenceMismatch: preservation target id is "
                      "not complete lowercase sha1"));
}

TEST_F(Preservation, SymbolicRefWhereABackupRefShouldBeIsNotDirect) {
    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");
    using Kind = GitDirectRefObservation::Kind;

    EXPECT_EQ(git.observe_direct_ref(repo, backup).value(), (GitDirectRefObservation{Kind::Absent, ""}));
    // The symbolic reference leads to main, which is at the very commit requested below. Code that
    // resolved the name would see the right id and accept it, so the kind of reference has to be
    // examined before its value.
    git_ok(repo, {"symbolic-ref", backup, "refs/heads/main"});
    EXPECT_EQ(git.observe_direct_ref(repo, backup).value(), (GitDirectRefObservation{Kind::NotDirect, ""}));
    EXPECT_EQ(outcome(git.create_backup_ref(repo, backup, head)),
              refusal(ErrorCode::MergeDrift, fmt::format("preservation ref '{}' points to 'a symbolic ref' instead "
                                                         "of '{}'",
                                                         backup, head)));
    // The same obstacle gives a different code here: the plain creation reports merge drift, the
    // checked one a mismatch with persisted evidence. Callers can tell the two apart by code as
    // well as by wording.
    EXPECT_EQ(outcome(git.create_backup_ref_checked(repo, "main", head, backup, head)),
              refusal(ErrorCode::PreservationEvidenceMismatch,
                      fmt::format("preservation ref '{}' points to 'a symbolic ref' instead of persisted target '{}'",
                                  backup, head)));
    // Without --no-deref the deletion would follow the symbolic reference and remove main instead.
    // Once it is gone, a direct reference of the same name can be created and observed.
    git_ok(repo, {"update-ref", "-d", "--no-deref", backup});
    git_ok(repo, {"update-ref", backup, head});
    EXPECT_EQ(git.observe_direct_ref(repo, backup).value(), (GitDirectRefObservation{Kind::Direct, head}));
}

TEST_F(Preservation, CheckedBackupRefOnlyForThePersistedAttachedHead) {
    const auto repo = repo_with_commit();
    const std::string first = rev_parse(repo, "HEAD");
    const std::string second = commit_file(repo, "b.txt", "b\n", "second");
    // Shared by three causes below: HEAD at another commit, another branch name, and a detached
    // HEAD.
    const auto lost = refusal(ErrorCode::PreservationEvidenceMismatch,
                              "preservation action no longer has its persisted attached HEAD");

    // The persisted head and the target disagree with each other. The persisted head is stale as
    // well, yet the message is about the target, so the arguments are compared before HEAD is
    // judged.
    EXPECT_EQ(outcome(git.create_backup_ref_checked(repo, "main", first, backup, second)),
              refusal(ErrorCode::PreservationEvidenceMismatch,
                      "backup-ref target differs from its persisted attached HEAD"));
    EXPECT_EQ(outcome(git.create_backup_ref_checked(repo, "main", first, backup, first)), lost) << "HEAD moved on";
    EXPECT_EQ(outcome(git.create_backup_ref_checked(repo, "other", second, backup, second)), lost);
    // This branch is not the attached one either, but a malformed name is answered as an invalid
    // request ahead of the HEAD check.
    EXPECT_EQ(outcome(git.create_backup_ref_checked(repo, "a..b", second, backup, second)),
              refusal(ErrorCode::InvalidRequest, "invalid preservation branch 'a..b'"));
    // Detaching keeps HEAD at the second commit, so the id still agrees and the missing attachment
    // is the sole difference.
    git_ok(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(outcome(git.create_backup_ref_checked(repo, "main", second, backup, second)), lost) << "detached";
    // None of the refusals above may leave a reference behind, otherwise the success below could
    // be mistaken for a repeat.
    EXPECT_EQ(git.observe_direct_ref(repo, backup).value().kind, GitDirectRefObservation::Kind::Absent);
    git_ok(repo, {"checkout", "-q", "main"});

    ASSERT_EQ(outcome(git.create_backup_ref_checked(repo, "main", second, backup, second)), "ok");
    EXPECT_EQ(rev_parse(repo, backup), second);
    // Git takes this lock file to change HEAD. One left behind would make later commits and
    // checkouts fail, so it has to be gone once the step returns.
    EXPECT_FALSE(std::filesystem::exists(repo / ".git/HEAD.lock"));
    const auto image = qov_test::repository_image(repo);
    ASSERT_EQ(outcome(git.create_backup_ref_checked(repo, "main", second, backup, second)), "ok");
    EXPECT_EQ(qov_test::repository_image(repo), image) << "a repeated step writes nothing";
}

TEST_F(Preservation, DeletingABackupRefAcceptsAbsenceAndRefusesAMovedRef) {
    const auto repo = repo_with_commit();
    const std::string first = rev_parse(repo, "HEAD");
    const std::string second = commit_file(repo, "b.txt", "b\n", "second");

    // The reference was never created in this repository. Absence counts as the finished state, so
    // a deletion repeated after an interruption succeeds.
    EXPECT_EQ(outcome(git.delete_backup_ref_checked(repo, backup, first)), "ok") << "already gone";
    // A deletion killed once the reference went leaves its empty lock, which the step settles.
    const auto lock = repo / ".git" / (std::string(backup) + ".lock");
    // This is the path at which Git locks the loose reference. If it stayed, later updates of that
    // reference would fail, so the deletion has to clear it even though no reference is left to
    // delete.
    qov_test::write_file(lock, "");
    EXPECT_EQ(outcome(git.delete_backup_ref_checked(repo, backup, first)), "ok");
    EXPECT_FALSE(std::filesystem::exists(lock));
    // Sixty-four hex digits is the length of a SHA-256 id, while this repository uses forty-digit
    // SHA-1 ids. With nothing to delete, the recorded id is not held against the repository's
    // format.
    EXPECT_EQ(outcome(git.delete_backup_ref_checked(repo, backup, std::string(64, 'e'))), "ok")
        << "already gone, whatever object format the record names";
    git_ok(repo, {"update-ref", backup, second});
    // Deletion compares before it removes: the reference is at the second commit while the record
    // names the first, so it is kept and drift is reported.
    EXPECT_EQ(outcome(git.delete_backup_ref_checked(repo, backup, first)),
              refusal(ErrorCode::MergeDrift,
                      fmt::format("preservation ref '{}' no longer points to recorded commit '{}'", backup, first)));
    EXPECT_EQ(rev_parse(repo, backup), second) << "kept";
    ASSERT_EQ(outcome(git.delete_backup_ref_checked(repo, backup, second)), "ok");
    EXPECT_EQ(git.observe_direct_ref(repo, backup).value().kind, GitDirectRefObservation::Kind::Absent);
}

// ------------------------------------------------------------------ plain preservation stash

TEST_F(Preservation, PlainStashTakesUntrackedWorkOnlyWhenAskedAndRepeatsItsStash) {
    const auto repo = repo_with_commit();
    write_file(repo / "new.txt", "untracked\n");

    // The single change is an untracked file, and the last argument leaves untracked files out, so
    // there is nothing to stash. That is a refusal, not an empty success.
    EXPECT_EQ(outcome(git.stash_for_merge_preservation(repo, "p1", false)),
              refusal(ErrorCode::MergeRecoveryRequired,
                      "repository has no eligible staged, unstaged, or untracked work to preserve"));
    EXPECT_EQ(outcome(git.stash_for_merge_preservation(repo, "p/1", true)),
              refusal(ErrorCode::InvalidRequest, "invalid merge preservation id 'p/1'"));

    auto stashed = git.stash_for_merge_preservation(repo, "p1", true);
    ASSERT_TRUE(stashed) << stashed.error().message;
    EXPECT_EQ(stashed->message, "qov:stash_p1: merge preservation");
    EXPECT_EQ(stashed->oid, rev_parse(repo, "stash@{0}"));
    // Git puts "On main: " in front of the message in the stash log. The entry returned by the
    // backend carries the message without that prefix.
    EXPECT_EQ(git_ok(repo, {"stash", "list", "--format=%gs"}), "On main: qov:stash_p1: merge preservation");
    EXPECT_FALSE(std::filesystem::exists(repo / "new.txt"));

    // The worktree is clean now, as it would be with no eligible work at all. The stash already
    // stored under this id turns the call into a repeat that returns the same entry.
    auto again = git.stash_for_merge_preservation(repo, "p1", true);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *stashed);
    // The listing prints one id per line, so equality with a single id also proves that there is
    // one entry.
    EXPECT_EQ(git_ok(repo, {"stash", "list", "--format=%H"}), stashed->oid) << "no second stash";

    // Work that appears after the stash is neither added to it nor stored in a second one under
    // the same id. The refusal names the existing stash, so the user can find it.
    write_file(repo / "README", "changed\n");
    EXPECT_EQ(outcome(git.stash_for_merge_preservation(repo, "p1", true)),
              refusal(ErrorCode::MergeDrift,
                      fmt::format("repository contains new work after preservation stash '{}'", stashed->oid)));
}

TEST_F(Preservation, PlainStashRefusesAConflictedMergeAndDuplicatedStashes) {
    const auto repo = repo_with_commit();
    qov_test::make_conflict(repo);
    qov_test::start_conflicted_merge(repo);
    EXPECT_EQ(outcome(git.stash_for_merge_preservation(repo, "p1", true)),
              refusal(ErrorCode::MergeRecoveryRequired,
                      "merge preservation requires a clean integration state and an index without unresolved "
                      "entries"));
    // Aborting ends the merge and clears the unresolved entries, so the next refusal can come from
    // the duplicated stashes.
    git_ok(repo, {"merge", "--abort"});

    // Each push puts README back to its committed content, so the loop has to write a change again
    // before the next one. Both stashes carry the message the backend would write, which is how
    // they claim the id.
    for (const char* content : {"one\n", "two\n"}) {
        write_file(repo / "README", content);
        git_ok(repo, {"stash", "push", "-q", "-m", "qov:stash_p1: merge preservation"});
    }
    EXPECT_EQ(outcome(git.stash_for_merge_preservation(repo, "p1", true)),
              refusal(ErrorCode::MergeRecoveryRequired, "multiple native stashes use preservation id 'stash_p1'"));
}

// ------------------------------------------------------------------ checked preservation stash

// Runs a hook once, at the first call that touches the watched path.
class HookedAtPath final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;

    // Compared as a path value, not resolved on disk, so it must be spelled the way the code under
    // test passes it.
    std::filesystem::path watched;
    // Mutable because the const callback clears it. An empty hook means that it has already run or
    // was never set.
    mutable std::function<void()> hook;

private:
    std::optional<qov_test::IoError> before(const qov_test::FileSystemCall& call) const override {
        for (const auto& path : call.paths) {
            if (hook && path == watched) {
                // The hook is moved out and cleared before it runs, so a file system call made
                // from inside it cannot start it again. The explicit reset is needed because a
                // moved-from std::function need not be empty.
                auto run = std::move(hook);
                hook = nullptr;
                run();
                break;
            }
        }
        // No error is injected: the watched call goes ahead after the hook and sees the changes
        // the hook made.
        return std::nullopt;
    }
};

// Starts each test with a tracked change and an untracked file, plus the branch, commit and digest
// a persisted action would hold for them.
class CheckedStash : public Preservation {
protected:
    std::filesystem::path repo;
    std::string head;
    std::string digest;

    void SetUp() override {
        repo = repo_with_commit();
        head = rev_parse(repo, "HEAD");
        write_file(repo / "README", "changed\n");
        write_file(repo / "new.txt", "untracked\n");
        // Captured after both writes, since it stands for the work about to be stashed. Any later
        // edit to those files makes the live checkout disagree with it.
        digest = git.preservation_image(repo, true).value().digest;
    }

    // Passes the same persisted values each time, so a second call is a retry of one action and
    // not a request for a new stash.
    qov_core::Result<GitStashEntry> stash() const {
        return git.stash_for_merge_preservation_checked(repo, "p1", "main", head, digest, true);
    }
};

TEST_F(CheckedStash, StashesThePersistedWorkAndAnswersARepeatWithoutWriting) {
    auto stashed = stash();
    ASSERT_TRUE(stashed) << stashed.error().message;
    EXPECT_EQ(stashed->message, "qov:stash_p1: merge preservation");
    EXPECT_EQ(stashed->oid, rev_parse(repo, "stash@{0}"));
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");

    // Reads the stash back and decodes it. The base commit and the digest tie it to the persisted
    // action, which a matching message alone would not do.
    auto evidence = git.preservation_stashes(repo, "p1");
    ASSERT_TRUE(evidence) << evidence.error().message;
    ASSERT_EQ(evidence->size(), 1u);
    EXPECT_EQ(evidence->front().stash_oid, stashed->oid);
    EXPECT_EQ(evidence->front().base_oid, head);
    EXPECT_EQ(evidence->front().preimage.digest, digest) << "the stash decodes to the recorded pre-image";

    // The step interrupted after its native stash: the next run finds it and writes nothing.
    const auto image = qov_test::repository_image(repo);
    // The checkout is clean by now and no longer matches the digest. The retry therefore has to
    // recognise its own stash before it compares the live files, or it would refuse its own
    // result.
    auto again = stash();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *stashed);
    EXPECT_EQ(qov_test::repository_image(repo), image);

    // New work after the stash makes the step's evidence disagree.
    write_file(repo / "README", "more\n");
    EXPECT_EQ(outcome(stash()), refusal(ErrorCode::PreservationEvidenceMismatch,
                                        "native preservation stash is missing, duplicated, or disagrees with the "
                                        "persisted action"));
}

// The step keeps the stashes it decodes for the backend's later listings. What it keeps must be
// what a backend of its own decodes, and a stash made by hand in its place, with the same message
// and base but other work, must be decoded afresh and refused.
TEST_F(CheckedStash, TheStashesItDecodesAreTheOnesAFreshBackendDecodes) {
    const auto stashed = stash();
    ASSERT_TRUE(stashed) << stashed.error().message;
    const auto kept = git.preservation_stashes(repo, "p1");
    // This backend never ran the step, so it has to decode the stash from the repository. Equality
    // shows that what the first backend kept agrees with the stored objects.
    const auto fresh = Git2Repository::make().preservation_stashes(repo, "p1");
    ASSERT_TRUE(kept && fresh);
    EXPECT_EQ(*kept, *fresh);

    // HEAD has not moved, so the replacement has the same base and message. README holds other
    // content, which leaves the decoded work as the difference.
    git_ok(repo, {"stash", "drop", "-q"});
    write_file(repo / "README", "other work\n");
    write_file(repo / "new.txt", "untracked\n");
    git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_p1: merge preservation"});
    ASSERT_NE(rev_parse(repo, "stash@{0}"), stashed->oid);
    EXPECT_EQ(outcome(stash()), refusal(ErrorCode::PreservationEvidenceMismatch,
                                        "native preservation stash is missing, duplicated, or disagrees with the "
                                        "persisted action"));
    const auto listed = git.preservation_stashes(repo, "p1");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    // The listing describes the replacement stash. An entry remembered by message or position
    // would still give the old digest here.
    EXPECT_NE(listed->front().preimage.digest, digest);
}

TEST_F(CheckedStash, AStashKilledInsideItsOwnResetIsFinishedAndOtherWorkIsRefused) {
    const auto stashed = stash();
    ASSERT_TRUE(stashed) << stashed.error().message;
    // The full patch, untracked files included, serves as a reference copy: finishing an
    // interrupted stash may change the worktree but not what was saved.
    const std::string kept = git_ok(repo, {"stash", "show", "-p", "--include-untracked", "stash@{0}"});
    struct Case {
        std::string name;
        std::function<void()> arrange;
        // When true, the leftovers are explained by a reset that stopped early, and a retry must
        // finish it. When false, the files hold someone's work and the retry must refuse.
        bool part_way;
    };
    // What the stash's reset had not put back yet when it was killed, or someone's work instead.
    const std::vector<Case> cases{
        {"the changed file and the untracked one still there",
         [&] { write_file(repo / "README", "changed\n"), write_file(repo / "new.txt", "untracked\n"); }, true},
        {"the untracked file still there", [&] { write_file(repo / "new.txt", "untracked\n"); }, true},
        {"the file cut short while written back", [&] { write_file(repo / "README", "hel"); }, true},
        {"a file of neither", [&] { write_file(repo / "README", "mine\n"); }, false},
        {"an untracked file the stash lacks", [&] { write_file(repo / "other.txt", "other\n"); }, false},
    };
    const std::string mismatch = refusal(
        ErrorCode::PreservationEvidenceMismatch, "native preservation stash is missing, duplicated, or disagrees with the persisted action");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Puts back the state after a completed stash, tracked files first and then untracked
        // ones, so that leftovers of one case do not affect the next. The stash itself stays.
        git_ok(repo, {"checkout", "-q", "--", "."});
        git_ok(repo, {"clean", "-fdq"});
        k.arrange();
        EXPECT_EQ(git.stash_stopped_part_way(repo, stashed->oid), k.part_way);
        if (!k.part_way) {
            // Taken after the case is arranged, so the comparison covers the foreign work as well:
            // refusing must neither remove nor overwrite it.
            const auto image = qov_test::repository_image(repo);
            EXPECT_EQ(outcome(stash()), mismatch);
            EXPECT_EQ(qov_test::repository_image(repo), image);
            continue;
        }
        const auto again = stash();
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *stashed);
        // The retry cleared the leftovers and returned the same entry. Its saved patch is also
        // unchanged, so the reset was completed without stashing again.
        EXPECT_EQ(git_ok(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(git_ok(repo, {"stash", "show", "-p", "--include-untracked", "stash@{0}"}), kept);
    }
}

TEST_F(CheckedStash, RefusesDriftFromThePersistedAction) {
    const auto mismatch = [](std::string_view message) {
        return refusal(ErrorCode::PreservationEvidenceMismatch, message);
    };
    // The same files are dirty as when the digest was taken, but README has other content. A check
    // of file names alone would miss this.
    write_file(repo / "README", "other work\n");
    EXPECT_EQ(outcome(stash()), mismatch("preservation checkout no longer matches the persisted stash preimage"));
    // Brings the checkout back to the digest, so the wrong branch name is all that differs in the
    // next call.
    write_file(repo / "README", "changed\n");

    EXPECT_EQ(outcome(git.stash_for_merge_preservation_checked(repo, "p1", "other", head, digest, true)),
              mismatch("preservation action no longer has its persisted attached HEAD"));
    // The helper still passes the old head. HEAD is attached to main as persisted, but at another
    // commit, and that is enough to refuse.
    const std::string moved = commit_file(repo, "c.txt", "c\n", "moved");
    EXPECT_EQ(outcome(stash()), mismatch("preservation action no longer has its persisted attached HEAD"));
    // Leaves new.txt as the remaining work. The call below passes the moved commit to get past the
    // HEAD check; the digest is out of date too, yet the absence of eligible work is what gets
    // reported.
    git_ok(repo, {"checkout", "-q", "--", "README"});
    EXPECT_EQ(outcome(git.stash_for_merge_preservation_checked(repo, "p1", "main", moved, digest, false)),
              mismatch("repository has no eligible work matching the persisted stash action"))
        << "only untracked work left, and untracked not included";
    EXPECT_EQ(git_ok(repo, {"stash", "list"}), "") << "no refusal wrote a stash";
}

// The step reads the status listing, the stash list and the live image side by side where it can:
// of two refusals, the one its steps meet first is given, as when the reads run one after another
// (through a wrapped file system, which is read in the steps' order), and nothing is written.
TEST_F(CheckedStash, OfTwoRefusalsTheOneTheStepsMeetFirstIsGiven) {
    const auto mismatch = [](std::string_view message) {
        return refusal(ErrorCode::PreservationEvidenceMismatch, message);
    };
    // A FIFO is a file kind the image capture refuses. The old file has to go first because mkfifo
    // fails on an existing path. A failed assertion here leaves the lambda, not the whole test.
    const auto fifo_at = [](const std::filesystem::path& file) {
        std::filesystem::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    };
    const auto two_stashes_of_the_id = [](const std::filesystem::path& r) {
        for (const char* work : {"first\n", "second\n"}) {
            write_file(r / "README", work);
            git_ok(r, {"stash", "push", "-q", "-m", "qov:stash_p1: merge preservation"});
        }
        // The pushes leave the worktree clean, so one more change is needed for the step to have
        // eligible work.
        write_file(r / "README", "third\n");
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& repo)> arrange;
        // A function rather than a string, because the FIFO refusal contains the path of the
        // repository made for the case.
        std::function<std::string(const std::filesystem::path& repo)> refused;
    };
    // Read together, the cases fix the order of precedence: unresolved entries come before a
    // failed capture, and a failed capture before duplicated stashes. The last case shows that the
    // duplicates are refused once nothing earlier fails.
    const Case cases[] = {
        {"unresolved entries, and an image that cannot be captured",
         [&](const std::filesystem::path& r) {
             qov_test::make_conflict(r);
             qov_test::start_conflicted_merge(r);
             // Without these files Git no longer sees a merge in progress, while the index keeps
             // its conflict entries. The refusal can then come from the entries themselves.
             for (const char* state : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) std::filesystem::remove(r / ".git" / state);
             fifo_at(r / "README");
         },
         [&](const std::filesystem::path&) { return mismatch("preservation stash has unresolved index entries"); }},
        {"two stashes of the id, and an image that cannot be captured",
         [&](const std::filesystem::path& r) {
             two_stashes_of_the_id(r);
             fifo_at(r / "README");
         },
         [&](const std::filesystem::path& r) {
             return mismatch(fmt::format("unsupported worktree file kind at '{}'", (r / "README").string()));
         }},
        {"two stashes of the id", two_stashes_of_the_id,
         [&](const std::filesystem::path&) {
             return mismatch("native preservation stash is missing, duplicated, or disagrees with the persisted action");
         }},
    };
    const auto by_paths = qov_test::ForwardingFileSystem::make<qov_test::ForwardingFileSystem>();
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = repo_with_commit(fmt::format("refusals{}", n++));
        c.arrange(r);
        // Read after the case is arranged, so the step gets the current HEAD. The digest passed
        // below belongs to the fixture's other repository, but none of the expected refusals is
        // about the digest.
        const std::string at = rev_parse(r, "HEAD");
        const std::string stashes = git_ok(r, {"stash", "list"});
        // Both file systems run against the same repository, which works because a refusal must
        // write nothing. The casts give the two pointers the common type that the braced list
        // needs.
        for (const qov_core::filesystem::FileSystem* fs : {static_cast<const qov_core::filesystem::FileSystem*>(&native),
                                                           static_cast<const qov_core::filesystem::FileSystem*>(by_paths.get())}) {
            EXPECT_EQ(outcome(preservation::stash_for_merge_preservation_checked(*fs, r, "p1", "main", at, digest, true)),
                      c.refused(r));
        }
        EXPECT_EQ(git_ok(r, {"stash", "list"}), stashes) << "no refusal wrote a stash";
    }
}

TEST_F(CheckedStash, AStashListChangedAtTheBoundaryRefusesTheWrite) {
    // A foreign stash entry that touches neither index nor worktree, stored while the step reads
    // the worktree for its first capture: after the snapshot, before the boundary check.
    const std::string foreign = git_ok(repo, {"stash", "create", "foreign"});
    // "git stash create" prints nothing when there is no change to save, and the hook would then
    // have no commit to store.
    ASSERT_FALSE(foreign.empty());
    auto fs = qov_test::ForwardingFileSystem::make<HookedAtPath>();
    fs->watched = repo / "README";
    fs->hook = [&] { git_ok(repo, {"stash", "store", "-m", "foreign", foreign}); };

    // Calls the free function, since it accepts the file system that carries the hook. The
    // checkout still matches the digest, so a comparison of files alone would let the stash go
    // ahead.
    auto result = preservation::stash_for_merge_preservation_checked(*fs, repo, "p1", "main", head, digest, true);
    EXPECT_EQ(outcome(result), refusal(ErrorCode::PreservationEvidenceMismatch,
                                       "preservation checkout or stash set changed at the native mutation boundary"));
    EXPECT_EQ(git_ok(repo, {"stash", "list", "--format=%gs"}), "foreign") << "only the injected entry";
    EXPECT_EQ(qov_test::read_file(repo / "README"), "changed\n");
}

// ------------------------------------------------------------------ observations

TEST_F(Preservation, CheckoutMatchesCommitOnlyForTheCleanAttachedBranch) {
    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");
    EXPECT_TRUE(git.checkout_matches_commit(repo, "main", head).value());
    EXPECT_FALSE(git.checkout_matches_commit(repo, "other", head).value());
    // A well-formed id that is not the one at HEAD gives false, not an error.
    EXPECT_FALSE(git.checkout_matches_commit(repo, "main", std::string(40, '0')).value());
    write_file(repo / "README", "dirty\n");
    EXPECT_FALSE(git.checkout_matches_commit(repo, "main", head).value());
    // README is restored first, so the detached HEAD is the remaining reason for the answer below.
    git_ok(repo, {"checkout", "-q", "--", "README"});
    git_ok(repo, {"checkout", "-q", "--detach"});
    EXPECT_FALSE(git.checkout_matches_commit(repo, "main", head).value());
}

TEST_F(Preservation, CandidateFilesInIndexAndWorktree) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
        std::vector<std::string> absent;
        // Expected answer of the check that also looks at the worktree. Neither answer implies the
        // other: a file made executable on disk fails this check alone, while an entry marked
        // skip-worktree fails the index-only check alone.
        bool with_worktree;
        bool index_only;
    };
    const auto exec = [](const std::filesystem::path& p) {
        // The add option keeps the existing permission bits. Without it the call would replace
        // them and leave the file unreadable.
        std::filesystem::permissions(p, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    };
    const Case cases[] = {
        {"exact", [](const auto&) {}, {"gone.txt"}, true, true},
        {"staged executable",
         [](const auto& r) { git_ok(r, {"update-index", "--chmod=+x", "qov.conf/a.yml"}); }, {}, false, false},
        {"worktree executable", [&](const auto& r) { exec(r / "qov.conf/a.yml"); }, {}, false, true},
        {"skip worktree",
         [](const auto& r) { git_ok(r, {"update-index", "--skip-worktree", "qov.conf/a.yml"}); }, {}, true, false},
        {"absent path in index", [](const auto& r) { git_ok(r, {"add", "gone.txt"}); }, {"gone.txt"}, false, false},
        {"absent path in worktree only",
         [](const auto& r) { git_ok(r, {"rm", "-q", "--cached", "gone.txt"}); }, {"gone.txt"}, false, true},
        {"worktree content differs", [](const auto& r) { write_file(r / "qov.conf/a.yml", "b\n"); }, {}, false,
         true},
        {"worktree file missing", [](const auto& r) { std::filesystem::remove(r / "qov.conf/a.yml"); }, {}, false,
         true},
        {"staged content differs",
         [](const auto& r) {
             // Stages "b" and then writes "a" back, so the worktree agrees with the candidate and
             // the index does not. Both checks refuse it.
             write_file(r / "qov.conf/a.yml", "b\n");
             git_ok(r, {"add", "qov.conf/a.yml"});
             write_file(r / "qov.conf/a.yml", "a\n");
         },
         {}, false, false},
    };
    const std::vector<GitCandidateFile> candidates{{"qov.conf/a.yml", {'a', '\n'}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit(qov_test::name_from_text(c.name));
        write_file(repo / "qov.conf/a.yml", "a\n");
        write_file(repo / "gone.txt", "g\n");
        git_ok(repo, {"add", "qov.conf/a.yml"});
        // The case name selects the setup, so renaming either case changes what is tested. These
        // two need gone.txt to be on disk when their change runs.
        if (c.name != "absent path in worktree only" && c.name != "absent path in index") {
            std::filesystem::remove(repo / "gone.txt");
        }
        // Staged here so that "git rm --cached" has an entry to drop. Afterwards the file is on
        // disk but not in the index: the index-only check accepts that, the other does not.
        if (c.name == "absent path in worktree only") git_ok(repo, {"add", "gone.txt"});
        c.change(repo);
        EXPECT_EQ(git.index_matches_candidate_files(repo, candidates, c.absent).value(), c.with_worktree);
        EXPECT_EQ(git.index_entries_match_candidate_files(repo, candidates, c.absent).value(), c.index_only);
    }
}

}  // namespace
