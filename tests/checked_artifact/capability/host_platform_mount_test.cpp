// The checked layer over the native file system of freshly made filesystems: a directory on a
// new ext4 image yields a durable identity, a rename domain and a lookup mode from which a live
// path step and its stored form are built; a tmpfs is refused as the volatile volume it is.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "checked_artifact/capability/durable_path.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qov_core::checked_artifact::capability;
using qov_core::filesystem::native::NativeFileSystem;

std::vector<std::string> checked_facts(const std::filesystem::path& mount) {
    std::filesystem::create_directories(mount / "ws" / ".qov");
    const auto fs = NativeFileSystem::shared();
    const auto root = fs->open_directory(mount / "ws").value();
    const auto identity = HostPlatform::dir_identity(root);
    if (!identity) return {"identity: " + identity.error().debug()};
    const auto domain = HostPlatform::rename_domain(root);
    if (!domain) return {"rename domain: " + domain.error().debug()};
    const auto mode = HostPlatform::parent_mode(root);
    if (!mode) return {"mode: " + mode.error().debug()};

    auto step = path::CanonicalComponent::try_bound(path::AsciiComponent::parse(".qov").value(), *mode,
                                                    identity->identity, identity->invocation, *domain);
    if (!step) return {"step: " + step.error().debug()};
    const auto live = path::CanonicalPathIdentityV1::make({*step});
    if (!live) return {"live: " + live.error().debug()};
    const auto stored = path::durable::DurablePathV1::from_live(*live).value();
    const auto read = path::durable::DurablePathV1::decode_canonical(stored.encode_canonical());

    // The same directory opened again is the same object; its child is another one.
    const auto again = HostPlatform::dir_identity(fs->open_directory(mount / "ws").value()).value();
    const auto child = HostPlatform::dir_identity(fs->open_directory(mount / "ws" / ".qov").value()).value();
    return {
        fmt::format("kind {}", static_cast<int>(identity->identity.kind())),
        fmt::format("invocation {} bytes, rename domain {} bytes, mode {}", identity->invocation.size(), domain->size(),
                    static_cast<int>(*mode)),
        fmt::format("same again {}, child differs {}", again == *identity, child.identity != identity->identity),
        fmt::format("stored path reads back {}", read && *read == stored),
    };
}

TEST(CheckedHostPlatformOnMounts, AFreshExt4DirectoryGivesEveryCheckedFact) {
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), checked_facts);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"kind 0", "invocation 16 bytes, rename domain 24 bytes, mode 0",
                                                   "same again true, child differs true",
                                                   "stored path reads back true"}));
}

TEST(CheckedHostPlatformOnMounts, ATmpfsDirectoryIsRefusedAsVolatile) {
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::Tmpfs, tmp.path(), checked_facts);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "identity: Unsupported { capability: PersistentFilesystemIdentity, detail: \"volatile Linux "
                             "filesystems are not an admitted profile\" }"}));
}

}  // namespace
