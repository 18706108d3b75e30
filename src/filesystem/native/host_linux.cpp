/*
 * Answers the host calls on Linux by asking the kernel about an open descriptor. identity_facts
 * gathers the raw answers, failures included, and the legacy identity, persistent identity and
 * rename domain are then decided from that collection by the linux_volume functions. Path
 * identities and lookup modes combine the directory's case-folding flag with the filesystem magic,
 * and the volume description takes its type name from the mount table. Nothing is cached between
 * calls, so two calls on one descriptor query the kernel twice.
 */
#if defined(__linux__)

#include "filesystem/native/host.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "filesystem/native/legacy_identity.hpp"
#include "filesystem/native/linux_volume.hpp"
#include "filesystem/native/volume_name.hpp"
#include "filesystem/path_identity.hpp"

namespace qov_core::filesystem::native::host {

namespace {

// The filesystem UUID query arrived in Linux 6.5; older headers do not declare it.
#ifdef FS_IOC_GETFSUUID
using FsUuidReply = struct fsuuid2;
constexpr unsigned long get_fs_uuid_request = FS_IOC_GETFSUUID;
#else
struct FsUuidReply {
    std::uint8_t len;
    std::uint8_t uuid[16];
};
constexpr unsigned long get_fs_uuid_request = _IOR(0x15, 0, FsUuidReply);
#endif
// The reply size is encoded in the _IOR request number, so padding or an extra field would change
// the request as well as the layout that the kernel fills.
static_assert(sizeof(FsUuidReply) == 17);

constexpr std::string_view lookup_label = "query Linux parent lookup mode";

using linux_volume::mount_label;

// ext4's own UUID query (Linux 6.3), for kernels that do not know the generic one: the reply's
// length and flags, then the UUID bytes.
struct Ext4UuidHead {
    std::uint32_t len;
    std::uint32_t flags;
};
struct Ext4UuidReply {
    Ext4UuidHead head;
    std::uint8_t uuid[16];
};
// The request number is built from the 8-byte head alone, although the buffer passed to the ioctl
// is the 24-byte reply. Using sizeof the whole reply here would produce a different request
// number.
constexpr unsigned long ext4_get_fs_uuid_request = _IOR('f', 44, Ext4UuidHead);

IoResult<linux_volume::FileHandleFact> file_handle(int fd) {
    struct {
        // The kernel's struct ends in a flexible array, so the bytes member behind it supplies the
        // room into which the handle is written.
        struct file_handle head;
        unsigned char bytes[MAX_HANDLE_SZ];
    } storage{};
    // This field works both ways: it tells the kernel how much room there is, and on return it
    // holds the handle's real length, which bounds the copy below.
    storage.head.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    // The empty path with AT_EMPTY_PATH makes the call describe fd itself. The mount id is an
    // output the call insists on; the rename domains take theirs from statx instead.
    if (::name_to_handle_at(fd, "", &storage.head, &mount_id, AT_EMPTY_PATH) != 0) return io_fail_errno();
    const auto* first = reinterpret_cast<const std::uint8_t*>(storage.head.f_handle);
    return linux_volume::FileHandleFact{storage.head.handle_type, Bytes(first, first + storage.head.handle_bytes)};
}

IoResult<Bytes> filesystem_uuid(int fd) {
    FsUuidReply reply{};
    if (::ioctl(fd, get_fs_uuid_request, &reply) != 0) return io_fail_errno();
    // Clamping keeps the copy inside the 16-byte array whatever length comes back. A length of
    // zero yields empty Bytes and not an error, so the deciders must check the size themselves.
    const std::size_t len = std::min<std::size_t>(reply.len, sizeof reply.uuid);
    return Bytes(reply.uuid, reply.uuid + len);
}

IoResult<Bytes> ext4_filesystem_uuid(int fd) {
    Ext4UuidReply reply{};
    // ext4 reads this field as the room offered for the UUID, so it has to be set before the call;
    // the same field then carries the length back.
    reply.head.len = sizeof reply.uuid;
    if (::ioctl(fd, ext4_get_fs_uuid_request, &reply) != 0) return io_fail_errno();
    const std::size_t len = std::min<std::size_t>(reply.head.len, sizeof reply.uuid);
    return Bytes(reply.uuid, reply.uuid + len);
}

IoResult<struct statfs> filesystem_stats(int fd) {
    struct statfs stats{};
    if (::fstatfs(fd, &stats) != 0) return io_fail_errno();
    return stats;
}

std::uint64_t filesystem_magic(const struct statfs& stats) {
    // The mask keeps the low 32 bits so that the value compares equal to the magic constants.
    // Where f_type is a signed 32-bit field, 0x90000000 would otherwise widen to
    // 0xffffffff90000000 and match none of them.
    return static_cast<std::uint64_t>(static_cast<unsigned long>(stats.f_type) & 0xffffffffUL);
}

// The mount the object lies on: renames never cross mounts, even of one filesystem.
IoResult<std::optional<std::uint64_t>> mount_id(int fd) {
    struct statx info{};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) return io_fail_errno();
    // statx can succeed without filling the field, and stx_mask tells whether it did. An empty
    // optional therefore means that the kernel gave no mount id, which callers treat differently
    // from a failed call.
    if ((info.stx_mask & STATX_MNT_ID) == 0) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{info.stx_mnt_id};
}

// Whether the directory's inode carries the case-folding flag; a filesystem without inode flags
// has no case-folding directories.
IoResult<bool> casefold_directory(int dir_fd) {
    int flags = 0;
    if (::ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0) {
        IoError error = IoError::last_os_error();
        // Answering false here leaves the decision to the filesystem magic in lookup_mode_for,
        // which may still call the directory case-insensitive.
        if (refuses_query(error)) return false;
        return io_fail(std::move(error));
    }
    return (static_cast<std::uint32_t>(flags) & linux_volume::casefold_flag) != 0;
}

// Reads until fread returns nothing, since files under /proc do not announce their size. The "e"
// in the mode keeps the descriptor from leaking into a program started by exec.
std::optional<std::string> read_mountinfo() {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return std::nullopt;
    std::string text;
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // fread returns 0 at the end and on an error alike, so the stream is asked which it was before
    // it is closed. A table cut short is dropped, because a missing line would look like an
    // unknown mount.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return text;
}

IoResult<linux_volume::InvocationFact> invocation(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return io_fail_errno();
    return linux_volume::InvocationFact{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::uint8_t support_profile() { return 0; }

IoResult<void> full_sync(int fd) {
    // Only an interrupted call is repeated; any other error is returned at once.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return io_fail_errno();
    }
    return {};
}

IoResult<void> rename_no_replace(const char* from, const char* to) {
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step in the kernel.
    // Testing for the destination first and then renaming would let another process create it in
    // between.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return io_fail_errno();
    return {};
}

IoResult<void> rename_no_replace_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
    if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) != 0) return io_fail_errno();
    return {};
}

