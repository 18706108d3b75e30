#include "hooked_file_system.hpp"

#include <fcntl.h>

namespace qov_lease_test {

IoResult<FsDirectory> HookedFileSystem::adopt(IoResult<FsDirectory> dir) const {
    if (!dir) return dir;
    const int fd = ::fcntl(dir->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return io_fail_errno();
    return FsDirectory(self(), fd);
}

IoResult<FsFile> HookedFileSystem::adopt(IoResult<FsFile> file) const {
    if (!file) return file;
    return FsFile(file->handle(), self());
}

IoResult<facts::FsLegacyObjectIdentity> HookedFileSystem::legacy_directory_identity(const FsDirectory& dir) const {
    return native().legacy_directory_identity(dir);
}
IoResult<facts::FsLegacyObjectIdentity> HookedFileSystem::legacy_file_identity(const FsFile& file) const {
    return native().legacy_file_identity(file);
}
IoResult<facts::FsLegacyRenameDomain> HookedFileSystem::legacy_rename_domain(const FsDirectory& dir) const {
    return native().legacy_rename_domain(dir);
}
IoResult<Bytes> HookedFileSystem::legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const {
    return native().legacy_path_identity(dir, relative_path);
}
FsDirectoryNames HookedFileSystem::directory_names(const FsDirectory& dir) const {
    return native().directory_names(dir);
}
IoResult<FsFile> HookedFileSystem::open_publication_source(const FsDirectory& dir, std::string_view name) const {
    return adopt(native().open_publication_source(dir, name));
}
IoResult<void> HookedFileSystem::publish_source(const FsPublicationSource& source, const FsDirectory& to_dir,
                                                std::string_view to_name, bool no_replace,
                                                const PublicationCheck& verify) const {
    return native().publish_source(source, to_dir, to_name, no_replace, verify);
}
IoResult<FsMetadata> HookedFileSystem::file_metadata(const FsFile& file) const { return native().file_metadata(file); }
std::uint8_t HookedFileSystem::support_profile() const { return native().support_profile(); }
FactResult<FsPersistentObjectIdentity> HookedFileSystem::persistent_directory_identity(const FsDirectory& dir) const {
    return native().persistent_directory_identity(dir);
}
FactResult<FsPersistentObjectIdentity> HookedFileSystem::persistent_file_identity(const FsFile& file) const {
    return native().persistent_file_identity(file);
}
FactResult<FsLookupMode> HookedFileSystem::lookup_mode(const FsDirectory& dir) const {
    return native().lookup_mode(dir);
}
FactResult<Bytes> HookedFileSystem::rename_domain(const FsDirectory& dir) const { return native().rename_domain(dir); }
FactResult<FsVolumeDescription> HookedFileSystem::describe_volume(const FsDirectory& dir) const {
    return native().describe_volume(dir);
}
IoResult<std::filesystem::path> HookedFileSystem::canonical_path(const std::filesystem::path& path) const {
    return native().canonical_path(path);
}
IoResult<FsMetadata> HookedFileSystem::metadata(const std::filesystem::path& path) const {
    return native().metadata(path);
}
IoResult<FsMetadata> HookedFileSystem::metadata_at(const FsDirectory& dir, std::string_view name) const {
    return native().metadata_at(dir, name);
}
IoResult<std::filesystem::path> HookedFileSystem::link_target(const std::filesystem::path& path) const {
    return native().link_target(path);
}
IoResult<FsKind> HookedFileSystem::kind(const std::filesystem::path& path) const { return native().kind(path); }
IoResult<void> HookedFileSystem::remove_file_at(const FsDirectory& dir, std::string_view name) const {
    return native().remove_file_at(dir, name);
}
IoResult<void> HookedFileSystem::remove_directory_at(const FsDirectory& dir, std::string_view name) const {
    return native().remove_directory_at(dir, name);
}
IoResult<FsFile> HookedFileSystem::create_file(const std::filesystem::path& path) const {
    return adopt(native().create_file(path));
}
IoResult<FsFile> HookedFileSystem::open_file(const std::filesystem::path& path) const {
    return adopt(native().open_file(path));
}
IoResult<Bytes> HookedFileSystem::read(const std::filesystem::path& path) const { return native().read(path); }
IoResult<void> HookedFileSystem::remove_file(const std::filesystem::path& path) const {
    return native().remove_file(path);
}
IoResult<void> HookedFileSystem::remove_directory(const std::filesystem::path& path) const {
    return native().remove_directory(path);
}
IoResult<void> HookedFileSystem::remove_tree(const std::filesystem::path& path) const {
    return native().remove_tree(path);
}
IoResult<void> HookedFileSystem::create_directories(const std::filesystem::path& path) const {
    return native().create_directories(path);
}
IoResult<FsDirectory> HookedFileSystem::open_directory(const std::filesystem::path& path) const {
    return adopt(native().open_directory(path));
}
IoResult<FsDirectory> HookedFileSystem::clone_directory(const FsDirectory& dir) const {
    return adopt(native().clone_directory(dir));
}
IoResult<FsDirectory> HookedFileSystem::open_directory_at(const FsDirectory& dir, std::string_view name) const {
    return adopt(native().open_directory_at(dir, name));
}
IoResult<void> HookedFileSystem::create_directory_at(const FsDirectory& dir, std::string_view name) const {
    return native().create_directory_at(dir, name);
}
IoResult<FsFile> HookedFileSystem::open_file_at(const FsDirectory& dir, std::string_view name) const {
    return adopt(native().open_file_at(dir, name));
}
IoResult<FsFile> HookedFileSystem::open_lock_file_at(const FsDirectory& dir, std::string_view name) const {
    auto file = adopt(native().open_lock_file_at(dir, name));
    if (file && after_lock_file_open) after_lock_file_open(dir, name);
    return file;
}
IoResult<FsFile> HookedFileSystem::open_file_for_write_at(const FsDirectory& dir, std::string_view name) const {
    return adopt(native().open_file_for_write_at(dir, name));
}
IoResult<FsFile> HookedFileSystem::create_file_at(const FsDirectory& dir, std::string_view name) const {
    if (before_create) {
        if (auto replaced = before_create(dir, name)) return adopt(std::move(*replaced));
    }
    return adopt(native().create_file_at(dir, name));
}
IoResult<FsFile> HookedFileSystem::create_private_file_at(const FsDirectory& dir, std::string_view name) const {
    return adopt(native().create_private_file_at(dir, name));
}
IoResult<std::size_t> HookedFileSystem::read_at(const FsFile& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const {
    return native().read_at(file, offset, buffer);
}
IoResult<std::uint64_t> HookedFileSystem::file_len(const FsFile& file) const { return native().file_len(file); }
IoResult<std::size_t> HookedFileSystem::write_at(const FsFile& file, std::uint64_t offset,
                                                 std::span<const std::uint8_t> bytes) const {
    return native().write_at(file, offset, bytes);
}
IoResult<void> HookedFileSystem::set_len(const FsFile& file, std::uint64_t len) const {
    return native().set_len(file, len);
}
IoResult<void> HookedFileSystem::sync_file(const FsFile& file) const { return native().sync_file(file); }
IoResult<FsIdentity> HookedFileSystem::directory_identity(const FsDirectory& dir) const {
    return native().directory_identity(dir);
}
IoResult<FsIdentity> HookedFileSystem::file_identity(const FsFile& file) const { return native().file_identity(file); }
IoResult<void> HookedFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        bool no_replace) const {
    return native().rename(from, to, no_replace);
}
IoResult<void> HookedFileSystem::sync_directory(const std::filesystem::path& path) const {
    return native().sync_directory(path);
}
IoResult<void> HookedFileSystem::sync_directory_at(const FsDirectory& dir) const {
    return native().sync_directory_at(dir);
}
IoResult<std::vector<FsDirectoryEntry>> HookedFileSystem::read_directory(const std::filesystem::path& path) const {
    return native().read_directory(path);
}
IoResult<std::vector<FsDirectoryEntry>> HookedFileSystem::read_directory_at(const FsDirectory& dir) const {
    return native().read_directory_at(dir);
}
IoResult<bool> HookedFileSystem::directory_entry_matches(const FsDirectory& dir, std::string_view name,
                                                         const FsDirectory& expected) const {
    return native().directory_entry_matches(dir, name, expected);
}
IoResult<bool> HookedFileSystem::file_entry_matches(const FsDirectory& dir, std::string_view name,
                                                    const FsFile& expected) const {
    return native().file_entry_matches(dir, name, expected);
}
IoResult<std::optional<FsLockGuard>> HookedFileSystem::try_lock_file(const FsFile& file) const {
    if (lock_answer) {
        if (auto answer = lock_answer(file)) return std::move(*answer);
    }
    auto guard = native().try_lock_file(file);
    if (guard && guard->has_value() && after_lock) after_lock(file);
    return guard;
}
IoResult<void> HookedFileSystem::rename_at(const FsDirectory& from_dir, std::string_view from_name,
                                           const FsDirectory& to_dir, std::string_view to_name,
                                           bool no_replace) const {
    return native().rename_at(from_dir, from_name, to_dir, to_name, no_replace);
}
IoResult<Bytes> HookedFileSystem::read_all(const FsFile& file) const { return native().read_all(file); }
IoResult<void> HookedFileSystem::write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const {
    return native().write_all(file, bytes);
}

}  // namespace qov_lease_test
