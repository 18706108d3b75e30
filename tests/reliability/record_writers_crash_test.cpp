// Every record writer killed (or failed with EIO) at each of its mutating calls: each record is
// then its old or its new bytes, a `git add -A` in the root would pick up nothing of the writer's
// below qov.conf but the records it was writing, the integrity check never blames the user for
// the system's own interrupted write, no temporary file is staged into the root's index, the next
// command's settling of qov.conf clears what the killed writer left there, and the next write (a
// user running the command again) succeeds, clears the rest and changes nothing when run once more.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/conf_write.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "artifact/records_fixture.hpp"
#include "artifact/snapshot.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "support/case_name.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/workspace_bootstrap/agent_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_artifact_test;
using qov_core::Result;
using qov_core::filesystem::FileSystem;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;

const FileSystem& native() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

LockArtifact new_lock() { return LockArtifact{"qov.lock/v0", "ws_empty", "qov.workspace/v0", rows_lock().members}; }

// One record writer: the records it touches (relative to the root) and the write itself.
struct RecordWriter {
    std::string name;
    std::vector<std::string> records;
    std::function<Result<void>(const FileSystem& fs, const fs::path& root)> write;
};

const std::vector<RecordWriter> record_writers = {
    {"manifest_and_lock",
     {"qov.conf/qov.yml", "qov.conf/qov.lock.yml", "qov.conf/markers/conf-integrity.yml"},
     [](const FileSystem& fs, const fs::path& root) {
         return write_manifest_and_lock_in(fs, root, full_manifest(), new_lock());
     }},
    {"manifest",
     {"qov.conf/qov.yml", "qov.conf/markers/conf-integrity.yml"},
     [](const FileSystem& fs, const fs::path& root) { return write_manifest_in(fs, root, full_manifest()); }},
    {"lock",
     {"qov.conf/qov.lock.yml", "qov.conf/markers/conf-integrity.yml"},
     [](const FileSystem& fs, const fs::path& root) { return write_lock_in(fs, root, new_lock()); }},
    {"snapshot",
     {"qov.conf/snapshots/release-1.0.yaml"},
     [](const FileSystem& fs, const fs::path& root) { return write_snapshot_in(fs, root, full_snapshot()); }},
    {"commit_marker",
     {"qov.conf/markers/" + std::string(commit_id_a) + ".yaml"},
     [](const FileSystem& fs, const fs::path& root) { return write_marker_in(fs, root, plain_marker()); }},
    {"exclude_block",
     {".git/info/exclude"},
     [](const FileSystem& fs, const fs::path& root) {
         return qov_core::workspace_ops::sync_workspace_boundary::publish_workspace_exclude_candidate_in(
             fs, root,
             bytes_of("# BEGIN QOV managed member repositories\n/lib/\n# END QOV managed member repositories\n"));
     }},
    {"agent_settings",
     {".claude/settings.json"},
     [](const FileSystem& fs, const fs::path& root) -> Result<void> {
         QOV_TRY(qov_core::workspace_ops::workspace_bootstrap::ensure_agent_settings_in(fs, root));
         return {};
     }},
};

void PrintTo(const RecordWriter& writer, std::ostream* os) { *os << writer.name; }

// The bytes of each record, none for a record that does not exist.
using RecordTexts = std::map<std::string, std::optional<std::string>>;

RecordTexts record_texts_of(const fs::path& root, const std::vector<std::string>& records) {
    RecordTexts out;
    for (const std::string& record : records) {
        out[record] = fs::exists(root / record) ? std::optional(qov_test::read_file(root / record)) : std::nullopt;
    }
    return out;
}

