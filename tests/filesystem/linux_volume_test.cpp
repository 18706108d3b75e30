/*
 * Checks small functions that classify a Linux filesystem by its magic number, its UUID or its
 * line in the mount table, and one that turns raw type name bytes into valid text. The inputs are
 * built in the tests, so the results do not depend on what the machine has mounted.
 */
#include <array>

#include <gtest/gtest.h>

#include "filesystem/native/linux_volume.hpp"
#include "filesystem/native/volume_name.hpp"

namespace {

using qov_core::filesystem::FsLookupMode;
using qov_core::filesystem::native::volume_type_name;
namespace lv = qov_core::filesystem::native::linux_volume;

TEST(LinuxVolumeTest, LookupModeComesFromTheCasefoldFlagThenTheFilesystemType) {
    EXPECT_EQ(lv::lookup_mode_for(false, lv::magic::ext4), FsLookupMode::Exact);
    EXPECT_EQ(lv::lookup_mode_for(false, lv::magic::tmpfs), FsLookupMode::Exact);
    // The casefold flag wins over the type: ext4 is exact without it and case-insensitive with it,
    // and nfs gets an answer only through it.
    EXPECT_EQ(lv::lookup_mode_for(true, lv::magic::ext4), FsLookupMode::CaseInsensitive);
    EXPECT_EQ(lv::lookup_mode_for(true, lv::magic::nfs), FsLookupMode::CaseInsensitive);
    EXPECT_EQ(lv::lookup_mode_for(false, lv::magic::msdos), FsLookupMode::CaseInsensitive);
    EXPECT_EQ(lv::lookup_mode_for(false, lv::magic::exfat), FsLookupMode::CaseInsensitive);
    // Without the flag, these two types give no mode at all rather than a default of Exact, so a
    // caller has to handle the empty optional.
    EXPECT_EQ(lv::lookup_mode_for(false, lv::magic::nfs), std::nullopt);
    EXPECT_EQ(lv::lookup_mode_for(false, 0x9fa0), std::nullopt);
}

TEST(LinuxVolumeTest, OnlyANonNilUuidNamesAFilesystem) {
    const std::array<std::uint8_t, 16> nil{};
    std::array<std::uint8_t, 16> some{};
    some[15] = 1;
    EXPECT_FALSE(lv::names_a_filesystem(nil));
    EXPECT_FALSE(lv::names_a_filesystem({}));
    EXPECT_TRUE(lv::names_a_filesystem(some));
}

TEST(LinuxVolumeTest, RemoteAndVolatileFilesystems) {
    for (const auto m : {lv::magic::nfs, lv::magic::cifs, lv::magic::smb2, lv::magic::ceph, lv::magic::v9fs}) {
        EXPECT_TRUE(lv::is_remote(m)) << m;
        EXPECT_FALSE(lv::is_volatile(m)) << m;
    }
    EXPECT_FALSE(lv::is_remote(lv::magic::ext4));
    EXPECT_FALSE(lv::is_volatile(lv::magic::ext4));
    EXPECT_TRUE(lv::is_volatile(lv::magic::tmpfs));
    EXPECT_TRUE(lv::is_volatile(lv::magic::ramfs));
}

TEST(LinuxVolumeTest, MountTableGivesTheTypeOfOneMount) {
    // Ids 27, 270 and 2 share leading digits, and 27 is also the second field of two other rows,
    // so only a whole match on the first field finds the right mount. The fields before the lone
    // dash vary in number, so the type has to be found from the dash, not by a fixed column.
    const std::string table =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw,discard\n"
        "270 27 0:55 / /mnt/x rw - fuse.sshfs host:/ rw\n"
        "2 1 0:1 / /weird rw\n";
    EXPECT_EQ(lv::mountinfo_filesystem_type(table, 27), "ext4");
    EXPECT_EQ(lv::mountinfo_filesystem_type(table, 21), "proc");
    EXPECT_EQ(lv::mountinfo_filesystem_type(table, 270), "fuse.sshfs");
    // Row 2 exists but has no dash, and row 7 does not exist; both give no type.
    EXPECT_EQ(lv::mountinfo_filesystem_type(table, 2), std::nullopt);
    EXPECT_EQ(lv::mountinfo_filesystem_type(table, 7), std::nullopt);
}

TEST(VolumeNameTest, ReadsUpToTheFirstNulAndReplacesInvalidUtf8) {
    using namespace std::string_literals;
    EXPECT_EQ(volume_type_name("apfs\0\0\0\0"s), "apfs");
    EXPECT_EQ(volume_type_name("\0junk"s), std::nullopt);
    EXPECT_EQ(volume_type_name(""), std::nullopt);
    // The byte FF can't occur in UTF-8 and becomes U+FFFD, encoded EF BF BD, while its neighbours
    // stay.
    EXPECT_EQ(volume_type_name("x\xffy"), "x\xef\xbf\xbdy");
}

}  // namespace
