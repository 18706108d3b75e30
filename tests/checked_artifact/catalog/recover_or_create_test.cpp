// The whole birth of a checked catalog under its lease: from an empty private parent to a retained
// completed catalog, across every crash and I/O failure on the way, and the states it refuses.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "../pre_catalog/catalog_layout.hpp"
#include "../same_stat_link.hpp"
#include "checked_artifact/catalog_lease/target.hpp"
#include "workspace_runtime/paths.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "operation/operation_services.hpp"
#include "support/crash_driver.hpp"
#include "support/scratch_mount.hpp"

namespace {

namespace fsys = std::filesystem;
namespace pre = qov_core::checked_artifact::pre_catalog;
namespace lease = qov_core::checked_artifact::catalog_lease;
namespace names = qov_core::checked_artifact::catalog_names;
namespace slots = qov_core::checked_artifact::protocol::slots;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::PlatformCapability;
using qov_core::checked_artifact::catalog::bootstrap::recover_or_create;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using Slot = slots::InfrastructureSlotV1;
using Kind = pre::CatalogOwnerAuthorityV1::Kind;
using Edge = pre::CatalogBootstrapEdgeV1;

constexpr std::uint8_t token_byte = qov_lease_test::fixed_random_byte;
using qov_lease_test::fixed_random;
using qov_lease_test::listing;

std::string slot_name(Slot slot) { return std::string(slots::infrastructure_name(slot)); }

bool has_bootstrap_entry(const fsys::path& qov) {
    for (const auto& name : listing(qov)) {
        if (name.starts_with("checked-artifacts-catalog-bootstrap-v1")) return true;
    }
    return false;
}

// Every entry under `root` (kind and bytes) by relative path. The two infrastructure records bind
// the identities of objects made during the run, which differ from run to run; they are checked
// equal to each other and replaced by a marker.
std::map<std::string, std::string> catalog_tree(const fsys::path& root) {
    auto out = catalog_layout::tree(root);
    const auto format = "catalog-final/" + slot_name(Slot::CatalogFormat);
    const auto descriptor = "catalog-final/" + slot_name(Slot::RetiredActionsDescriptor);
    if (out.contains(format) && out[format] == out[descriptor]) {
        out[format] = out[descriptor] = "infrastructure record";
    }
    return out;
}

class RecoverOrCreate : public qov_lease_test::HeldLeaseTest {
protected:
    fsys::path final_dir() const { return qov() / names::catalog_final; }
    // The ready permit of a fresh observation.
    pre::CatalogPermitV1 permit() const {
        auto preflight = pre::preflight_catalog_target(witness());
        EXPECT_TRUE(preflight) << preflight.error().debug();
        return std::get<pre::CatalogPermitV1>(std::move(*preflight));
    }
};

// Decodes the records with an independent CBOR reader and checks the fields that tie them together.
constexpr std::string_view record_check = R"(
import cbor2, hashlib, sys
retired = open(sys.argv[1], 'rb').read()
record = cbor2.loads(retired)
assert sorted(record) == list(range(1, 13)), sorted(record)
emptied = dict(record); emptied[11] = b''
assert hashlib.sha256(cbor2.dumps(emptied, canonical=True)).digest() == record[11], 'record id'
assert record[12] == bytes([0x5a]) * 32, 'ownership token'
assert record[7] == b'checked-artifacts-catalog-bootstrap-v1.staging' and record[8] == b'catalog-final'
fmt = cbor2.loads(open(sys.argv[2], 'rb').read())
assert sorted(fmt) == list(range(1, 13)), sorted(fmt)
assert fmt[6] == record[11], 'format record links the retired record'
assert fmt[11] == record[12], 'format record carries the token'
emptied = dict(fmt); emptied[10] = b''
assert hashlib.sha256(cbor2.dumps(emptied, canonical=True)).digest() == fmt[10], 'infrastructure digest'
print('ok')
)";

