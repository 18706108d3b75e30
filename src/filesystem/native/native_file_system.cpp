/*
 * Implements the file system interface on POSIX descriptor calls. Path operations either make one
 * system call on the whole path, or split it, open the parent and go on with the variant that
 * takes a directory and an entry name, so that a later rename of the parent cannot divert them.
 * File descriptors are reached through the shared handle's run, directory descriptors directly.
 * Identity, volume, sync and no-replace questions go to the host layer; on Linux, facts about a
 * directory are gathered first and then decided by linux_volume. Failures travel as result values,
 * with QOV_TRY leaving the function at the first one.
 */
#include "filesystem/native/native_file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "filesystem/native/host.hpp"
#include "model/result.hpp"

namespace qov_core::filesystem::native {

namespace {

constexpr std::string_view embedded_nul_message = "path contains an embedded NUL";
// Names the failure when the file's handle reports an error to persistent_file_identity, as
// opposed to a failed identity query.
constexpr std::string_view retained_file_label = "access native retained file";

// A whole path handed to the system must not hold a NUL, which would silently cut it short.
IoResult<const char*> c_path(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        return io_fail(IoError::with_message(IoErrorKind::InvalidInput, std::string(embedded_nul_message)));
    }
    // The pointer belongs to the caller's path and is good only while that path lives unchanged.
    return path.c_str();
}

// FIFOs, sockets and devices all become Other. Symlink can come out only when the status was taken
// without following the link, as lstat and AT_SYMLINK_NOFOLLOW do below.
FsKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FsKind::File;
    if (S_ISDIR(mode)) return FsKind::Directory;
    if (S_ISLNK(mode)) return FsKind::Symlink;
    return FsKind::Other;
}

// An inode number is unique only within its device, so the two are compared as a pair. A number
// can be given out again after its object is deleted, so the pair identifies an object only while
// that object exists.
FsIdentity identity_of(const struct stat& st) {
    return FsIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FsMetadata metadata_of(const struct stat& st) {
    // Executable means that at least one of the owner, group and other execute bits is set: 0644 &
    // 0111 is 0 and gives false, 0744 leaves 0100 and gives true. On a directory the same bits
    // mean search permission.
    return FsMetadata{kind_of_mode(st.st_mode), static_cast<std::uint64_t>(st.st_size), (st.st_mode & 0111) != 0,
                      identity_of(st)};
}

// Takes the kind from the listing itself, without a status call per entry. DT_UNKNOWN, which some
// filesystems answer, lands in Other together with FIFOs, sockets and devices.
FsKind kind_of_entry(unsigned char type) {
    switch (type) {
        case DT_DIR: return FsKind::Directory;
        case DT_REG: return FsKind::File;
        case DT_LNK: return FsKind::Symlink;
        default: return FsKind::Other;
    }
}

// The returned FsDirectory takes over the descriptor and closes it; the caller must not close it
// as well.
FsDirectory make_directory(int fd) { return FsDirectory(NativeFileSystem::shared(), fd); }

// The descriptor goes into a shared handle, because a lock guard has to hold on to the same handle
// as the file it locks.
FsFile make_file(int fd) { return FsFile(std::make_shared<SharedFileHandle>(fd), NativeFileSystem::shared()); }

// Describes the object that was opened, whatever its name refers to by now.
IoResult<struct stat> stat_fd(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return io_fail_errno();
    return st;
}

// Opens an existing name without following a link at it. O_NONBLOCK keeps a FIFO or a device
// at the name from stalling the open; it is cleared again before the descriptor is used.
IoResult<int> open_existing(int dir_fd, std::string_view name, int access) {
    QOV_TRY(component(name));
    // A string_view need not end in a NUL and openat needs one, hence the copy; the same holds for
    // the other copies of this kind below.
    const std::string c_name(name);
    // A symbolic link at the name makes the open fail instead of leading elsewhere, O_CLOEXEC
    // leaves no moment in which a started program could inherit the descriptor, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const int fd = ::openat(dir_fd, c_name.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return io_fail_errno();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // Taken before close, which may overwrite errno.
        IoError error = IoError::last_os_error();
        ::close(fd);
        return io_fail(std::move(error));
    }
    return fd;
}

