/*
 * Each operation in the QOV_FILE_SYSTEM_OPERATIONS list gets a generated body here: it describes
 * the call as a FileSystemCall, asks `before`, forwards to the file system `target_of` picks,
 * rewraps a returned handle and then tells `after`. The helpers above the macro are chosen by
 * argument or result type, so one body fits the whole list. Unless a double overrides them, the
 * hooks refuse nothing and do nothing.
 */
#include "support/forwarding_file_system.hpp"

#include <fcntl.h>

#include <stdexcept>
#include <string>

namespace qov_test {

using qov_core::filesystem::FsFactError;
using qov_core::filesystem::io_fail_errno;

namespace {

// The path the kernel gives an open descriptor, or a placeholder when it gives none.
std::string descriptor_path(int fd) {
    // The error_code overload keeps a failed lookup from throwing; descriptor 7 then gives "<fd
    // 7>".
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "<fd " + std::to_string(fd) + ">" : path.string();
}

std::string file_path(const FsFile& file) {
    return file.handle()->run([](int fd) { return descriptor_path(fd); },
                              [](const IoError&) { return std::string("<poisoned file>"); });
}

// The whole-path arguments, which every call keeps.
template <class Argument>
void add_whole_path(FileSystemCall& call, const Argument& argument) {
    if constexpr (std::is_same_v<Argument, std::filesystem::path>) call.paths.push_back(argument);
}

// The places, which only a wrapper that looks at them asks for.
void add_place(FileSystemCall& call, const std::filesystem::path& path) { call.places.push_back(path.string()); }
void add_place(FileSystemCall& call, const FsDirectory& dir) {
    call.places.push_back(descriptor_path(dir.descriptor()));
}
void add_place(FileSystemCall& call, const FsFile& file) { call.places.push_back(file_path(file)); }
// A name joins the place before it: a directory at /tmp/a followed by the name "b" gives the
// single place "/tmp/a/b". With no place before it, the name stands alone.
void add_place(FileSystemCall& call, std::string_view name) {
    if (call.places.empty()) {
        call.places.emplace_back(name);
    } else {
        call.places.back() += "/";
        call.places.back() += name;
    }
}
void add_place(FileSystemCall& call, const FsPublicationSource& source) {
    call.places.push_back(descriptor_path(source.directory.descriptor()) + "/" + std::string(source.name));
}
// Takes the arguments that name no place. The plain overloads win only on an exact type: a
// std::string would land here rather than convert to std::string_view, and would leave no place.
template <class Argument>
void add_place(FileSystemCall&, const Argument&) {}

template <class... Arguments>
FileSystemCall describe(bool with_places, FileSystemOperation operation, std::string_view name,
                        const Arguments&... arguments) {
    FileSystemCall call{operation, name, {}, {}};
    (add_whole_path(call, arguments), ...);
    // The comma fold runs left to right, which joining a name to its directory relies on.
    if (with_places) (add_place(call, arguments), ...);
    return call;
}

// What an operation returns when `before` refuses it, in the operation's own result type.
template <class Result>
Result refused(const FileSystemCall& call, IoError error) {
    if constexpr (std::is_same_v<Result, FsDirectoryNames>) {
        // A listing reports errors through its elements, so the refusal is its only element: the
        // first pull gives the error, the second gives nullopt and ends the listing.
        return FsDirectoryNames([error, done = false]() mutable -> std::optional<IoResult<std::string>> {
            if (std::exchange(done, true)) return std::nullopt;
            return IoResult<std::string>(std::unexpected(error));
        });
    } else if constexpr (std::is_same_v<Result, std::uint8_t>) {
        // A plain number has no error side, so the refusal can only surface as an exception.
        throw std::logic_error(std::string(call.name) + " cannot fail, yet a test refused it: " + error.text());
    } else if constexpr (std::is_same_v<typename Result::error_type, FsFactError>) {
        return std::unexpected(FsFactError::io(call.name, std::move(error)));
    } else {
        return std::unexpected(std::move(error));
    }
}

}  // namespace

std::optional<IoError> ForwardingFileSystem::before(const FileSystemCall&) const { return std::nullopt; }

void ForwardingFileSystem::after(const FileSystemCall&) const {}

bool ForwardingFileSystem::names_places(FileSystemOperation) const { return true; }

const FileSystem& ForwardingFileSystem::target_of(FileSystemOperation) const { return *target_; }

// The new handle gets a duplicate descriptor of its own, independent of the one `dir` holds;
// close-on-exec keeps it out of programs the test starts. An error passes through unchanged.
IoResult<FsDirectory> ForwardingFileSystem::adopt(IoResult<FsDirectory> dir) const {
    if (!dir) return dir;
    const int fd = ::fcntl(dir->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return io_fail_errno();
    return FsDirectory(shared_from_this(), fd);
}

// Reuses the same handle without a second descriptor; only the file system attached to it changes.
IoResult<FsFile> ForwardingFileSystem::adopt(IoResult<FsFile> file) const {
    if (!file) return file;
    return FsFile(file->handle(), shared_from_this());
}

// An operation's argument list `(a, b)` as `, a, b`; `()` as nothing.
#define QOV_FS_MORE_ARGUMENTS(...) __VA_OPT__(, ) __VA_ARGS__

// `call` is built before the operation runs, so `after` sees the places as they were named
// beforehand, even if the operation moved them. `carried` comes before `after`, so a returned
// handle already belongs to the wrapper when that hook acts.
#define QOV_FS_FORWARD(result, name, parameters, arguments)                                               \
    result ForwardingFileSystem::name parameters const {                                                  \
        constexpr FileSystemOperation operation = FileSystemOperation::name;                              \
        const FileSystemCall call =                                                                       \
            describe(names_places(operation), operation, #name QOV_FS_MORE_ARGUMENTS arguments);          \
        if (auto refusal = before(call)) return refused<result>(call, std::move(*refusal));               \
        auto done = carried(target_of(operation).name arguments);                                         \
        after(call);                                                                                      \
        return done;                                                                                      \
    }

QOV_FILE_SYSTEM_OPERATIONS(QOV_FS_FORWARD)

#undef QOV_FS_FORWARD
#undef QOV_FS_MORE_ARGUMENTS

}  // namespace qov_test
