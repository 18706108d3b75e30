// The crash-recovery decision of a merge start, taken from the catalog admission probe: on the
// work disk, on fresh volumes of each kind, and on volumes a fault file system describes.

#include <gtest/gtest.h>

#include <cerrno>

#include "../lease_fixture.hpp"
#include "checked_artifact/merge_start/crash_recovery_decision.hpp"
#include "checked_artifact/catalog_lease/target.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scratch_mount.hpp"

namespace {

namespace fsys = std::filesystem;
namespace lease = qov_core::checked_artifact::catalog_lease;
using namespace qov_core::checked_artifact::entry;
using qov_core::ErrorCode;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::filesystem::FsVolumeDescription;
using qov_test::FaultyFileSystem;
using qov_test::FileSystemOperation;
using Reason = CrashRecoveryReason;
using Unsupported = CrashRecoveryDecision::Unsupported;

// The braces hold volume, handle_capable and reason, in that order. Both tests that compare
// against it expect the volume name ext4, so they hold only where ws_ lies on an ext4 disk that
// the probe does not admit.
const CrashRecoveryDecision probed_work_disk{Unsupported{"ext4", true, Reason::NoDurableIdentity}};

const std::string probe_continues = ". Merge will continue. Use --filesystem-strict to refuse.";
// Follows probe_continues only when handle_capable is false, as in the Overlay row at the end; the
// leading space separates the two sentences.
const std::string probe_handles =
    " Selected-root and --preserve abort may refuse until the workspace is on a handle-capable volume.";

class CrashRecoveryDecisionTest : public qov_lease_test::LeaseTest {};

TEST_F(CrashRecoveryDecisionTest, TheWorkDiskIsUnsupportedYetKeepsHandleIdentities) {
    // An unsupported volume is still a successful result: the returned value holds a decision, and
    // its error side is kept for a start that must be refused. The assertion before the
    // dereference guards that difference.
    const auto decision = crash_recovery_decision_in(native_services(), ws_);
    ASSERT_TRUE(decision) << decision.error().message;
    EXPECT_EQ(*decision, probed_work_disk);
    EXPECT_EQ(decision->crash_recovery_warning(),
              "crash recovery is unsupported on ext4 (no durable filesystem identity)" + probe_continues);
    const auto wire = decision->crash_recovery_protocol();
    EXPECT_FALSE(wire.supported);
    EXPECT_EQ(wire.volume, "ext4");
    // The reason travels as the enumerator's number, so NoDurableIdentity reads as 0 and is told
    // from "no reason" by the optional being set.
    EXPECT_EQ(wire.reason, 0);
    EXPECT_EQ(wire.handle_capable, true);
}

TEST_F(CrashRecoveryDecisionTest, AnAdmittedVolumeIsSupported) {
    // The workspace is the same directory as in the test above; only the file system handed to the
    // services differs, so the supported answer comes from what that file system reports.
    const auto decision = crash_recovery_decision_in(services_with(FaultyFileSystem::on_admitted_volume()), ws_);
    ASSERT_TRUE(decision) << decision.error().message;
    EXPECT_TRUE(decision->supported());
    EXPECT_EQ(decision->crash_recovery_warning(), std::nullopt);
    EXPECT_TRUE(decision->crash_recovery_protocol().supported);
}

// The work disk refuses the probe; what the volume is said to be decides the name and the reason,
// and the root's handle identity decides handle_capable.
TEST_F(CrashRecoveryDecisionTest, TheVolumeDescriptionNamesTheVolumeAndChoosesTheReason) {
    // In FsVolumeDescription the first flag means remote and the second volatile. With both set,
    // as for fuse.x, volatile wins. An empty name is treated like an absent one and becomes
    // nullopt, so no warning is left with a blank where the volume belongs. A failed
    // describe_volume costs just the name and falls back to NoDurableIdentity, while a root that
    // cannot be opened costs handle_capable as well.
    const struct {
        const char* what;
        std::function<void(FaultyFileSystem&)> arrange;
        Unsupported expected;
    } cases[] = {
        {"remote", [](FaultyFileSystem& fs) { fs.set_volume(FsVolumeDescription{"nfs4", true, false}); },
         Unsupported{"nfs4", true, Reason::RemoteFilesystem}},
        {"volatile and remote", [](FaultyFileSystem& fs) { fs.set_volume(FsVolumeDescription{"fuse.x", true, true}); },
         Unsupported{"fuse.x", true, Reason::VolatileFilesystem}},
        {"an empty name", [](FaultyFileSystem& fs) { fs.set_volume(FsVolumeDescription{"", false, true}); },
         Unsupported{std::nullopt, true, Reason::VolatileFilesystem}},
        {"no name", [](FaultyFileSystem& fs) { fs.set_volume(FsVolumeDescription{std::nullopt, true, false}); },
         Unsupported{std::nullopt, true, Reason::RemoteFilesystem}},
        {"no description",
         [](FaultyFileSystem& fs) { fs.fail_calls(FileSystemOperation::describe_volume, EIO); },
         Unsupported{std::nullopt, true, Reason::NoDurableIdentity}},
        {"no handle identity", [](FaultyFileSystem& fs) { fs.refuse_legacy_identities(); },
         Unsupported{"ext4", false, Reason::NoDurableIdentity}},
        {"a root that cannot be opened",
         [](FaultyFileSystem& fs) { fs.fail_calls(FileSystemOperation::open_directory, EACCES); },
         Unsupported{std::nullopt, false, Reason::NoDurableIdentity}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own file system, so a fault or description set for one row cannot
        // carry over into the next.
        const auto fs = FaultyFileSystem::make();
        c.arrange(*fs);
        const auto decision = crash_recovery_decision_in(services_with(fs), ws_);
        ASSERT_TRUE(decision) << decision.error().message;
        EXPECT_EQ(*decision, CrashRecoveryDecision{c.expected});
    }
}

TEST_F(CrashRecoveryDecisionTest, AnIoFailureOfTheProbeGoesOnWithoutRecovery) {
    const auto fs = FaultyFileSystem::on_admitted_volume();
    fs->fail_calls(FileSystemOperation::lookup_mode, EIO);
    // The probe is run alone first to prove that the injected EIO arrives as CheckedFsError::Io.
    // Without this step the decision below could be unsupported for some other cause and the test
    // would still pass.
    const auto probe = lease::probe_workspace_admission(services_with(fs), ws_);
    ASSERT_FALSE(probe.outcome);
    ASSERT_TRUE(std::holds_alternative<CheckedFsError::Io>(probe.outcome.error().value))
        << probe.outcome.error().debug();

    const auto decision = crash_recovery_decision_in(services_with(fs), ws_);
    ASSERT_TRUE(decision) << decision.error().message;
    // The I/O error is turned into NoDurableIdentity instead of being returned, and volume name
    // and handle identity are still read: the result equals that of the real work disk although
    // the file system claims an admitted volume.
    EXPECT_EQ(*decision, probed_work_disk);
}

TEST_F(CrashRecoveryDecisionTest, AnUntrustworthyFactRefusesTheStart) {
    const auto fs = FaultyFileSystem::on_admitted_volume();
    // The optional is set but holds no bytes, which is a fact that is present and malformed, not
    // one that is absent. It fails the nonempty check, so the decision itself is an error, in
    // contrast to the EIO case above, where the merge goes on.
    fs->rename_domain_override = [](const qov_core::filesystem::FsDirectory&) {
        return std::optional(qov_core::filesystem::Bytes{});
    };
    const auto decision = crash_recovery_decision_in(services_with(fs), ws_);
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().code, ErrorCode::IoError);
    EXPECT_EQ(decision.error().message,
              "checked merge artifact catalog\n rejected catalog target identity: live target and related Git "
              "identities and rename domains must be nonempty");
}

// Each fresh volume, as the decision and its renderings read in the mount's child process.
struct MountCase {
    qov_test::ScratchMountKind kind;
    // Becomes the last part of the test name, so it must be unique among the rows and use only
    // characters GoogleTest accepts there.
    const char* name;
    // Compared as a whole vector, so the order must follow the list that decide_on returns:
    // support, volume, reason, handle_capable, warning.
    std::vector<std::string> lines;
};

// The findings go back as text because a GoogleTest failure raised in a child process is not
// recorded in the parent. A failed setup or a refused decision therefore returns a single line,
// which cannot equal the five lines a row expects and shows its cause in the mismatch.
std::vector<std::string> decide_on(const fsys::path& mount) {
    const fsys::path ws = mount / "ws";
    fsys::create_directories(ws);
    if (qov_test::run_git_in(ws, {"init", "-q", "-b", "main"}).exit_code != 0) return {"git init failed"};
    const auto decision =
        crash_recovery_decision_in(qov_core::operation::OperationServices::native(), ws);
    if (!decision) return {"refused: " + decision.error().message};
    const auto wire = decision->crash_recovery_protocol();
    // Absent optionals are written as "none", which keeps a missing value apart from reason 0 and
    // from a handle_capable that is false.
    return {
        wire.supported ? "supported" : "unsupported",
        "volume " + wire.volume.value_or("none"),
        "reason " + (wire.reason ? std::to_string(*wire.reason) : std::string("none")),
        "handle_capable " + (wire.handle_capable ? std::string(*wire.handle_capable ? "true" : "false") : "none"),
        "warning " + decision->crash_recovery_warning().value_or("none"),
    };
}

class CrashRecoveryDecisionOnMount : public testing::TestWithParam<MountCase> {};

TEST_P(CrashRecoveryDecisionOnMount, DecidesAndWordsTheVolume) {
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(GetParam().kind, tmp.path(), decide_on);
    // A host that cannot provide the mount skips the case with the given reason; comparing its
    // lines would report a failure that says nothing about the decision.
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines, GetParam().lines);
}

// LoopExt4 is supported although the work disk, also ext4, is not: the name of the file system
// does not settle the answer. Tmpfs keeps handle identities, so its warning ends after the first
// tail; Overlay lacks them and gets both.
INSTANTIATE_TEST_SUITE_P(
    Volumes, CrashRecoveryDecisionOnMount,
    testing::Values(
        MountCase{qov_test::ScratchMountKind::LoopExt4,
                  "LoopExt4",
                  {"supported", "volume none", "reason none", "handle_capable none", "warning none"}},
        MountCase{qov_test::ScratchMountKind::Tmpfs,
                  "Tmpfs",
                  {"unsupported", "volume tmpfs", "reason 2", "handle_capable true",
                   "warning crash recovery is unsupported on tmpfs (volatile filesystem)" + probe_continues}},
        MountCase{qov_test::ScratchMountKind::Overlay,
                  "Overlay",
                  {"unsupported", "volume overlay", "reason 0", "handle_capable false",
                   "warning crash recovery is unsupported on overlay (no durable filesystem identity)" +
                       probe_continues + probe_handles}}),
    [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

}  // namespace
