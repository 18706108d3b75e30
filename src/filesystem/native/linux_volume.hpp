#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "filesystem/file_system.hpp"

// What a Linux directory's filesystem tells about its names and its volume, decided from the
// facts the kernel reports (the directory's inode flags, the filesystem's magic number, the mount
// table). Pure, so that the decisions are the same and testable on every host.
namespace qov_core::filesystem::native::linux_volume {

// Filesystem magic numbers (statfs f_type).
namespace magic {
inline constexpr std::uint64_t ext4 = 0xEF53;  // also ext2 and ext3
inline constexpr std::uint64_t xfs = 0x58465342;
inline constexpr std::uint64_t btrfs = 0x9123683E;
inline constexpr std::uint64_t f2fs = 0xF2F52010;
inline constexpr std::uint64_t tmpfs = 0x01021994;
inline constexpr std::uint64_t ramfs = 0x858458f6;
inline constexpr std::uint64_t overlayfs = 0x794c7630;
inline constexpr std::uint64_t msdos = 0x4d44;  // vfat and msdos
inline constexpr std::uint64_t exfat = 0x2011BAB0;
inline constexpr std::uint64_t nfs = 0x6969;
inline constexpr std::uint64_t smb = 0x517B;
inline constexpr std::uint64_t cifs = 0xFF534D42;
inline constexpr std::uint64_t smb2 = 0xFE534D42;
inline constexpr std::uint64_t ceph = 0x00c36400;
inline constexpr std::uint64_t v9fs = 0x01021997;
inline constexpr std::uint64_t afs_super = 0x5346414F;
inline constexpr std::uint64_t afs_fs = 0x6B414653;
inline constexpr std::uint64_t coda = 0x73757245;
inline constexpr std::uint64_t ncp = 0x564c;
}  // namespace magic

// The inode flag of a directory whose names are compared case-insensitively (FS_CASEFOLD_FL).
inline constexpr std::uint32_t casefold_flag = 0x40000000;

// How names in a directory compare: a case-folding directory is case-insensitive on any
// filesystem; otherwise the filesystem type decides, and none when it does not say.
std::optional<FsLookupMode> lookup_mode_for(bool casefold_directory, std::uint64_t fs_magic);

// Whether a filesystem UUID names one filesystem: a filesystem without one answers with no bytes
// or with the nil UUID, which any number of filesystems share.
bool names_a_filesystem(std::span<const std::uint8_t> uuid);

// Filesystems reached over a network.
bool is_remote(std::uint64_t fs_magic);

// Filesystems whose contents do not survive a restart.
bool is_volatile(std::uint64_t fs_magic);

// The filesystem type of the mount with this id in a /proc/self/mountinfo text, or none.
std::optional<std::string> mountinfo_filesystem_type(std::string_view mountinfo, std::uint64_t mount_id);

}  // namespace qov_core::filesystem::native::linux_volume
