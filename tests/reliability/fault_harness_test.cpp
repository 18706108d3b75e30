// The fault file system and the crash driver themselves: every later crash matrix trusts that a
// stop at call N leaves exactly the disk the first N-1 (or N) calls made.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/durable_write.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::filesystem::FsLookupMode;
using qov_core::filesystem::FsVolumeDescription;
using qov_core::filesystem::IoErrorKind;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;
using qov_test::read_file;
using qov_test::write_file;

// Every entry below a directory with its bytes ("" for a directory), names relative to it.
std::map<std::string, std::string> disk_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // A directory is recorded as "<dir>", which keeps it apart from an empty file, whose bytes
        // are "". The disk right after a temporary file is created depends on that difference.
        out[name] = entry.is_directory() ? std::string("<dir>") : read_file(entry.path());
    }
    return out;
}

// The temporary file of a durable write, whatever its process id and sequence.
bool is_temporary(const std::string& name) { return name.ends_with(".tmp"); }

// Gives a temporary file one fixed key and keeps its bytes, so that disks from different runs
// compare equal. Two temporaries would fall together into one entry, so this map cannot tell how
// many there were.
std::map<std::string, std::string> without_temporary_names(std::map<std::string, std::string> disk) {
    std::map<std::string, std::string> out;
    for (auto& [name, bytes] : disk) out[is_temporary(name) ? "conf/record.yml.<tmp>" : name] = bytes;
    return out;
}

// Holds one scratch directory and one fault file system for all the runs of a test. The setup and
// the disk readings go around `faulty_`, so they neither use up call numbers nor meet an armed
// fault.
class FaultHarness : public ::testing::Test {
protected:
    void prepare() {
        // Starting from nothing removes what an earlier killed run left, such as a temporary file,
        // which would otherwise show up in the next comparison.
        fs::remove_all(tmp_ / "ws");
        fs::create_directories(tmp_ / "ws" / "conf");
        write_file(tmp_ / "ws" / "conf" / "record.yml", "old\n");
    }
    // Returns the error message of a failed write and nullopt for success, the form in which the
    // crash driver takes an operation.
    std::optional<std::string> write_new() const {
        auto written = qov_core::artifact::write_atomic_in(*faulty_, tmp_ / "ws" / "conf" / "record.yml", "new\n");
        if (written) return std::nullopt;
        return written.error().message;
    }

    qov_test::TempDir tmp_;
    const std::shared_ptr<FaultyFileSystem> faulty_ = FaultyFileSystem::make();
};

// The durable write's six calls, and what the disk holds once the process dies right before and
// right after each.
struct Step {
    std::string operation;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
};

const std::map<std::string, std::string> old_disk = {{"conf", "<dir>"}, {"conf/record.yml", "old\n"}};
const std::map<std::string, std::string> new_disk = {{"conf", "<dir>"}, {"conf/record.yml", "new\n"}};
// The new file exists but has no bytes yet, and the record still holds the old ones.
const std::map<std::string, std::string> empty_temporary = {
    {"conf", "<dir>"}, {"conf/record.yml", "old\n"}, {"conf/record.yml.<tmp>", ""}};
const std::map<std::string, std::string> full_temporary = {
    {"conf", "<dir>"}, {"conf/record.yml", "old\n"}, {"conf/record.yml.<tmp>", "new\n"}};

// Call n is element n - 1. The two sync steps have the same disk before and after, because a flush
// changes nothing a reader can see. The disks above must be defined first, since this list copies
// them during start-up.
const std::vector<Step> durable_write_steps = {
    {"create_directories", old_disk, old_disk},
    {"create_file", old_disk, empty_temporary},
    {"write_all", empty_temporary, full_temporary},
    {"sync_file", full_temporary, full_temporary},
    {"rename", full_temporary, new_disk},
    {"sync_directory", new_disk, new_disk},
};

