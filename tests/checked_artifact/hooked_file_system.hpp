#pragma once

// The native filesystem with hooks at the points where another process could race the runtime
// lease: after a lock file is opened, after a file is locked, and before a file is created.
// Every handle it hands out carries this filesystem, so operations made through a handle's own
// filesystem pass the hooks too. Everything else is the real native filesystem.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/native/native_file_system.hpp"

namespace qov_lease_test {

using namespace qov_core::filesystem;

class HookedFileSystem final : public FileSystem, public std::enable_shared_from_this<HookedFileSystem> {
public:
    using NameHook = std::function<void(const FsDirectory& dir, std::string_view name)>;

    static std::shared_ptr<HookedFileSystem> make() { return std::make_shared<HookedFileSystem>(); }

    // Runs after open_lock_file_at opened a file, before the result is returned.
    NameHook after_lock_file_open;
    // Runs after try_lock_file granted a lock, with the locked file.
    std::function<void(const FsFile& file)> after_lock;
    // Runs before create_file_at; a result replaces the creation itself.
    std::function<std::optional<IoResult<FsFile>>(const FsDirectory& dir, std::string_view name)> before_create;
    // Replaces the answer of try_lock_file.
    std::function<std::optional<IoResult<std::optional<FsLockGuard>>>(const FsFile& file)> lock_answer;

    IoResult<facts::FsLegacyObjectIdentity> legacy_directory_identity(const FsDirectory& dir) const override;
    IoResult<facts::FsLegacyObjectIdentity> legacy_file_identity(const FsFile& file) const override;
    IoResult<facts::FsLegacyRenameDomain> legacy_rename_domain(const FsDirectory& dir) const override;
    IoResult<Bytes> legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const override;
    FsDirectoryNames directory_names(const FsDirectory& dir) const override;
    IoResult<FsFile> open_publication_source(const FsDirectory& dir, std::string_view name) const override;
    IoResult<void> publish_source(const FsPublicationSource& source, const FsDirectory& to_dir,
                                  std::string_view to_name, bool no_replace,
                                  const PublicationCheck& verify) const override;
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
    IoResult<std::size_t> read_at(const FsFile& file, std::uint64_t offset,
                                  std::span<std::uint8_t> buffer) const override;
    IoResult<std::uint64_t> file_len(const FsFile& file) const override;
    IoResult<std::size_t> write_at(const FsFile& file, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) const override;
    IoResult<void> set_len(const FsFile& file, std::uint64_t len) const override;
    IoResult<void> sync_file(const FsFile& file) const override;
    IoResult<FsIdentity> directory_identity(const FsDirectory& dir) const override;
    IoResult<FsIdentity> file_identity(const FsFile& file) const override;
    IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                          bool no_replace) const override;
    IoResult<void> sync_directory(const std::filesystem::path& path) const override;
    IoResult<void> sync_directory_at(const FsDirectory& dir) const override;
    IoResult<std::vector<FsDirectoryEntry>> read_directory(const std::filesystem::path& path) const override;
    IoResult<std::vector<FsDirectoryEntry>> read_directory_at(const FsDirectory& dir) const override;
    IoResult<bool> directory_entry_matches(const FsDirectory& dir, std::string_view name,
                                           const FsDirectory& expected) const override;
    IoResult<bool> file_entry_matches(const FsDirectory& dir, std::string_view name,
                                      const FsFile& expected) const override;
    IoResult<std::optional<FsLockGuard>> try_lock_file(const FsFile& file) const override;
    IoResult<void> rename_at(const FsDirectory& from_dir, std::string_view from_name, const FsDirectory& to_dir,
                             std::string_view to_name, bool no_replace) const override;
    IoResult<Bytes> read_all(const FsFile& file) const override;
    IoResult<void> write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const override;

private:
    const native::NativeFileSystem& native() const { return *native::NativeFileSystem::shared(); }
    std::shared_ptr<const FileSystem> self() const { return shared_from_this(); }
    IoResult<FsDirectory> adopt(IoResult<FsDirectory> dir) const;
    IoResult<FsFile> adopt(IoResult<FsFile> file) const;
};

}  // namespace qov_lease_test
