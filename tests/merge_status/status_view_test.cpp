// The live status of an open record: the participants and the root's operation drift observed
// over the live merge workspace, and the open-status answer with its single retry.

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "status_support.hpp"
#include "support/forwarding_file_system.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/open_status.hpp"

namespace merge_status_test {
namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace open_status = merge::v1_lifecycle::status;
using merge::model::common::OperationDrift;
using OpKind = merge::model::common::OperationDriftKind;
using State = lifecycle::ParticipantState;

// These four texts are compared in full, since the tests check whole drift rows, message included.
const std::string lock_changed = "workspace artifact 'qov.conf/qov.lock.yml' changed from the recorded merge baseline";
const std::string manifest_changed = "workspace artifact 'qov.conf/qov.yml' changed from the recorded merge baseline";
const std::string prefix_refused = "workspace root candidate artifacts do not match an allowed publication prefix";
const std::string head_moved = "workspace root HEAD does not match the recorded merge publication state";

// Keeps the existing bytes and adds to them, which is enough to change the file's digest. The
// stream closes before the function returns, so a following observation reads the edited file.
void append(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::app) << text; }

class StatusView : public ::testing::Test {
  protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
    // reports the error and returns an empty observation, so that a failed result is not
    // dereferenced.
    open_status::MergeStatusViewObservation observe(const MergeWorkspace& workspace, const Record& record) {
        auto observed =
            open_status::observe_status_view(services_, workspace.root(), merge::open_record::view_of(record));
        EXPECT_TRUE(observed) << observed.error().message;
        return observed ? std::move(*observed) : open_status::MergeStatusViewObservation{};
    }

    qov_core::operation::OperationServices services_ = services();
};

TEST_F(StatusView, TheBaselineIsComparedOnlyUntilTheRootStarted) {
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    // Asks for a record that includes the root as a participant; the later lookup of '@root'
    // depends on it.
    Record record = workspace.record({}, true);
    EXPECT_TRUE(observe(workspace, record).operation_drift.empty());

    append(workspace.root() / "qov.conf" / "qov.lock.yml", "# edited\n");
    append(workspace.root() / "qov.conf" / "qov.yml", "# edited\n");
    const auto before_start = observe(workspace, record);
    // Comparing the whole vector also fixes the order: the lock row comes before the manifest row.
    ASSERT_EQ(before_start.operation_drift,
              (std::vector<OperationDrift>{{OpKind::BaselineLockChanged, lock_changed},
                                           {OpKind::BaselineManifestChanged, manifest_changed}}));
    EXPECT_EQ(before_start.participants.size(), 2u);
    EXPECT_TRUE(before_start.participants.contains("@root"));

    // Marks the root as started in the in-memory record only. Both files stay edited, so the empty
    // drift that follows comes from the root's state and not from restored content.
    auto& root = record.participants.at("@root");
    root.state = State::UpToDate;
    root.resulting_commit = workspace.root_head();
    EXPECT_TRUE(observe(workspace, record).operation_drift.empty());
}

TEST_F(StatusView, AKindAlreadyRecordedIsNotAddedAgain) {
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    Record record = workspace.record();
    // The recorded message differs from the one a new comparison would produce, so equality shows
    // both that the old row survives unchanged and that the edited lock adds no second row of its
    // kind.
    record.operation_drift = {{OpKind::BaselineLockChanged, "recorded by an earlier run"}};
    append(workspace.root() / "qov.conf" / "qov.lock.yml", "# edited\n");
    EXPECT_EQ(observe(workspace, record).operation_drift, record.operation_drift);
}

TEST_F(StatusView, ASelectedTargetWithoutItsRecordIsRefused) {
    MergeWorkspace workspace({{"app", SourceShape::FastForward}});
    Record record = workspace.record();
    // Names a target that has no entry among the participants. The observation fails as a whole
    // instead of leaving the target out.
    record.selected_targets.push_back("mem_ghost");
    const auto observed =
        open_status::observe_status_view(services_, workspace.root(), merge::open_record::view_of(record));
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().code, qov_core::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(observed.error().message, "merge record is missing participant 'mem_ghost'");
}

// A publication candidate over the live root: mem_app fast-forwarded, the root not selected.
class CandidateView : public StatusView {
  protected:
    // The order matters: the member is really fast-forwarded first and the new commit is stored in
    // its participant, because with_candidate takes over the settled record and builds the
    // candidate from it.
    CandidateView() : workspace_({{"app", SourceShape::FastForward}}) {
        Record settled = workspace_.record();
        auto& app = settled.participants.at("mem_app");
        app.state = State::FastForwarded;
        app.resulting_commit = workspace_.fast_forward("mem_app");
        record_ = workspace_.with_candidate(std::move(settled));
    }

    MergeWorkspace workspace_;
    Record record_;
};