bool lock_held_elsewhere(const IoError& error) { return error.kind == IoErrorKind::WouldBlock; }

// Runs the queries independently: one that fails leaves its error in its own field and does not
// stop the others. Which failure is reported in the end depends on the order in which the decide
// functions look at the fields.
linux_volume::IdentityFacts identity_facts(int fd) {
    const auto stats = filesystem_stats(fd);
    linux_volume::IdentityFacts out{
        .magic = stats ? IoResult<std::uint64_t>(filesystem_magic(*stats)) : io_fail(stats.error()),
        .invocation = invocation(fd),
        .handle = file_handle(fd),
        .uuid = filesystem_uuid(fd),
        .ext4_uuid = std::nullopt,
        .mount_id = mount_id(fd),
    };
    // The second query needs the outcome of the first, so it runs after the collection is built.
    // The field stays empty unless the magic is ext4 and the generic query failed with ENOTTY.
    if (linux_volume::wants_ext4_uuid(out.magic, out.uuid)) out.ext4_uuid = ext4_filesystem_uuid(fd);
    return out;
}

IoResult<facts::FsLegacyObjectIdentity> legacy_identity(int fd) {
    return linux_volume::decide_legacy_identity(identity_facts(fd));
}

// Rests on the mount id alone, whereas rename_domain also demands a usable UUID and puts it in
// front of the mount id.
IoResult<facts::FsLegacyRenameDomain> legacy_rename_domain(int dir_fd) {
    auto mount = mount_id(dir_fd);
    if (!mount) return std::unexpected(std::move(mount).error());
    if (!*mount) return io_fail(IoError::with_message(IoErrorKind::Unsupported, "mount identity is unsupported"));
    return facts::FsLegacyRenameDomain{facts::FsLegacyRenameDomain::Linux{**mount}};
}