TEST_F(FaultHarness, AStopAtEachCallLeavesExactlyTheDiskOfTheCallsBeforeIt) {
    for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter}) {
        std::vector<std::string> operations;
        const auto enumeration = qov_test::enumerate_faults(
            *faulty_, fault,
            {.prepare = [&] { prepare(); },
             .operation = [&] { return write_new(); },
             .check =
                 [&](const FaultRun& run) {
                     EXPECT_TRUE(run.killed);
                     EXPECT_FALSE(run.succeeded);
                     // Guards the index below. A failed ASSERT leaves just this lambda, and the
                     // enumeration goes on without recording an operation for that run.
                     ASSERT_LE(run.n, durable_write_steps.size());
                     const Step& step = durable_write_steps[run.n - 1];
                     operations.push_back(run.call->operation);
                     EXPECT_EQ(run.call->operation, step.operation);
                     EXPECT_THAT(run.call->places, testing::HasSubstr((tmp_ / "ws" / "conf").string()));
                     // For n = 5, the rename, a stop before it must show the full temporary file
                     // beside the old record, and a stop after it the new record with no
                     // temporary.
                     EXPECT_EQ(without_temporary_names(disk_of(tmp_ / "ws")),
                               fault == CallFault::StopBefore ? step.before : step.after);
                 },
             .limit = 100});
        SCOPED_TRACE(qov_test::fault_name(fault));
        EXPECT_EQ(enumeration.steps, durable_write_steps.size());
        // Comes out short if a check returned early, so a skipped comparison cannot pass
        // unnoticed.
        EXPECT_EQ(operations.size(), durable_write_steps.size());
        // The run that reached no stop is the undisturbed write.
        EXPECT_TRUE(enumeration.clean.succeeded);
        EXPECT_FALSE(enumeration.clean.killed);
        EXPECT_EQ(enumeration.clean.calls, durable_write_steps.size());
        // Compared without renaming temporaries, so one left by the undisturbed write would fail
        // here.
        EXPECT_EQ(disk_of(tmp_ / "ws"), new_disk);
    }
}

TEST_F(FaultHarness, AFailedCallNeverReachesTheDiskAndIsReportedAsEio) {
    const auto enumeration = qov_test::enumerate_faults(
        *faulty_, CallFault::Fail,
        {.prepare = [&] { prepare(); },
         .operation = [&] { return write_new(); },
         .check =
             [&](const FaultRun& run) {
                 // Unlike a stop, a failed call returns an error to the write, which lives on to
                 // run its own clean-up.
                 EXPECT_FALSE(run.killed);
                 ASSERT_TRUE(run.failure.has_value());
                 EXPECT_THAT(*run.failure, testing::HasSubstr("Input/output error"));
                 // The write cleans up after itself: no temporary file stays, and only a failed
                 // flush after the rename leaves the new bytes (reported, not hidden).
                 EXPECT_EQ(without_temporary_names(disk_of(tmp_ / "ws")),
                           run.call->operation == "sync_directory" ? new_disk : old_disk);
             },
         .limit = 100});
    // The removal of the temporary file after a failure is a call of its own.
    EXPECT_GE(enumeration.steps, durable_write_steps.size());
    EXPECT_TRUE(enumeration.clean.succeeded);
}

TEST_F(FaultHarness, CallsThroughAHandlesOwnFileSystemAreNumberedToo) {
    prepare();
    auto dir = faulty_->open_directory(tmp_ / "ws" / "conf");
    ASSERT_TRUE(dir);
    {
        // The inner scope closes the file before the log is read.
        auto file = dir->open_file("made.txt", qov_core::filesystem::FsOpenMode::CreateNew);
        ASSERT_TRUE(file);
        // A span of length 1 leaves out the literal's terminating null.
        ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    }
    const auto log = faulty_->mutating_log();
    // Just the creation and the write are logged; opening the directory takes no number, so the
    // creation is call 1.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (qov_test::MutatingCall{1, "create_file_at", (tmp_ / "ws" / "conf" / "made.txt").string()}));
    EXPECT_EQ(log[1].operation, "write_at");
    EXPECT_EQ(log[1].places, (tmp_ / "ws" / "conf" / "made.txt").string());

    // Numbering starts again, so call 1 below means the next mutating call and not the creation
    // already made. The directory handle opened earlier stays in use, which shows that a fault
    // armed later reaches it too.
    faulty_->restart_numbering();
    faulty_->at_call(1, CallFault::Fail);
    auto refused = dir->open_file("refused.txt", qov_core::filesystem::FsOpenMode::CreateNew);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qov_core::filesystem::IoError::from_errno(EIO));
    // Shows that the refusal came from the armed fault and not from some other error.
    EXPECT_TRUE(faulty_->armed_call_reached());
    EXPECT_FALSE(fs::exists(tmp_ / "ws" / "conf" / "refused.txt"));
}

