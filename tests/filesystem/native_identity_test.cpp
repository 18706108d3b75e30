/*
 * Opens directories and files on different volumes and compares the identities, rename domains,
 * lookup mode and volume description given for them with what lstat and statfs say. The VolumeTest
 * cases run once on the volume of the working directory and once on /dev/shm, with the temporary
 * directory made there. Where a volume refuses an identity or a rename domain, these cases check
 * the kind of refusal before they skip, return or go on. The VolumeFactsTest cases open fixed
 * paths themselves and skip when the mount they need is absent.
 */
#include <sys/stat.h>
#include <sys/vfs.h>

#include <set>
#include <variant>

#include "filesystem/native/linux_volume.hpp"
#include "native_fixture.hpp"
#include "support/hex.hpp"

// Identity facts of the native filesystem on the volumes of this machine: the disk the work
// tree lies on and a tmpfs. The persistent identity is refused on a tmpfs (volatile) and on a disk
// whose UUID is nil; the legacy identities are given on both. What was observed is recorded with
// the test. Freshly made ext4, tmpfs and overlay mounts are in linux_facts_test.
namespace qov_fs_test {
namespace {

namespace magic = native::linux_volume::magic;
using facts::FsLegacyDurableIdentity;
using facts::FsLegacyInvocationIdentity;
using facts::FsLegacyRenameDomain;
using facts::FsPersistentIdentity;

std::uint64_t magic_of(const std::filesystem::path& path) {
    struct statfs stats{};
    // A failed statfs gives 0 instead of an error, so a path that is missing simply fails the
    // comparison with a magic number.
    if (::statfs(path.c_str(), &stats) != 0) return 0;
    // Where f_type is a signed 32-bit type, a value with its top bit set would sign-extend:
    // 0x90000000 would become 0xffffffff90000000. The mask keeps the low 32 bits, so the
    // comparison holds on either width.
    return static_cast<std::uint64_t>(static_cast<unsigned long>(stats.f_type) & 0xffffffffUL);
}

struct stat stat_of(const std::filesystem::path& path) {
    struct stat st{};
    // lstat describes a symlink itself, not its target. The check is not fatal, so after a failure
    // the caller goes on with a zeroed struct.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Puts a in bytes 0 to 7 and b in bytes 8 to 15, most significant byte first. With a = 0x0102, k =
// 6 shifts by 8 and stores 01, and k = 7 shifts by 0 and stores 02.
std::array<std::uint8_t, 16> big_endian_pair(std::uint64_t a, std::uint64_t b) {
    std::array<std::uint8_t, 16> out{};
    for (int k = 0; k < 8; ++k) {
        out[k] = static_cast<std::uint8_t>(a >> (56 - 8 * k));
        out[8 + k] = static_cast<std::uint8_t>(b >> (56 - 8 * k));
    }
    return out;
}

// One test parameter: the label becomes part of the test name, and base is the existing directory
// under which the temporary directory is made.
struct Volume {
    const char* label;
    std::filesystem::path base;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter, so the output
// shows the label and not the raw struct.
void PrintTo(const Volume& volume, std::ostream* out) { *out << volume.label; }

class VolumeTest : public NativeFsTest, public ::testing::WithParamInterface<Volume> {
protected:
    // GetParam is static and GoogleTest sets the parameter before it builds the fixture, so the
    // call works here although the WithParamInterface base is not yet constructed.
    VolumeTest() : NativeFsTest(GetParam().base) {}
};

TEST_P(VolumeTest, LegacyIdentitiesNameEachObjectAcrossRenames) {
    make_dir("d1");
    make_dir("d2");
    write_text("f", "content");
    const FsDirectory dir = root();
    const FsDirectory d1 = fs_->open_directory_at(dir, "d1").value();
    const FsDirectory d2 = fs_->open_directory_at(dir, "d2").value();

    // Both volumes give file handles and answer the UUID query on the kernels this runs on; a
    // nil UUID (the work disk here) is accepted for these identities.
    const auto legacy = fs_->legacy_directory_identity(d1);
    if (!legacy) {
        EXPECT_EQ(legacy.error(), IoError::with_message(IoErrorKind::Unsupported, "persistent filesystem identity is unsupported"));
        GTEST_SKIP() << "this kernel or filesystem gives no handle or UUID";
    }
    const struct stat st = stat_of(at("d1"));
    // The invocation identity is the device and inode pair, so it must agree with what lstat saw
    // on the same directory.
    EXPECT_EQ(legacy->invocation, (FsLegacyInvocationIdentity{FsLegacyInvocationIdentity::Unix{st.st_dev, st.st_ino}}));
    const auto* form = std::get_if<FsLegacyDurableIdentity::Linux>(&legacy->durable.form);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->filesystem_id.size(), 16u);
    EXPECT_GE(form->handle_type, 1);
    EXPECT_GE(form->handle.size(), 1u);
    EXPECT_EQ(FsLegacyDurableIdentity::decode(legacy->durable.encode()), legacy->durable);
    RecordProperty("observed", "filesystem id " + qov_test::to_hex(form->filesystem_id) + ", handle type " +
                                   std::to_string(form->handle_type));