// Opens first and checks the type on the descriptor, so the name cannot be exchanged between the
// check and the open. The check is needed because a directory opens without complaint for
// O_RDONLY.
IoResult<FsFile> open_regular(int dir_fd, std::string_view name, int access) {
    const int fd = QOV_TRY(open_existing(dir_fd, name, access));
    auto st = stat_fd(fd);
    if (!st || !S_ISREG(st->st_mode)) {
        ::close(fd);
        if (!st) return std::unexpected(std::move(st).error());
        // No system call failed here, so there is no errno to report and the kind is given
        // directly.
        return io_fail(IoError::bare(IoErrorKind::InvalidInput));
    }
    return make_file(fd);
}

// O_EXCL makes the call fail when anything has the name already, even a dangling link, so a
// success is a new regular file and needs no type check. The umask cuts the mode: 0666 under 022
// gives 0644.
IoResult<FsFile> create_new(int dir_fd, std::string_view name, mode_t mode) {
    QOV_TRY(component(name));
    const std::string c_name(name);
    const int fd = ::openat(dir_fd, c_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return io_fail_errno();
    return make_file(fd);
}

// A fresh open file description of the directory, so that a listing starts at the first entry
// whatever another listing of the same handle is doing.
IoResult<DIR*> open_listing(int dir_fd) {
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_fail_errno();
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours, so it is closed below.
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        IoError error = IoError::last_os_error();
        ::close(fd);
        return io_fail(std::move(error));
    }
    return stream;
}

// The next entry other than "." and "..", none at the end.
IoResult<std::optional<FsDirectoryEntry>> next_entry(DIR* stream) {
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset an old errno would turn a finished listing into a failure.
        errno = 0;
        const struct dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return io_fail_errno();
            return std::optional<FsDirectoryEntry>{};
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // The name is copied because the entry lies in the stream's own storage, which the next
        // readdir may overwrite.
        return std::optional<FsDirectoryEntry>{FsDirectoryEntry{std::string(name), kind_of_entry(entry->d_type)}};
    }
}

// Runs op on the opened parent of a path and the path's last name. Links in the parent part are
// followed; the last name is left to op. Both arguments live only until op returns, so op must not
// keep them.
template <class Op>
auto on_parent(const NativeFileSystem& fs, const std::filesystem::path& path, Op&& op) -> decltype(op(
    std::declval<const FsDirectory&>(), std::string_view{})) {
    auto [parent_path, name] = QOV_TRY(split(path));
    const FsDirectory parent = QOV_TRY(fs.open_directory(parent_path));
    return op(parent, std::string_view(name));
}

}  // namespace

// Compares the exact type: a class derived from NativeFileSystem answers false, since it may
// override any of the operations.
bool is_native(const FileSystem& fs) { return typeid(fs) == typeid(NativeFileSystem); }

// Created on the first call, which the language makes safe across threads. Directories and files
// opened here are tied to this instance, even when they were opened through another
// NativeFileSystem object.
std::shared_ptr<const NativeFileSystem> NativeFileSystem::shared() {
    static const auto instance = std::make_shared<const NativeFileSystem>();
    return instance;
}

IoResult<facts::FsLegacyObjectIdentity> NativeFileSystem::legacy_directory_identity(const FsDirectory& dir) const {
    return host::legacy_identity(dir.descriptor());
}

IoResult<facts::FsLegacyObjectIdentity> NativeFileSystem::legacy_file_identity(const FsFile& file) const {
    return file.handle()->run([](int fd) { return host::legacy_identity(fd); });
}

IoResult<facts::FsLegacyRenameDomain> NativeFileSystem::legacy_rename_domain(const FsDirectory& dir) const {
    return host::legacy_rename_domain(dir.descriptor());
}

IoResult<Bytes> NativeFileSystem::legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const {
    return host::legacy_path_identity(dir.descriptor(), relative_path);
}

