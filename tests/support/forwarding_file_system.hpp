#pragma once

// The base of the file-system test doubles, as LevelDB's EnvWrapper: every operation is forwarded
// to a wrapped file system, and a double overrides only what it hooks.
//
// Three kinds of hook point:
// - `before` sees every call first, with the operation and the places it names, and may refuse it
//   with an error in place of doing it: one place for doubles that log or break steps;
// - `after` sees every call that `before` let through, once the wrapped file system has done it
//   (whatever its result), so a double can act right after an effect;
// - a double that must act on an operation's own typed result overrides that operation and calls
//   the base's to do the work.
//
// Every file and directory handle a wrapper returns carries the wrapper, not the wrapped file
// system, so operations made later through a handle's own file_system() pass the hooks too. A
// handle holds its file system by shared pointer, so a wrapper is only ever made by make().

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "filesystem/file_system.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_test {

// The names the operation list uses, for the wrappers in this namespace.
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
using qov_core::filesystem::FsTimestamp;
using qov_core::filesystem::FsVolumeDescription;
using qov_core::filesystem::IoError;
using qov_core::filesystem::IoResult;
using qov_core::filesystem::PublicationCheck;
namespace facts = qov_core::filesystem::facts;

// Each operation of the FileSystem interface.
enum class FileSystemOperation : std::uint8_t {
#define QOV_FS_OPERATION_ENUMERATOR(result, name, parameters, arguments) name,
    QOV_FILE_SYSTEM_OPERATIONS(QOV_FS_OPERATION_ENUMERATOR)
#undef QOV_FS_OPERATION_ENUMERATOR
};

// One call as `before` and `after` see it.
struct FileSystemCall {
    FileSystemOperation operation;
    std::string_view name;                     // the operation's name: "rename"
    std::vector<std::filesystem::path> paths;  // its whole-path arguments in order: from, then to
    // Every place it names, in order, as whole paths: a whole-path argument as given; an open
    // directory or file as the kernel names its descriptor; a name within a directory joined to
    // that directory's path. For logs only: a handle's path can have moved since it was opened.
    // Empty when the wrapper does not look at the places of such a call (names_places).
    std::vector<std::string> places;
};

class ForwardingFileSystem : public FileSystem, public std::enable_shared_from_this<ForwardingFileSystem> {
protected:
    // Only make() can name this, so that every wrapper is held by a shared pointer.
    struct Made {
        explicit Made() = default;
    };

public:
    template <class Wrapper, class... Arguments>
    static std::shared_ptr<Wrapper> make(Arguments&&... arguments) {
        return std::make_shared<Wrapper>(Made{}, std::forward<Arguments>(arguments)...);
    }

    // Forwards to `target`: the native file system unless a test wraps another.
    explicit ForwardingFileSystem(Made, std::shared_ptr<const FileSystem> target =
                                            qov_core::filesystem::native::NativeFileSystem::shared())
        : target_(std::move(target)) {}

    QOV_FILE_SYSTEM_OPERATIONS(QOV_FILE_SYSTEM_OVERRIDE)

protected:
    // Runs before every operation; an error is returned in its place and the wrapped file system
    // never sees the call. support_profile, which cannot fail, must not be refused.
    virtual std::optional<IoError> before(const FileSystemCall& call) const;
    // Runs after every operation that `before` let through, once it is done.
    virtual void after(const FileSystemCall& call) const;
    // Whether `before` and `after` look at the places of a call of `operation`: naming an open
    // handle asks the kernel for its path, which is wasted on calls nobody looks at. `paths`
    // are always there.
    virtual bool names_places(FileSystemOperation operation) const;
    // The file system that does an operation `before` let through: the wrapped one unless a double
    // hands some operations elsewhere.
    virtual const FileSystem& target_of(FileSystemOperation operation) const;

    // A handle of the wrapped file system, made to carry this wrapper.
    IoResult<FsDirectory> adopt(IoResult<FsDirectory> dir) const;
    IoResult<FsFile> adopt(IoResult<FsFile> file) const;

private:
    template <class Result>
    Result carried(Result result) const {
        if constexpr (std::is_same_v<Result, IoResult<FsFile>> || std::is_same_v<Result, IoResult<FsDirectory>>) {
            return adopt(std::move(result));
        } else {
            return result;
        }
    }

    std::shared_ptr<const FileSystem> target_;
};

}  // namespace qov_test
