// The catalog lease target and its witness over real workspaces: the admission probe on fresh
// volumes, target revalidation and the two witness forms.

#include <dirent.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "../lease_fixture.hpp"
#include "checked_artifact/catalog_lease/witness.hpp"
#include "workspace_runtime/names.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scratch_mount.hpp"

namespace {

namespace fsys = std::filesystem;
namespace lease = qov_core::checked_artifact::catalog_lease;
using qov_test::FaultyFileSystem;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::PlatformCapability;

// The iterator holds a descriptor of its own while it lists, so that one is in the result too.
// With 0, 1 and 2 open the list is 0 to 3; if something leaked 3 in between, the iterator takes 4
// and the list is 0 to 4.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    for (const auto& entry : fsys::directory_iterator("/proc/self/fd")) out.push_back(entry.path().filename());
    // The directory gives its entries in no promised order, and the caller compares two lists
    // element by element.
    std::sort(out.begin(), out.end());
    return out;
}

// Makes a workspace on the mounted volume and probes it; runs in the mount's child process.
std::vector<std::string> probe_on(const fsys::path& mount) {
    const fsys::path ws = mount / "ws";
    fsys::create_directories(ws);
    // A failed setup comes back as a single line, which cannot match the three lines that the
    // tests expect and so shows up in the parent's report.
    if (qov_test::run_git_in(ws, {"init", "-q", "-b", "main"}).exit_code != 0) return {"git init failed"};
    const auto services = qov_core::operation::OperationServices::native();
    // A first probe settles whatever the process opens once (libgit2's own state).
    (void)lease::probe_workspace_admission(services, ws);
    // The two lists enclose exactly one probe. The second is taken while `probe` is still alive,
    // so a descriptor held inside the result would count as a change as well as one that was
    // simply left open.
    const auto before = open_descriptors();
    const auto probe = lease::probe_workspace_admission(services, ws);
    const auto after = open_descriptors();
    std::vector<std::string> lines;
    // The order of these lines is part of the contract with the tests, which read them by
    // position: outcome first, then volume, then descriptors.
    lines.push_back(probe.outcome ? "admitted" : probe.outcome.error().debug());
    lines.push_back(probe.volume ? "volume " + probe.volume->filesystem_type.value_or("unknown") : "no volume");
    lines.push_back(before == after ? "no descriptor left" : "descriptors changed");
    return lines;
}

TEST(CatalogAdmissionProbe, AFreshExt4VolumeAdmitsAndLeavesNoDescriptorOpen) {
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), probe_on);
    // A reason in `skipped` ends the test as skipped, with that text, before any line is compared.
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    // An admitted probe carries no volume description, so the second line must say so; the
    // description goes with a refusal.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"admitted", "no volume", "no descriptor left"}));
}

TEST(CatalogAdmissionProbe, RefusedVolumesCarryTheirDescription) {
    const struct {
        qov_test::ScratchMountKind kind;
        const char* refusal;
        const char* volume;
    } cases[] = {
        {qov_test::ScratchMountKind::Overlay, "Unsupported { capability: PersistentFilesystemIdentity", "volume overlay"},
        {qov_test::ScratchMountKind::Tmpfs,
         "Unsupported { capability: PersistentFilesystemIdentity, detail: \"volatile Linux filesystems are not an "
         "admitted profile\" }",
         "volume tmpfs"},
    };
    // Overlay is matched up to the capability name, which leaves its detail text open, while tmpfs
    // is matched up to the closing brace. That is why the check below tests a prefix and not
    // equality.
    for (const auto& c : cases) {
        qov_test::TempDir tmp;
        const auto run = qov_test::run_on_scratch_mount(c.kind, tmp.path(), probe_on);
        if (run.skipped) GTEST_SKIP() << *run.skipped;
        // This must be an ASSERT: a failed git init returns one line, and the reads of index 1
        // below would then run past the end.
        ASSERT_EQ(run.lines.size(), 3u);
        EXPECT_TRUE(run.lines[0].starts_with(c.refusal)) << run.lines[0];
        EXPECT_EQ(run.lines[1], c.volume);
    }
}

class CatalogLeaseTest : public qov_lease_test::LeaseTest {
protected:
    // Services built over `fs_`, the same object the tests hold, so a test can change what the
    // file system reports after a target has been bound and see how the target reacts.
    qov_core::operation::OperationServices pinned_services() const { return services_with(fs_); }
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
};