std::string run_record_check(const fsys::path& retired, const fsys::path& format, const fsys::path& scratch) {
    qov_test::write_file(scratch, std::string(record_check));
    const std::string command = "/usr/bin/python3 " + scratch.string() + " " + retired.string() + " " +
                                format.string() + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST_F(RecoverOrCreate, FromEmpty) {
    const auto done = recover_or_create(witness(), fixed_random());
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(listing(final_dir()),
              (std::vector<std::string>{"catalog-anchor-a-v1", "catalog-bootstrap-retired-v1", "catalog-format-v1",
                                        "retired-actions-descriptor-v1", "retired-actions-v1",
                                        "roaming-anchor-home-v1"}));
    EXPECT_EQ(qov_test::read_file(final_dir() / slot_name(Slot::CatalogAnchorA)), "QOV-CATALOG-ANCHOR-V1\n");
    EXPECT_EQ(qov_test::read_file(final_dir() / slot_name(Slot::RoamingAnchorHome)), "QOV-ROAMING-ANCHOR-V1\n");
    EXPECT_EQ(qov_test::read_file(final_dir() / slot_name(Slot::RetiredActionsDescriptor)),
              qov_test::read_file(final_dir() / slot_name(Slot::CatalogFormat)));
    EXPECT_TRUE(fsys::is_empty(final_dir() / slot_name(Slot::RetiredActions)));
    EXPECT_FALSE(has_bootstrap_entry(qov()));
    EXPECT_EQ(done->catalog().record().encode_canonical(),
              catalog_layout::bytes_of(qov_test::read_file(final_dir() / slot_name(Slot::CatalogBootstrapRetired))));
    EXPECT_EQ(run_record_check(final_dir() / slot_name(Slot::CatalogBootstrapRetired),
                               final_dir() / slot_name(Slot::CatalogFormat), ws_.parent_path() / "check.py"),
              "ok\n");

    // A completed catalog completes at once, writing nothing.
    fs_->restart_numbering();
    const auto again = recover_or_create(witness(), fixed_random());
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});
    EXPECT_TRUE(again->catalog().revalidate(again->observed()));
}

// Stops right before and right after every mutating call of a run from empty, and fails each
// with EIO; the next call must finish the same catalog, reusing a torn scratch's token.
class RecoverOrCreateCrash : public RecoverOrCreate, public ::testing::WithParamInterface<CallFault> {};

TEST_P(RecoverOrCreateCrash, EveryCrashAndFailureIsRecoveredByTheNextCall) {
    empty_private_parent();
    ASSERT_TRUE(recover_or_create(witness(), fixed_random()));
    const auto clean = catalog_tree(qov());
    {
        const auto fault = GetParam();
        const auto enumeration = qov_test::enumerate_faults(
            *fs_, fault,
            {
                .prepare = [&] { empty_private_parent(); },
                .operation = [&]() -> std::optional<std::string> {
                    const auto done = recover_or_create(witness(), fixed_random());
                    if (done) return std::nullopt;
                    return done.error().debug();
                },
                .check =
                    [&](const qov_test::FaultRun& run) {
                        const std::string where = std::string(qov_test::fault_name(fault)) + " at " +
                                                  std::to_string(run.n) + " " +
                                                  (run.call ? run.call->operation + " " + run.call->places : "");
                        if (fault == CallFault::Fail) {
                            EXPECT_TRUE(run.failure.has_value()) << where;
                        }
                        const bool attempt_started = has_bootstrap_entry(qov()) || fsys::exists(final_dir());
                        int draws = 0;
                        const auto recovered = recover_or_create(witness(), fixed_random(&draws));
                        ASSERT_TRUE(recovered) << where << ": " << recovered.error().debug();
                        if (attempt_started) {
                            EXPECT_EQ(draws, 0) << where << ": the attempt's token is reused";
                        }
                        EXPECT_EQ(catalog_tree(qov()), clean) << where;
                        fs_->restart_numbering();
                        ASSERT_TRUE(recover_or_create(witness(), fixed_random()));
                        EXPECT_EQ(fs_->change_names(), std::vector<std::string>{}) << where;
                    },
            });
        EXPECT_GT(enumeration.steps, 40u) << qov_test::fault_name(fault);
        std::printf("%s: %llu mutating calls enumerated\n", std::string(qov_test::fault_name(fault)).c_str(),
                    static_cast<unsigned long long>(enumeration.steps));
        EXPECT_TRUE(enumeration.clean.succeeded);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFault, RecoverOrCreateCrash,
                         ::testing::Values(CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

TEST_F(RecoverOrCreate, RefusesStatesNoEdgeLeadsTo) {
    // A scratch beside the active record it was published as.
    ASSERT_TRUE(permit().execute_owner_scratch({Kind::WriteScratch, catalog_layout::filled(token_byte)}));
    const auto scratch_name = listing(qov()).front().starts_with("checked") ? listing(qov()).front()
                                                                             : listing(qov()).back();
    ASSERT_TRUE(permit().execute_owner_publish_active({Kind::PublishActive}));
    fsys::copy_file(qov() / names::bootstrap_active, qov() / scratch_name);
    fs_->restart_numbering();
    EXPECT_EQ(recover_or_create(witness(), fixed_random()).error(),
              CheckedFsError::ambiguous("catalog bootstrap owner", "aggregate catalog facts are ambiguous"));
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});

    // A scratch whose bytes differ from its record is not torn but foreign.
    fsys::remove(qov() / names::bootstrap_active);
    qov_test::write_file(qov() / scratch_name, "\xa0");
    EXPECT_EQ(permit().classify_observed().edge, Edge::Ambiguous);
}

TEST_F(RecoverOrCreate, AnEdgeRunsOnlyUnderItsOwnAuthorityAndClassification) {
    EXPECT_EQ(permit().classify_observed().edge, Edge::WriteScratch);
    EXPECT_EQ(permit().execute_owner_publish_active({Kind::WriteScratch}).error(),
              CheckedFsError::ambiguous("catalog owner edge",
                                        "owner authority does not match the requested physical transition"));
    fs_->restart_numbering();
    EXPECT_EQ(permit().execute_owner_publish_active({Kind::PublishActive}).error(),
              CheckedFsError::ambiguous("catalog active publication", "ready permit does not authorize active publication"));
    EXPECT_EQ(permit().execute_owner_publish_final({Kind::PublishFinal}).error(),
              CheckedFsError::ambiguous("catalog final publication", "ready permit does not authorize this owner edge"));
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});

    // A random source of zeros stops the run before anything is written.
    const auto zeros = [](std::span<std::uint8_t> into) -> qov_core::filesystem::IoResult<void> {
        std::fill(into.begin(), into.end(), 0);
        return {};
    };
    EXPECT_EQ(recover_or_create(witness(), zeros).error(),
              CheckedFsError::ambiguous("catalog bootstrap ownership token",
                                        "cryptographic random source returned the reserved zero token"));
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});
    EXPECT_EQ(listing(qov()), std::vector<std::string>{"locks"});
}