// Yields names one at a time in the system's order, unsorted, unlike read_directory_at. The
// function has no error result of its own, so a failure to open comes out as the first item.
FsDirectoryNames NativeFileSystem::directory_names(const FsDirectory& dir) const {
    auto opened = open_listing(dir.descriptor());
    if (!opened) {
        // Shared, so that copies of the callable agree on whether the error was already handed
        // out: the first call gives it, later calls report the end.
        auto error = std::make_shared<std::optional<IoError>>(std::move(opened).error());
        return FsDirectoryNames([error]() -> std::optional<IoResult<std::string>> {
            if (!*error) return std::nullopt;
            IoError e = std::move(**error);
            error->reset();
            return IoResult<std::string>(std::unexpected(std::move(e)));
        });
    }
    // The stream is closed when the last copy of the callable is gone, also when the listing is
    // abandoned halfway.
    auto stream = std::shared_ptr<DIR>(*opened, [](DIR* d) { ::closedir(d); });
    // Set at the end and after an error, so that the stream is not read again and a failing
    // directory gives its error once rather than endlessly.
    auto done = std::make_shared<bool>(false);
    return FsDirectoryNames([stream, done]() -> std::optional<IoResult<std::string>> {
        if (*done) return std::nullopt;
        auto entry = next_entry(stream.get());
        if (!entry) {
            *done = true;
            return IoResult<std::string>(std::unexpected(std::move(entry).error()));
        }
        if (!*entry) {
            *done = true;
            return std::nullopt;
        }
        return IoResult<std::string>(std::move((*entry)->name));
    });
}

IoResult<FsFile> NativeFileSystem::open_publication_source(const FsDirectory& dir, std::string_view name) const {
    // Unlike open_file_at, this makes no check for a regular file, so a directory can be opened as
    // a source too.
    return make_file(QOV_TRY(open_existing(dir.descriptor(), name, O_RDONLY)));
}

IoResult<void> NativeFileSystem::publish_source(const FsPublicationSource& source, const FsDirectory& to_dir,
                                                std::string_view to_name, bool no_replace,
                                                const PublicationCheck& verify) const {
    // Both names are checked before verify runs, so an unacceptable name fails without the check
    // being made.
    QOV_TRY(component(source.name));
    QOV_TRY(component(to_name));
    return source.file.handle()->run([&](int) -> IoResult<void> {
        // The check comes directly before the rename, and a failed check returns with nothing
        // renamed. The descriptor argument goes unused: the rename works by name, while run holds
        // the source's handle for the length of both steps.
        QOV_TRY(verify());
        return rename_at(source.directory, source.name, to_dir, to_name, no_replace);
    });
}

IoResult<FsMetadata> NativeFileSystem::file_metadata(const FsFile& file) const {
    return file.handle()->run([](int fd) -> IoResult<FsMetadata> {
        return metadata_of(QOV_TRY(stat_fd(fd)));
    });
}

std::uint8_t NativeFileSystem::support_profile() const { return host::support_profile(); }

#if defined(__linux__)
namespace {

// The kernel's answers about an open directory, asked once per opening while the thread's scope
// lasts. Only a complete set of answers is kept: a failed query is asked again.
linux_volume::IdentityFacts directory_facts(const FsDirectory& dir) {
    auto* reuse = DirectoryFactsReuse::active();
    // With no scope active on this thread, the kernel is asked on each call.
    if (reuse == nullptr) return host::identity_facts(dir.descriptor());
    // The store keeps untyped pointers. The cast is right because what this function keeps is an
    // IdentityFacts, and it must change together with the keep call below.
    if (const auto* kept = reuse->find(dir)) return *static_cast<const linux_volume::IdentityFacts*>(kept->get());
    auto facts = host::identity_facts(dir.descriptor());
    // An ext4 answer that was never asked for does not count as missing, but one that was asked
    // for and failed does. A mount_id that succeeded without naming a mount still counts as
    // answered.
    const bool answered = facts.magic && facts.invocation && facts.handle && facts.uuid && facts.mount_id &&
                          (!facts.ext4_uuid || *facts.ext4_uuid);
    if (answered) reuse->keep(dir, std::make_shared<const linux_volume::IdentityFacts>(facts));
    return facts;
}

}  // namespace
#endif

FactResult<FsPersistentObjectIdentity> NativeFileSystem::persistent_directory_identity(const FsDirectory& dir) const {
#if defined(__linux__)
    // Goes through directory_facts as rename_domain does, so within one scope the two decisions
    // can rest on a single set of kernel answers.
    return linux_volume::decide_persistent_identity(directory_facts(dir));
#else
    return host::persistent_identity(dir.descriptor());
#endif
}

