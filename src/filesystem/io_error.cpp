/*
 * Turns operating-system error numbers into IoError values and those values into text. A failed
 * system call leaves a number in errno; last_os_error reads it, from_errno pairs it with a kind
 * from io_error_kind_of_errno, and text renders the result. Callers can branch on the coarse kind,
 * while the exact number stays in os_error for the message. Nothing here keeps state apart from
 * the thread's errno, which has to be read before another call overwrites it.
 */
#include "filesystem/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qov_core::filesystem {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer); these two
// overloads accept either.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int status, const char* buffer) {
    // A non-zero status means the buffer may hold no usable text, so null sends system_description
    // to its numbered fallback.
    return status == 0 ? buffer : nullptr;
}

// Builds the text in a local buffer and returns it as a std::string, so the copy is made before
// the buffer goes out of scope.
std::string system_description(int error_number) {
    char buffer[256] = {};
    // The return type of strerror_r picks the overload at compile time. In the GNU form the text
    // may lie outside buffer, so the returned pointer has to be used rather than buffer itself.
    const char* text = strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer);
    // Covers both a failed lookup and an empty description, so the result is never blank: with no
    // text for 9999 it is "Unknown error 9999".
    if (text == nullptr || *text == '\0') return fmt::format("Unknown error {}", error_number);
    return text;
}

}  // namespace

// The views refer to string literals, which live for the whole program, so callers may keep them
// without copying.
std::string_view io_error_kind_description(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::NotADirectory: return "not a directory";
        case IoErrorKind::IsADirectory: return "is a directory";
        case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
        case IoErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case IoErrorKind::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case IoErrorKind::StaleNetworkFileHandle: return "stale network file handle";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::StorageFull: return "no storage space";
        case IoErrorKind::NotSeekable: return "seek on unseekable file";
        case IoErrorKind::FilesystemQuotaExceeded: return "filesystem quota exceeded";
        case IoErrorKind::FileTooLarge: return "file too large";
        case IoErrorKind::ResourceBusy: return "resource busy";
        case IoErrorKind::CrossesDevices: return "cross-device link or rename";
        case IoErrorKind::TooManyLinks: return "too many links";
        case IoErrorKind::InvalidFilename: return "invalid filename";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Other: return "other error";
    }
    // Reached when kind holds a value outside the enumerators, such as one cast from an integer.
    // With no default label in the switch, compilers can warn when a new enumerator has no case.
    return "other error";
}

std::string os_error_description(int error_number) { return system_description(error_number); }

// Needs a case for each new enumerator, just as io_error_kind_description does; a kind missing
// here would show up as "Other".
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
        case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::NotSeekable: return "NotSeekable";
        case IoErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
        case IoErrorKind::FileTooLarge: return "FileTooLarge";
        case IoErrorKind::ResourceBusy: return "ResourceBusy";
        case IoErrorKind::CrossesDevices: return "CrossesDevices";
        case IoErrorKind::TooManyLinks: return "TooManyLinks";
        case IoErrorKind::InvalidFilename: return "InvalidFilename";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
    }
    return "Other";
}

// Several numbers can share one kind, so the mapping cannot be reversed. InvalidData, WriteZero
// and UnexpectedEof are never returned here, as no error number maps to them; code that wants them
// must name the kind itself.
IoErrorKind io_error_kind_of_errno(int e) {
    // A switch cannot hold both EAGAIN and EWOULDBLOCK (nor ENOTSUP and EOPNOTSUPP) where the
    // platform gives them one number.
    if (e == EAGAIN || e == EWOULDBLOCK) return IoErrorKind::WouldBlock;
    // Tested ahead of the switch because these would otherwise end in its default and come back as
    // Other.
    if (e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) return IoErrorKind::Unsupported;
    switch (e) {
        case ENOENT: return IoErrorKind::NotFound;
        // Both refusals become one kind; code that must tell EPERM from EACCES has to look at
        // os_error.
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ENOSPC: return IoErrorKind::StorageFull;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        // Any unlisted number, EIO or 0 for example, lands here. from_errno still stores the
        // number, so the text stays specific even though the kind is not.
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int error_number) {
    // Fields are filled in declaration order: kind, os_error, message. Equality compares all
    // three, so errors made from EPERM and EACCES differ although their kinds match.
    return IoError{io_error_kind_of_errno(error_number), error_number, std::nullopt};
}

// Call this straight after the failing call, since cleanup or logging in between may replace
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::text() const {
    // Tests whether a number is present, not its value, so a stored 0 also takes this branch. The
    // number wins over any message: ENOENT on Linux with glibc in the C locale gives "No such file
    // or directory (os error 2)".
    if (os_error) return fmt::format("{} (os error {})", system_description(*os_error), *os_error);
    if (message) return *message;
    // Neither number nor message is set, as with bare(IoErrorKind::TimedOut), which reads "timed
    // out".
    return std::string(io_error_kind_description(kind));
}

}  // namespace qov_core::filesystem
