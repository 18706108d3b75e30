#include "support/faulty_file_system.hpp"

#include "filesystem/native/native_file_system.hpp"

namespace qov_test {

FaultyFileSystem::FaultyFileSystem() : inner_(qov_core::filesystem::native::NativeFileSystem::shared()) {}

void FaultyFileSystem::fail(Op op, std::string path_part, IoError error) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{op, std::move(path_part), std::move(error)});
}

std::vector<std::string> FaultyFileSystem::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::optional<IoError> FaultyFileSystem::check(Op op, const std::string& entry, const std::string& path) const {
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    for (const Fault& f : faults_) {
        if (f.op == op && path.find(f.path_part) != std::string::npos) return f.error;
    }
    return std::nullopt;
}

IoResult<void> FaultyFileSystem::create_directories(const std::filesystem::path& path) const {
    if (auto e = check(Op::CreateDirectories, "create_directories " + path.string(), path.string())) return std::unexpected(*e);
    return inner_->create_directories(path);
}

IoResult<FsFile> FaultyFileSystem::create_file(const std::filesystem::path& path) const {
    if (auto e = check(Op::CreateFile, "create_file " + path.string(), path.string())) return std::unexpected(*e);
    return inner_->create_file(path);
}

IoResult<Bytes> FaultyFileSystem::read(const std::filesystem::path& path) const {
    if (auto e = check(Op::Read, "read " + path.string(), path.string())) return std::unexpected(*e);
    return inner_->read(path);
}

IoResult<void> FaultyFileSystem::remove_file(const std::filesystem::path& path) const {
    if (auto e = check(Op::RemoveFile, "remove_file " + path.string(), path.string())) return std::unexpected(*e);
    return inner_->remove_file(path);
}

IoResult<void> FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        bool no_replace) const {
    if (auto e = check(Op::Rename, "rename " + from.string() + " -> " + to.string(), to.string())) return std::unexpected(*e);
    return inner_->rename(from, to, no_replace);
}

IoResult<void> FaultyFileSystem::sync_directory(const std::filesystem::path& path) const {
    if (auto e = check(Op::SyncDirectory, "sync_directory " + path.string(), path.string())) return std::unexpected(*e);
    return inner_->sync_directory(path);
}

IoResult<void> FaultyFileSystem::write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const {
    if (auto e = check(Op::WriteAll, "write_all", "")) return std::unexpected(*e);
    return inner_->write_all(file, bytes);
}

IoResult<void> FaultyFileSystem::sync_file(const FsFile& file) const {
    if (auto e = check(Op::SyncFile, "sync_file", "")) return std::unexpected(*e);
    return inner_->sync_file(file);
}

