/*
 * Logs operation names in before() and lets a test bend selected answers: a chosen operation
 * fails, a length is replaced or identities are refused. The overrides wrap the forwarding
 * versions, and the two logs share one mutex.
 */
#include "watched_file_system.hpp"

#include <utility>

namespace qov_artifact_test {

std::vector<std::string> WatchedFileSystem::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::uint64_t> WatchedFileSystem::synced_inodes() const {
    std::lock_guard lock(mutex_);
    return synced_;
}

std::optional<IoError> WatchedFileSystem::before(const qov_test::FileSystemCall& call) const {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call.name);
    // An empty failures does not equal 0, so a matching call keeps failing; with 2, two fail and
    // the third passes. The name is logged either way.
    if (!failing || *failing != call.operation || failures == 0) return std::nullopt;
    if (failures) --*failures;
    return IoError::from_errno(failing_errno);
    return std::nullopt;
}

IoResult<void> WatchedFileSystem::sync_directory_at(const FsDirectory& dir) const {
    auto result = ForwardingFileSystem::sync_directory_at(dir);
    if (result) {
        const auto identity = ForwardingFileSystem::directory_identity(dir);
        // Locked only after the identity query, which goes through before() and takes this same
        // mutex. An unreadable identity is stored as 0, keeping one entry per successful flush.
        std::lock_guard lock(mutex_);
        synced_.push_back(identity ? identity->inode : 0);
        calls_.pop_back();  // the identity query is the double's own, not the code's
    }
    return result;
}

IoResult<std::uint64_t> WatchedFileSystem::file_len(const FsFile& file) const {
    auto result = ForwardingFileSystem::file_len(file);
    // The hook is cleared before it runs, so a file_len inside it cannot start it again. The
    // length was read earlier and does not show what the hook changes.
    if (auto hook = std::exchange(after_file_len, nullptr)) hook();
    if (result && reported_len) return *reported_len;
    return result;
}

IoResult<facts::FsLegacyObjectIdentity> WatchedFileSystem::legacy_file_identity(const FsFile& file) const {
    if (identities_unsupported) {
        return std::unexpected(IoError::with_message(IoErrorKind::Unsupported, "file handles are not supported"));
    }
    return ForwardingFileSystem::legacy_file_identity(file);
}

IoResult<facts::FsLegacyObjectIdentity> WatchedFileSystem::legacy_directory_identity(const FsDirectory& dir) const {
    if (identities_unsupported) {
        return std::unexpected(IoError::with_message(IoErrorKind::Unsupported, "file handles are not supported"));
    }
    return ForwardingFileSystem::legacy_directory_identity(dir);
}

}  // namespace qov_artifact_test