// The same directory is probed twice, first with the native services and then with the pinned
// ones. Nothing on disk changes in between, so the different outcomes come from what the two file
// systems report. The first half needs the test's work directory to lie on ext4.
TEST_F(CatalogLeaseTest, TheWorkDiskIsRefusedForItsSharedFilesystemIdentity) {
    const auto probe = lease::probe_workspace_admission(native_services(), ws_);
    ASSERT_FALSE(probe.outcome);
    EXPECT_EQ(probe.outcome.error(),
              CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity,
                                          "filesystem does not promise persistent object identities"));
    // The volume is known here even though the probe refused, and it is not volatile. The refusal
    // therefore rests on the identity promise and not on the kind of volume that tmpfs stands for
    // above.
    ASSERT_TRUE(probe.volume.has_value());
    EXPECT_EQ(probe.volume->filesystem_type, "ext4");
    EXPECT_FALSE(probe.volume->is_volatile);

    const auto pinned = lease::probe_workspace_admission(pinned_services(), ws_);
    EXPECT_TRUE(pinned.outcome.has_value()) << pinned.outcome.error().debug();
    EXPECT_FALSE(pinned.volume.has_value());
}

// The key is one leading byte, eight bytes that end in the length, the encoded identity, and one
// closing byte, hence the 10 extra bytes. An encoding of 40 bytes gives a key of 50: the length 40
// at index 8, the identity at 9 to 48 and 0x01 at 49. The check of index 8 alone works while the
// encoding is shorter than 256 bytes.
TEST_F(CatalogLeaseTest, TheCanonicalOrderKeyFramesTheIdentity) {
    const auto target = lease::bind_workspace_target(pinned_services(), ws_).value();
    const auto encoded = target.binding.target_identity.encode_canonical();
    const auto& key = target.binding.canonical_order_key;
    ASSERT_EQ(key.size(), encoded.size() + 10);
    EXPECT_EQ(key.front(), 0x02);
    EXPECT_EQ(key.back(), 0x01);
    EXPECT_EQ(key[8], encoded.size());
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), key.begin() + 9));
    // Computing the key again from the identity alone must give the stored one, so no other fact
    // of the binding enters the order.
    EXPECT_EQ(lease::canonical_order_key(target.binding.target_identity), key);
}

// One bound target is reused through the test. The change that can be undone comes first, and the
// swap of the Git directory comes last because it stays on disk.
TEST_F(CatalogLeaseTest, ATargetIsRefusedWhenAnyBoundFactChanges) {
    const auto target = lease::bind_workspace_target(pinned_services(), ws_).value();
    EXPECT_TRUE(target.revalidate().has_value());
    EXPECT_EQ(target.binding.target_path, fs_->canonical_path(ws_).value());

    // The same directory on a volume that now reports another rename domain.
    const int root_fd = target.target.directory.descriptor();
    // The match is on the descriptor number, so just the target's own root directory reports the
    // domain {1, 2, 3}; the Git directory gets no override.
    fs_->rename_domain_override = [root_fd](const qov_core::filesystem::FsDirectory& dir) {
        return dir.descriptor() == root_fd ? std::optional(qov_core::filesystem::Bytes{1, 2, 3}) : std::nullopt;
    };
    const auto changed = CheckedFsError::ambiguous("catalog mutation target",
                                                   "stable or live target or related Git binding changed");
    EXPECT_EQ(target.revalidate().error(), changed);
    // Without this reset the final check would still run under the foreign rename domain and could
    // stop there, before it reaches the replaced Git directory.
    fs_->rename_domain_override = nullptr;

    // Nothing on disk is touched for this one. The recorded flag alone refuses the target, with
    // the same error as a changed live fact.
    auto unstable = lease::bind_workspace_target(pinned_services(), ws_).value();
    unstable.binding.stable = false;
    EXPECT_EQ(unstable.revalidate().error(), changed);

    // A Git directory moved away and a new one made at its path.
    fsys::rename(ws_ / ".git", dir("old-git"));
    qov_test::init_repo(ws_);
    EXPECT_EQ(target.revalidate().error(),
              CheckedFsError::ambiguous("catalog target Git directory", "directory identity changed"));
}

TEST_F(CatalogLeaseTest, TheLeaseWitnessProvesTheHeldLeaseAndGivesItsFacts) {
    auto held = acquire(ws_, pinned_services()).value();
    ASSERT_TRUE(held.has_value());
    const auto witness = lease::CatalogLeaseTargetWitnessV1::workspace_lease(*held);
    const auto facts = witness.facts();
    ASSERT_TRUE(facts) << facts.error().debug();
    // A fresh binding of the same workspace serves as the expected value, so the facts must agree
    // with what the live directories give now.
    const auto bound = lease::bind_workspace_target(pinned_services(), ws_).value().binding;
    EXPECT_EQ(facts->target_path, bound.target_path);
    EXPECT_EQ(facts->git_directory_path, bound.git_directory_path);
    EXPECT_EQ(facts->target_identity, bound.target_identity);
    EXPECT_EQ(facts->git_rename_domain, bound.git_rename_domain);
    // The target is the worktree itself. The case where it is the Git directory has its own test
    // below.
    EXPECT_FALSE(facts->git_directory_target);
    EXPECT_TRUE(facts->stable);

    // The lock file still exists and is still held, but it now sits under `locks-old`. The empty
    // directory at the old name is enough to break the proof.
    fsys::rename(ws_ / ".qov" / "locks", ws_ / ".qov" / "locks-old");
    fsys::create_directories(ws_ / ".qov" / "locks");
    EXPECT_EQ(witness.revalidate().error(),
              CheckedFsError::ambiguous("workspace locks directory", "directory identity changed"));
    // Asking for facts runs into the same refusal, so a caller cannot get facts from a lease that
    // no longer holds.
    EXPECT_EQ(witness.facts().error(), witness.revalidate().error());
}