// Everything else goes straight to the native filesystem.
IoResult<facts::FsLegacyObjectIdentity> FaultyFileSystem::legacy_directory_identity(const FsDirectory& dir) const { return inner_->legacy_directory_identity(dir); }
IoResult<facts::FsLegacyObjectIdentity> FaultyFileSystem::legacy_file_identity(const FsFile& file) const { return inner_->legacy_file_identity(file); }
IoResult<facts::FsLegacyRenameDomain> FaultyFileSystem::legacy_rename_domain(const FsDirectory& dir) const { return inner_->legacy_rename_domain(dir); }
IoResult<Bytes> FaultyFileSystem::legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const { return inner_->legacy_path_identity(dir, relative_path); }
FsDirectoryNames FaultyFileSystem::directory_names(const FsDirectory& dir) const { return inner_->directory_names(dir); }
IoResult<FsFile> FaultyFileSystem::open_publication_source(const FsDirectory& dir, std::string_view name) const { return inner_->open_publication_source(dir, name); }
IoResult<void> FaultyFileSystem::publish_source(const FsPublicationSource& source, const FsDirectory& to_dir, std::string_view to_name, bool no_replace, const PublicationCheck& verify) const { return inner_->publish_source(source, to_dir, to_name, no_replace, verify); }
IoResult<FsMetadata> FaultyFileSystem::file_metadata(const FsFile& file) const { return inner_->file_metadata(file); }
std::uint8_t FaultyFileSystem::support_profile() const { return inner_->support_profile(); }
FactResult<FsPersistentObjectIdentity> FaultyFileSystem::persistent_directory_identity(const FsDirectory& dir) const { return inner_->persistent_directory_identity(dir); }
FactResult<FsPersistentObjectIdentity> FaultyFileSystem::persistent_file_identity(const FsFile& file) const { return inner_->persistent_file_identity(file); }
FactResult<FsLookupMode> FaultyFileSystem::lookup_mode(const FsDirectory& dir) const { return inner_->lookup_mode(dir); }
FactResult<Bytes> FaultyFileSystem::rename_domain(const FsDirectory& dir) const { return inner_->rename_domain(dir); }
FactResult<FsVolumeDescription> FaultyFileSystem::describe_volume(const FsDirectory& dir) const { return inner_->describe_volume(dir); }
IoResult<std::filesystem::path> FaultyFileSystem::canonical_path(const std::filesystem::path& path) const { return inner_->canonical_path(path); }
IoResult<FsMetadata> FaultyFileSystem::metadata(const std::filesystem::path& path) const { return inner_->metadata(path); }
IoResult<FsMetadata> FaultyFileSystem::metadata_at(const FsDirectory& dir, std::string_view name) const { return inner_->metadata_at(dir, name); }
IoResult<std::filesystem::path> FaultyFileSystem::link_target(const std::filesystem::path& path) const { return inner_->link_target(path); }
IoResult<FsKind> FaultyFileSystem::kind(const std::filesystem::path& path) const { return inner_->kind(path); }
IoResult<void> FaultyFileSystem::remove_file_at(const FsDirectory& dir, std::string_view name) const { return inner_->remove_file_at(dir, name); }
IoResult<void> FaultyFileSystem::remove_directory_at(const FsDirectory& dir, std::string_view name) const { return inner_->remove_directory_at(dir, name); }
IoResult<FsFile> FaultyFileSystem::open_file(const std::filesystem::path& path) const { return inner_->open_file(path); }
IoResult<void> FaultyFileSystem::remove_directory(const std::filesystem::path& path) const { return inner_->remove_directory(path); }
IoResult<void> FaultyFileSystem::remove_tree(const std::filesystem::path& path) const { return inner_->remove_tree(path); }
IoResult<FsDirectory> FaultyFileSystem::open_directory(const std::filesystem::path& path) const { return inner_->open_directory(path); }
IoResult<FsDirectory> FaultyFileSystem::clone_directory(const FsDirectory& dir) const { return inner_->clone_directory(dir); }
IoResult<FsDirectory> FaultyFileSystem::open_directory_at(const FsDirectory& dir, std::string_view name) const { return inner_->open_directory_at(dir, name); }
IoResult<void> FaultyFileSystem::create_directory_at(const FsDirectory& dir, std::string_view name) const { return inner_->create_directory_at(dir, name); }
IoResult<FsFile> FaultyFileSystem::open_file_at(const FsDirectory& dir, std::string_view name) const { return inner_->open_file_at(dir, name); }
IoResult<FsFile> FaultyFileSystem::open_lock_file_at(const FsDirectory& dir, std::string_view name) const { return inner_->open_lock_file_at(dir, name); }
IoResult<FsFile> FaultyFileSystem::open_file_for_write_at(const FsDirectory& dir, std::string_view name) const { return inner_->open_file_for_write_at(dir, name); }
IoResult<FsFile> FaultyFileSystem::create_file_at(const FsDirectory& dir, std::string_view name) const { return inner_->create_file_at(dir, name); }
IoResult<FsFile> FaultyFileSystem::create_private_file_at(const FsDirectory& dir, std::string_view name) const { return inner_->create_private_file_at(dir, name); }
IoResult<std::size_t> FaultyFileSystem::read_at(const FsFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) const { return inner_->read_at(file, offset, buffer); }
IoResult<std::uint64_t> FaultyFileSystem::file_len(const FsFile& file) const { return inner_->file_len(file); }
IoResult<std::size_t> FaultyFileSystem::write_at(const FsFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const { return inner_->write_at(file, offset, bytes); }
IoResult<void> FaultyFileSystem::set_len(const FsFile& file, std::uint64_t len) const { return inner_->set_len(file, len); }
IoResult<FsIdentity> FaultyFileSystem::directory_identity(const FsDirectory& dir) const { return inner_->directory_identity(dir); }
IoResult<FsIdentity> FaultyFileSystem::file_identity(const FsFile& file) const { return inner_->file_identity(file); }
IoResult<void> FaultyFileSystem::sync_directory_at(const FsDirectory& dir) const { return inner_->sync_directory_at(dir); }
IoResult<std::vector<FsDirectoryEntry>> FaultyFileSystem::read_directory(const std::filesystem::path& path) const { return inner_->read_directory(path); }
IoResult<std::vector<FsDirectoryEntry>> FaultyFileSystem::read_directory_at(const FsDirectory& dir) const { return inner_->read_directory_at(dir); }
IoResult<bool> FaultyFileSystem::directory_entry_matches(const FsDirectory& dir, std::string_view name, const FsDirectory& expected) const { return inner_->directory_entry_matches(dir, name, expected); }
IoResult<bool> FaultyFileSystem::file_entry_matches(const FsDirectory& dir, std::string_view name, const FsFile& expected) const { return inner_->file_entry_matches(dir, name, expected); }
IoResult<std::optional<FsLockGuard>> FaultyFileSystem::try_lock_file(const FsFile& file) const { return inner_->try_lock_file(file); }
IoResult<void> FaultyFileSystem::rename_at(const FsDirectory& from_dir, std::string_view from_name, const FsDirectory& to_dir, std::string_view to_name, bool no_replace) const { return inner_->rename_at(from_dir, from_name, to_dir, to_name, no_replace); }
IoResult<Bytes> FaultyFileSystem::read_all(const FsFile& file) const { return inner_->read_all(file); }
}  // namespace qov_test
