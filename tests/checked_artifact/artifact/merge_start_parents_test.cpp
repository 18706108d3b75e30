// A merge start's parents through the checked catalog, end to end under a workspace's runtime
// lease: catalog, admission, catalog again, execution; every stop or failure on the way finished by
// the next call; refusals rendered for "merge start parents".

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "checked_artifact/merge_start/merge_start_parents.hpp"
#include "../lease_fixture.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "checked_artifact/records/managed_bootstrap_intent.hpp"
#include "checked_artifact/records/ownership_marker.hpp"
#include "operation/operation_services.hpp"
#include "support/crash_driver.hpp"
#include "support/scratch_mount.hpp"

namespace {

namespace fsys = std::filesystem;
namespace lease = qov_core::checked_artifact::catalog_lease;
namespace records = qov_core::checked_artifact::records;
namespace slots = qov_core::checked_artifact::protocol::slots;
using qov_core::checked_artifact::entry::bootstrap_merge_start_parents;
using qov_test::CallFault;

constexpr std::string_view start_owner = "ws_test";

// What a call over a completed catalog and complete parents numbers: no change, one flush.
const std::vector<std::string> completion_flush = {"sync_directory_at"};

using qov_lease_test::fixed_random;
using qov_lease_test::listing;

std::string bytes_text(const qov_core::filesystem::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything under `.qov` but the lease's own files, by relative path, with each file's bytes. Some
// records bind the identities of objects the run created anew, which differ from run to run: the
// catalog's format record and its retired-actions descriptor (checked equal to each other), the
// intent rows (shown by generation, phase and cursor) and the retired ownership markers. Every
// other file is compared byte for byte.
std::map<std::string, std::string> state(const fsys::path& qov) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fsys::recursive_directory_iterator(qov)) {
        const auto name = fsys::relative(entry.path(), qov).string();
        if (name.starts_with("locks")) continue;
        if (entry.is_directory()) {
            out[name] = "dir";
            continue;
        }
        const auto bytes = qov_test::read_file(entry.path());
        out[name] = "file:" + bytes;
        if (name.find("bootstrap-intent-") != std::string::npos) {
            const auto intent = records::ManagedParentBootstrapIntentV1::decode_record(
                qov_core::filesystem::Bytes(bytes.begin(), bytes.end()));
            if (intent) {
                const auto& f = intent->fields();
                out[name] = "intent " + std::to_string(f.generation) + " phase " +
                            std::to_string(static_cast<int>(f.phase)) + " cursor " + std::to_string(f.cursor);
            }
        } else if (name.find("retired-bootstrap-marker-") != std::string::npos) {
            out[name] = "marker";
        }
    }
    const std::string final_dir = std::string(qov_core::checked_artifact::catalog_names::catalog_final) + "/";
    const auto format = final_dir + std::string(slots::infrastructure_name(slots::InfrastructureSlotV1::CatalogFormat));
    const auto descriptor =
        final_dir + std::string(slots::infrastructure_name(slots::InfrastructureSlotV1::RetiredActionsDescriptor));
    if (out.contains(format) && out[format] == out[descriptor]) out[format] = out[descriptor] = "infrastructure record";
    return out;
}

class MergeStartParents : public qov_lease_test::HeldLeaseTest {
protected:
    qov_core::Result<void> bootstrap() const { return bootstrap_merge_start_parents(start_owner, witness(), witness(), fixed_random()); }
    fsys::path final_dir() const { return qov() / qov_core::checked_artifact::catalog_names::catalog_final; }
};

