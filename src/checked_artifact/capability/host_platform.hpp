#pragma once

// What the checked layer asks the platform about open directories and files. The layer's generic
// code is written against the two provider concepts and instantiated with HostPlatform, which
// asks the filesystem that opened each handle; the handles are only borrowed.

#include <concepts>

#include "checked_artifact/capability/durable_identity.hpp"
#include "filesystem/file_system.hpp"

namespace qov_core::checked_artifact::capability {

using CheckedPathComponentMode = messages::CheckedPathComponentMode;

template <class P, class Directory, class File>
concept DurableIdentityProvider = requires(const Directory& dir, const File& file) {
    { P::dir_identity(dir) } -> std::same_as<CheckedResult<durable_identity::ObjectIdentityFact>>;
    { P::file_identity(file) } -> std::same_as<CheckedResult<durable_identity::ObjectIdentityFact>>;
    { P::rename_domain(dir) } -> std::same_as<CheckedResult<filesystem::Bytes>>;
};

template <class P, class Directory>
concept PathEquivalenceProvider = requires(const Directory& dir) {
    { P::parent_mode(dir) } -> std::same_as<CheckedResult<CheckedPathComponentMode>>;
};

struct HostPlatform {
    static CheckedResult<durable_identity::ObjectIdentityFact> dir_identity(const filesystem::FsDirectory& dir);
    static CheckedResult<durable_identity::ObjectIdentityFact> file_identity(const filesystem::FsFile& file);
    static CheckedResult<filesystem::Bytes> rename_domain(const filesystem::FsDirectory& dir);
    static CheckedResult<CheckedPathComponentMode> parent_mode(const filesystem::FsDirectory& dir);
};

static_assert(DurableIdentityProvider<HostPlatform, filesystem::FsDirectory, filesystem::FsFile>);
static_assert(PathEquivalenceProvider<HostPlatform, filesystem::FsDirectory>);

}  // namespace qov_core::checked_artifact::capability