// Only recover_or_create acts in the pass that observed: a permit kept apart from its pass is
// proved by a fresh observation before its edge, which sees a tracked file gone or a path staged
// since the preflight and writes nothing.
TEST_F(RecoverOrCreate, APermitKeptApartFromItsPassIsObservedAfreshBeforeItsEdge) {
    const auto edge_after = [&](const std::function<void()>& change) {
        auto kept = permit();
        change();
        fs_->restart_numbering();
        return std::move(kept).execute_owner_scratch({Kind::WriteScratch, catalog_layout::filled(token_byte)});
    };
    const std::pair<std::function<void()>, CheckedFsError> changes[] = {
        {[&] { fsys::remove(ws_ / "README"); },
         CheckedFsError::ambiguous("catalog ready observation", "fresh collision or reserved-role facts changed")},
        {[&] {
             qov_test::write_file(ws_ / "README", "hello\n");
             qov_test::write_file(ws_ / "staged", "new\n");
             qov_test::run_git_in(ws_, {"add", "staged"});
         },
         CheckedFsError::ambiguous("retained Git index", "index file identity changed")},
    };
    for (const auto& [change, refusal] : changes) {
        const auto done = edge_after(change);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), refusal) << done.error().debug();
        EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});
    }

    // Unchanged, the kept permit's edge goes ahead, and the run finishes from there.
    ASSERT_TRUE(edge_after([] {}));
    EXPECT_FALSE(fs_->change_names().empty());
    ASSERT_TRUE(recover_or_create(witness(), fixed_random()));
}

// What a pass learns of the repository holds until its first write: a repository that stops
// having a worktree as the first edge starts writing is seen to by the pass after it, and the
// index staged anew at a later edge is the one the completed catalog retains.
TEST_F(RecoverOrCreate, EveryPassAfterAWriteOpensTheRepositoryAndReadsTheIndexAfresh) {
    const auto at_mutating_call = [&](int n, std::function<void()> change) {
        fs_->on_call = [seen = 0, n, change](const qov_test::FileSystemCall& call) mutable {
            if (FaultyFileSystem::mutating(call.operation) && ++seen == n) change();
        };
    };
    at_mutating_call(1, [&] { qov_test::run_git_in(ws_, {"config", "core.bare", "true"}); });
    const auto refused = recover_or_create(witness(), fixed_random());
    fs_->on_call = nullptr;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CheckedFsError::ambiguous("workspace root", "bare Git repositories are not workspaces"))
        << refused.error().debug();
    qov_test::run_git_in(ws_, {"config", "core.bare", "false"});

    empty_private_parent();
    const auto before = qov_test::read_file(ws_ / ".git" / "index");
    at_mutating_call(8, [&] {
        qov_test::write_file(ws_ / "staged", "new\n");
        qov_test::run_git_in(ws_, {"add", "staged"});
    });
    const auto done = recover_or_create(witness(), fixed_random());
    fs_->on_call = nullptr;
    ASSERT_TRUE(done) << done.error().debug();
    ASSERT_NE(qov_test::read_file(ws_ / ".git" / "index"), before);
    const auto fresh = pre::provider::observation::FilesystemPreCatalogProvider::for_target(witness())
                           .observe_for_target(witness());
    ASSERT_TRUE(fresh) << fresh.error().debug();
    EXPECT_EQ(done->observed().snapshot_digest, fresh->snapshot_digest);
}

