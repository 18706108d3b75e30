#pragma once

// The native filesystem with the facts a supported volume would give, on any disk: persistent
// identities and rename domains are decided from the kernel's real answers for each handle, with
// a fixed non-zero filesystem UUID and an ext4 type in place of what the disk reports. A test may
// also choose the lookup mode per directory and run a hook before a whole-path directory open.

#include <functional>
#include <memory>
#include <optional>

#include "support/forwarding_file_system.hpp"

namespace qov_checked_test {

using namespace qov_core::filesystem;

class PinnedFileSystem final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    static std::shared_ptr<PinnedFileSystem> make() { return ForwardingFileSystem::make<PinnedFileSystem>(); }

    // Replaces the lookup mode of a directory; none keeps the real answer.
    std::function<std::optional<FsLookupMode>(const FsDirectory& dir)> lookup_override;
    // Replaces the rename domain of a directory; none keeps the pinned answer.
    std::function<std::optional<Bytes>(const FsDirectory& dir)> rename_domain_override;
    // Runs before open_directory of a whole path.
    std::function<void(const std::filesystem::path& path)> before_open_directory;

    FactResult<FsPersistentObjectIdentity> persistent_directory_identity(const FsDirectory& dir) const override;
    FactResult<FsPersistentObjectIdentity> persistent_file_identity(const FsFile& file) const override;
    FactResult<Bytes> rename_domain(const FsDirectory& dir) const override;
    FactResult<FsLookupMode> lookup_mode(const FsDirectory& dir) const override;
    IoResult<FsDirectory> open_directory(const std::filesystem::path& path) const override;
};

}  // namespace qov_checked_test