TEST_F(CandidateView, WithTheRootNotStartedOnlyTheManifestIsComparedWithTheBaseline) {
    // An untouched candidate gives no drift, so the rows below come from the two edits alone.
    EXPECT_TRUE(observe(workspace_, record_).operation_drift.empty());

    append(workspace_.root() / "qov.conf" / "qov.lock.yml", "# edited\n");
    append(workspace_.root() / "qov.conf" / "qov.yml", "# edited\n");
    // The changed lock is judged as a candidate artifact, never against the baseline.
    EXPECT_EQ(observe(workspace_, record_).operation_drift,
              (std::vector<OperationDrift>{{OpKind::RootCandidateStateChanged, prefix_refused},
                                           {OpKind::BaselineManifestChanged, manifest_changed}}));
}

TEST_F(CandidateView, TwoCausesOfAChangedRootStateGiveOneRow) {
    const fs::path lock = workspace_.root() / "qov.conf" / "qov.lock.yml";
    // Commits an unrelated file, which moves the root's HEAD but leaves the lock and the manifest
    // alone, so only the HEAD check fails.
    qov_test::commit_file(workspace_.root(), "notes.txt", "root moved on\n", "unrelated root work");
    EXPECT_EQ(observe(workspace_, record_).operation_drift,
              (std::vector<OperationDrift>{{OpKind::RootCandidateStateChanged, head_moved}}));

    // HEAD is still moved and the lock now differs as well. Both causes have the kind
    // RootCandidateStateChanged, so one row remains, and it carries the artifact message rather
    // than the HEAD message.
    append(lock, "# edited\n");
    EXPECT_EQ(observe(workspace_, record_).operation_drift,
              (std::vector<OperationDrift>{{OpKind::RootCandidateStateChanged, prefix_refused}}));
}

// Rewrites the open record (a new recorded operation drift row each time) when status looks at
// mem_app's directory, that is while it observes between its two reads of the record.
class RewritingFileSystem final : public qov_test::ForwardingFileSystem {
  public:
    // The rewrites argument is an upper limit on writes over the life of this object; with 0 it
    // only forwards calls.
    RewritingFileSystem(Made made, const MergeWorkspace& workspace, Record record, int rewrites)
        : ForwardingFileSystem(made), workspace_(workspace), record_(std::move(record)), rewrites_(rewrites) {}

    int written() const { return written_; }

  protected:
    // Runs ahead of each forwarded call. Returning no error lets the call go on to the real file
    // system, so status meets a changed record but no failed operation.
    std::optional<qov_test::IoError> before(const qov_test::FileSystemCall& call) const override {
        // The path check on mem_app's repository keeps the hook from firing on metadata calls for
        // other paths, such as those for the record itself.
        if (call.operation == qov_test::FileSystemOperation::metadata && !call.paths.empty() &&
            call.paths[0] == workspace_.member("mem_app").repo && written_ < rewrites_) {
            // Counting before writing makes the first text "version 1". Each write uses a new
            // number, so the bytes differ every time, and each starts from a copy of record_, so
            // rows replace one another instead of piling up.
            ++written_;
            Record next = record_;
            next.operation_drift = {{OpKind::RecordUnreadable, "version " + std::to_string(written_)}};
            workspace_.write_open(next);
        }
        return std::nullopt;
    }

  private:
    // Held by reference, so the workspace must outlive this file system.
    const MergeWorkspace& workspace_;
    Record record_;
    int rewrites_;
    // Mutable because the hook that counts is a const method.
    mutable int written_ = 0;
};

// What status must leave as it found it: every file under .qov (the record and any lock file),
// and each repository's HEAD and status.
struct Footprint {
    // Keyed by path relative to the workspace root. Being a sorted map, it does not depend on the
    // order in which the directory is walked.
    std::map<std::string, std::string> qov_files;
    std::vector<std::string> repositories;

    static Footprint of(const MergeWorkspace& workspace) {
        Footprint footprint;
        for (const auto& entry : fs::recursive_directory_iterator(workspace.root() / ".qov")) {
            const auto relative = fs::relative(entry.path(), workspace.root()).native();
            // Directories are recorded too, so even a new empty directory under .qov makes two
            // footprints differ.
            footprint.qov_files[relative] = entry.is_regular_file() ? qov_test::read_file(entry.path()) : "<dir>";
        }
        std::vector<fs::path> repos{workspace.root()};
        for (const auto& member : workspace.members()) repos.push_back(member.repo);
        // The root comes first and then the members in workspace order, so entries of two
        // footprints line up. The --ignored option makes status list files that a plain status
        // would hide.
        for (const auto& repo : repos) {
            footprint.repositories.push_back(qov_test::git_ok(repo, {"rev-parse", "HEAD"}) + "\n" +
                                             qov_test::git_ok(repo, {"status", "--porcelain", "--ignored"}));
        }
        return footprint;
    }
    friend bool operator==(const Footprint&, const Footprint&) = default;
};

