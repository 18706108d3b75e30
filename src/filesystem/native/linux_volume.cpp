/*
 * Decides lookup modes, identities and rename domains from answers already gathered, and makes no
 * system call of its own. The decide functions take an IdentityFacts whose fields may hold errors,
 * and the first unusable field they examine determines the refusal. The current identity and
 * rename domain share the volume and UUID checks; the legacy functions accept more volumes and
 * report plain IoErrors.
 */
#include "filesystem/native/linux_volume.hpp"

#include <algorithm>
#include <charconv>

#include "filesystem/native/host.hpp"

namespace qov_core::filesystem::native::linux_volume {

std::optional<FsLookupMode> lookup_mode_for(bool casefold_directory, std::uint64_t fs_magic) {
    // The directory's flag outranks the filesystem type: ext4 gives CaseInsensitive with the flag
    // and Exact without it. A type not listed below gives no mode, which the callers report as
    // unsupported instead of assuming one.
    if (casefold_directory) return FsLookupMode::CaseInsensitive;
    switch (fs_magic) {
        case magic::ext4:
        case magic::xfs:
        case magic::btrfs:
        case magic::f2fs:
        case magic::tmpfs:
        case magic::ramfs:
        case magic::overlayfs: return FsLookupMode::Exact;
        case magic::msdos:
        case magic::exfat: return FsLookupMode::CaseInsensitive;
        default: return std::nullopt;
    }
}

bool names_a_filesystem(std::span<const std::uint8_t> uuid) {
    // An empty span yields false too, as does a UUID made up only of zero bytes.
    return std::any_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b != 0; });
}

bool is_remote(std::uint64_t fs_magic) {
    switch (fs_magic) {
        case magic::nfs:
        case magic::smb:
        case magic::cifs:
        case magic::smb2:
        case magic::ceph:
        case magic::v9fs:
        case magic::afs_super:
        case magic::afs_fs:
        case magic::coda:
        case magic::ncp: return true;
        // Unlisted types count as local, so a network filesystem missing from the cases above
        // would pass the remote check in admitted_volume.
        default: return false;
    }
}

bool is_volatile(std::uint64_t fs_magic) { return fs_magic == magic::tmpfs || fs_magic == magic::ramfs; }

std::optional<std::string> mountinfo_filesystem_type(std::string_view mountinfo, std::uint64_t mount_id) {
    // Each line: "<mount id> <parent id> <major:minor> <root> <mount point> <options> [optional
    // fields...] - <filesystem type> <source> <super options>".
    while (!mountinfo.empty()) {
        const std::size_t eol = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, eol);
        // The rest is advanced before the line is examined, so each continue below moves on to the
        // next line. A last line without a newline leaves an empty view, which ends the loop.
        mountinfo = eol == std::string_view::npos ? std::string_view{} : mountinfo.substr(eol + 1);

        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        // The whole number must match and be followed by a space: when looking for 36, a line
        // starting with 361 is skipped. The test against the line's end comes before *end is read.
        if (ec != std::errc{} || id != mount_id || end == line.data() + line.size() || *end != ' ') continue;
        // The number of optional fields varies, so the type is found by the separator and not by
        // counting. Spaces inside paths are written as \040 in this table and cannot imitate it.
        // "41 28 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" gives "ext4".
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(separator + 3);
        const std::string_view type = rest.substr(0, rest.find(' '));
        if (type.empty()) return std::nullopt;
        return std::string(type);
    }
    return std::nullopt;
}

namespace {

using host::query_failure;
using host::refuses_query;

// The answer of the UUID query that holds: the generic one, or ext4's own where the kernel does
// not know the generic query.
const IoResult<Bytes>& effective_uuid(const IdentityFacts& facts) {
    // The condition is tested again here, so an ext4 answer present in the facts counts only when
    // the generic one calls for it. The result refers into facts, which must outlive it.
    if (facts.ext4_uuid && wants_ext4_uuid(facts.magic, facts.uuid)) return *facts.ext4_uuid;
    return facts.uuid;
}

// The volatile and remote refusals that come before any identity query.
std::optional<FsFactError> admitted_volume(const IdentityFacts& facts) {
    // Without a magic the volume cannot be checked against either list, so the failure is reported
    // before anything else is looked at.
    if (!facts.magic) return query_failure(mount_label, FsFact::PersistentIdentity, facts.magic.error());
    if (is_volatile(*facts.magic)) return FsFactError::unsupported(FsFact::PersistentIdentity, std::string(volatile_refusal));
    if (is_remote(*facts.magic)) return FsFactError::unsupported(FsFact::PersistentIdentity, std::string(remote_refusal));
    return std::nullopt;
}

// A UUID that names exactly one filesystem.
FactResult<facts::Uuid> persistent_uuid(const IdentityFacts& facts) {
    const IoResult<Bytes>& uuid = effective_uuid(facts);
    if (!uuid) return std::unexpected(query_failure(uuid_label, FsFact::PersistentIdentity, uuid.error()));
    // The size test also ensures that the copy below exactly fills facts::Uuid.
    if (uuid->size() != 16 || !names_a_filesystem(*uuid)) {
        return std::unexpected(FsFactError::unsupported(FsFact::PersistentIdentity, std::string(no_persistent_identity)));
    }
    facts::Uuid out{};
    std::copy(uuid->begin(), uuid->end(), out.begin());
    return out;
}

IoError legacy_refusal(const IoError& error) {
    if (refuses_query(error)) return IoError::with_message(IoErrorKind::Unsupported, std::string(legacy_unsupported));
    return error;
}

}  // namespace

