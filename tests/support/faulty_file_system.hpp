#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"

namespace qov_test {

using qov_core::filesystem::Bytes;
using qov_core::filesystem::FactResult;
using qov_core::filesystem::FileSystem;
using qov_core::filesystem::FsDirectory;
using qov_core::filesystem::FsDirectoryEntry;
using qov_core::filesystem::FsDirectoryNames;
using qov_core::filesystem::FsFile;
using qov_core::filesystem::FsIdentity;
using qov_core::filesystem::FsKind;
using qov_core::filesystem::FsLockGuard;
using qov_core::filesystem::FsLookupMode;
using qov_core::filesystem::FsMetadata;
using qov_core::filesystem::FsPersistentObjectIdentity;
using qov_core::filesystem::FsPublicationSource;
using qov_core::filesystem::FsVolumeDescription;
using qov_core::filesystem::IoError;
using qov_core::filesystem::IoResult;
using qov_core::filesystem::PublicationCheck;
namespace facts = qov_core::filesystem::facts;

// The native filesystem with failures injected into the whole-path operations that durable
// writes use, and a log of those operations, so that a test can break one chosen step and see
// what the code under test did before and after it.
class FaultyFileSystem final : public FileSystem {
public:
    enum class Op { CreateDirectories, CreateFile, WriteAll, SyncFile, Rename, SyncDirectory, Read, RemoveFile };

    FaultyFileSystem();

    // Every later call of `op` whose path contains `path_part` (the destination for a rename;
    // any call for the file operations WriteAll and SyncFile, which have no path) fails with
    // `error` instead of reaching the disk.
    void fail(Op op, std::string path_part, IoError error);

    // "rename <from> -> <to>", "create_file <path>", ... in call order, for the intercepted
    // operations, whether they failed or not.
    std::vector<std::string> log() const;

    IoResult<facts::FsLegacyObjectIdentity> legacy_directory_identity(const FsDirectory& dir) const override;
    IoResult<facts::FsLegacyObjectIdentity> legacy_file_identity(const FsFile& file) const override;
    IoResult<facts::FsLegacyRenameDomain> legacy_rename_domain(const FsDirectory& dir) const override;
    IoResult<Bytes> legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const override;
    FsDirectoryNames directory_names(const FsDirectory& dir) const override;
    IoResult<FsFile> open_publication_source(const FsDirectory& dir, std::string_view name) const override;
    IoResult<void> publish_source(const FsPublicationSource& source, const FsDirectory& to_dir, std::string_view to_name, bool no_replace, const PublicationCheck& verify) const override;
    IoResult<FsMetadata> file_metadata(const FsFile& file) const override;
    std::uint8_t support_profile() const override;
    FactResult<FsPersistentObjectIdentity> persistent_directory_identity(const FsDirectory& dir) const override;
    FactResult<FsPersistentObjectIdentity> persistent_file_identity(const FsFile& file) const override;
    FactResult<FsLookupMode> lookup_mode(const FsDirectory& dir) const override;
    FactResult<Bytes> rename_domain(const FsDirectory& dir) const override;
    FactResult<FsVolumeDescription> describe_volume(const FsDirectory& dir) const override;
    IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) const override;
    IoResult<FsMetadata> metadata(const std::filesystem::path& path) const override;
    IoResult<FsMetadata> metadata_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<std::filesystem::path> link_target(const std::filesystem::path& path) const override;
    IoResult<FsKind> kind(const std::filesystem::path& path) const override;
    IoResult<void> remove_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<void> remove_directory_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> create_file(const std::filesystem::path& path) const override;
    IoResult<FsFile> open_file(const std::filesystem::path& path) const override;
    IoResult<Bytes> read(const std::filesystem::path& path) const override;
    IoResult<void> remove_file(const std::filesystem::path& path) const override;
    IoResult<void> remove_directory(const std::filesystem::path& path) const override;
    IoResult<void> remove_tree(const std::filesystem::path& path) const override;
    IoResult<void> create_directories(const std::filesystem::path& path) const override;
    IoResult<FsDirectory> open_directory(const std::filesystem::path& path) const override;
    IoResult<FsDirectory> clone_directory(const FsDirectory& dir) const override;
    IoResult<FsDirectory> open_directory_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<void> create_directory_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> open_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> open_lock_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> open_file_for_write_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> create_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> create_private_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<std::size_t> read_at(const FsFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    IoResult<std::uint64_t> file_len(const FsFile& file) const override;
    IoResult<std::size_t> write_at(const FsFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const override;
    IoResult<void> set_len(const FsFile& file, std::uint64_t len) const override;
    IoResult<void> sync_file(const FsFile& file) const override;
    IoResult<FsIdentity> directory_identity(const FsDirectory& dir) const override;
    IoResult<FsIdentity> file_identity(const FsFile& file) const override;
    IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, bool no_replace) const override;
    IoResult<void> sync_directory(const std::filesystem::path& path) const override;
    IoResult<void> sync_directory_at(const FsDirectory& dir) const override;
    IoResult<std::vector<FsDirectoryEntry>> read_directory(const std::filesystem::path& path) const override;
    IoResult<std::vector<FsDirectoryEntry>> read_directory_at(const FsDirectory& dir) const override;
    IoResult<bool> directory_entry_matches(const FsDirectory& dir, std::string_view name, const FsDirectory& expected) const override;
    IoResult<bool> file_entry_matches(const FsDirectory& dir, std::string_view name, const FsFile& expected) const override;
    IoResult<std::optional<FsLockGuard>> try_lock_file(const FsFile& file) const override;
    IoResult<void> rename_at(const FsDirectory& from_dir, std::string_view from_name, const FsDirectory& to_dir, std::string_view to_name, bool no_replace) const override;
    IoResult<Bytes> read_all(const FsFile& file) const override;
    IoResult<void> write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const override;
private:
    struct Fault {
        Op op;
        std::string path_part;
        IoError error;
    };

    // The fault for a call, if one applies; logs the call either way.
    std::optional<IoError> check(Op op, const std::string& entry, const std::string& path) const;

    std::shared_ptr<const FileSystem> inner_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    mutable std::vector<std::string> log_;
};

}  // namespace qov_test
