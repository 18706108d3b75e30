#include "filesystem/native/linux_volume.hpp"

#include <algorithm>
#include <charconv>

namespace qov_core::filesystem::native::linux_volume {

std::optional<FsLookupMode> lookup_mode_for(bool casefold_directory, std::uint64_t fs_magic) {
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
        mountinfo = eol == std::string_view::npos ? std::string_view{} : mountinfo.substr(eol + 1);

        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc{} || id != mount_id || end == line.data() + line.size() || *end != ' ') continue;
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(separator + 3);
        const std::string_view type = rest.substr(0, rest.find(' '));
        if (type.empty()) return std::nullopt;
        return std::string(type);
    }
    return std::nullopt;
}

}  // namespace qov_core::filesystem::native::linux_volume