    // A second descriptor, opened by full path and not relative to dir, must lead to the same
    // digest: the identity belongs to the directory and not to the handle or the way it was
    // reached.
    const FsDirectory again = fs_->open_directory(at("d1")).value();
    EXPECT_EQ(fs_->legacy_directory_identity(again).value().name_digest(), legacy->name_digest());
    EXPECT_NE(fs_->legacy_directory_identity(d2).value().name_digest(), legacy->name_digest());
    const FsFile file = fs_->open_file_at(dir, "f").value();
    const auto file_identity = fs_->legacy_file_identity(file).value();
    // The first descriptor stays open across the rename. The object is then opened again under its
    // new name, so equal identities show that the name takes no part in them.
    std::filesystem::rename(at("f"), at("g"));
    const FsFile renamed = fs_->open_file_at(dir, "g").value();
    EXPECT_EQ(fs_->legacy_file_identity(renamed).value(), file_identity);

    // The persistent identity carries the same handle and UUID, where the volume admits it at all.
    const auto persistent = fs_->persistent_directory_identity(d1);
    if (!persistent) {
        // An error of another alternative would mean that a step failed, which must not pass for a
        // volume that lacks the feature.
        const auto* refusal = std::get_if<FsFactError::Unsupported>(&persistent.error().value);
        ASSERT_NE(refusal, nullptr) << "a failed step is not an unsupported filesystem";
        EXPECT_EQ(refusal->fact, FsFact::PersistentIdentity);
        // The volume decides which refusal text is due. Off tmpfs the one accepted reason is a nil
        // UUID, which the legacy identity read above must confirm.
        const bool is_tmpfs = magic_of(tmp_.path()) == magic::tmpfs;
        EXPECT_EQ(refusal->detail, is_tmpfs ? "volatile Linux filesystems are not an admitted profile"
                                            : "filesystem does not promise persistent object identities");
        if (!is_tmpfs) {
            EXPECT_EQ(form->filesystem_id, Bytes(16, 0));
        }
        RecordProperty("persistent", "unsupported: " + refusal->detail);
        return;
    }
    // The same device and inode as in the legacy invocation identity, here packed into 16 bytes
    // with the device first.
    EXPECT_EQ(persistent->invocation, big_endian_pair(st.st_dev, st.st_ino));
    const auto& linux = std::get<FsPersistentIdentity::Linux>(persistent->persistent.form);
    EXPECT_EQ(Bytes(linux.filesystem_uuid.begin(), linux.filesystem_uuid.end()), form->filesystem_id);
    EXPECT_EQ(linux.handle_type, form->handle_type);
    EXPECT_EQ(linux.handle, form->handle);
    // Both descriptors refer to one file, opened as "f" before the rename and as "g" after it.
    EXPECT_EQ(fs_->persistent_file_identity(renamed).value(), fs_->persistent_file_identity(file).value());
}

TEST_P(VolumeTest, DirectoriesOfOneMountShareARenameDomain) {
    make_dir("d1");
    make_dir("d1/sub");
    const FsDirectory top = root();
    const FsDirectory sub = fs_->open_directory(at("d1/sub")).value();

    // The domain must not depend on depth: a directory two levels down on the same mount compares
    // equal to the top.
    EXPECT_EQ(fs_->legacy_rename_domain(top).value(), fs_->legacy_rename_domain(sub).value());
    EXPECT_TRUE(std::holds_alternative<FsLegacyRenameDomain::Linux>(fs_->legacy_rename_domain(top).value().form));

    const auto domain = fs_->rename_domain(top);
    // A volume may refuse this domain, but as Unsupported; another error fails the test. The
    // legacy domain above has to be given either way.
    if (!domain) {
        ASSERT_TRUE(std::holds_alternative<FsFactError::Unsupported>(domain.error().value));
        return;
    }
    EXPECT_EQ(domain->size(), 24u);
    EXPECT_EQ(fs_->rename_domain(sub).value(), *domain);
}

TEST_P(VolumeTest, NamesCompareExactlyAndTheVolumeDescribesItself) {
    const FsDirectory dir = root();
    const std::uint64_t fs_magic = magic_of(tmp_.path());
    EXPECT_EQ(fs_->support_profile(), 0);

    // The name checks run where the lookup table calls this magic number exact. On other
    // filesystems the test goes straight to the volume description.
    if (native::linux_volume::lookup_mode_for(false, fs_magic) == FsLookupMode::Exact) {
        EXPECT_EQ(fs_->lookup_mode(dir).value(), FsLookupMode::Exact);
        if (fs_->legacy_directory_identity(dir)) {
            // The component "Ab" becomes the length 2 as 02 00, low byte first, then 41 62; "c"
            // becomes 01 00 63. The slash is not stored and the capital A keeps its case.
            EXPECT_EQ(qov_test::to_hex(fs_->legacy_path_identity(dir, "Ab/c").value()), "02 00 41 62 01 00 63");
            // The composed and the decomposed spelling of the same accented letter are different
            // names here, because the bytes are not normalized.
            EXPECT_NE(fs_->legacy_path_identity(dir, "\xc3\xa9").value(),
                      fs_->legacy_path_identity(dir, "e\xcc\x81").value());
        } else {
            EXPECT_EQ(fs_->legacy_path_identity(dir, "Ab/c").error(),
                      IoError::with_message(IoErrorKind::Unsupported, "persistent filesystem identity is unsupported"));
        }
    }

    const FsVolumeDescription volume = fs_->describe_volume(dir).value();
    EXPECT_FALSE(volume.remote);
    EXPECT_EQ(volume.is_volatile, fs_magic == magic::tmpfs);
    // Fatal, because the type is dereferenced below.
    ASSERT_TRUE(volume.filesystem_type);
    if (fs_magic == magic::tmpfs) {
        EXPECT_EQ(*volume.filesystem_type, "tmpfs");
    }
    if (fs_magic == magic::ext4) {
        // ext2, ext3 and ext4 share one magic number, so no more than their common prefix can be
        // required.
        EXPECT_TRUE(volume.filesystem_type->starts_with("ext"));
    }
    RecordProperty("filesystem_type", *volume.filesystem_type);
}

INSTANTIATE_TEST_SUITE_P(Linux, VolumeTest,
                         ::testing::Values(Volume{"work_disk", std::filesystem::current_path()},
                                           Volume{"tmpfs", "/dev/shm"}),
                         [](const ::testing::TestParamInfo<Volume>& info) { return std::string(info.param.label); });

// The legacy domains have to differ outright. The newer ones are compared when both volumes give
// one, since either may refuse.
TEST(VolumeFactsTest, TheWorkDiskAndTmpfsAreSeparateRenameDomains) {
    if (magic_of("/dev/shm") != magic::tmpfs) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    const auto fs = NativeFileSystem::shared();
    const FsDirectory disk = fs->open_directory(std::filesystem::current_path()).value();
    const FsDirectory shm = fs->open_directory("/dev/shm").value();
    EXPECT_NE(fs->legacy_rename_domain(disk).value(), fs->legacy_rename_domain(shm).value());
    const auto disk_domain = fs->rename_domain(disk);
    const auto shm_domain = fs->rename_domain(shm);
    if (disk_domain && shm_domain) {
        EXPECT_NE(*disk_domain, *shm_domain);
    }
}

TEST(VolumeFactsTest, AFilesystemWithoutHandlesOrUuidIsUnsupported) {
    if (magic_of("/proc") != 0x9fa0) GTEST_SKIP() << "no procfs at /proc";
    const auto fs = NativeFileSystem::shared();
    const FsDirectory proc = fs->open_directory("/proc").value();

    EXPECT_EQ(fs->persistent_directory_identity(proc).error(),
              FsFactError::unsupported(FsFact::PersistentIdentity, IoError::from_errno(EOPNOTSUPP).text()));
    // The refused rename domain is reported under the PersistentIdentity fact, and its detail is
    // the ENOTTY text where the directory identity above gives the EOPNOTSUPP text.
    EXPECT_EQ(fs->rename_domain(proc).error(),
              FsFactError::unsupported(FsFact::PersistentIdentity, IoError::from_errno(ENOTTY).text()));
    EXPECT_EQ(fs->legacy_directory_identity(proc).error(),
              IoError::with_message(IoErrorKind::Unsupported, "persistent filesystem identity is unsupported"));
    EXPECT_EQ(fs->lookup_mode(proc).error(),
              FsFactError::unsupported(FsFact::LookupMode, "filesystem does not report per-parent lookup mode"));
    EXPECT_EQ(fs->legacy_path_identity(proc, "x").error(),
              IoError::with_message(IoErrorKind::Unsupported, "persistent filesystem identity is unsupported"));
    const FsVolumeDescription volume = fs->describe_volume(proc).value();
    // This compares the optional itself, so a missing type fails the check without being
    // dereferenced.
    EXPECT_EQ(volume.filesystem_type, "proc");
    EXPECT_FALSE(volume.remote);
    EXPECT_FALSE(volume.is_volatile);
}

}  // namespace
}  // namespace qov_fs_test
