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

// ------------------------------------------------------------------ identity facts

// What the kernel answered, query by query, about one open file or directory. The identities and
// the rename domain are decided from these alone, so that every decision can be checked on any
// kernel and a test file system can substitute one answer (a filesystem UUID) and decide the rest
// as the native one does.
struct FileHandleFact {
    std::int32_t type = 0;
    Bytes bytes;
    friend bool operator==(const FileHandleFact&, const FileHandleFact&) = default;
};

struct InvocationFact {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const InvocationFact&, const InvocationFact&) = default;
};

struct IdentityFacts {
    IoResult<std::uint64_t> magic;                   // fstatfs
    IoResult<InvocationFact> invocation;             // fstat
    IoResult<FileHandleFact> handle;                 // name_to_handle_at
    IoResult<Bytes> uuid;                            // FS_IOC_GETFSUUID
    std::optional<IoResult<Bytes>> ext4_uuid;        // EXT4_IOC_GETFSUUID, asked only when wants_ext4_uuid
    IoResult<std::optional<std::uint64_t>> mount_id; // statx STATX_MNT_ID
};

// Kernels before the generic UUID query answer it with ENOTTY, while ext4 had its own query
// since 6.3.
bool wants_ext4_uuid(const IoResult<std::uint64_t>& magic, const IoResult<Bytes>& uuid);

// The labels under which a failed query is reported.
inline constexpr std::string_view invocation_label = "read Linux invocation identity";
inline constexpr std::string_view handle_label = "query Linux file handle";
inline constexpr std::string_view uuid_label = "query Linux filesystem identity";
inline constexpr std::string_view mount_label = "query Linux mounted filesystem";

inline constexpr std::string_view volatile_refusal = "volatile Linux filesystems are not an admitted profile";
inline constexpr std::string_view remote_refusal = "remote Linux filesystems are not an admitted profile";
inline constexpr std::string_view no_persistent_identity = "filesystem does not promise persistent object identities";
inline constexpr std::string_view legacy_unsupported = "persistent filesystem identity is unsupported";

// Refuses, in this order: a volatile or remote filesystem, a failed invocation query, a file
// handle the filesystem does not give (or an empty one), and a filesystem UUID that is missing,
// short or all zero (any number of filesystems share that one).
FactResult<FsPersistentObjectIdentity> decide_persistent_identity(const IdentityFacts& facts);

// The 16-byte filesystem UUID, then the mount id big-endian: one filesystem mounted twice is two
// rename domains. Refuses as the persistent identity does, then a mount the kernel does not name.
FactResult<Bytes> decide_rename_domain(const IdentityFacts& facts);

// The same handle and UUID with no volatile or remote refusal, and an all-zero UUID accepted:
// these identities are compared only within one workspace's filesystem, where a UUID that other
// disks share cannot make two objects equal.
IoResult<facts::FsLegacyObjectIdentity> decide_legacy_identity(const IdentityFacts& facts);

// The filesystem UUID the legacy identities use, or why there is none.
IoResult<Bytes> decide_legacy_filesystem_id(const IdentityFacts& facts);

}  // namespace qov_core::filesystem::native::linux_volume
