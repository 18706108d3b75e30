#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "filesystem/file_system.hpp"

#if defined(__linux__)
#include "filesystem/native/linux_volume.hpp"
#endif

// The calls in which the native filesystem differs between operating systems. Each host has its
// own realisation (host_linux.cpp, host_macos.cpp); the rest of the native filesystem is POSIX.
namespace qov_core::filesystem::native::host {

std::uint8_t support_profile();

// Flushes an open file or directory to stable storage.
IoResult<void> full_sync(int fd);

// Renames that fail with AlreadyExists instead of replacing an existing destination.
IoResult<void> rename_no_replace(const char* from, const char* to);
IoResult<void> rename_no_replace_at(int from_dir, const char* from_name, int to_dir, const char* to_name);

// Whether a failed non-blocking exclusive flock means another holder has the lock.
bool lock_held_elsewhere(const IoError& error);

IoResult<facts::FsLegacyObjectIdentity> legacy_identity(int fd);
IoResult<facts::FsLegacyRenameDomain> legacy_rename_domain(int dir_fd);
IoResult<Bytes> legacy_path_identity(int dir_fd, std::string_view relative_path);

FactResult<FsPersistentObjectIdentity> persistent_identity(int fd);
FactResult<Bytes> rename_domain(int dir_fd);
FactResult<FsLookupMode> lookup_mode(int dir_fd);
FactResult<FsVolumeDescription> describe_volume(int dir_fd);

#if defined(__linux__)
// Every kernel answer the identities and the rename domain are decided from
// (linux_volume::decide_*); a test file system substitutes one and decides the rest the same way.
linux_volume::IdentityFacts identity_facts(int fd);
#endif

// A platform query refused with EINVAL, ENOTTY or ENOTSUP means the filesystem does not answer
// it; any other failure is a failed step.
inline bool refuses_query(const IoError& error) {
    return error.os_error && (*error.os_error == EINVAL || *error.os_error == ENOTTY || *error.os_error == ENOTSUP);
}

inline FsFactError query_failure(std::string_view label, FsFact fact, IoError error) {
    if (refuses_query(error)) return FsFactError::unsupported(fact, error.text());
    return FsFactError::io(label, std::move(error));
}

// Device then inode, each as a big-endian 64-bit value.
inline std::array<std::uint8_t, 16> invocation_bytes(std::uint64_t device, std::uint64_t inode) {
    std::array<std::uint8_t, 16> out{};
    for (int k = 0; k < 8; ++k) {
        out[k] = static_cast<std::uint8_t>(device >> (56 - 8 * k));
        out[8 + k] = static_cast<std::uint8_t>(inode >> (56 - 8 * k));
    }
    return out;
}

}  // namespace qov_core::filesystem::native::host