TEST_F(MergeStartParents, AFreshWorkspaceGetsItsCatalogAndBothParentsOnce) {
    const auto done = bootstrap();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(listing(qov()), (std::vector<std::string>{"catalog-final", "locks", "merge", "stash"}));
    EXPECT_TRUE(fsys::is_empty(qov() / "merge"));
    EXPECT_EQ(listing(qov() / "stash"), std::vector<std::string>{"bundles"});
    EXPECT_TRUE(fsys::is_empty(qov() / "stash/bundles"));

    // The completed catalog, holding the one admitted action, its admission back at idle.
    const auto names = listing(final_dir());
    for (const auto* infrastructure : {"catalog-anchor-a-v1", "catalog-bootstrap-retired-v1", "catalog-format-v1",
                                       "retired-actions-descriptor-v1", "retired-actions-v1", "roaming-anchor-home-v1",
                                       "action-admission-active-v1"}) {
        EXPECT_TRUE(std::ranges::count(names, infrastructure)) << infrastructure;
    }
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("action-") && n.size() == 74; }), 1)
        << "one action directory";
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(qov_test::read_file(final_dir() / "action-admission-active-v1"),
              bytes_text(records::ActionDirectoryAdmissionV1::idle().encode_canonical()));

    // A second call writes nothing: the only numbered call is the flush of the private parent's
    // entry that every catalog owner edge begins with, its completion included.
    const auto settled = state(qov());
    fs_->restart_numbering();
    ASSERT_TRUE(bootstrap());
    EXPECT_EQ(fs_->mutating_names(), completion_flush);
    EXPECT_EQ(state(qov()), settled);
}

// With both parents present nothing is admitted, so the second catalog pass never runs: its
// witness here is another workspace's lease, whose catalog would otherwise be created.
TEST_F(MergeStartParents, WhenNothingIsMissingThereIsNoSecondCatalogPass) {
    ASSERT_TRUE(bootstrap());
    const auto other = repo_with_commit("other");
    auto other_lease = acquire(other, services_with(fs_)).value();
    ASSERT_TRUE(other_lease.has_value());
    fs_->restart_numbering();
    const auto done = bootstrap_merge_start_parents(start_owner, witness(),
                                                    lease::CatalogLeaseTargetWitnessV1::workspace_lease(*other_lease),
                                                    fixed_random());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(fs_->mutating_names(), completion_flush);
    EXPECT_EQ(listing(other / ".qov"), std::vector<std::string>{"locks"});

    // Parents made by hand in a workspace whose catalog exists: nothing admitted either.
    empty_private_parent();
    fsys::create_directories(qov() / "merge");
    fsys::create_directories(qov() / "stash/bundles");
    ASSERT_TRUE(qov_core::checked_artifact::catalog::bootstrap::recover_or_create(witness(), fixed_random()));
    const auto before = state(qov());
    fs_->restart_numbering();
    ASSERT_TRUE(bootstrap_merge_start_parents(start_owner, witness(),
                                              lease::CatalogLeaseTargetWitnessV1::workspace_lease(*other_lease),
                                              fixed_random()));
    EXPECT_EQ(fs_->mutating_names(), completion_flush);
    EXPECT_EQ(state(qov()), before);
    EXPECT_EQ(listing(other / ".qov"), std::vector<std::string>{"locks"});
}

TEST_F(MergeStartParents, ATrackedPathInThePrivateNamespaceStopsTheBootstrapBeforeAnyWrite) {
    qov_test::write_file(qov() / "catalog-final", "tracked");
    qov_test::git_ok(ws_, {"add", "-f", ".qov/catalog-final"});
    fsys::remove(qov() / "catalog-final");
    fs_->restart_numbering();
    const auto done = bootstrap();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, qov_core::ErrorCode::IoError);
    EXPECT_EQ(done.error().message,
              "checked merge start parents\n rejected private namespace collision: Git index path .qov/catalog-final "
              "overlaps reserved path .qov/catalog-final");
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    EXPECT_EQ(listing(qov()), std::vector<std::string>{"locks"}) << "no bootstrap entry is left";
}

TEST_F(MergeStartParents, AnInvalidOwnerIsRefusedAsAMergeStartParentsRefusal) {
    const auto done = bootstrap_merge_start_parents("workspace", witness(), witness(), fixed_random());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, qov_core::ErrorCode::IoError);
    EXPECT_EQ(done.error().message, "checked merge start parents\n rejected checked action identity: workspace ID");
    EXPECT_FALSE(fsys::exists(qov() / "merge"));
}