class OpenStatus : public ::testing::Test {
  protected:
    // Two members let one be disturbed while the other stays clean, which shows that verdicts are
    // given per member.
    OpenStatus() : workspace_({{"app", SourceShape::FastForward}, {"lib", SourceShape::CleanMerge}}) {
        record_ = workspace_.record();
        // A row an earlier observation recorded; the answer shows only what is live now.
        merge::model::common::ParticipantDrift stale;
        stale.kind = Kind::WorktreeModified;
        stale.message = "participant 'mem_app' at 'app': recorded earlier";
        record_.participants.at("mem_app").drift = {stale};
        // Must come after the stale row is added, because open_status receives only the merge id
        // and reads the record from disk.
        workspace_.write_open(record_);
    }

    // Runs open_status over a fresh rewriting file system, so the write count starts at zero on
    // each call. The optional out parameter receives that count, also when the status itself
    // fails.
    qov_core::Result<msg::MergeResponse> status_with(int rewrites, int* written = nullptr) {
        auto rewriting = qov_test::ForwardingFileSystem::make<RewritingFileSystem>(workspace_, record_, rewrites);
        auto services_ = services();
        services_.fs = rewriting;
        auto answer = open_status::open_status(services_, workspace_.root(), record_.merge_id, context());
        if (written) *written = rewriting->written();
        return answer;
    }

    MergeWorkspace workspace_;
    Record record_;
};

TEST_F(OpenStatus, TheRowsAndTheOperationDriftAreThoseObservedNow) {
    const auto& lib = workspace_.member("mem_lib");
    // An untracked file is enough to make mem_lib neither continuable nor abortable, while mem_app
    // keeps both verdicts.
    qov_test::write_file(lib.repo / "stray.txt", "stray\n");
    append(workspace_.root() / "qov.conf" / "qov.yml", "# edited\n");
    // Taken after the test's own edits, so the comparison at the end covers only what status did.
    const Footprint before = Footprint::of(workspace_);

    const auto answer = status_with(0);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->open);
    ASSERT_EQ(answer->repos.size(), 2u);
    const auto& app = answer->repos[0];
    EXPECT_EQ(app.member_id, "mem_app");
    // Nothing has been merged yet, so the live head is still the commit from before the merge.
    EXPECT_EQ(app.live_head, workspace_.member("mem_app").before);
    // The stale WorktreeModified row is in the record on disk, yet it does not reach the answer.
    EXPECT_TRUE(app.drift.empty());
    EXPECT_TRUE(app.conflict_paths.empty());
    EXPECT_EQ(app.continuable, true);
    EXPECT_EQ(app.abortable, true);
    EXPECT_FALSE(app.pending_action);
    const auto& lib_row = answer->repos[1];
    EXPECT_EQ(lib_row.member_id, "mem_lib");
    ASSERT_EQ(lib_row.drift.size(), 1u);
    EXPECT_EQ(lib_row.drift[0].message,
              "participant 'mem_lib' at 'lib': preserve or remove unrelated worktree changes before recovery");
    EXPECT_EQ(lib_row.continuable, false);
    EXPECT_EQ(lib_row.abortable, false);
    ASSERT_EQ(answer->operation_drift.size(), 1u);
    // The response carries the kind as an integer, hence the cast.
    EXPECT_EQ(answer->operation_drift[0].kind, static_cast<std::int64_t>(OpKind::BaselineManifestChanged));
    EXPECT_EQ(answer->operation_drift[0].message, manifest_changed);

    EXPECT_EQ(Footprint::of(workspace_), before);
}

TEST_F(OpenStatus, ARecordRewrittenOnceIsAnsweredFromTheRetry) {
    int written = 0;
    // The first attempt reads the record, looks at mem_app and so triggers the write of version 1,
    // then finds the record changed. The limit of 1 is now used up, so the retry reads version 1
    // both times and succeeds.
    const auto answer = status_with(1, &written);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(written, 1);
    ASSERT_EQ(answer->operation_drift.size(), 1u);
    // The text exists only in the rewritten record, so the answer cannot come from the first read.
    EXPECT_EQ(answer->operation_drift[0].message, "version 1");
}

TEST_F(OpenStatus, ARecordRewrittenDuringTheRetryTooIsContention) {
    int written = 0;
    // The limit is far above what two attempts use, so the hook still fires during the retry.
    const auto answer = status_with(1000, &written);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, qov_core::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(answer.error().message, "checked v1 source 'mrg_01' changed during both status attempts");
    // Each attempt must have met at least one write. The exact number is left open because it
    // depends on how often an attempt asks for mem_app's metadata.
    EXPECT_GE(written, 2);

    // Status itself changed nothing: the record is the last version written, and nothing else moved.
    const Footprint after = Footprint::of(workspace_);
    // Without further rewriting the same record is answered at once, so the failed call left
    // nothing behind that blocks a later one. The footprint is then compared again, which covers
    // this successful call as well.
    EXPECT_EQ(status_with(0).has_value(), true);
    EXPECT_EQ(Footprint::of(workspace_), after);
}

}  // namespace
}  // namespace merge_status_test