// The index rewritten in place between two passes into other bytes of the same size and the same
// modification time, which stage a path inside the catalog's reserved namespace: the pass after
// the write reads the new bytes, nothing of the index is carried over, and the run ends with the
// refusal a fresh observation gives.
TEST_F(RecoverOrCreate, AnIndexRewrittenBetweenPassesToTheSameSizeAndTimeIsObservedAfresh) {
    const fsys::path index = ws_ / ".git" / "index";
    const std::string blob = qov_test::git_ok(ws_, {"hash-object", "-w", "README"});
    const auto stage = [&](const std::string& path) {
        qov_test::git_ok(ws_, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + path});
        return qov_test::read_file(index);
    };
    const std::string outside = stage("zqov/catalog-final");
    qov_test::git_ok(ws_, {"update-index", "--force-remove", "zqov/catalog-final"});
    const std::string inside = stage(".qov/catalog-final");
    ASSERT_EQ(inside.size(), outside.size());
    ASSERT_NE(inside, outside);
    const auto rewrite = [&](const std::string& bytes, fsys::file_time_type mtime) {
        std::FILE* file = std::fopen(index.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
        fsys::last_write_time(index, mtime);
    };
    const auto mtime = fsys::last_write_time(index);
    rewrite(outside, mtime);
    ASSERT_EQ(qov_test::git_ok(ws_, {"ls-files", "zqov"}), "zqov/catalog-final") << "the rewritten index reads";

    int writes = 0;
    fs_->on_call = [&](const qov_test::FileSystemCall& call) {
        if (FaultyFileSystem::mutating(call.operation) && ++writes == 3) rewrite(inside, mtime);
    };
    const auto refused = recover_or_create(witness(), fixed_random());
    fs_->on_call = nullptr;
    ASSERT_GE(writes, 3);
    ASSERT_FALSE(refused) << "the staged reserved path must be seen";
    EXPECT_EQ(fsys::file_size(index), outside.size());
    EXPECT_EQ(fsys::last_write_time(index), mtime);
    const auto fresh = pre::provider::observation::FilesystemPreCatalogProvider::for_target(witness())
                           .observe_for_target(witness());
    ASSERT_FALSE(fresh);
    EXPECT_EQ(refused.error(), fresh.error()) << refused.error().debug();
    EXPECT_NE(refused.error().debug().find("overlaps reserved path"), std::string::npos) << refused.error().debug();
}

// A tracked file replaced between two passes by a link of the same size and modification time,
// while the index keeps its bytes and so its facts are carried: the pass after the write looks the
// path up afresh, and the completed catalog retains what a fresh observation sees.
TEST_F(RecoverOrCreate, ATrackedFileReplacedBetweenPassesUnderCarriedIndexFactsIsLookedUpAfresh) {
    const fsys::path tracked = ws_ / "README";
    const std::string index_before = qov_test::read_file(ws_ / ".git" / "index");
    int writes = 0;
    fs_->on_call = [&](const qov_test::FileSystemCall& call) {
        if (FaultyFileSystem::mutating(call.operation) && ++writes == 3) {
            qov_checked_test::replace_with_same_stat_link(tracked);
        }
    };
    const auto done = recover_or_create(witness(), fixed_random());
    fs_->on_call = nullptr;
    ASSERT_GE(writes, 3);
    ASSERT_TRUE(done) << done.error().debug();
    ASSERT_TRUE(fsys::is_symlink(tracked));
    EXPECT_EQ(qov_test::read_file(ws_ / ".git" / "index"), index_before);
    const auto fresh = pre::provider::observation::FilesystemPreCatalogProvider::for_target(witness())
                           .observe_for_target(witness());
    ASSERT_TRUE(fresh) << fresh.error().debug();
    EXPECT_EQ(done->observed().snapshot_digest, fresh->snapshot_digest);
}