TEST_F(FaultHarness, FactOverridesStandInForTheVolume) {
    prepare();
    auto a = faulty_->open_directory(tmp_ / "ws");
    auto b = faulty_->open_directory(tmp_ / "ws" / "conf");
    ASSERT_TRUE(a && b);

    faulty_->substitute_filesystem_uuid();
    const auto identity_a = faulty_->persistent_directory_identity(*a);
    const auto identity_b = faulty_->persistent_directory_identity(*b);
    ASSERT_TRUE(identity_a) << "this volume gives no file handles";
    ASSERT_TRUE(identity_b);
    // The replaced UUID is shared by both directories, so their identities must still differ
    // through the rest of what they hold.
    EXPECT_NE(identity_a->persistent, identity_b->persistent);
    const auto file = faulty_->open_file(tmp_ / "ws" / "conf" / "record.yml");
    ASSERT_TRUE(file);
    EXPECT_TRUE(faulty_->persistent_file_identity(*file));
    const auto domain_a = faulty_->rename_domain(*a);
    ASSERT_TRUE(domain_a);
    EXPECT_EQ(domain_a, faulty_->rename_domain(*b));  // one device, one mount: one rename domain
    // Rejects a domain whose first 16 bytes are all zero; one nonzero byte among them is enough.
    EXPECT_TRUE(std::any_of(domain_a->begin(), domain_a->begin() + 16, [](std::uint8_t byte) { return byte != 0; }));

    faulty_->set_lookup_mode(FsLookupMode::CaseInsensitive);
    EXPECT_EQ(faulty_->lookup_mode(*a), FsLookupMode::CaseInsensitive);
    const FsVolumeDescription volume{.filesystem_type = "apfs", .remote = true, .is_volatile = false};
    faulty_->set_volume(volume);
    EXPECT_EQ(faulty_->describe_volume(*a), volume);

    faulty_->refuse_legacy_identities();
    const auto legacy = faulty_->legacy_directory_identity(*a);
    ASSERT_FALSE(legacy);
    // The kind of error is checked for the directory identity; the three calls below are checked
    // for failing at all.
    EXPECT_EQ(legacy.error().kind, IoErrorKind::Unsupported);
    EXPECT_FALSE(faulty_->legacy_file_identity(*file));
    EXPECT_FALSE(faulty_->legacy_rename_domain(*a));
    EXPECT_FALSE(faulty_->legacy_path_identity(*a, "conf"));
}

}  // namespace

namespace {

TEST_F(FaultHarness, ACrashPointIsNumberedAmongTheCallsAndStopsRightAfterItsEffect) {
    // A write, an effect outside the file system (a file made behind its back), another write.
    const auto operation = [&]() -> std::optional<std::string> {
        // The returned text names the write that failed, which lets the checks below tell the
        // first from the second.
        if (!qov_core::artifact::write_atomic_in(*faulty_, tmp_ / "ws" / "conf" / "record.yml", "new\n")) {
            return "write";
        }
        // Written directly to the disk, so this file gets no call number; the crash point on the
        // next line is what gives the effect a place in the sequence.
        write_file(tmp_ / "ws" / "effect", "done\n");
        faulty_->reached("outside effect");
        if (!qov_core::artifact::write_atomic_in(*faulty_, tmp_ / "ws" / "conf" / "later.yml", "later\n")) {
            return "later write";
        }
        return std::nullopt;
    };
    // `run_with_fault` is handed no prepare step, so the workspace has to be reset by hand before
    // each run.
    prepare();
    // The first write takes calls 1 to 6, which makes the crash point number 7.
    const std::uint64_t effect = durable_write_steps.size() + 1;
    const FaultRun run = qov_test::run_with_fault(*faulty_, effect, CallFault::StopAfter, operation);
    EXPECT_TRUE(run.killed);
    ASSERT_TRUE(run.call.has_value());
    EXPECT_EQ(run.call->operation, "outside effect");
    EXPECT_EQ(read_file(tmp_ / "ws" / "effect"), "done\n");
    // The stop came before the second write could put anything on the disk.
    EXPECT_FALSE(fs::exists(tmp_ / "ws" / "conf" / "later.yml"));

    // Failing a call cannot undo an effect that has happened: EIO runs pass crash points by.
    prepare();
    // Armed at 7 again, but the crash point lets the failure pass, and it lands on the next file
    // system call.
    const FaultRun failed = qov_test::run_with_fault(*faulty_, effect, CallFault::Fail, operation);
    EXPECT_FALSE(failed.killed);
    ASSERT_TRUE(failed.call.has_value());
    EXPECT_EQ(failed.call->operation, "create_directories");  // the later write's first call
    EXPECT_EQ(failed.failure, "later write");
}

}  // namespace
