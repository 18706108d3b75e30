// The configuration-integrity marker as a merge publication sees it: what the live marker is, where
// it stands against a frozen candidate, the baseline captured from a root with and without a HEAD,
// and the writes that publish and restore it, each idempotent.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "workspace_ops/merge/integrity.hpp"

namespace integrity_test {

namespace fs = std::filesystem;
namespace integrity = qov_core::workspace_ops::merge::integrity;
using integrity::ConfIntegrityLiveFile;
using integrity::ConfIntegrityStates;
using qov_core::ErrorCode;
using qov_core::workspace_ops::merge::model::common::ConfIntegrityPublication;
using qov_core::workspace_ops::merge::model::common::PublicationCandidate;
using qov_test::FaultyFileSystem;
using Live = ConfIntegrityLiveFile;

// Compared as a whole string, so publish, restore and capture_baseline must all refuse with this
// exact wording; changing it in the code under test means changing it here too.
const std::string drift_text =
    "configuration integrity marker differs from the frozen publication baseline and candidate";
const std::string manifest = "schema: qov.workspace/v0\nrepos: []\n";
const std::string lock = "schema: qov.lock/v0\nrepos: []\n";
// Differs from `lock` by a trailing YAML comment only. That is enough, because the marker is
// computed from the raw bytes: a marker made for `lock` does not vouch for this text.
const std::string merged_lock = "schema: qov.lock/v0\nrepos: []\n# merged\n";

// The braces pick the iterator-range constructor, so the text is copied character by character
// with its newlines and no terminator; an empty string gives an empty vector.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Works on the texts alone and touches no disk, so a test can know the marker for files it has not
// written. The manifest goes first and the lock second.
std::string marker_for(const std::string& manifest_text, const std::string& lock_text) {
    return qov_core::artifact::conf_integrity_for_bytes(bytes(manifest_text), bytes(lock_text)).value();
}

// Builds a candidate that carries the integrity block. A baseline of nullopt stays unset and means
// that no marker existed before the publication, which is not the same as a baseline of zero
// bytes.
PublicationCandidate candidate(std::optional<std::string> baseline, std::string yaml) {
    PublicationCandidate c;
    // The block has to be set before the lines below reach into it with `->`. A default
    // PublicationCandidate has none, which is the case the no-op test uses.
    c.conf_integrity = ConfIntegrityPublication{};
    if (baseline) c.conf_integrity->baseline = bytes(*baseline);
    c.conf_integrity->yaml = std::move(yaml);
    return c;
}

// Checks the one refusal that publish, restore and capture_baseline share. Member id and path must
// be unset, since the marker belongs to the root and not to a member.
void expect_drift(const qov_core::ModelError& error) {
    EXPECT_EQ(error.code, ErrorCode::MergeDrift);
    EXPECT_EQ(error.message, drift_text);
    EXPECT_FALSE(error.member_id.has_value());
    EXPECT_FALSE(error.member_path.has_value());
}

// A root repository on "main" whose manifest, lock and marker are written (and, for a born root,
// committed), and a file system that records every call made through it.
class Integrity : public qov_test::GitTest {
protected:
    // Leaves a repository with no commit and no configuration files, so each test starts unborn
    // and picks its own layout. The two marker texts share the manifest and differ only through
    // the lock, which keeps baseline and candidate distinct.
    void SetUp() override {
        root_ = dir("root");
        qov_test::init_repo(root_);
        baseline_ = marker_for(manifest, lock);
        candidate_text_ = marker_for(manifest, merged_lock);
    }

    fs::path marker() const { return root_ / "qov.conf/markers/conf-integrity.yml"; }

    // The configuration files, with the marker when `with_marker`; committed when `commit`, else
    // only staged.
    void write_conf(bool with_marker, bool commit) {
        qov_test::write_file(root_ / "qov.conf/qov.yml", manifest);
        qov_test::write_file(root_ / "qov.conf/qov.lock.yml", lock);
        // The marker written here vouches for exactly the manifest and lock above. A test that
        // needs a mismatch edits one of the files after this helper has run.
        if (with_marker) qov_test::write_file(marker(), baseline_);
        qov_test::git_ok(root_, {"add", "qov.conf"});
        if (commit) qov_test::git_ok(root_, {"commit", "-q", "-m", "conf"});
    }