// Stops right before and right after every mutating call of the whole bootstrap from a fresh
// workspace, and fails each with EIO; the next call must finish, ending where an undisturbed run
// ends, and one more call writes nothing.
class MergeStartParentsCrash : public MergeStartParents, public ::testing::WithParamInterface<CallFault> {};

TEST_P(MergeStartParentsCrash, EveryStopAndFailureIsFinishedByTheNextCall) {
    empty_private_parent();
    ASSERT_TRUE(bootstrap());
    const auto clean = state(qov());
    const auto fault = GetParam();
    const auto enumeration = qov_test::enumerate_faults(
        *fs_, fault,
        {
            .prepare = [&] { empty_private_parent(); },
            .operation = [&]() -> std::optional<std::string> {
                const auto done = bootstrap();
                if (done) return std::nullopt;
                return done.error().message;
            },
            .check =
                [&](const qov_test::FaultRun& run) {
                    SCOPED_TRACE(std::string(qov_test::fault_name(fault)) + " at " + std::to_string(run.n) + " " +
                                 (run.call ? run.call->operation + " " + run.call->places : ""));
                    if (fault == CallFault::Fail) {
                        EXPECT_TRUE(run.failure.has_value()) << "a failed call is reported, never success";
                    }
                    const auto recovered = bootstrap();
                    ASSERT_TRUE(recovered) << recovered.error().message;
                    EXPECT_EQ(state(qov()), clean);
                    fs_->restart_numbering();
                    ASSERT_TRUE(bootstrap());
                    EXPECT_EQ(fs_->mutating_names(), completion_flush);
                },
        });
    std::printf("%s: %llu mutating calls enumerated\n", std::string(qov_test::fault_name(fault)).c_str(),
                static_cast<unsigned long long>(enumeration.steps));
    EXPECT_GT(enumeration.steps, 100u) << "catalog, admission and both parents";
    EXPECT_TRUE(enumeration.clean.succeeded);
}

INSTANTIATE_TEST_SUITE_P(EachFault, MergeStartParentsCrash,
                         ::testing::Values(CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

// Runs in the mount's child: a workspace on a fresh ext4 volume, its lease and two bootstraps.
std::vector<std::string> bootstrap_on(const fsys::path& mount) {
    const fsys::path ws = mount / "ws";
    fsys::create_directories(ws);
    if (qov_test::run_git_in(ws, {"init", "-q", "-b", "main"}).exit_code != 0) return {"git init failed"};
    auto services = qov_core::operation::OperationServices::native();
    const auto counting = qov_test::FaultyFileSystem::make();
    services.fs = counting;
    auto held = qov_core::checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, ws);
    if (!held || !*held) return {"lease not taken"};
    const auto witness = lease::CatalogLeaseTargetWitnessV1::workspace_lease(**held);
    if (const auto first = bootstrap_merge_start_parents(start_owner, witness, witness); !first) return {first.error().message};
    counting->restart_numbering();
    const auto second = bootstrap_merge_start_parents(start_owner, witness, witness);
    const auto changes = counting->change_names();
    std::vector<std::string> out = listing(ws / ".qov");
    out.push_back(fsys::is_directory(ws / ".qov/merge") && fsys::is_directory(ws / ".qov/stash/bundles")
                      ? "parents are directories"
                      : "parents missing");
    out.push_back(second ? "second call changed " + std::to_string(changes.size()) : second.error().message);
    return out;
}

TEST(MergeStartParentsOnVolume, AFreshExt4VolumeGetsItsCatalogAndParents) {
    qov_test::isolate_git_environment();
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), bootstrap_on);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"catalog-final", "locks", "merge", "stash", "parents are directories",
                                                   "second call changed 0"}));
}

}  // namespace