FactResult<FsPersistentObjectIdentity> NativeFileSystem::persistent_file_identity(const FsFile& file) const {
    // Files are asked afresh each time. The second callback turns an error of the handle itself
    // into a fact error, since the result type here is not an IoResult.
    return file.handle()->run([](int fd) { return host::persistent_identity(fd); },
                              [](IoError e) { return std::unexpected(FsFactError::io(retained_file_label, std::move(e))); });
}

FactResult<FsLookupMode> NativeFileSystem::lookup_mode(const FsDirectory& dir) const {
    return host::lookup_mode(dir.descriptor());
}

FactResult<Bytes> NativeFileSystem::rename_domain(const FsDirectory& dir) const {
#if defined(__linux__)
    return linux_volume::decide_rename_domain(directory_facts(dir));
#else
    return host::rename_domain(dir.descriptor());
#endif
}

FactResult<FsVolumeDescription> NativeFileSystem::describe_volume(const FsDirectory& dir) const {
    return host::describe_volume(dir.descriptor());
}

IoResult<std::filesystem::path> NativeFileSystem::canonical_path(const std::filesystem::path& path) const {
    const char* c = QOV_TRY(c_path(path));
    // Given a null buffer, realpath allocates the result, which has to be released with free once
    // it is copied. It resolves every link and fails if the path does not exist.
    char* resolved = ::realpath(c, nullptr);
    if (resolved == nullptr) return io_fail_errno();
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

IoResult<FsMetadata> NativeFileSystem::metadata(const std::filesystem::path& path) const {
    const char* c = QOV_TRY(c_path(path));
    struct stat st{};
    // lstat describes a link at the path as itself; kind and remove_tree rely on this.
    if (::lstat(c, &st) != 0) return io_fail_errno();
    return metadata_of(st);
}

IoResult<FsTimestamp> NativeFileSystem::modified_time(const std::filesystem::path& path) const {
    const char* c = QOV_TRY(c_path(path));
    struct stat st{};
    if (::lstat(c, &st) != 0) return io_fail_errno();
#ifdef __APPLE__
    // The same field has another name on Apple systems.
    const struct timespec& modified = st.st_mtimespec;
#else
    const struct timespec& modified = st.st_mtim;
#endif
    // Seconds are signed because times before 1970 are negative; nanoseconds stay below
    // 1,000,000,000 and fit 32 bits.
    return FsTimestamp{static_cast<std::int64_t>(modified.tv_sec), static_cast<std::uint32_t>(modified.tv_nsec)};
}

IoResult<FsMetadata> NativeFileSystem::metadata_at(const FsDirectory& dir, std::string_view name) const {
    QOV_TRY(component(name));
    const std::string c_name(name);
    struct stat st{};
    if (::fstatat(dir.descriptor(), c_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_fail_errno();
    return metadata_of(st);
}

IoResult<std::filesystem::path> NativeFileSystem::link_target(const std::filesystem::path& path) const {
    const char* c = QOV_TRY(c_path(path));
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(c, buffer.data(), buffer.size());
        if (n < 0) return io_fail_errno();
        // readlink neither ends the text with a NUL nor says that it cut it, so only a count below
        // the buffer size proves the text whole. A 256-byte target fills the first buffer exactly
        // and is read again with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(std::move(buffer));
        }
        // The text may have been cut at the buffer's end: try again with more room.
        buffer.resize(buffer.size() * 2);
    }
}

IoResult<FsKind> NativeFileSystem::kind(const std::filesystem::path& path) const {
    return QOV_TRY(metadata(path)).kind;
}

IoResult<void> NativeFileSystem::remove_file_at(const FsDirectory& dir, std::string_view name) const {
    QOV_TRY(component(name));
    const std::string c_name(name);
    // Without a flag, unlinkat removes a name that is not a directory, a link as itself.
    if (::unlinkat(dir.descriptor(), c_name.c_str(), 0) != 0) return io_fail_errno();
    return {};
}

IoResult<void> NativeFileSystem::remove_directory_at(const FsDirectory& dir, std::string_view name) const {
    QOV_TRY(component(name));
    const std::string c_name(name);
    // Succeeds only on an empty directory, which is why remove_tree clears the children first.
    if (::unlinkat(dir.descriptor(), c_name.c_str(), AT_REMOVEDIR) != 0) return io_fail_errno();
    return {};
}

IoResult<FsFile> NativeFileSystem::create_file(const std::filesystem::path& path) const {
    return on_parent(*this, path, [this](const FsDirectory& dir, std::string_view name) { return create_file_at(dir, name); });
}

IoResult<FsFile> NativeFileSystem::open_file(const std::filesystem::path& path) const {
    return on_parent(*this, path, [this](const FsDirectory& dir, std::string_view name) { return open_file_at(dir, name); });
}

IoResult<Bytes> NativeFileSystem::read(const std::filesystem::path& path) const {
    const FsFile file = QOV_TRY(open_file(path));
    return read_all(file);
}

IoResult<void> NativeFileSystem::remove_file(const std::filesystem::path& path) const {
    return on_parent(*this, path, [this](const FsDirectory& dir, std::string_view name) { return remove_file_at(dir, name); });
}

IoResult<void> NativeFileSystem::remove_directory(const std::filesystem::path& path) const {
    return on_parent(*this, path,
                     [this](const FsDirectory& dir, std::string_view name) { return remove_directory_at(dir, name); });
}

// Works depth first and stops at the first failure, leaving in place whatever was not yet removed.
IoResult<void> NativeFileSystem::remove_tree(const std::filesystem::path& path) const {
    const FsMetadata meta = QOV_TRY(metadata(path));
    // A link is removed as itself, never followed into the directory it names.
    if (meta.kind != FsKind::Directory) return remove_file(path);
    // The whole listing is taken before anything is deleted, so the removals cannot disturb it.
    const auto entries = QOV_TRY(read_directory(path));
    for (const FsDirectoryEntry& entry : entries) {
        const std::filesystem::path child = path / entry.name;
        QOV_TRY(entry.kind == FsKind::Directory ? remove_tree(child) : remove_file(child));
    }
    return remove_directory(path);
}

// Climbs until a directory opens, then creates downwards. With only /a present, /a/b/c is not
// found, nor is /a/b; /a opens, so b is made in it and then c.
IoResult<void> NativeFileSystem::create_directories(const std::filesystem::path& path) const {
    auto existing = open_directory(path);
    // A link that leads to a directory is accepted as well, because open_directory follows links.
    if (existing) return {};
    // Only a missing path is worth creating. Others, such as a file in the way or a refused
    // permission, are reported as they are.
    if (existing.error().kind != IoErrorKind::NotFound) return std::unexpected(std::move(existing).error());
    const auto [parent_path, name] = QOV_TRY(split(path));
    QOV_TRY(create_directories(parent_path));
    const FsDirectory parent = QOV_TRY(open_directory(parent_path));
    auto created = create_directory_at(parent, name);
    // Returns success and real failures alike; only AlreadyExists goes on to the check below.
    if (created || created.error().kind != IoErrorKind::AlreadyExists) return created;
    // Another creator got there first; what counts is that a directory is there now.
    QOV_TRY(open_directory(path));
    return {};
}

IoResult<FsDirectory> NativeFileSystem::open_directory(const std::filesystem::path& path) const {
    const char* c = QOV_TRY(c_path(path));
    // Follows links, also at the last component, whereas open_directory_at refuses one at its
    // name.
    const int fd = ::open(c, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_fail_errno();
    return make_directory(fd);
}

IoResult<FsDirectory> NativeFileSystem::clone_directory(const FsDirectory& dir) const {
    // The duplicate is a separate descriptor to close, but shares the open file description and
    // with it the read position. That is why listings open "." anew instead of duplicating.
    const int fd = ::fcntl(dir.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return io_fail_errno();
    return make_directory(fd);
}

IoResult<FsDirectory> NativeFileSystem::open_directory_at(const FsDirectory& dir, std::string_view name) const {
    QOV_TRY(component(name));
    const std::string c_name(name);
    const int fd = ::openat(dir.descriptor(), c_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io_fail_errno();
    return make_directory(fd);
}

IoResult<void> NativeFileSystem::create_directory_at(const FsDirectory& dir, std::string_view name) const {
    QOV_TRY(component(name));
    const std::string c_name(name);
    // The umask cuts this mode: 0777 under 022 gives 0755.
    if (::mkdirat(dir.descriptor(), c_name.c_str(), 0777) != 0) return io_fail_errno();
    return {};
}

IoResult<FsFile> NativeFileSystem::open_file_at(const FsDirectory& dir, std::string_view name) const {
    return open_regular(dir.descriptor(), name, O_RDONLY);
}

IoResult<FsFile> NativeFileSystem::open_lock_file_at(const FsDirectory& dir, std::string_view name) const {
    // Does not create the file: a missing name is an error. Opened for writing too, which an
    // exclusive flock needs on NFS.
    return open_regular(dir.descriptor(), name, O_RDWR);
}

IoResult<FsFile> NativeFileSystem::open_file_for_write_at(const FsDirectory& dir, std::string_view name) const {
    return open_regular(dir.descriptor(), name, O_RDWR);
}

IoResult<FsFile> NativeFileSystem::create_file_at(const FsDirectory& dir, std::string_view name) const {
    return create_new(dir.descriptor(), name, 0666);
}

IoResult<FsFile> NativeFileSystem::create_private_file_at(const FsDirectory& dir, std::string_view name) const {
    // The umask can only take bits away, so group and others have no access from the moment the
    // file exists.
    return create_new(dir.descriptor(), name, 0600);
}

IoResult<std::size_t> NativeFileSystem::read_at(const FsFile& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const {
    return file.handle()->run([&](int fd) -> IoResult<std::size_t> {
        // pread leaves the shared file position alone, so reads at different offsets do not
        // disturb each other. It may return fewer bytes than asked for, and 0 at the end of the
        // file; read_all loops for that reason.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) return io_fail_errno();
        return static_cast<std::size_t>(n);
    });
}

IoResult<std::uint64_t> NativeFileSystem::file_len(const FsFile& file) const {
    return file.handle()->run([](int fd) -> IoResult<std::uint64_t> {
        return static_cast<std::uint64_t>(QOV_TRY(stat_fd(fd)).st_size);
    });
}

IoResult<std::size_t> NativeFileSystem::write_at(const FsFile& file, std::uint64_t offset,
                                                 std::span<const std::uint8_t> bytes) const {
    return file.handle()->run([&](int fd) -> IoResult<std::size_t> {
        // May write only part of the bytes; the count tells how many, and write_all carries on
        // from there.
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) return io_fail_errno();
        return static_cast<std::size_t>(n);
    });
}

IoResult<void> NativeFileSystem::set_len(const FsFile& file, std::uint64_t len) const {
    return file.handle()->run([len](int fd) -> IoResult<void> {
        // A shorter length drops the tail, a longer one extends the file with zero bytes.
        if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return io_fail_errno();
        return {};
    });
}

IoResult<void> NativeFileSystem::sync_file(const FsFile& file) const {
    return file.handle()->run([](int fd) { return host::full_sync(fd); });
}

IoResult<FsIdentity> NativeFileSystem::directory_identity(const FsDirectory& dir) const {
    return identity_of(QOV_TRY(stat_fd(dir.descriptor())));
}

IoResult<FsIdentity> NativeFileSystem::file_identity(const FsFile& file) const {
    return file.handle()->run([](int fd) -> IoResult<FsIdentity> {
        return identity_of(QOV_TRY(stat_fd(fd)));
    });
}

IoResult<void> NativeFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        bool no_replace) const {
    const char* c_from = QOV_TRY(c_path(from));
    const char* c_to = QOV_TRY(c_path(to));
    // A plain rename silently replaces an existing file at the target, so the no-replace case
    // takes a different host call.
    if (no_replace) return host::rename_no_replace(c_from, c_to);
    if (::rename(c_from, c_to) != 0) return io_fail_errno();
    return {};
}

IoResult<void> NativeFileSystem::sync_directory(const std::filesystem::path& path) const {
    const char* c = QOV_TRY(c_path(path));
    // The path is not required to be a directory, so O_NONBLOCK keeps a FIFO at it from stalling
    // the open.
    const int fd = ::open(c, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return io_fail_errno();
    // The result is held until the descriptor is closed, so that both outcomes close it.
    auto synced = host::full_sync(fd);
    ::close(fd);
    return synced;
}

IoResult<void> NativeFileSystem::sync_directory_at(const FsDirectory& dir) const {
    const int fd = ::fcntl(dir.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return io_fail_errno();
    auto synced = host::full_sync(fd);
    ::close(fd);
    return synced;
}

IoResult<std::vector<FsDirectoryEntry>> NativeFileSystem::read_directory(const std::filesystem::path& path) const {
    const FsDirectory dir = QOV_TRY(open_directory(path));
    return read_directory_at(dir);
}

namespace {

// The entries of a listing, other than "." and "..", in the order the system gives them.
#ifdef __linux__
// Read straight from a fresh open file description into a buffer of the call's own, without the
// stream (its status calls and its buffer) that readdir sets up first: the pre-catalog observation
// lists every directory of a large worktree on each of its passes.
IoResult<std::vector<FsDirectoryEntry>> unordered_entries(int dir_fd) {
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_fail_errno();
    const FsDirectory listing = make_directory(fd);  // closes it on return
    // The records are read in place through a dirent64 pointer, so the bytes must be aligned for
    // that type.
    alignas(struct dirent64) std::array<char, 32768> buffer;
    std::vector<FsDirectoryEntry> entries;
    for (;;) {
        // Fills the buffer with as many whole records as fit; 0 means the directory is exhausted.
        const ssize_t got = ::getdents64(listing.descriptor(), buffer.data(), buffer.size());
        if (got < 0) return io_fail_errno();
        if (got == 0) return entries;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            // Records vary in length, and d_reclen includes the padding: a 24-byte record at
            // offset 0 puts the next at 24. The step comes before the continue below, or the loop
            // would stay on "." forever.
            offset += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            entries.push_back(FsDirectoryEntry{std::string(name), kind_of_entry(entry->d_type)});
        }
    }
}
#else
IoResult<std::vector<FsDirectoryEntry>> unordered_entries(int dir_fd) {
    // Closes the stream on every way out, also when QOV_TRY leaves early.
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(QOV_TRY(open_listing(dir_fd)), ::closedir);
    std::vector<FsDirectoryEntry> entries;
    for (;;) {
        auto entry = QOV_TRY(next_entry(stream.get()));
        if (!entry) return entries;
        entries.push_back(std::move(*entry));
    }
}
#endif

}  // namespace

IoResult<std::vector<FsDirectoryEntry>> NativeFileSystem::read_directory_at(const FsDirectory& dir) const {
    auto listed = QOV_TRY(unordered_entries(dir.descriptor()));
    // The names are ordered through views of them, and each entry then moved once into place.
    // std::string_view compares its bytes as unsigned values, a proper prefix first, as
    // std::string does.
    std::vector<std::pair<std::string_view, std::size_t>> order;
    // The views point into the names in listed, which must stay untouched until the sort is done.
    // A listing of b, a, c becomes (a,1), (b,0), (c,2).
    order.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) order.emplace_back(listed[i].name, i);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FsDirectoryEntry> entries;
    entries.reserve(listed.size());
    // Only the index is used here: once an entry has been moved out, the view of its name may no
    // longer hold the name.
    for (const auto& [name, at] : order) entries.push_back(std::move(listed[at]));
    return entries;
}

IoResult<bool> NativeFileSystem::directory_entry_matches(const FsDirectory& dir, std::string_view name,
                                                         const FsDirectory& expected) const {
    // The name is looked at without following a link, so a link to the expected directory is no
    // match. A missing name is the answer false, while other failures stay errors.
    auto meta = metadata_at(dir, name);
    if (!meta) {
        if (meta.error().kind == IoErrorKind::NotFound) return false;
        return std::unexpected(std::move(meta).error());
    }
    if (meta->kind != FsKind::Directory) return false;
    // Compares device and inode; expected is an open directory, so its inode number cannot pass to
    // another object meanwhile.
    return meta->identity == QOV_TRY(directory_identity(expected));
}

IoResult<bool> NativeFileSystem::file_entry_matches(const FsDirectory& dir, std::string_view name,
                                                    const FsFile& expected) const {
    auto meta = metadata_at(dir, name);
    if (!meta) {
        if (meta.error().kind == IoErrorKind::NotFound) return false;
        return std::unexpected(std::move(meta).error());
    }
    // The kind is tested first, so a name that now holds a directory or a link answers false
    // without asking about the expected file.
    if (meta->kind != FsKind::File) return false;
    return meta->identity == QOV_TRY(file_identity(expected));
}

// Three outcomes: a guard when the lock was taken, an empty optional when another holder has it,
// and an error for anything else. LOCK_NB makes the call return at once instead of waiting.
IoResult<std::optional<FsLockGuard>> NativeFileSystem::try_lock_file(const FsFile& file) const {
    auto locked = file.handle()->run([](int fd) -> IoResult<bool> {
        // An flock belongs to the open file description, so a second opening of the same file
        // conflicts even within one process.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        IoError error = IoError::last_os_error();
        if (host::lock_held_elsewhere(error)) return false;
        return io_fail(std::move(error));
    });
    if (!locked) return std::unexpected(std::move(locked).error());
    if (!*locked) return std::optional<FsLockGuard>{};
    // Made after the mutex is released: the guard's own release takes that mutex.
    return std::optional<FsLockGuard>{FsLockGuard{Lock(file.handle())}};
}

IoResult<bool> NativeFileSystem::lock_held_elsewhere(const FsFile& file) const {
    return file.handle()->run([](int fd) -> IoResult<bool> {
        // A shared request is refused only by an exclusive lock, so other shared holders count as
        // not held. The probe is dropped at once, and the answer holds only for that moment:
        // another process may take the lock right after it.
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            return false;
        }
        IoError error = IoError::last_os_error();
        if (host::lock_held_elsewhere(error)) return true;
        return io_fail(std::move(error));
    });
}

IoResult<void> NativeFileSystem::rename_at(const FsDirectory& from_dir, std::string_view from_name,
                                           const FsDirectory& to_dir, std::string_view to_name,
                                           bool no_replace) const {
    QOV_TRY(component(from_name));
    QOV_TRY(component(to_name));
    const std::string from(from_name);
    const std::string to(to_name);
    if (no_replace) return host::rename_no_replace_at(from_dir.descriptor(), from.c_str(), to_dir.descriptor(), to.c_str());
    // Both directories must be on one filesystem; otherwise the call fails and nothing is copied.
    if (::renameat(from_dir.descriptor(), from.c_str(), to_dir.descriptor(), to.c_str()) != 0) return io_fail_errno();
    return {};
}

// Reads straight into the result, asking for as much as it has room for and doubling the room
// when a read fills it: a merge record of a few hundred kilobytes, read back several times per
// step, took dozens of small reads each copied out of a chunk.
IoResult<Bytes> NativeFileSystem::read_all(const FsFile& file) const {
    // A 40000-byte file fills 16384, then 32768, then reaches 40000 within 65536; the next read
    // gives 0 and the result is cut to 40000.
    Bytes out(16384);
    std::size_t filled = 0;
    for (;;) {
        // There must be room before each read: a read into an empty span returns 0, which would be
        // taken for the end of the file and cut the result short.
        if (filled == out.size()) out.resize(out.size() * 2);
        auto count = read_at(file, filled, std::span<std::uint8_t>(out).subspan(filled));
        if (!count) {
            // An interrupted read delivered nothing, so the same range is asked for again.
            if (count.error().kind == IoErrorKind::Interrupted) continue;
            return std::unexpected(std::move(count).error());
        }
        if (*count == 0) {
            out.resize(filled);
            return out;
        }
        filled += *count;
    }
}

// Writes from offset 0 and does not shorten the file, so older content beyond the new bytes stays.
// On a failure, the part already written stays too. Empty input writes nothing and succeeds.
IoResult<void> NativeFileSystem::write_all(const FsFile& file, std::span<const std::uint8_t> bytes) const {
    std::uint64_t offset = 0;
    while (!bytes.empty()) {
        auto count = write_at(file, offset, bytes);
        if (!count) {
            if (count.error().kind == IoErrorKind::Interrupted) continue;
            return std::unexpected(std::move(count).error());
        }
        // No progress without an error would repeat forever, so it is reported as a failure.
        if (*count == 0) return io_fail(IoError::bare(IoErrorKind::WriteZero));
        // Offset and remainder move together: if 60 of 100 bytes are written, the next call writes
        // the last 40 at offset 60.
        offset += *count;
        bytes = bytes.subspan(*count);
    }
    return {};
}

}  // namespace qov_core::filesystem::native