TEST_F(CatalogLeaseTest, RetainedTargetsProveTheirLockFile) {
    namespace rpaths = qov_core::checked_artifact::bootstrap::runtime::paths;
    namespace names = qov_core::checked_artifact::bootstrap::runtime::names;
    auto held = acquire(ws_, pinned_services()).value();
    ASSERT_TRUE(held.has_value());
    auto primary = lease::bind_workspace_target(pinned_services(), ws_).value();
    // Each directory is opened from the one before it, the runtime directory from the bound target
    // and the locks directory from that. `runtime` is moved into the targets below, so `locks` has
    // to be opened first.
    auto runtime = rpaths::open_child_directory(primary.target, names::runtime_directory, "runtime").value();
    auto locks = rpaths::open_child_directory(runtime, names::locks_directory, "locks").value();
    // `std::cref` keeps a reference to the lock file inside `held`, so `held` must outlive
    // `targets`. `primary` is moved from here; later lines read it through `targets.primary`.
    const lease::CatalogLeaseTargetsV1 targets{std::move(primary), {}, std::cref(held->lock.file()),
                                               std::move(runtime), std::move(locks)};
    const auto witness = lease::CatalogLeaseTargetWitnessV1::retained_targets(targets);
    ASSERT_TRUE(witness.revalidate().has_value()) << witness.revalidate().error().debug();
    EXPECT_EQ(witness.facts().value().target_path, targets.primary.binding.target_path);

    // Another file under the lock's name is not the held lock.
    fsys::rename(ws_ / ".qov" / "locks" / "workspace-mutator.lock", ws_ / ".qov" / "locks" / "old.lock");
    qov_test::write_file(ws_ / ".qov" / "locks" / "workspace-mutator.lock", "");
    EXPECT_EQ(witness.revalidate().error(),
              CheckedFsError::ambiguous("workspace mutator lease", "file changed while opening or locking"));
}

TEST_F(CatalogLeaseTest, AGitDirectoryTargetMustBeTheRepositorysActualGitDirectory) {
    auto target = lease::bind_workspace_target(pinned_services(), ws_).value();
    // Bind the Git directory itself as the target.
    qov_lease_test::rebind_to_git_directory(*fs_, target);
    EXPECT_TRUE(target.revalidate().has_value()) << target.revalidate().error().debug();

    // The lock is created straight in the Git directory. That is why the targets below carry no
    // runtime or locks directory, and why the error at the end names the Git lease and not the
    // workspace one.
    auto lock = fs_->create_file(target.binding.git_directory_path / lease::git_catalog_lock).value();
    const lease::CatalogLeaseTargetsV1 targets{std::move(target), {}, std::cref(lock), std::nullopt, std::nullopt};
    const auto witness = lease::CatalogLeaseTargetWitnessV1::retained_targets(targets);
    EXPECT_TRUE(witness.revalidate().has_value());
    EXPECT_TRUE(witness.facts().value().git_directory_target);
    // The open `lock` stays valid on Linux after its name is removed, so what fails here is the
    // link from the name to the held file.
    fsys::remove(targets.primary.binding.git_directory_path / lease::git_catalog_lock);
    EXPECT_EQ(witness.revalidate().error(),
              CheckedFsError::ambiguous("Git catalog mutator lease", "file changed while opening or locking"));
}

namespace assoc = lease::association;

// Binds one association directory from what it is now.
std::pair<assoc::CatalogAssociationDirectoryBindingV1, assoc::RetainedAssociationDirectoryV1> bind_directory(
    const qov_core::filesystem::FileSystem& fs, const fsys::path& path) {
    using qov_core::checked_artifact::capability::HostPlatform;
    // The path is made canonical before the directory is opened, so the binding and the retained
    // directory speak of the same path.
    const auto canonical = fs.canonical_path(path).value();
    auto retained = qov_core::checked_artifact::bootstrap::runtime::paths::retain_ambient_directory_in(
                        fs, canonical, "association")
                        .value();
    auto fact = HostPlatform::dir_identity(retained.directory).value();
    // The fields are filled by position. Identity, rename domain and mode are all read through
    // `retained`, which is why it is moved out last, in the return below.
    assoc::CatalogAssociationDirectoryBindingV1 binding{canonical,
                                                         std::move(fact.invocation),
                                                         HostPlatform::rename_domain(retained.directory).value(),
                                                         std::move(fact.identity),
                                                         HostPlatform::parent_mode(retained.directory).value(),
                                                         true};
    return {std::move(binding), assoc::RetainedAssociationDirectoryV1{std::move(retained)}};
}