// A workspace root on the work disk, without the test UUID: refused at the probe, never a catalog.
TEST_F(RecoverOrCreate, WithoutTheUuidOverrideTheWorkDiskIsRefused) {
    // The fixture's lease holds the lock: take a second workspace.
    const auto other = repo_with_commit("other");
    auto held = acquire(other, native_services()).value();
    ASSERT_TRUE(held.has_value());
    const auto done = recover_or_create(lease::CatalogLeaseTargetWitnessV1::workspace_lease(*held), fixed_random());
    ASSERT_FALSE(done);
    const auto* unsupported = std::get_if<CheckedFsError::Unsupported>(&done.error().value);
    ASSERT_NE(unsupported, nullptr) << done.error().debug();
    EXPECT_EQ(unsupported->detail, "filesystem does not promise persistent object identities");
    EXPECT_EQ(listing(other / ".qov"), std::vector<std::string>{"locks"});
}

TEST_F(RecoverOrCreate, AGitDirectoryTargetGetsItsPrivateParentFirst) {
    auto target = lease::bind_workspace_target(services_with(fs_), ws_).value();
    qov_lease_test::rebind_to_git_directory(*fs_, target);
    auto lock = fs_->create_file(target.binding.git_directory_path / lease::git_catalog_lock).value();
    const lease::CatalogLeaseTargetsV1 targets{std::move(target), {}, std::cref(lock), std::nullopt, std::nullopt};
    const auto git_witness = lease::CatalogLeaseTargetWitnessV1::retained_targets(targets);

    ASSERT_FALSE(fsys::exists(ws_ / ".git" / "qov"));
    const auto done = recover_or_create(git_witness, fixed_random());
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(listing(ws_ / ".git" / "qov"), std::vector<std::string>{"catalog-final"});
    EXPECT_EQ(done->catalog().record().root_kind,
              qov_core::checked_artifact::messages::CheckedCatalogRootKind::GitDirectory);
    EXPECT_EQ(done->catalog().record().private_parent_path.components()[0].name().text(), "qov");
}

// A file system that loses every rename of a reserved entry once the directory is flushed: each
// pass publishes the scratch again, and the run must stop rather than spin under the lease.
class LosingRenames final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;

protected:
    void after(const qov_test::FileSystemCall& call) const override {
        if (call.name == "publish_source" && call.places.size() == 2) {
            pending_ = {call.places[0], call.places[1]};
        } else if (call.name == "sync_directory_at" && pending_) {
            fsys::rename(pending_->second, pending_->first);
            pending_.reset();
        }
    }

private:
    mutable std::optional<std::pair<std::string, std::string>> pending_;
};

TEST_F(RecoverOrCreate, AFileSystemThatLosesRenamesEndsWithTheNoProgressRefusal) {
    const auto losing = qov_test::ForwardingFileSystem::make<LosingRenames>(fs_);
    const auto other = repo_with_commit("losing");
    auto held = acquire(other, services_with(losing)).value();
    ASSERT_TRUE(held.has_value());
    const auto started = std::chrono::steady_clock::now();
    const auto done = recover_or_create(lease::CatalogLeaseTargetWitnessV1::workspace_lease(*held), fixed_random());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), CheckedFsError::ambiguous("catalog bootstrap owner", "catalog recovery made no progress"));
}

// Runs in the mount's child: a workspace on a fresh ext4 volume, its lease and two calls.
std::vector<std::string> create_on(const fsys::path& mount) {
    const fsys::path ws = mount / "ws";
    fsys::create_directories(ws);
    if (qov_test::run_git_in(ws, {"init", "-q", "-b", "main"}).exit_code != 0) return {"git init failed"};
    const auto services = qov_core::operation::OperationServices::native();
    auto held = qov_core::checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, ws);
    if (!held || !*held) return {"lease not taken"};
    const auto witness = lease::CatalogLeaseTargetWitnessV1::workspace_lease(**held);
    const auto first = recover_or_create(witness);
    if (!first) return {first.error().debug()};
    const auto second = recover_or_create(witness);
    std::vector<std::string> out = listing(ws / ".qov");
    out.push_back(second && second->catalog().record() == first->catalog().record() ? "same catalog"
                                                                                     : "second call differs");
    return out;
}

TEST(RecoverOrCreateOnVolume, AFreshExt4VolumeGetsACompletedCatalog) {
    qov_test::isolate_git_environment();
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), create_on);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"catalog-final", "locks", "same catalog"}));
}

}  // namespace