// The temporary files anywhere below qov.conf, and beside the records when given.
std::vector<std::string> temporaries_of(const fs::path& root, const std::vector<std::string>& records = {}) {
    std::vector<std::string> out;
    const auto add = [&](const fs::directory_entry& entry) {
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(".tmp")) {
            out.push_back(fs::relative(entry.path(), root).string());
        }
    };
    for (const auto& entry : fs::recursive_directory_iterator(root / "qov.conf")) add(entry);
    for (const std::string& record : records) {
        const fs::path parent = (root / record).parent_path();
        if (fs::exists(parent)) {
            for (const auto& entry : fs::directory_iterator(parent)) add(entry);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

class RecordWriterCrash : public qov_test::GitTest, public testing::WithParamInterface<RecordWriter> {
protected:
    fs::path root() const { return tmp_.path() / "ws"; }

    // A committed workspace root holding the old manifest and lock (with their marker), and the
    // managed exclude block.
    void prepare() {
        fs::remove_all(root());
        qov_test::init_repo(root());
        ASSERT_TRUE(write_manifest_and_lock_in(native(), root(), empty_manifest(), empty_lock()));
        ASSERT_TRUE(qov_core::workspace_ops::sync_workspace_boundary::ensure_workspace_exclude_in(
            native(), qov_core::git::Git2Repository::make(), root(), empty_manifest(), empty_lock()));
        qov_test::git_ok(root(), {"add", "-A"});
        qov_test::git_ok(root(), {"commit", "-q", "-m", "old records"});
    }

    // What the user's `git add -A` in the root would pick up below qov.conf that is no record
    // of the writer's.
    std::vector<std::string> addable_besides(const std::vector<std::string>& records) const {
        std::vector<std::string> out;
        for (const std::string& path : qov_test::lines_of(qov_test::git_ok(
                 root(), {"ls-files", "--others", "--modified", "--exclude-standard", "--", "qov.conf"}))) {
            if (std::ranges::find(records, path) == records.end()) out.push_back(path);
        }
        return out;
    }

    // What the next command sees and does: the integrity check, the boundary staging of qov.conf.
    void next_command_sees_no_hand_edit_and_stages_no_temporary_file() {
        const auto verdict = inspect_conf_integrity(root());
        EXPECT_FALSE(std::holds_alternative<ConfIntegrityVerdict::HandEdited>(verdict.value))
            << "the system's own interrupted write is reported as a hand edit";
        auto manifest = read_manifest(root());
        auto lock = read_lock(root());
        ASSERT_TRUE(manifest && lock);
        const auto git = qov_core::git::Git2Repository::make();
        ASSERT_TRUE(qov_core::workspace_ops::sync_workspace_boundary::sync_workspace_boundary_in(native(), git, root(),
                                                                                                  *manifest, *lock));
        const std::string staged = qov_test::git_ok(root(), {"diff", "--cached", "--name-only"});
        EXPECT_THAT(staged, testing::Not(testing::HasSubstr(".tmp"))) << staged;
    }
};

TEST_P(RecordWriterCrash, EveryStepLeavesOldOrNewRecordsAndTheNextWriteRecovers) {
    const RecordWriter& writer = GetParam();
    prepare();
    const RecordTexts old_records = record_texts_of(root(), writer.records);
    ASSERT_TRUE(writer.write(native(), root()));
    const RecordTexts new_records = record_texts_of(root(), writer.records);
    ASSERT_NE(old_records, new_records);

    const auto faulty = FaultyFileSystem::make();
    for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail}) {
        SCOPED_TRACE(qov_test::fault_name(fault));
        std::map<std::string, int> outcomes;
        const auto enumeration = qov_test::enumerate_faults(
            *faulty, fault,
            {.prepare = [&] { prepare(); },
             .operation = [&]() -> std::optional<std::string> {
                 auto written = writer.write(*faulty, root());
                 if (written) return std::nullopt;
                 return written.error().message;
             },
             .check =
                 [&](const FaultRun&) {
                     const RecordTexts now = record_texts_of(root(), writer.records);
                     for (const auto& [record, bytes] : now) {
                         // The integrity marker may also record the files exactly as they are: a
                         // failed rename leaves part of a publication, which the marker follows.
                         const bool marker_follows_disk =
                             record == qov_core::artifact::conf_integrity_file &&
                             bytes == canonical_conf_integrity_marker_in(native(), root()).value_or(std::nullopt);
                         EXPECT_TRUE(bytes == old_records.at(record) || bytes == new_records.at(record) ||
                                     marker_follows_disk)
                             << record << " is neither its old nor its new bytes";
                     }
                     ++outcomes[now == old_records ? "old" : now == new_records ? "new" : "old and new mixed"];
                     EXPECT_THAT(addable_besides(writer.records), testing::IsEmpty())
                         << "a `git add -A` would commit what the killed writer left";
                     next_command_sees_no_hand_edit_and_stages_no_temporary_file();
                     // The next command settles what the killed writer left in qov.conf first.
                     settle_interrupted_conf_writes_in(native(), root());
                     EXPECT_THAT(temporaries_of(root()), testing::IsEmpty());

                     ASSERT_TRUE(writer.write(native(), root())) << "the write run again";
                     EXPECT_EQ(record_texts_of(root(), writer.records), new_records);
                     EXPECT_THAT(temporaries_of(root(), writer.records), testing::IsEmpty())
                         << "the killed writer's leftovers outlive the next write";
                     EXPECT_EQ(inspect_conf_integrity(root()), ConfIntegrityVerdict{ConfIntegrityVerdict::Matches{}});
                     ASSERT_TRUE(writer.write(native(), root())) << "the write run once more";
                     EXPECT_EQ(record_texts_of(root(), writer.records), new_records);
                 },
             .limit = 200});
        EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
        EXPECT_GT(enumeration.steps, 0u);
        std::cout << "[ matrix   ] " << writer.name << ", " << qov_test::fault_name(fault) << ": "
                  << enumeration.steps << " steps;";
        for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
        std::cout << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, RecordWriterCrash, testing::ValuesIn(record_writers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
