#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov_core::filesystem {

using Bytes = std::vector<std::uint8_t>;

// The category of an I/O failure, as callers test it ("did the name exist?").
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// The fixed description of a kind, used as the text of an error that carries nothing else.
std::string_view io_error_kind_description(IoErrorKind kind);

// The kind's name as declared, as debug renderings show it.
std::string_view io_error_kind_name(IoErrorKind kind);

// The operating system's description of an error number.
std::string os_error_description(int error_number);

// The kind of an operating-system error number.
IoErrorKind io_error_kind_of_errno(int error_number);

// An I/O failure: a kind and either the operating system's error number, or a fixed message,
// or nothing more.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::optional<int> os_error;
    std::optional<std::string> message;

    static IoError from_errno(int error_number);
    // The calling thread's current errno.
    static IoError last_os_error();
    static IoError bare(IoErrorKind kind) { return IoError{kind, std::nullopt, std::nullopt}; }
    static IoError with_message(IoErrorKind kind, std::string message) {
        return IoError{kind, std::nullopt, std::move(message)};
    }

    // "{system description} (os error {n})", the message, or the kind's description.
    std::string text() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<IoError> io_fail_errno() { return std::unexpected(IoError::last_os_error()); }

}  // namespace qov_core::filesystem