IoResult<Bytes> legacy_path_identity(int dir_fd, std::string_view relative_path) {
    // Path identities serve only beside the legacy object identities: a volume that cannot give
    // those is refused here in the same words.
    if (auto id = linux_volume::decide_legacy_filesystem_id(identity_facts(dir_fd)); !id) {
        return std::unexpected(std::move(id).error());
    }
    auto casefold = casefold_directory(dir_fd);
    if (!casefold) return std::unexpected(std::move(casefold).error());
    auto stats = filesystem_stats(dir_fd);
    if (!stats) return std::unexpected(std::move(stats).error());
    const auto mode = linux_volume::lookup_mode_for(*casefold, filesystem_magic(*stats));
    if (!mode) {
        return io_fail(
            IoError::with_message(IoErrorKind::Unsupported, "filesystem does not report path case-equivalence rules"));
    }
    // The mode is read once, from dir_fd, and holds for every component passed to the callback,
    // even those that lie in deeper directories.
    const bool case_sensitive = *mode == FsLookupMode::Exact;
    return retained::encode_path_identity(relative_path, [case_sensitive](std::string_view component) {
        return legacy_identity::platform::linux_component_identity(component, case_sensitive);
    });
}

FactResult<FsPersistentObjectIdentity> persistent_identity(int fd) {
    return linux_volume::decide_persistent_identity(identity_facts(fd));
}

FactResult<Bytes> rename_domain(int dir_fd) { return linux_volume::decide_rename_domain(identity_facts(dir_fd)); }

FactResult<FsLookupMode> lookup_mode(int dir_fd) {
    auto casefold = casefold_directory(dir_fd);
    // Refused queries have already become false inside casefold_directory, so an error that
    // arrives here is a failed step and is reported as io without going through query_failure.
    if (!casefold) return std::unexpected(FsFactError::io(lookup_label, std::move(casefold).error()));
    auto stats = filesystem_stats(dir_fd);
    if (!stats) return std::unexpected(query_failure(lookup_label, FsFact::LookupMode, std::move(stats).error()));
    const auto mode = linux_volume::lookup_mode_for(*casefold, filesystem_magic(*stats));
    if (!mode) {
        return std::unexpected(FsFactError::unsupported(FsFact::LookupMode, "filesystem does not report per-parent lookup mode"));
    }
    return *mode;
}

// Only a failing fstatfs makes this fail. An unknown mount id, an unreadable table or an unmatched
// line just leaves filesystem_type as it was constructed.
FactResult<FsVolumeDescription> describe_volume(int dir_fd) {
    auto stats = filesystem_stats(dir_fd);
    if (!stats) return std::unexpected(query_failure(mount_label, FsFact::PersistentIdentity, std::move(stats).error()));
    const std::uint64_t fs_magic = filesystem_magic(*stats);
    FsVolumeDescription out;
    out.remote = linux_volume::is_remote(fs_magic);
    out.is_volatile = linux_volume::is_volatile(fs_magic);
    // The type's name lives only in the mount table; without it the name is left out.
    if (auto mount = mount_id(dir_fd); mount && *mount) {
        if (auto table = read_mountinfo()) {
            if (auto type = linux_volume::mountinfo_filesystem_type(*table, **mount)) {
                out.filesystem_type = volume_type_name(*type);
            }
        }
    }
    return out;
}

}  // namespace qov_core::filesystem::native::host

#endif