    // With --verify and -q an unborn HEAD makes rev-parse exit nonzero without printing an error,
    // and that exit is what becomes nullopt. The commit id is read only once HEAD is known to
    // resolve.
    std::optional<std::string> head() const {
        const auto run = qov_test::run_git_in(root_, {"rev-parse", "--verify", "-q", "HEAD"});
        if (run.exit_code != 0) return std::nullopt;
        return qov_test::rev_parse(root_, "HEAD");
    }

    // Asks for HEAD again on each call, so the same helper follows a root from unborn to born, and
    // follows `root_` when a test points it at another repository.
    qov_core::Result<std::optional<std::string>> capture() const {
        return integrity::capture_baseline(*fs_, *git_, root_, head());
    }

    // Only code handed this object is counted or made to fail. The fixture's own write_file and
    // the std::filesystem calls go around it, so preparing a case never adds to mutating_calls.
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::make();
    std::shared_ptr<const qov_core::git::GitRepository> git_ = qov_core::operation::OperationServices::native().git;
    fs::path root_;
    std::string baseline_;
    std::string candidate_text_;
};

// ------------------------------------------------------------------ observe

TEST_F(Integrity, ObserveTellsAbsentIrregularAndPresentMarkersApart) {
    // `shape` receives a root that exists and is empty, and builds only what the case needs below
    // it.
    struct Case {
        std::string name;
        std::function<void(const fs::path& root)> shape;
        Live expected;
    };
    // Not a full marker, and it need not be: observe returns the bytes as they are and leaves
    // judging the content to others. The empty marker below is likewise Present, with no bytes,
    // and not Absent.
    const std::string text = "schema: qov.conf-integrity/v0\n";
    const Live absent{Live::Absent{}};
    const Live irregular{Live::Irregular{}};
    // The rule behind the table: a path component that is missing, at whichever level, gives
    // Absent, while one that exists with the wrong type or mode gives Irregular. Neither is an
    // error.
    const std::vector<Case> cases = {
        {"no qov.conf", [](const fs::path&) {}, absent},
        {"no markers directory", [](const fs::path& r) { fs::create_directories(r / "qov.conf"); }, absent},
        {"no marker file", [](const fs::path& r) { fs::create_directories(r / "qov.conf/markers"); }, absent},
        {"regular marker", [&](const fs::path& r) { qov_test::write_file(r / "qov.conf/markers/conf-integrity.yml", text); },
         Live{Live::Present{bytes(text)}}},
        {"empty marker", [&](const fs::path& r) { qov_test::write_file(r / "qov.conf/markers/conf-integrity.yml", ""); },
         Live{Live::Present{}}},
        {"executable marker",
         [&](const fs::path& r) {
             qov_test::write_file(r / "qov.conf/markers/conf-integrity.yml", text);
             // The bytes are the same as in the regular case; the owner's execute bit alone turns
             // the answer into Irregular.
             fs::permissions(r / "qov.conf/markers/conf-integrity.yml", fs::perms::owner_exec, fs::perm_options::add);
         },
         irregular},
        {"directory at the marker",
         [](const fs::path& r) { fs::create_directories(r / "qov.conf/markers/conf-integrity.yml"); }, irregular},
        {"file at qov.conf/markers", [&](const fs::path& r) { qov_test::write_file(r / "qov.conf/markers", text); },
         irregular},
        {"file at qov.conf", [&](const fs::path& r) { qov_test::write_file(r / "qov.conf", text); }, irregular},
        {"qov.conf a link to a real directory",
         [&](const fs::path& r) {
             // A real marker is placed behind the link, so an observe that followed links would
             // answer Present. Irregular shows that the directories above the marker are checked
             // too.
             qov_test::write_file(r / "elsewhere/markers/conf-integrity.yml", text);
             fs::create_directory_symlink(r / "elsewhere", r / "qov.conf");
         },
         irregular},
        {"marker a link to a regular file",
         [&](const fs::path& r) {
             qov_test::write_file(r / "target.yml", text);
             fs::create_directories(r / "qov.conf/markers");
             // The target is a regular file with good content, so only looking at the link itself,
             // and not at what it points to, gives Irregular.
             fs::create_symlink(r / "target.yml", r / "qov.conf/markers/conf-integrity.yml");
         },
         irregular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address difference is the case's index, so the fourth case runs in "observe-3". This
        // works because `c` is a reference into the vector; a copy would not lie inside it.
        const fs::path root = dir("observe-" + std::to_string(&c - cases.data()));
        fs::create_directories(root);
        c.shape(root);
        const auto observed = integrity::observe(*fs_, root);
        ASSERT_TRUE(observed.has_value()) << observed.error().message;
        EXPECT_EQ(*observed, c.expected);
    }
}

TEST_F(Integrity, ObserveReportsAFailureOtherThanAMissingPathAsTheIoErrorText) {
    write_conf(true, false);
    // EACCES stands for failures other than a missing path. A missing path would be a normal
    // Absent answer, whereas this must come out as an error.
    fs_->fail_calls(qov_test::FileSystemOperation::metadata, EACCES);
    const auto observed = integrity::observe(*fs_, root_);
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().code, ErrorCode::IoError);
    // The path in the message is qov.conf and not the marker, because observe walks down from the
    // root and the injected failure already hits its first look.
    EXPECT_EQ(observed.error().message,
              qov_core::filesystem::IoError::from_errno(EACCES).text() + ": " + (root_ / "qov.conf").native());
}

// ------------------------------------------------------------------ states

TEST_F(Integrity, StatesPlaceTheLiveMarkerAgainstBaselineAndCandidate) {
    // `expected` holds two independent answers in this order: at the baseline, then at the
    // candidate. Both may be true, and both may be false.
    struct Case {
        std::string name;
        std::optional<std::string> baseline;
        std::string candidate;
        std::optional<std::string> live;  // none: no marker file
        bool executable;
        ConfIntegrityStates expected;
    };
    // Having no marker counts as the baseline only when none was recorded: without a baseline a
    // missing file gives {true, false}, but with baseline "B" it gives {false, false}. When both
    // sides are "S", a live "S" is at both states. An executable file matches neither, whatever
    // its bytes.
    const std::vector<Case> cases = {
        {"no baseline, no marker", std::nullopt, "C", std::nullopt, false, {true, false}},
        {"no baseline, marker at candidate", std::nullopt, "C", "C", false, {false, true}},
        {"baseline, marker at baseline", "B", "C", "B", false, {true, false}},
        {"baseline, marker at candidate", "B", "C", "C", false, {false, true}},
        {"baseline, marker gone", "B", "C", std::nullopt, false, {false, false}},
        {"a third content", "B", "C", "X", false, {false, false}},
        {"baseline equal to candidate", "S", "S", "S", false, {true, true}},
        {"candidate bytes but executable", "B", "C", "C", true, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file along with its mode, so that a case without a live
        // marker really has none.
        fs::remove_all(root_ / "qov.conf");
        if (c.live) {
            qov_test::write_file(marker(), *c.live);
            if (c.executable) fs::permissions(marker(), fs::perms::owner_exec, fs::perm_options::add);
        }
        const auto at = integrity::states(*fs_, root_, candidate(c.baseline, c.candidate));
        ASSERT_TRUE(at.has_value()) << at.error().message;
        EXPECT_EQ(*at, c.expected);
    }
}

TEST_F(Integrity, ACandidateWithoutTheBlockIsAtBothStatesAndEveryOperationIsANoOpWithoutDiskAccess) {
    // Whatever lies at the marker path is not looked at.
    qov_test::write_file(marker(), "edited by hand\n");
    // No integrity block at all, so there is nothing to move: being at both states makes publish
    // and restore already complete.
    const PublicationCandidate none;
    const auto at = integrity::states(*fs_, root_, none);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, (ConfIntegrityStates{true, true}));
    EXPECT_TRUE(integrity::publish(*fs_, root_, none).has_value());
    EXPECT_TRUE(integrity::restore(*fs_, root_, none).has_value());
    // call_names covers reads as well as writes, which is stricter than the mutating counts used
    // in the other tests.
    EXPECT_TRUE(fs_->call_names().empty());
    EXPECT_EQ(qov_test::read_file(marker()), "edited by hand\n");

    // The lists start with an entry each, so the checks below catch both an addition and a list
    // that was cleared.
    std::vector<qov_core::git::GitCandidateFile> files{{"kept", bytes("x")}};
    std::vector<std::string> absent{"kept-absent"};
    integrity::append_baseline(none, files, absent);
    integrity::append_candidate(none, files);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(absent, std::vector<std::string>{"kept-absent"});
}

// ------------------------------------------------------------------ publish and restore

TEST_F(Integrity, PublishAndRestoreWithoutABaselineCreateAndRemoveTheMarkerOnce) {
    // Made ahead of time so the test can show that restore takes away the marker file but leaves
    // its directory.
    fs::create_directories(root_ / "qov.conf/markers");
    const auto c = candidate(std::nullopt, candidate_text_);

    // With no baseline and no marker the root is already at its baseline, so undoing a publication
    // that never happened succeeds without a write.
    ASSERT_TRUE(integrity::restore(*fs_, root_, c).has_value()) << "restore before publish";
    EXPECT_TRUE(fs_->mutating_names().empty());
    EXPECT_FALSE(fs::exists(marker()));

    ASSERT_TRUE(integrity::publish(*fs_, root_, c).has_value());
    EXPECT_EQ(qov_test::read_file(marker()), candidate_text_);
    // Sets the count back to zero, so the check after the second publish measures that call alone
    // and not the first one's writes.
    fs_->restart_numbering();
    ASSERT_TRUE(integrity::publish(*fs_, root_, c).has_value());
    EXPECT_EQ(fs_->mutating_calls(), 0u) << "a repeated publish writes nothing";

    ASSERT_TRUE(integrity::restore(*fs_, root_, c).has_value());
    // An absent baseline is restored by removing the file; an empty marker left behind would be a
    // different state.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::is_directory(root_ / "qov.conf/markers"));
    fs_->restart_numbering();
    ASSERT_TRUE(integrity::restore(*fs_, root_, c).has_value());
    EXPECT_EQ(fs_->mutating_calls(), 0u) << "a repeated restore touches nothing";
}

TEST_F(Integrity, PublishAndRestoreWithABaselineSwapTheBytesDurablyAndOnlyOnce) {
    qov_test::write_file(marker(), baseline_);
    const auto c = candidate(baseline_, candidate_text_);

    ASSERT_TRUE(integrity::publish(*fs_, root_, c).has_value());
    EXPECT_EQ(qov_test::read_file(marker()), candidate_text_);
    // Taken before the numbering restarts, while the calls of the first publish are still on
    // record.
    const auto names = fs_->mutating_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "rename"), names.end()) << "written through a sibling and a rename";
    fs_->restart_numbering();
    ASSERT_TRUE(integrity::publish(*fs_, root_, c).has_value());
    EXPECT_EQ(fs_->mutating_calls(), 0u);

    ASSERT_TRUE(integrity::restore(*fs_, root_, c).has_value());
    EXPECT_EQ(qov_test::read_file(marker()), baseline_);
    fs_->restart_numbering();
    ASSERT_TRUE(integrity::restore(*fs_, root_, c).has_value());
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    // No temporary file is left beside the marker.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "qov.conf/markers"), fs::directory_iterator()), 1);
}