bool wants_ext4_uuid(const IoResult<std::uint64_t>& magic, const IoResult<Bytes>& uuid) {
    // ENOTTY is the sign of a kernel that does not know the generic request. Any other failure
    // stands as the answer, and an error without a system number never compares equal.
    return magic && *magic == magic::ext4 && !uuid && uuid.error().os_error == ENOTTY;
}

FactResult<FsPersistentObjectIdentity> decide_persistent_identity(const IdentityFacts& facts) {
    // The volume is checked first, then the invocation, the handle and the UUID, so a remote
    // volume is refused as remote even if its other queries failed as well.
    if (auto refusal = admitted_volume(facts)) return std::unexpected(std::move(*refusal));
    if (!facts.invocation) return std::unexpected(FsFactError::io(invocation_label, facts.invocation.error()));
    if (!facts.handle) return std::unexpected(query_failure(handle_label, FsFact::PersistentIdentity, facts.handle.error()));
    if (facts.handle->bytes.empty()) {
        return std::unexpected(
            FsFactError::unsupported(FsFact::PersistentIdentity, "filesystem returned a noncanonical object identity"));
    }
    auto uuid = persistent_uuid(facts);
    if (!uuid) return std::unexpected(std::move(uuid).error());
    // The UUID tells filesystems apart and the handle tells objects within one apart. The handle's
    // type is kept because its bytes have meaning only together with it.
    facts::FsPersistentIdentity::Linux form{*uuid, facts.handle->type, facts.handle->bytes};
    return FsPersistentObjectIdentity{host::invocation_bytes(facts.invocation->device, facts.invocation->inode),
                                      facts::FsPersistentIdentity{std::move(form)}};
}

FactResult<Bytes> decide_rename_domain(const IdentityFacts& facts) {
    if (auto refusal = admitted_volume(facts)) return std::unexpected(std::move(*refusal));
    auto uuid = persistent_uuid(facts);
    if (!uuid) return std::unexpected(std::move(uuid).error());
    if (!facts.mount_id) return std::unexpected(query_failure(mount_label, FsFact::RenameDomain, facts.mount_id.error()));
    if (!*facts.mount_id) {
        return std::unexpected(FsFactError::unsupported(FsFact::RenameDomain, "filesystem does not report its mount"));
    }
    Bytes out(uuid->begin(), uuid->end());
    // Appends the mount id with its highest byte first, giving 24 bytes in all; mount id 0x0102
    // ends in 01 02. Two mounts of one filesystem thus get different domains.
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(**facts.mount_id >> (56 - 8 * k)));
    return out;
}

// Accepts a UUID of any length but zero and applies no volatile or remote check, unlike
// persistent_uuid. On Linux legacy_path_identity uses it only as a gate and drops the value.
IoResult<Bytes> decide_legacy_filesystem_id(const IdentityFacts& facts) {
    const IoResult<Bytes>& uuid = effective_uuid(facts);
    if (!uuid) return io_fail(legacy_refusal(uuid.error()));
    if (uuid->empty()) return io_fail(IoError::with_message(IoErrorKind::Unsupported, std::string(legacy_unsupported)));
    return *uuid;
}

IoResult<facts::FsLegacyObjectIdentity> decide_legacy_identity(const IdentityFacts& facts) {
    if (!facts.handle) return io_fail(legacy_refusal(facts.handle.error()));
    if (facts.handle->bytes.empty()) {
        return io_fail(IoError::with_message(IoErrorKind::Unsupported, std::string(legacy_unsupported)));
    }
    auto uuid = decide_legacy_filesystem_id(facts);
    if (!uuid) return std::unexpected(std::move(uuid).error());
    // Examined last, and its error is passed on unchanged, whereas a refused handle or UUID query
    // becomes the fixed legacy text.
    if (!facts.invocation) return std::unexpected(facts.invocation.error());
    return facts::FsLegacyObjectIdentity{
        facts::FsLegacyInvocationIdentity{
            facts::FsLegacyInvocationIdentity::Unix{facts.invocation->device, facts.invocation->inode}},
        facts::FsLegacyDurableIdentity{
            facts::FsLegacyDurableIdentity::Linux{std::move(*uuid), facts.handle->type, facts.handle->bytes}},
    };
}

}  // namespace qov_core::filesystem::native::linux_volume
