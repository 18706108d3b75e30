#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/facts.hpp"
#include "filesystem/file_handle.hpp"
#include "filesystem/io_error.hpp"
#include "filesystem/names.hpp"
#include "filesystem/lock.hpp"

namespace qov_core::filesystem {

class FileSystem;

enum class FsKind : std::uint8_t { File, Directory, Symlink, Other };

// Who an object is while its filesystem stays mounted.
struct FsIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FsIdentity&, const FsIdentity&) = default;
};

// When an object's content last changed, since the Unix epoch (negative before it).
struct FsTimestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 1'000'000'000
    friend auto operator<=>(const FsTimestamp&, const FsTimestamp&) = default;
};

// Metadata of an object itself, never of a symbolic link's target.
struct FsMetadata {
    FsKind kind = FsKind::Other;
    std::uint64_t len = 0;
    bool executable = false;  // any of the execute bits 0o111
    FsIdentity identity;
    friend bool operator==(const FsMetadata&, const FsMetadata&) = default;
};

struct FsDirectoryEntry {
    std::string name;  // the platform's bytes, not necessarily UTF-8
    FsKind kind = FsKind::Other;
    friend bool operator==(const FsDirectoryEntry&, const FsDirectoryEntry&) = default;
};

enum class FsOpenMode : std::uint8_t { Read, Write, CreateNew, OpenOrCreate };

enum class FsLookupMode : std::uint8_t { Exact, CaseInsensitive };

struct FsVolumeDescription {
    std::optional<std::string> filesystem_type;
    bool remote = false;
    bool is_volatile = false;  // contents do not survive a restart
    friend bool operator==(const FsVolumeDescription&, const FsVolumeDescription&) = default;
};

enum class FsFact : std::uint8_t { PersistentIdentity, LookupMode, RenameDomain };

// Why a platform fact could not be given: a failed step, or a platform that does not say.
struct FsFactError {
    struct Io {
        std::string_view operation;  // a fixed label of the attempted step
        IoError source;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Unsupported {
        FsFact fact;
        std::string detail;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };

    std::variant<Io, Unsupported> value;

    static FsFactError io(std::string_view operation, IoError source) { return {Io{operation, std::move(source)}}; }
    static FsFactError unsupported(FsFact fact, std::string detail) { return {Unsupported{fact, std::move(detail)}}; }

    friend bool operator==(const FsFactError&, const FsFactError&) = default;
};

template <class T>
using FactResult = std::expected<T, FsFactError>;

struct FsPersistentObjectIdentity {
    // Device then inode, each big-endian; valid only while the filesystem stays mounted.
    std::array<std::uint8_t, 16> invocation{};
    facts::FsPersistentIdentity persistent;
    friend bool operator==(const FsPersistentObjectIdentity&, const FsPersistentObjectIdentity&) = default;
};

class FsFile;

// An open directory. It owns its descriptor; a second handle comes only from clone_directory.
class FsDirectory {
public:
    FsDirectory(std::shared_ptr<const FileSystem> fs, int fd) : fs_(std::move(fs)), fd_(fd), serial_(next_serial()) {}
    ~FsDirectory();
    FsDirectory(FsDirectory&& other) noexcept
        : fs_(std::move(other.fs_)), fd_(std::exchange(other.fd_, -1)), serial_(std::exchange(other.serial_, 0)) {}
    FsDirectory& operator=(FsDirectory&& other) noexcept;
    FsDirectory(const FsDirectory&) = delete;
    FsDirectory& operator=(const FsDirectory&) = delete;

    const std::shared_ptr<const FileSystem>& file_system() const { return fs_; }
    int descriptor() const { return fd_; }
    // Names this opening of a directory, never another, for as long as the process runs; 0 once
    // moved from.
    std::uint64_t serial() const { return serial_; }

    // Opens a file of this directory by one name, through the directory's own filesystem.
    IoResult<FsFile> open_file(std::string_view name, FsOpenMode mode) const;
    // Metadata of the entry a relative path of normal components names, following no link.
    IoResult<FsMetadata> entry_metadata(std::string_view relative_path) const;

private:
    static std::uint64_t next_serial();

    std::shared_ptr<const FileSystem> fs_;
    int fd_ = -1;
    std::uint64_t serial_ = 0;
};

// The canonical paths that one step asks for several paths: a path asked again gets the answer it
// got, and a path whose parent was answered in this walk is resolved from that answer by a
// no-follow look at its last component alone, instead of reading every leading component's link
// once more. Whatever that look cannot vouch for (a link, a failure, a "." or ".." name) is
// canonicalised in full, so every answer and every failure is the one canonical_path gives. A
// walk lasts one step: the next check of the same paths starts a walk of its own.
class CanonicalWalk {
public:
    explicit CanonicalWalk(const FileSystem& fs) : fs_(fs) {}