TEST_F(Integrity, ABaselineEqualToTheCandidateIsNeverWritten) {
    qov_test::write_file(marker(), baseline_);
    // The live bytes match both sides, so each operation finds its goal already reached. The count
    // is never restarted here, so the zero covers publish and restore together.
    const auto c = candidate(baseline_, baseline_);
    ASSERT_TRUE(integrity::publish(*fs_, root_, c).has_value());
    ASSERT_TRUE(integrity::restore(*fs_, root_, c).has_value());
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    EXPECT_EQ(qov_test::read_file(marker()), baseline_);
}

// Publish and restore overwrite only a marker they recognise as baseline or candidate; for
// anything else they must refuse before the first write, so a user's edit survives.
TEST_F(Integrity, AMarkerAtNeitherStateIsDriftForPublishAndRestoreAndStaysAsTheUserLeftIt) {
    struct Case {
        std::string name;
        std::function<void()> shape;
    };
    const std::vector<Case> cases = {
        {"edited to a third content", [&] { qov_test::write_file(marker(), "files: {}\n"); }},
        {"made executable",
         [&] {
             // Holds the very bytes of the baseline, so only the mode can cause the refusal.
             qov_test::write_file(marker(), baseline_);
             fs::permissions(marker(), fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"replaced by a directory", [&] { fs::create_directories(marker()); }},
    };
    const auto c = candidate(baseline_, candidate_text_);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(root_ / "qov.conf");
        k.shape();
        const auto before = fs::status(marker());
        // One of the cases puts a directory here, which cannot be read as a file; its text stays
        // empty and only type and permissions are compared.
        const std::string text = fs::is_regular_file(marker()) ? qov_test::read_file(marker()) : "";
        fs_->restart_numbering();
        const auto published = integrity::publish(*fs_, root_, c);
        ASSERT_FALSE(published.has_value());
        expect_drift(published.error());
        // Runs on the marker that publish has just refused, and the single zero count below
        // therefore speaks for both calls.
        const auto restored = integrity::restore(*fs_, root_, c);
        ASSERT_FALSE(restored.has_value());
        expect_drift(restored.error());
        EXPECT_EQ(fs_->mutating_calls(), 0u);
        EXPECT_EQ(fs::status(marker()).type(), before.type());
        EXPECT_EQ(fs::status(marker()).permissions(), before.permissions());
        if (fs::is_regular_file(marker())) {
            EXPECT_EQ(qov_test::read_file(marker()), text);
        }
        // Drift is an error only for the operations that would write. Asking for the states still
        // succeeds and answers that the marker is at neither.
        const auto again = integrity::states(*fs_, root_, c);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, (ConfIntegrityStates{false, false}));
    }
}

