/*
 * Answers the host calls on macOS from attribute lists, statfs and fpathconf on an open
 * descriptor. object_id and volume_facts fetch packed replies whose reported length has to be
 * checked before their contents are used. The legacy identities need only the volume's promise of
 * persistent object ids, while persistent_identity and rename_domain go through admitted_volume,
 * which also refuses volumes that are not local. The legacy calls report IoError with one fixed
 * text for what the volume cannot do; the others report FsFactError with the fact concerned.
 */
#if defined(__APPLE__)

#include "filesystem/native/host.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/attr.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "filesystem/native/legacy_identity.hpp"
#include "filesystem/native/volume_name.hpp"
#include "filesystem/path_identity.hpp"

namespace qov_core::filesystem::native::host {

namespace {

constexpr std::string_view invocation_label = "read macOS invocation identity";
constexpr std::string_view object_label = "query macOS persistent object identity";
constexpr std::string_view volume_label = "query macOS volume identity";
constexpr std::string_view mount_label = "query macOS mounted filesystem";
constexpr std::string_view lookup_label = "query macOS parent lookup mode";

constexpr std::string_view legacy_unsupported = "persistent filesystem identity is unsupported";

// fgetattrlist writes a 4-byte total length followed by the attributes on 4-byte boundaries. The
// packing stops the compiler from inserting gaps that the kernel does not write: 4 + 8 = 12 bytes.
struct __attribute__((packed, aligned(4))) ObjectIdReply {
    std::uint32_t length;
    fsobj_id_t id;
};
static_assert(sizeof(ObjectIdReply) == 12);

// The fields must stand in the order in which the kernel returns the requested attributes,
// capabilities before UUID: 4 + 32 + 16 = 52 bytes. Requesting another attribute in volume_facts
// means changing this struct too.
struct __attribute__((packed, aligned(4))) VolumeReply {
    std::uint32_t length;
    vol_capabilities_attr_t capabilities;
    unsigned char uuid[16];
};
static_assert(sizeof(VolumeReply) == 52);

// The reply length as the filesystem gave it, and the persistent object id.
IoResult<std::pair<std::uint32_t, std::uint64_t>> object_id(int fd) {
    struct attrlist request{};
    request.bitmapcount = ATTR_BIT_MAP_COUNT;
    request.commonattr = ATTR_CMN_OBJPERMANENTID;
    ObjectIdReply reply{};
    if (::fgetattrlist(fd, &request, &reply, sizeof reply, 0) != 0) return io_fail_errno();
    // The object number fills the low half and the generation the high half, so number 5 with
    // generation 1 gives 0x0000000100000005.
    const std::uint64_t id = static_cast<std::uint64_t>(reply.id.fid_objno) |
                             (static_cast<std::uint64_t>(reply.id.fid_generation) << 32);
    return std::pair{reply.length, id};
}

IoResult<VolumeReply> volume_facts(int fd) {
    struct attrlist request{};
    request.bitmapcount = ATTR_BIT_MAP_COUNT;
    // ATTR_VOL_INFO has to be set whenever volume attributes are requested; it adds no data of its
    // own to the reply.
    request.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES | ATTR_VOL_UUID;
    VolumeReply reply{};
    if (::fgetattrlist(fd, &request, &reply, sizeof reply, 0) != 0) return io_fail_errno();
    return reply;
}

// A capability counts only when the filesystem marks the bit as valid and also sets it. False thus
// covers both "no" and "not reported"; a caller that must tell them apart has to look at the valid
// word itself, as legacy_path_identity does.
bool format_capability(const VolumeReply& reply, std::uint32_t bit) {
    return (reply.capabilities.valid[VOL_CAPABILITIES_FORMAT] & bit) != 0 &&
           (reply.capabilities.capabilities[VOL_CAPABILITIES_FORMAT] & bit) != 0;
}

// The exact length check comes first because a shorter reply would leave the capabilities or the
// UUID at their zero initial values. Once this returns true, the uuid field may be read.
bool promises_persistent_ids(const VolumeReply& reply) {
    return reply.length == sizeof(VolumeReply) && format_capability(reply, VOL_CAP_FMT_PERSISTENTOBJECTIDS);
}

IoResult<struct statfs> filesystem_stats(int fd) {
    struct statfs stats{};
    if (::fstatfs(fd, &stats) != 0) return io_fail_errno();
    return stats;
}

// Turns a refused query into the fixed legacy text and passes any other error through unchanged,
// with its system error number intact.
IoError legacy_refusal(IoError error) {
    if (refuses_query(error)) return IoError::with_message(IoErrorKind::Unsupported, std::string(legacy_unsupported));
    return error;
}

// The same refusal for the case where the query succeeded but its answer cannot serve, so that
// there is no system error to translate.
IoError legacy_unsupported_error() {
    return IoError::with_message(IoErrorKind::Unsupported, std::string(legacy_unsupported));
}

// The volume facts that both the persistent identities and the rename domain rest on.
FactResult<VolumeReply> admitted_volume(int fd) {
    auto volume = volume_facts(fd);
    if (!volume) return std::unexpected(query_failure(volume_label, FsFact::PersistentIdentity, std::move(volume).error()));
    if (!promises_persistent_ids(*volume)) {
        return std::unexpected(
            FsFactError::unsupported(FsFact::PersistentIdentity, "filesystem does not promise persistent object identities"));
    }
    // Whether the volume is local is not part of the attribute reply, so it takes a second query.
    // The legacy functions leave this step out and therefore accept remote volumes that promise
    // persistent ids.
    auto stats = filesystem_stats(fd);
    if (!stats) return std::unexpected(query_failure(mount_label, FsFact::PersistentIdentity, std::move(stats).error()));
    if ((stats->f_flags & MNT_LOCAL) == 0) {
        return std::unexpected(
            FsFactError::unsupported(FsFact::PersistentIdentity, "remote macOS filesystems are not an admitted profile"));
    }
    return *volume;
}

using RenameatxNp = int (*)(int, const char*, int, const char*, unsigned int);

}  // namespace

// The Linux host returns 0, so the value tells the two hosts apart.
std::uint8_t support_profile() { return 1; }

IoResult<void> full_sync(int fd) {
    // On macOS a plain fsync may leave data in the drive's own cache; F_FULLFSYNC also asks the
    // drive to write it out. An interrupted call is repeated, and other errors are returned.
    while (::fcntl(fd, F_FULLFSYNC) == -1) {
        if (errno != EINTR) return io_fail_errno();
    }
    return {};
}

IoResult<void> rename_no_replace(const char* from, const char* to) {
    // RENAME_EXCL has the kernel refuse an existing destination within the rename itself, which
    // leaves no gap between check and rename.
    if (::renamex_np(from, to, RENAME_EXCL) != 0) return io_fail_errno();
    return {};
}

IoResult<void> rename_no_replace_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
    // The function is looked up by name at run time, once per process. A system without it gets
    // ENOSYS from the next line on every call, not a failure to load the program.
    static const auto renameatx = reinterpret_cast<RenameatxNp>(::dlsym(RTLD_DEFAULT, "renameatx_np"));
    if (renameatx == nullptr) return io_fail(IoError::from_errno(ENOSYS));
    if (renameatx(from_dir, from_name, to_dir, to_name, RENAME_EXCL) != 0) return io_fail_errno();
    return {};
}