    IoResult<std::filesystem::path> canonical(const std::filesystem::path& path);

private:
    const FileSystem& fs_;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> answered_;
};

// While a scope lives on a thread, the facts of an open directory that cannot change while it
// stays open (its identities and its rename domain, which the volume decides from the same
// kernel answers) are asked of the kernel once per opening, however often the thread asks for
// them. A scope spans reads only: what the process writes between two questions is seen by
// questions asked outside any scope. The outermost scope of a thread holds; an inner one
// changes nothing.
class DirectoryFactsReuse {
public:
    DirectoryFactsReuse();
    ~DirectoryFactsReuse();
    DirectoryFactsReuse(const DirectoryFactsReuse&) = delete;
    DirectoryFactsReuse& operator=(const DirectoryFactsReuse&) = delete;

    // The outermost scope of this thread, or none.
    static DirectoryFactsReuse* active();
    // What was kept for the opening, or none.
    const std::shared_ptr<const void>* find(const FsDirectory& dir) const;
    void keep(const FsDirectory& dir, std::shared_ptr<const void> facts);

private:
    bool outermost_ = false;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const void>>> kept_;
};

// entry_metadata over many paths of one directory: the directories leading to the last path looked
// up stay open, so a run of paths that share their leading directories (sorted paths, as a Git
// index holds them) opens each of those directories once instead of once per path. Each answer is
// what entry_metadata gives for the same path; a directory that could not be opened is tried
// again for the next path.
class FsEntryLookup {
public:
    explicit FsEntryLookup(const FsDirectory& base) : base_(base) {}

    IoResult<FsMetadata> metadata(std::string_view relative_path);
    // The entries of a directory below the base ("" for the base itself), as read_directory_at
    // lists them, reached through the same held directories.
    IoResult<std::vector<FsDirectoryEntry>> entries(std::string_view relative_directory);

private:
    // Holds the first `depth` of `parts` open; the innermost, or the base for none.
    IoResult<const FsDirectory*> hold(const std::vector<PathComponent>& parts, std::size_t depth);

    const FsDirectory& base_;
    std::vector<std::string> names_;  // the leading directories held open, outermost first
    std::vector<FsDirectory> open_;   // open_[k] is names_[0..k] below the base
};

// An open file. Copies share the descriptor (and its mutex); each has its own stream position,
// which only the stream read and write_all below move.
class FsFile {
public:
    FsFile(std::shared_ptr<SharedFileHandle> handle, std::shared_ptr<const FileSystem> fs)
        : handle_(std::move(handle)), fs_(std::move(fs)) {}

    const std::shared_ptr<SharedFileHandle>& handle() const { return handle_; }
    const std::shared_ptr<const FileSystem>& file_system() const { return fs_; }
    std::uint64_t position() const { return position_; }
    void set_position(std::uint64_t position) { position_ = position; }

    // One read at the stream position; 0 at the end of the file.
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // Writes every byte at the stream position, retrying interrupted writes.
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);

private:
    std::shared_ptr<SharedFileHandle> handle_;
    std::shared_ptr<const FileSystem> fs_;
    std::uint64_t position_ = 0;
};

// A held exclusive advisory lock; destroying it releases the lock.
struct FsLockGuard {
    native::Lock lock;
};

// The source of publish_source: an opened object and where it lies.
struct FsPublicationSource {
    const FsFile& file;
    const FsDirectory& directory;
    std::string_view name;
};

// The names of a directory's entries in the platform's order, read while they are consumed.
class FsDirectoryNames {
public:
    using Next = std::function<std::optional<IoResult<std::string>>()>;
    explicit FsDirectoryNames(Next next) : next_(std::move(next)) {}
    // The next name or failure; none once the listing is done.
    std::optional<IoResult<std::string>> next() { return next_ ? next_() : std::nullopt; }

private:
    Next next_;
};

using PublicationCheck = std::function<IoResult<void>()>;

