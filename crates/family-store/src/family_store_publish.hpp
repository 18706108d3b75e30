#pragma once

// The family store's system calls on metadata paths: the status of a path, its metadata
// directory, a removal, and the durable write of a whole file. Each call that changes the disk
// goes through the call seam, so the crash driver can fail it or stop the process around it.
// Every open is close-on-exec; no open refuses a link, so readers check a path's status first.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qov_family_store::publish {

// A failed system call: its error number and, for the failures the store words itself, the text.
struct OsFailure {
    int error = 0;
    std::string message;

    // The message, else the system's text of the error number and "(os error {n})".
    std::string text() const;
    static OsFailure last();  // errno
};

template <class T>
using OsResult = std::expected<T, OsFailure>;

// "{description} (os error {n})".
std::string os_error_text(int error);

// What stands at a path, its final link not followed.
enum class FileState { Absent, Regular, Other };
OsResult<FileState> file_state(const std::filesystem::path& path);

// Creates the one directory (mode 0777 before the umask; no parents). One that stands already
// must be a directory, not a link to one: else ENOTDIR "{} is not a directory, so the family
// metadata cannot live there".
OsResult<void> ensure_metadata_directory(const std::filesystem::path& directory);

// Unlinks the path: true when it was removed, false when it was already absent.
OsResult<bool> remove(const std::filesystem::path& path);

// Numbers the temporary files of the whole process, from 0; never reset.
inline std::atomic<std::uint64_t> SEQUENCE{0};

// The sibling ".{name}.tmp.{pid}.{seq}" that `publish` writes first.
std::string temporary_name(std::string_view name, long pid, std::uint64_t sequence);

struct PublishFailure {
    OsFailure failure;
    // The rename was done and the directory flush after it failed: the new file stands.
    bool after_rename = false;
};

// Writes the bytes durably: a sibling temporary file written whole and flushed, renamed over the
// path (a directory there fails the rename), then the directory flushed. A failure removes the
// temporary file and leaves the path as it was, unless the failure is the final directory flush,
// which comes after the rename.
std::expected<void, PublishFailure> publish(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole regular file at the path, refusing it when it holds more than `limit` bytes:
// the size is taken from the open file before anything is read. `too_large` receives the size.
struct ReadFailure {
    OsFailure failure;
    std::uint64_t too_large = 0;  // non-zero: the file's size, over the limit
};
std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// The canonical absolute form of a path (realpath).
OsResult<std::filesystem::path> canonical(const std::filesystem::path& path);

}  // namespace qov_family_store::publish
