#pragma once

// The native file system as checked-artifact tests watch it: every call's operation name in
// order, the directories flushed, one chosen operation failing with EIO, a hook run right after
// the next file_len (where a racing writer would strike), and identities refused as a volume
// without durable identities refuses them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/forwarding_file_system.hpp"

namespace qov_artifact_test {

using namespace qov_core::filesystem;

class WatchedFileSystem final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    static std::shared_ptr<WatchedFileSystem> make() { return ForwardingFileSystem::make<WatchedFileSystem>(); }

    // Every call's operation name, in call order.
    std::vector<std::string> calls() const;
    // The inode of each directory flushed by sync_directory_at, in order.
    std::vector<std::uint64_t> synced_inodes() const;

    // Calls of `failing` fail with `failing_errno` without being done, `failures` times (every
    // time when none).
    std::optional<qov_test::FileSystemOperation> failing;
    int failing_errno = 5;  // EIO
    mutable std::optional<int> failures;
    mutable std::function<void()> after_file_len;           // runs once, then is cleared
    std::optional<std::uint64_t> reported_len;              // what file_len answers in place of the truth
    bool identities_unsupported = false;

    IoResult<void> sync_directory_at(const FsDirectory& dir) const override;
    IoResult<std::uint64_t> file_len(const FsFile& file) const override;
    IoResult<facts::FsLegacyObjectIdentity> legacy_file_identity(const FsFile& file) const override;
    IoResult<facts::FsLegacyObjectIdentity> legacy_directory_identity(const FsDirectory& dir) const override;

private:
    std::optional<IoError> before(const qov_test::FileSystemCall& call) const override;

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    mutable std::vector<std::uint64_t> synced_;
};

}  // namespace qov_artifact_test