class CatalogAssociationTest : public CatalogLeaseTest {
protected:
    // The association of a linked worktree of the workspace's repository.
    assoc::RetainedCatalogGitAssociationV1 associate(bool record_worktree) {
        const fsys::path linked = dir("linked");
        // The worktree is made on the first call and reused by later ones. Git would refuse to add
        // the branch `side` a second time, and some tests call this more than once.
        if (!fsys::exists(linked)) qov_test::git_ok(ws_, {"worktree", "add", "-b", "side", linked.string()});
        // For a linked worktree Git keeps a private directory under `.git/worktrees/` and shares
        // the main `.git`, so the two paths differ, and the actual and common directories get
        // separate bindings.
        const auto paths = git_->repository_paths(linked).value();
        auto [request, request_dir] = bind_directory(*fs_, linked);
        auto [actual, actual_dir] = bind_directory(*fs_, paths.git_dir);
        auto [common, common_dir] = bind_directory(*fs_, paths.common_dir);
        std::optional<assoc::CatalogAssociationDirectoryBindingV1> worktree;
        std::optional<assoc::RetainedAssociationDirectoryV1> worktree_dir;
        // The binding and its retained directory are set together or both left empty, so the
        // association never has one without the other.
        if (record_worktree) {
            auto [w, wd] = bind_directory(*fs_, linked);
            worktree = std::move(w);
            worktree_dir = std::move(wd);
        }
        return {{std::move(request), std::move(actual), std::move(common), std::move(worktree)},
                pinned_services(),
                std::move(request_dir),
                std::move(actual_dir),
                std::move(common_dir),
                std::move(worktree_dir)};
    }
    std::shared_ptr<const qov_core::git::GitRepository> git_ = native_services().git;
};

TEST_F(CatalogAssociationTest, AWorktreeAssociationHoldsWhileItsRelationshipHolds) {
    const auto association = associate(true);
    EXPECT_NE(association.binding.actual_git_directory.path, association.binding.common_git_directory.path);
    EXPECT_TRUE(association.revalidate().has_value()) << association.revalidate().error().debug();

    // Recorded without its worktree while the repository reports one.
    const auto membership = CheckedFsError::ambiguous("catalog repository/worktree membership",
                                                      "actual, common, or worktree relationship changed");
    // The worktree still exists on disk. Leaving it out of the record is what makes the membership
    // check fail.
    EXPECT_EQ(associate(false).revalidate().error(), membership);

    auto unstable = associate(true);
    // Of the four bindings just the common one is marked, and the error names that directory, so
    // each binding's flag is judged under its own label.
    unstable.binding.common_git_directory.stable = false;
    EXPECT_EQ(unstable.revalidate().error(),
              CheckedFsError::ambiguous("catalog common Git directory", "stable or live association binding changed"));
}

TEST_F(CatalogAssociationTest, ATargetWithAnAssociationIsDecidedByIt) {
    auto target = lease::bind_workspace_target(pinned_services(), ws_).value();
    // The target itself is the one that passes at the end. Only the association is swapped between
    // the two checks, so it alone decides both results.
    target.binding.association = associate(false);
    EXPECT_EQ(target.revalidate().error(),
              CheckedFsError::ambiguous("catalog repository/worktree membership",
                                        "actual, common, or worktree relationship changed"));
    target.binding.association = associate(true);
    EXPECT_TRUE(target.revalidate().has_value());
}

TEST_F(CatalogAssociationTest, CanonicalDirectoryRefusesLinksAndFiles) {
    // The link leads to a real directory and is still refused, because the last component must
    // itself be a directory.
    fsys::create_directory_symlink(ws_, dir("link"));
    EXPECT_EQ(assoc::canonical_directory(*fs_, dir("link"), "catalog worktree").error(),
              CheckedFsError::ambiguous("catalog worktree", "expected a no-follow directory"));
    EXPECT_EQ(assoc::canonical_directory(*fs_, ws_ / "README", "catalog worktree").error(),
              CheckedFsError::ambiguous("catalog worktree", "expected a no-follow directory"));
    // A trailing dot is not a link, so it is accepted and the result is the plain canonical path.
    EXPECT_EQ(assoc::canonical_directory(*fs_, ws_ / ".", "catalog worktree").value(), fs_->canonical_path(ws_).value());
}

}  // namespace