bool lock_held_elsewhere(const IoError& error) {
    // The raw error number is consulted as well as the kind, so an error classified under another
    // kind can still be recognised. An error without a system number is judged by its kind alone.
    return error.kind == IoErrorKind::WouldBlock || (error.os_error && (*error.os_error == 35 || *error.os_error == 11));
}

IoResult<facts::FsLegacyObjectIdentity> legacy_identity(int fd) {
    auto object = object_id(fd);
    if (!object) return io_fail(legacy_refusal(std::move(object).error()));
    if (object->first != sizeof(ObjectIdReply)) return io_fail(legacy_unsupported_error());
    auto volume = volume_facts(fd);
    if (!volume) return io_fail(legacy_refusal(std::move(volume).error()));
    // This must come before the UUID is copied below, since it is what establishes that the reply
    // is complete.
    if (!promises_persistent_ids(*volume)) return io_fail(legacy_unsupported_error());
    struct stat st{};
    if (::fstat(fd, &st) != 0) return io_fail_errno();
    facts::FsLegacyDurableIdentity::MacOs durable;
    std::memcpy(durable.volume_uuid.data(), volume->uuid, 16);
    durable.object_id = object->second;
    // dev_t is signed on macOS, and the step through int64_t makes the sign extension explicit:
    // device -2 becomes 0xfffffffffffffffe. persistent_identity widens it the same way, so both
    // identities carry the same device value.
    return facts::FsLegacyObjectIdentity{
        facts::FsLegacyInvocationIdentity{facts::FsLegacyInvocationIdentity::Unix{
            static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev)), static_cast<std::uint64_t>(st.st_ino)}},
        facts::FsLegacyDurableIdentity{durable},
    };
}

IoResult<facts::FsLegacyRenameDomain> legacy_rename_domain(int dir_fd) {
    auto stats = filesystem_stats(dir_fd);
    if (!stats) return std::unexpected(std::move(stats).error());
    // Each half is cast to uint32_t before it is widened; otherwise a negative low half would
    // overwrite the high half with ones. The values -1 and 2 give 0x00000002ffffffff.
    const std::uint64_t fsid = static_cast<std::uint32_t>(stats->f_fsid.val[0]) |
                               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(stats->f_fsid.val[1])) << 32);
    return facts::FsLegacyRenameDomain{facts::FsLegacyRenameDomain::MacOs{fsid}};
}