TEST_F(Integrity, RestoreReportsAFailedRemovalAsTheIoErrorText) {
    const auto c = candidate(std::nullopt, candidate_text_);
    // The marker is at the candidate and there is no baseline, so restore has to remove it and
    // reaches the injected failure. Any other content would be refused as drift first.
    qov_test::write_file(marker(), candidate_text_);
    fs_->fail_calls(qov_test::FileSystemOperation::remove_file, EACCES);
    const auto restored = integrity::restore(*fs_, root_, c);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().code, ErrorCode::IoError);
    // The message is the bare error text, without the path that a failed observe appends.
    EXPECT_EQ(restored.error().message, qov_core::filesystem::IoError::from_errno(EACCES).text());
    EXPECT_EQ(qov_test::read_file(marker()), candidate_text_);
}

// ------------------------------------------------------------------ capture_baseline

TEST_F(Integrity, ABornRootsBaselineIsItsCommittedMarkerWhenLiveAndIndexAgree) {
    // After the commit HEAD, index and worktree hold the same marker, which is the agreement
    // capture_baseline asks of a born root.
    write_conf(true, true);
    const auto baseline = capture();
    ASSERT_TRUE(baseline.has_value()) << baseline.error().message;
    EXPECT_EQ(*baseline, baseline_);
}