// Every operation of a file system, each listed once as
// X(result, name, (parameters), (arguments)): the interface below, the native file system and the
// test wrappers declare their members from this list, so an operation is added in one place.
#define QOV_FILE_SYSTEM_OPERATIONS(X)                                                                                  \
    /* Whole paths. */                                                                                                 \
    X(IoResult<std::filesystem::path>, canonical_path, (const std::filesystem::path& path), (path))                    \
    X(IoResult<FsMetadata>, metadata, (const std::filesystem::path& path), (path))                                     \
    /* Of the object itself, a final symbolic link not followed. */                                                    \
    X(IoResult<FsTimestamp>, modified_time, (const std::filesystem::path& path), (path))                               \
    X(IoResult<std::filesystem::path>, link_target, (const std::filesystem::path& path), (path))                       \
    X(IoResult<FsKind>, kind, (const std::filesystem::path& path), (path))                                             \
    X(IoResult<FsFile>, create_file, (const std::filesystem::path& path), (path))                                      \
    X(IoResult<FsFile>, open_file, (const std::filesystem::path& path), (path))                                        \
    X(IoResult<Bytes>, read, (const std::filesystem::path& path), (path))                                              \
    X(IoResult<void>, remove_file, (const std::filesystem::path& path), (path))                                        \
    X(IoResult<void>, remove_directory, (const std::filesystem::path& path), (path))                                   \
    X(IoResult<void>, remove_tree, (const std::filesystem::path& path), (path))                                        \
    X(IoResult<void>, create_directories, (const std::filesystem::path& path), (path))                                 \
    X(IoResult<FsDirectory>, open_directory, (const std::filesystem::path& path), (path))                              \
    X(IoResult<std::vector<FsDirectoryEntry>>, read_directory, (const std::filesystem::path& path), (path))            \
    X(IoResult<void>, rename, (const std::filesystem::path& from, const std::filesystem::path& to, bool no_replace),   \
      (from, to, no_replace))                                                                                          \
    X(IoResult<void>, sync_directory, (const std::filesystem::path& path), (path))                                     \
                                                                                                                       \
    /* Entries of an open directory, each by one name. */                                                              \
    X(IoResult<FsDirectory>, clone_directory, (const FsDirectory& dir), (dir))                                         \
    X(IoResult<FsDirectory>, open_directory_at, (const FsDirectory& dir, std::string_view name), (dir, name))          \
    X(IoResult<void>, create_directory_at, (const FsDirectory& dir, std::string_view name), (dir, name))               \
    X(IoResult<FsFile>, open_file_at, (const FsDirectory& dir, std::string_view name), (dir, name))                    \
    X(IoResult<FsFile>, open_lock_file_at, (const FsDirectory& dir, std::string_view name), (dir, name))               \
    X(IoResult<FsFile>, open_file_for_write_at, (const FsDirectory& dir, std::string_view name), (dir, name))          \
    X(IoResult<FsFile>, create_file_at, (const FsDirectory& dir, std::string_view name), (dir, name))                  \
    X(IoResult<FsFile>, create_private_file_at, (const FsDirectory& dir, std::string_view name), (dir, name))          \
    X(IoResult<FsMetadata>, metadata_at, (const FsDirectory& dir, std::string_view name), (dir, name))                 \
    X(IoResult<void>, remove_file_at, (const FsDirectory& dir, std::string_view name), (dir, name))                    \
    X(IoResult<void>, remove_directory_at, (const FsDirectory& dir, std::string_view name), (dir, name))               \
    X(IoResult<void>, rename_at,                                                                                       \
      (const FsDirectory& from_dir, std::string_view from_name, const FsDirectory& to_dir,                             \
       std::string_view to_name, bool no_replace),                                                                     \
      (from_dir, from_name, to_dir, to_name, no_replace))                                                              \
    X(IoResult<void>, sync_directory_at, (const FsDirectory& dir), (dir))                                              \
    X(IoResult<std::vector<FsDirectoryEntry>>, read_directory_at, (const FsDirectory& dir), (dir))                     \
    X(FsDirectoryNames, directory_names, (const FsDirectory& dir), (dir))                                              \
    X(IoResult<bool>, directory_entry_matches,                                                                         \
      (const FsDirectory& dir, std::string_view name, const FsDirectory& expected),                                    \
      (dir, name, expected))                                                                                           \
    X(IoResult<bool>, file_entry_matches, (const FsDirectory& dir, std::string_view name, const FsFile& expected),     \
      (dir, name, expected))                                                                                           \
                                                                                                                       \
    /* Open files. */                                                                                                  \
    X(IoResult<std::size_t>, read_at, (const FsFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer),      \
      (file, offset, buffer))                                                                                          \
    X(IoResult<std::size_t>, write_at,                                                                                 \
      (const FsFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes),                                 \
      (file, offset, bytes))                                                                                           \
    /* The whole content from offset 0, whatever the stream position. */                                               \
    X(IoResult<Bytes>, read_all, (const FsFile& file), (file))                                                         \
    /* Every byte from offset 0, whatever the stream position. */                                                      \
    X(IoResult<void>, write_all, (const FsFile& file, std::span<const std::uint8_t> bytes), (file, bytes))             \
    X(IoResult<std::uint64_t>, file_len, (const FsFile& file), (file))                                                 \
    X(IoResult<void>, set_len, (const FsFile& file, std::uint64_t len), (file, len))                                   \
    X(IoResult<void>, sync_file, (const FsFile& file), (file))                                                         \
    X(IoResult<FsMetadata>, file_metadata, (const FsFile& file), (file))                                               \
    /* None when another open file description holds the lock, in this process or another. */                          \
    X(IoResult<std::optional<FsLockGuard>>, try_lock_file, (const FsFile& file), (file))                               \
    /* Whether another open file description holds the exclusive lock, asked without waiting by a */                   \
    /* shared lock let go at once; file must hold no lock of its own. */                                               \
    X(IoResult<bool>, lock_held_elsewhere, (const FsFile& file), (file))                                               \
                                                                                                                       \
    /* Publication. */                                                                                                 \
    X(IoResult<FsFile>, open_publication_source, (const FsDirectory& dir, std::string_view name), (dir, name))         \
    /* Under the source file's mutex: runs verify and, when it passes, renames the source into place. */               \
    /* verify must not use the source file itself. */                                                                  \
    X(IoResult<void>, publish_source,                                                                                  \
      (const FsPublicationSource& source, const FsDirectory& to_dir, std::string_view to_name, bool no_replace,        \
       const PublicationCheck& verify),                                                                                \
      (source, to_dir, to_name, no_replace, verify))                                                                   \
                                                                                                                       \
    /* Identities and platform facts. */                                                                               \
    X(IoResult<FsIdentity>, directory_identity, (const FsDirectory& dir), (dir))                                       \
    X(IoResult<FsIdentity>, file_identity, (const FsFile& file), (file))                                               \
    /* 0 Linux, 1 macOS, 2 Windows. */                                                                                 \
    X(std::uint8_t, support_profile, (), ())                                                                           \
    X(FactResult<FsPersistentObjectIdentity>, persistent_directory_identity, (const FsDirectory& dir), (dir))          \
    X(FactResult<FsPersistentObjectIdentity>, persistent_file_identity, (const FsFile& file), (file))                  \
    X(FactResult<FsLookupMode>, lookup_mode, (const FsDirectory& dir), (dir))                                          \
    /* Equal bytes mean one rename domain. */                                                                          \
    X(FactResult<Bytes>, rename_domain, (const FsDirectory& dir), (dir))                                               \
    X(FactResult<FsVolumeDescription>, describe_volume, (const FsDirectory& dir), (dir))                               \
    X(IoResult<facts::FsLegacyObjectIdentity>, legacy_directory_identity, (const FsDirectory& dir), (dir))             \
    X(IoResult<facts::FsLegacyObjectIdentity>, legacy_file_identity, (const FsFile& file), (file))                     \
    X(IoResult<facts::FsLegacyRenameDomain>, legacy_rename_domain, (const FsDirectory& dir), (dir))                    \
    X(IoResult<Bytes>, legacy_path_identity, (const FsDirectory& dir, std::string_view relative_path),                 \
      (dir, relative_path))

// Declares an operation as the interface's pure virtual member.
#define QOV_FILE_SYSTEM_PURE_VIRTUAL(result, name, parameters, arguments) \
    virtual result name parameters const = 0;
// Declares an operation as an implementation's override.
#define QOV_FILE_SYSTEM_OVERRIDE(result, name, parameters, arguments) result name parameters const override;

// Every file the system reads, writes, renames, locks, flushes or identifies goes through this
// interface. Names are single components (checked with `component` before anything happens) and
// a symbolic link at a name is never followed. Implementations hold no state and serve any
// number of threads. Nothing is flushed to stable storage except by the three sync operations.
// The operations, with what each promises beyond its name, are QOV_FILE_SYSTEM_OPERATIONS above.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    QOV_FILE_SYSTEM_OPERATIONS(QOV_FILE_SYSTEM_PURE_VIRTUAL)
};

}  // namespace qov_core::filesystem