IoResult<Bytes> legacy_path_identity(int dir_fd, std::string_view relative_path) {
    auto volume = volume_facts(dir_fd);
    if (!volume) return io_fail(legacy_refusal(std::move(volume).error()));
    if (!promises_persistent_ids(*volume)) return io_fail(legacy_unsupported_error());
    // The valid bit is tested on its own, so a volume that does not report its case rule is
    // refused. Without this test, format_capability would return false and the volume would pass
    // as case-insensitive.
    if ((volume->capabilities.valid[VOL_CAPABILITIES_FORMAT] & VOL_CAP_FMT_CASE_SENSITIVE) == 0) {
        return io_fail(
            IoError::with_message(IoErrorKind::Unsupported, "filesystem does not report path case-equivalence rules"));
    }
    const bool case_sensitive = format_capability(*volume, VOL_CAP_FMT_CASE_SENSITIVE);
    return retained::encode_path_identity(relative_path, [case_sensitive](std::string_view component) {
        return legacy_identity::platform::component_identity(component, case_sensitive);
    });
}

FactResult<FsPersistentObjectIdentity> persistent_identity(int fd) {
    struct stat st{};
    // A failing fstat is reported as io whatever its error number, because it is a failed step and
    // not a question the filesystem may decline.
    if (::fstat(fd, &st) != 0) return std::unexpected(FsFactError::io(invocation_label, IoError::last_os_error()));
    auto object = object_id(fd);
    if (!object) return std::unexpected(query_failure(object_label, FsFact::PersistentIdentity, std::move(object).error()));
    if (object->first != sizeof(ObjectIdReply)) {
        return std::unexpected(
            FsFactError::unsupported(FsFact::PersistentIdentity, "filesystem returned a noncanonical object identity"));
    }
    // Success here guarantees a complete reply, which the copy of the UUID below depends on.
    auto volume = admitted_volume(fd);
    if (!volume) return std::unexpected(std::move(volume).error());
    facts::FsPersistentIdentity::MacOs form;
    std::memcpy(form.volume_uuid.data(), volume->uuid, 16);
    form.object_id = object->second;
    return FsPersistentObjectIdentity{
        invocation_bytes(static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev)),
                         static_cast<std::uint64_t>(st.st_ino)),
        facts::FsPersistentIdentity{form}};
}

FactResult<Bytes> rename_domain(int dir_fd) {
    auto volume = admitted_volume(dir_fd);
    if (!volume) return std::unexpected(std::move(volume).error());
    // The domain is the volume UUID alone, 16 bytes; the Linux one appends a mount id. The legacy
    // domain uses the statfs id instead, so the two cannot be compared.
    return Bytes(volume->uuid, volume->uuid + 16);
}

FactResult<FsLookupMode> lookup_mode(int dir_fd) {
    // fpathconf returns -1 both on failure and when it has no answer, and leaves errno alone in
    // the second case. Without this reset, an old error number would turn "no answer" into a
    // failure.
    errno = 0;
    const long answer = ::fpathconf(dir_fd, _PC_CASE_SENSITIVE);
    if (answer == -1) {
        if (errno != 0) return std::unexpected(query_failure(lookup_label, FsFact::LookupMode, IoError::last_os_error()));
        return std::unexpected(FsFactError::unsupported(FsFact::LookupMode, "filesystem does not report per-parent lookup mode"));
    }
    // Only 1 and 0 are accepted; any other answer is refused below and not taken to mean "true".
    if (answer == 1) return FsLookupMode::Exact;
    if (answer == 0) return FsLookupMode::CaseInsensitive;
    return std::unexpected(FsFactError::unsupported(FsFact::LookupMode, "filesystem returned a noncanonical lookup mode"));
}

FactResult<FsVolumeDescription> describe_volume(int dir_fd) {
    auto stats = filesystem_stats(dir_fd);
    if (!stats) return std::unexpected(query_failure(mount_label, FsFact::PersistentIdentity, std::move(stats).error()));
    FsVolumeDescription out;
    // strnlen stops at the end of the fixed-size array, so the name is read within bounds even if
    // no terminating zero is present.
    out.filesystem_type =
        volume_type_name(std::string_view(stats->f_fstypename, ::strnlen(stats->f_fstypename, sizeof stats->f_fstypename)));
    out.remote = (stats->f_flags & MNT_LOCAL) == 0;
    // Set to false without a query, whereas the Linux host derives it from the filesystem magic.
    out.is_volatile = false;
    return out;
}

}  // namespace qov_core::filesystem::native::host

#endif