TEST_F(Integrity, ABornRootWithoutAMarkerAnywhereHasNoBaseline) {
    write_conf(false, true);
    const auto baseline = capture();
    ASSERT_TRUE(baseline.has_value()) << baseline.error().message;
    // No marker in any of the three places is a valid answer, given as a success holding nullopt
    // and not as an error.
    EXPECT_EQ(*baseline, std::nullopt);
}

TEST_F(Integrity, ABornRootWhoseCommittedLiveAndIndexedMarkersDisagreeIsDrift) {
    // `committed_marker` decides whether the first commit contains the marker; `change` then runs
    // on the committed root and makes one of the three places disagree.
    struct Case {
        std::string name;
        bool committed_marker;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        // The index follows the worktree, but the commit still holds the old marker.
        {"worktree and index edited",
         true,
         [&] {
             qov_test::write_file(marker(), "files: {}\n");
             qov_test::git_ok(root_, {"add", "qov.conf"});
         }},
        {"worktree edited", true, [&] { qov_test::write_file(marker(), "files: {}\n"); }},
        {"worktree removed", true, [&] { fs::remove(marker()); }},
        {"only the index changed", true,
         [&] { qov_test::git_ok(root_, {"rm", "-q", "--cached", "qov.conf/markers/conf-integrity.yml"}); }},
        {"marker made executable", true,
         [&] { fs::permissions(marker(), fs::perms::owner_exec, fs::perm_options::add); }},
        {"a new marker not committed", false, [&] { qov_test::write_file(marker(), baseline_); }},
        {"a new marker staged, not committed", false,
         [&] {
             // This is the right marker for the files and the index agrees with it, yet HEAD has
             // none. On a born root the commit decides, so it is still drift.
             qov_test::write_file(marker(), baseline_);
             qov_test::git_ok(root_, {"add", "qov.conf"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // marker(), capture() and the case lambdas all go through `root_`, so assigning it moves
        // them together to a fresh repository. It has to happen before write_conf and before the
        // change.
        root_ = dir("born-" + std::to_string(&c - cases.data()));
        qov_test::init_repo(root_);
        write_conf(c.committed_marker, true);
        c.change();
        const auto baseline = capture();
        ASSERT_FALSE(baseline.has_value());
        expect_drift(baseline.error());
    }
}

TEST_F(Integrity, AnUnbornRootAcceptsItsMarkerOnlyWhenItVouchesForTheFilesAndIsStagedIdentically) {
    write_conf(true, false);
    // Guards the premise: the files are staged but nothing is committed, so the captures below
    // take the path for a root without a HEAD.
    ASSERT_EQ(head(), std::nullopt);
    const auto accepted = capture();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    EXPECT_EQ(*accepted, baseline_);

    // Not staged: no index entry for the marker.
    qov_test::git_ok(root_, {"rm", "-q", "--cached", "qov.conf/markers/conf-integrity.yml"});
    const auto unstaged = capture();
    ASSERT_FALSE(unstaged.has_value());
    expect_drift(unstaged.error());
    qov_test::git_ok(root_, {"add", "qov.conf"});
    // Staging the marker again is enough to have it accepted, which shows that the missing index
    // entry was the only reason for the refusal.
    ASSERT_TRUE(capture().has_value());

    // Staged identically, but the lock was edited by hand since the marker was written.
    qov_test::write_file(root_ / "qov.conf/qov.lock.yml", merged_lock);
    // Staging keeps index and worktree equal, so what is left to fail is the marker itself: it was
    // computed with `lock`, while the file now holds `merged_lock`.
    qov_test::git_ok(root_, {"add", "qov.conf"});
    const auto edited = capture();
    ASSERT_FALSE(edited.has_value());
    expect_drift(edited.error());

    // A marker that records nothing usable.
    qov_test::write_file(root_ / "qov.conf/qov.lock.yml", lock);
    qov_test::write_file(marker(), "not a marker\n");
    qov_test::git_ok(root_, {"add", "qov.conf"});
    const auto unreadable = capture();
    ASSERT_FALSE(unreadable.has_value());
    // Content that cannot be used as a marker is reported as drift like the other refusals, not as
    // a separate parse error.
    expect_drift(unreadable.error());
}

TEST_F(Integrity, AnUnbornRootWithoutAMarkerHasNoBaselineUnlessTheIndexHoldsOne) {
    write_conf(false, false);
    const auto none = capture();
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_EQ(*none, std::nullopt);

    write_conf(true, false);
    // Removes only the worktree file. The index still holds the marker that write_conf staged, so
    // the root cannot count as having none.
    fs::remove(marker());
    const auto staged_only = capture();
    ASSERT_FALSE(staged_only.has_value());
    expect_drift(staged_only.error());

    // The path is free after the removal above, so a directory can take it. An irregular marker
    // must also end in drift, not in an I/O error from trying to read it.
    fs::create_directories(marker());
    const auto irregular = capture();
    ASSERT_FALSE(irregular.has_value());
    expect_drift(irregular.error());
}

}  // namespace integrity_test
