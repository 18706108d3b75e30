/*
 * Writes a manifest and its lock as a pair into a temporary workspace, then compares the bytes
 * left under qov.conf with golden files and with the integrity marker that covers both. The writes
 * go through a file system that logs its operations and can be armed to fail one of them, so a
 * test can stop a write at a chosen step. The fixtures build on one another: a workspace written
 * once is the base for refused writes and for the remains of a killed writer. The rule tested
 * throughout is that the marker still explains the files after a failure or a cleanup, unless a
 * person edited them.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_write.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "records_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::filesystem::IoError;
using qov_test::FaultyFileSystem;
using qov_test::read_file;
using Op = FaultyFileSystem::Op;

// Every file below qov.conf, by relative path, with its bytes.
std::vector<std::pair<std::string, std::string>> conf_tree(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    // Directories are skipped, so an empty staging directory left behind does not change the
    // result. The iterator throws if qov.conf does not exist, so a workspace must have been
    // written first.
    for (const auto& entry : fs::recursive_directory_iterator(root / "qov.conf")) {
        if (entry.is_regular_file()) out.emplace_back(fs::relative(entry.path(), root).string(), read_file(entry.path()));
    }
    // Directory iteration has no fixed order; without the sort two listings of the same tree could
    // compare unequal.
    std::sort(out.begin(), out.end());
    return out;
}

ConfIntegrityVerdict matching_verdict() { return {ConfIntegrityVerdict::Matches{}}; }

// A workspace already written once: the empty manifest and lock with their marker.
class ManifestAndLockWrite : public ::testing::Test {
protected:
    // The first write uses a file system of its own, so the log of fs_ starts empty and holds just
    // the steps of the test body. The size check pins what the tests count on later: qov.yml,
    // qov.lock.yml and markers/conf-integrity.yml, with no temporary beside them.
    void SetUp() override {
        ASSERT_TRUE(write_manifest_and_lock_in(*FaultyFileSystem::make(), root(), empty_manifest(), empty_lock()));
        before_ = conf_tree(root());
        ASSERT_EQ(before_.size(), 3u);
    }
    fs::path root() const { return tmp_.path(); }
    std::string file(std::string_view relative) const { return read_file(tmp_ / relative); }

    // The new state: the golden manifest and lock, which belong together.
    static ManifestArtifact new_manifest() { return full_manifest(); }
    static LockArtifact new_lock() { return rows_lock(); }

    qov_test::TempDir tmp_;
    // Must stay declared before fs_, because members are initialised in declaration order and fs_
    // is bound by dereferencing this pointer.
    const std::shared_ptr<FaultyFileSystem> faulty_ = FaultyFileSystem::make();
    FaultyFileSystem& fs_ = *faulty_;
    // Paths and bytes after the first write; a refused write must leave a tree equal to this.
    std::vector<std::pair<std::string, std::string>> before_;
};

TEST_F(ManifestAndLockWrite, AGoodWriteStagesBothThenPublishesManifestLockAndMarker) {
    ASSERT_TRUE(write_manifest_and_lock_in(fs_, root(), new_manifest(), new_lock()));
    const std::string manifest = file("qov.conf/qov.yml");
    const std::string lock = file("qov.conf/qov.lock.yml");
    EXPECT_EQ(manifest, golden("manifest_full.yml"));
    EXPECT_EQ(lock, golden("lock_rows.yml"));
    EXPECT_EQ(file("qov.conf/markers/conf-integrity.yml"),
              conf_integrity_for_bytes(bytes_of(manifest), bytes_of(lock)).value());
    EXPECT_EQ(inspect_conf_integrity(root()), matching_verdict());
    EXPECT_EQ(read_manifest(root()), new_manifest());
    EXPECT_EQ(read_lock(root()), new_lock());
    EXPECT_EQ(conf_tree(root()).size(), 3u) << "no temporary file remains";

    // Both files and the marker that records them staged before anything is published, then
    // published manifest first, marker last.
    std::vector<std::string> steps;
    // A log entry is the operation followed by its paths, and the text after the last space is the
    // final path. So "rename /w/qov.conf/.tmp/qov.yml.77.0.tmp -> /w/qov.conf/qov.yml" becomes
    // "rename qov.yml". Flushes and directory creation are left out, since the order of staging
    // against publishing is what matters here.
    for (const std::string& entry : fs_.log()) {
        if (entry.starts_with("create_file") || entry.starts_with("rename")) {
            steps.push_back(entry.substr(0, entry.find(' ')) + " " + fs::path(entry.substr(entry.rfind(' ') + 1)).filename().string());
        }
    }
    ASSERT_EQ(steps.size(), 6u);
    // A staged name goes on with a process id and a sequence number, which differ from run to run,
    // so the three stagings are compared by prefix and the three renames in full.
    EXPECT_TRUE(steps[0].starts_with("create_file qov.yml.")) << steps[0];
    EXPECT_TRUE(steps[1].starts_with("create_file qov.lock.yml.")) << steps[1];
    EXPECT_TRUE(steps[2].starts_with("create_file conf-integrity.yml.")) << steps[2];
    EXPECT_EQ(steps[3], "rename qov.yml");
    EXPECT_EQ(steps[4], "rename qov.lock.yml");
    EXPECT_EQ(steps[5], "rename conf-integrity.yml");
}

// One reason for a pair write to be refused before anything is published, with the error it must
// give.
struct RefusedWrite {
    const char* name;
    // Runs on copies of the valid new state just before the write. A case either spoils one of the
    // artifacts or arms a fault in the file system.
    std::function<void(ManifestArtifact&, LockArtifact&, FaultyFileSystem&)> arrange;
    ModelError error;
    // The file an I/O refusal names after its text, below the workspace root.
    const char* failing_file = nullptr;
};

// GoogleTest finds this by argument lookup and prints the case name; without it the parameter
// would be shown as raw bytes.
void PrintTo(const RefusedWrite& c, std::ostream* os) { *os << c.name; }

class ManifestAndLockRefused : public ManifestAndLockWrite, public testing::WithParamInterface<RefusedWrite> {};

TEST_P(ManifestAndLockRefused, LeavesAllThreeFilesByteIdenticalAndNoTemporaryFile) {
    ManifestArtifact manifest = new_manifest();
    LockArtifact lock = new_lock();
    // Set up on fs_ after the fixture's own write, which went through another object, so an armed
    // fault cannot hit that earlier write.
    GetParam().arrange(manifest, lock, fs_);
    const auto written = write_manifest_and_lock_in(fs_, root(), manifest, lock);
    ASSERT_FALSE(written);
    ModelError expected = GetParam().error;
    // Refusals by validation carry no path, so they leave failing_file null. For an I/O refusal
    // the text grows to, say, "Permission denied (os error 13): <root>/qov.conf/qov.yml", naming
    // the target even where it was the temporary that could not be created.
    if (GetParam().failing_file) expected.message += ": " + (root() / GetParam().failing_file).native();
    EXPECT_EQ(written.error(), expected);
    EXPECT_EQ(conf_tree(root()), before_);
    EXPECT_EQ(inspect_conf_integrity(root()), matching_verdict());
}

// The first three cases fail validation, the next two fail while staging the manifest or the lock,
// and the last fails at the first rename. All of them stop before a target has changed, which is
// why one test body can demand an untouched tree. A failure after the manifest's rename has
// another outcome and belongs in a test of its own. In the patterns, "qov.yml." with its trailing
// dot picks the temporary name, while "qov.conf/qov.yml" picks the target of the rename.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestAndLockRefused,
    testing::Values(
        RefusedWrite{"invalid_manifest", [](auto& m, auto&, auto&) { m.members[0].remotes[1].name = "origin"; },
                     ModelError(ErrorCode::InvalidRequest, "duplicate remote name 'origin'")},
        RefusedWrite{"invalid_lock", [](auto&, auto& l, auto&) { l.members["mem_lib"].source_id.reset(); },
                     ModelError(ErrorCode::InvalidRequest, "resolved member source_id is required")},
        RefusedWrite{"lock_row_path_escaping", [](auto&, auto& l, auto&) { l.members["mem_app"].path = "../x"; },
                     ModelError(ErrorCode::PathEscape, "member path escapes the workspace")},
        RefusedWrite{"manifest_staging_fails",
                     [](auto&, auto&, auto& fs) { fs.fail(Op::CreateFile, "qov.yml.", IoError::from_errno(EACCES)); },
                     ModelError(ErrorCode::IoError, "Permission denied (os error 13)"), "qov.conf/qov.yml"},
        RefusedWrite{"lock_staging_fails",
                     [](auto&, auto&, auto& fs) { fs.fail(Op::CreateFile, "qov.lock.yml.", IoError::from_errno(ENOSPC)); },
                     ModelError(ErrorCode::IoError, "No space left on device (os error 28)"), "qov.conf/qov.lock.yml"},
        RefusedWrite{"manifest_publishing_fails",
                     [](auto&, auto&, auto& fs) { fs.fail(Op::Rename, "qov.conf/qov.yml", IoError::from_errno(EXDEV)); },
                     ModelError(ErrorCode::IoError, "Invalid cross-device link (os error 18)"), "qov.conf/qov.yml"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stops at the second of three renames, with the new manifest already in place and the old lock
// still there. The marker staged for this write describes the new manifest with the new lock, so
// publishing it would be wrong; the marker on disk has to cover the mixed pair instead.
TEST_F(ManifestAndLockWrite, ALockThatCannotBePublishedLeavesTheNewManifestRecordedAsTheSystemsOwn) {
    fs_.fail(Op::Rename, "qov.lock.yml", IoError::from_errno(EIO));
    const auto written = write_manifest_and_lock_in(fs_, root(), new_manifest(), new_lock());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ModelError(ErrorCode::IoError, "Input/output error (os error 5): " +
                                                                  (root() / "qov.conf/qov.lock.yml").native()));
    // The write is not rolled back: the manifest stays new and the lock is still the empty one
    // from SetUp.
    EXPECT_EQ(file("qov.conf/qov.yml"), golden("manifest_full.yml"));
    EXPECT_EQ(file("qov.conf/qov.lock.yml"), golden("lock_empty.yml"));
    // The manifest is the system's write, so the next command must not call it a hand edit.
    EXPECT_EQ(file("qov.conf/markers/conf-integrity.yml"),
              conf_integrity_for_bytes(bytes_of(golden("manifest_full.yml")), bytes_of(golden("lock_empty.yml"))).value());
    EXPECT_EQ(inspect_conf_integrity(root()), matching_verdict());
    EXPECT_EQ(conf_tree(root()).size(), 3u) << "no temporary file remains";
}

// The flush comes after the renames, so the error does not mean that nothing changed: both new
// files are visible and the marker matches them. The error names the directory, not one of the
// files.
TEST_F(ManifestAndLockWrite, AFailedDirectoryFlushIsReportedAfterTheMarkerCaughtUp) {
    fs_.fail(Op::SyncDirectory, "qov.conf", IoError::from_errno(EIO));
    const auto written = write_manifest_and_lock_in(fs_, root(), new_manifest(), new_lock());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              ModelError(ErrorCode::IoError, "Input/output error (os error 5): " + (root() / "qov.conf").native()));
    EXPECT_EQ(file("qov.conf/qov.yml"), golden("manifest_full.yml"));
    EXPECT_EQ(file("qov.conf/qov.lock.yml"), golden("lock_rows.yml"));
    EXPECT_EQ(inspect_conf_integrity(root()), matching_verdict());
}

TEST_F(ManifestAndLockWrite, WriteLockReplacesTheLockAndRefreshesBothDigests) {
    // The marker holds a digest over both files, so replacing the lock alone still means recording
    // the manifest's present bytes next to the new lock's.
    ASSERT_TRUE(write_lock(root(), LockArtifact{"qov.lock/v0", "ws_empty", "qov.workspace/v0", new_lock().members}));
    const std::string lock = file("qov.conf/qov.lock.yml");
    EXPECT_TRUE(lock.starts_with("schema: qov.lock/v0\nworkspace_id: ws_empty\n"));
    EXPECT_EQ(file("qov.conf/qov.yml"), golden("manifest_empty.yml"));
    EXPECT_EQ(file("qov.conf/markers/conf-integrity.yml"),
              conf_integrity_for_bytes(bytes_of(golden("manifest_empty.yml")), bytes_of(lock)).value());

    // An id without the ws_ prefix fails validation before any file is touched. The tree is
    // captured afresh here, because the successful write above has already made before_ out of
    // date.
    LockArtifact invalid = new_lock();
    invalid.workspace_id = "ws";
    const auto before = conf_tree(root());
    EXPECT_EQ(write_lock(root(), invalid).error(),
              ModelError(ErrorCode::InvalidRequest, "workspace_id must start with ws_ and contain only portable characters"));
    EXPECT_EQ(conf_tree(root()), before);
}

// The id of a process that has ended: a child that exits at once, reaped.
std::uint32_t ended_process() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed a second time in the child.
    if (pid == 0) ::_exit(0);
    // Reaping matters: an ended child that nobody has waited for remains as a zombie, and its id
    // would still look like an existing process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

// Every file below qov.conf named as a temporary, by relative path.
std::vector<std::string> conf_temporaries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : conf_tree(root)) {
        // The test looks at the file name alone, so a temporary counts in whichever directory it
        // lies. The result keeps the sorted order of conf_tree, and expected lists have to be
        // sorted the same way.
        if (qov_core::artifact::parse_temporary_name(fs::path(path).filename().string())) out.push_back(path);
    }
    return out;
}

// Where a killed writer's temporaries lie: in the staging directory of qov.conf, or beside their
// targets, where older versions staged them.
struct LeftoverPlace {
    const char* name;
    // True puts all leftovers in the one directory qov.conf/.tmp; false puts each in the directory
    // of its target.
    bool staging;
};

void PrintTo(const LeftoverPlace& place, std::ostream* os) { *os << place.name; }

// What a writer killed between renaming the lock and renaming its staged marker leaves, plus
// temporary files of ended writers (of the lock, a snapshot and a commit marker) and one of a
// writer still running.
class InterruptedConfWrite : public ManifestAndLockWrite, public testing::WithParamInterface<LeftoverPlace> {
protected:
    // The base SetUp must run first, as it writes the empty manifest, lock and marker that are
    // then partly overwritten. Afterwards the published marker still describes the empty lock, and
    // the staged marker is what accounts for the lock on disk.
    void SetUp() override {
        ManifestAndLockWrite::SetUp();
        dead_ = ended_process();
        lock_ = golden("lock_rows.yml");
        qov_test::write_file(tmp_ / "qov.conf/qov.lock.yml", lock_);
        // What the killed writer would have recorded: the manifest it left alone together with the
        // lock it had already renamed.
        marker_of_new_ = conf_integrity_for_bytes(bytes_of(golden("manifest_empty.yml")), bytes_of(lock_)).value();
        staged_marker_ = leftover("qov.conf/markers", temporary_name("conf-integrity.yml", dead_, 2));
        qov_test::write_file(tmp_ / staged_marker_, marker_of_new_);
        qov_test::write_file(tmp_ / leftover("qov.conf", temporary_name("qov.lock.yml", dead_, 1)), "half a lo");
        qov_test::write_file(tmp_ / leftover("qov.conf/snapshots", temporary_name("s1.yaml", dead_, 3)), "half a snap");
        qov_test::write_file(
            tmp_ / leftover("qov.conf/markers", temporary_name(std::string(commit_id_a) + ".yaml", dead_, 5)),
            "half a marker");
        // In the staging layout no leftover was written below snapshots, so the directory is
        // created here to exist in both layouts.
        fs::create_directories(tmp_ / "qov.conf/snapshots");
        // This process's own id marks the file as belonging to a live writer, so it has to survive
        // settling and later writes.
        running_ = leftover("qov.conf", temporary_name("qov.yml", static_cast<std::uint32_t>(::getpid()), 4));
        qov_test::write_file(tmp_ / running_, "being written");
    }
    // The relative path of a temporary of a file in `directory`.
    std::string leftover(std::string_view directory, const std::string& name) const {
        // For "qov.conf/markers" and the staged marker this gives
        // "qov.conf/.tmp/conf-integrity.yml.<pid>.2.tmp" in the staging layout and
        // "qov.conf/markers/conf-integrity.yml.<pid>.2.tmp" in the other.
        return (fs::path(GetParam().staging ? "qov.conf/.tmp" : directory) / name).string();
    }

    std::uint32_t dead_ = 0;
    std::string lock_, marker_of_new_, staged_marker_, running_;
};

TEST_P(InterruptedConfWrite, SettlingRemovesTheEndedWritersFilesAndCompletesTheirMarker) {
    // The verdict already matches before settling, so inspection takes a staged marker into
    // account as well as the published one. Settling then makes that state permanent without
    // changing the verdict.
    ASSERT_EQ(inspect_conf_integrity(root()), matching_verdict()) << "the staged marker explains the new lock";
    settle_interrupted_conf_writes_in(fs_, root());
    EXPECT_EQ(file("qov.conf/markers/conf-integrity.yml"), marker_of_new_);
    EXPECT_EQ(file("qov.conf/qov.lock.yml"), lock_);
    EXPECT_THAT(conf_temporaries(root()), testing::ElementsAre(running_));
    EXPECT_EQ(inspect_conf_integrity(root()), matching_verdict());
}

TEST_P(InterruptedConfWrite, SettlingLeavesAHandEditAndTheStagedMarkerAlone) {
    // The extra line makes the lock differ from what either marker describes. Publishing the
    // staged marker now would not explain the file, so it is kept as it is and the edit stays
    // visible.
    const std::string edited = lock_ + "# edited by hand\n";
    qov_test::write_file(tmp_ / "qov.conf/qov.lock.yml", edited);
    const std::string marker = file("qov.conf/markers/conf-integrity.yml");
    settle_interrupted_conf_writes_in(fs_, root());
    EXPECT_EQ(file("qov.conf/markers/conf-integrity.yml"), marker);
    EXPECT_EQ(file("qov.conf/qov.lock.yml"), edited);
    // The other leftovers explain nothing and go all the same.
    std::vector<std::string> kept{staged_marker_, running_};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(conf_temporaries(root()), kept);
    // Checks which kind of verdict is held and leaves aside any details it carries.
    EXPECT_TRUE(std::holds_alternative<ConfIntegrityVerdict::HandEdited>(inspect_conf_integrity(root()).value));
}

// The next write of the lock and its marker removes the ended writers' temporaries in the
// directories it writes in, the staged marker among them; one beside a snapshot waits for the
// next write there (or the next settling).
TEST_P(InterruptedConfWrite, TheNextConfWriteRemovesTheEndedWritersFiles) {
    ASSERT_TRUE(write_lock_in(fs_, root(), new_lock()));
    std::vector<std::string> kept{running_};
    // Writing the lock touches qov.conf and its markers directory. With leftovers beside their
    // targets, the snapshot's temporary lies outside both and remains, giving two kept files; with
    // a shared staging directory it is swept too, leaving just the running writer's.
    if (!GetParam().staging) kept.push_back(leftover("qov.conf/snapshots", temporary_name("s1.yaml", dead_, 3)));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(conf_temporaries(root()), kept);
    EXPECT_EQ(inspect_conf_integrity(root()), matching_verdict());
}

INSTANTIATE_TEST_SUITE_P(Places, InterruptedConfWrite,
                         testing::Values(LeftoverPlace{"staging_directory", true}, LeftoverPlace{"beside_targets", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
