/*
 * Wraps POSIX calls on metadata files and reports each failure as a value that carries the errno
 * read right after the call. `publish` ties the helpers together in a fixed order: the temporary
 * file is written and flushed, renamed over the target, then the parent directory is flushed.
 * Calls made through `through` have their result and errno read only after it returns, so the seam
 * must leave both as the call set them. The state shared between calls is the atomic `SEQUENCE`,
 * which keeps concurrent publishes on separate temporary files.
 */
#include "family_store_publish.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "call_seam.hpp"
#include "family_model_text.hpp"

namespace qov_family_store::publish {

namespace {

using qov_call_seam::Call;
using qov_call_seam::through;

// Closes a descriptor once; a close error after a flush changes nothing the store reports.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    void close() {
        // The -1 stored afterwards turns a second close into a no-op; closing the same number
        // twice could hit a descriptor another thread has opened since.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A full flush: on macOS only F_FULLFSYNC reaches the medium.
int full_flush(int fd) {
#ifdef __APPLE__
    int result;
    do {
        result = ::fcntl(fd, F_FULLFSYNC);
    } while (result < 0 && errno == EINTR);
    return result;
#else
    return ::fsync(fd);
#endif
}

// A byte that does not decode comes back as U+FFFD with length 1. A genuine U+FFFD in the text
// takes three bytes, so it has length 3 and passes.
bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = qov_family_model::text::decode_at(text, at);
        if (decoded.character == 0xFFFD && decoded.length == 1) return false;
        at += decoded.length;
    }
    return true;
}

// `write` may take fewer bytes than offered: of 10 bytes with 4 taken, the next call starts at
// offset 4 and offers 6. Empty input returns 0 without a write.
int write_whole(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A failure after the open leaves the temporary file on disk; `publish` unlinks it.
OsResult<void> write_temporary(const std::string& temporary, std::string_view bytes) {
    const int fd = through(Call{"create_file", temporary, {}}, [&] {
        // `O_TRUNC` empties a leftover of the same name, possible when an earlier process had the
        // same pid.
        return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    });
    if (fd < 0) return std::unexpected(OsFailure::last());
    Descriptor file(fd);
    if (through(Call{"write_all", temporary, {}}, [&] { return write_whole(fd, bytes); }) < 0) {
        // The errno is copied into the result before `file` is destroyed, so the close cannot
        // replace it.
        return std::unexpected(OsFailure::last());
    }
    if (through(Call{"sync_file", temporary, {}}, [&] { return full_flush(fd); }) < 0) {
        return std::unexpected(OsFailure::last());
    }
    return {};
}

// A rename changes the directory, not the file, so the new entry is durable only once the
// directory itself is flushed.
OsResult<void> flush_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsFailure::last());
    Descriptor handle(fd);
    if (through(Call{"sync_directory", directory, {}}, [&] { return full_flush(fd); }) < 0) {
        return std::unexpected(OsFailure::last());
    }
    return {};
}

}  // namespace

std::string os_error_text(int error) {
    char buffer[256];
    // The GNU form returns the description, which may or may not live in the buffer.
    const char* description = strerror_r(error, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error);
}

std::string OsFailure::text() const { return message.empty() ? os_error_text(error) : message; }

// Must run directly after the failed call, since any later library call may overwrite errno.
OsFailure OsFailure::last() { return OsFailure{errno, {}}; }

OsResult<FileState> file_state(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as absent. A path that runs through a regular file gives ENOTDIR and
        // is reported as a failure.
        if (errno == ENOENT) return FileState::Absent;
        return std::unexpected(OsFailure::last());
    }
    // Because of `lstat`, a symbolic link is `Other`, even when it points to a regular file or to
    // nothing.
    return S_ISREG(st.st_mode) ? FileState::Regular : FileState::Other;
}

OsResult<void> ensure_metadata_directory(const std::filesystem::path& directory) {
    // Creating first and looking only on EEXIST leaves no gap between check and creation: two
    // processes racing here both succeed.
    if (through(Call{"create_directory", directory.native(), {}},
                [&] { return ::mkdir(directory.c_str(), 0777); }) == 0) {
        return {};
    }
    if (errno != EEXIST) return std::unexpected(OsFailure::last());
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(OsFailure::last());
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsFailure{
        ENOTDIR, fmt::format("{} is not a directory, so the family metadata cannot live there", directory.string())});
}

OsResult<bool> remove(const std::filesystem::path& path) {
    if (through(Call{"remove_file", path.native(), {}}, [&] { return ::unlink(path.c_str()); }) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(OsFailure::last());
}

// Name "a.json", pid 42 and sequence 0 give ".a.json.tmp.42.0".
std::string temporary_name(std::string_view name, long pid, std::uint64_t sequence) {
    return fmt::format(".{}.tmp.{}.{}", name, pid, sequence);
}

std::expected<void, PublishFailure> publish(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path parent = path.parent_path();
    if (!path.has_parent_path()) {
        return std::unexpected(PublishFailure{{EINVAL, "a metadata file always has a parent directory"}});
    }
    const std::string name = path.filename().native();
    // A path ending in a slash has an empty filename and is refused here.
    if (name.empty() || name == "." || name == ".." || !is_utf8(name)) {
        return std::unexpected(PublishFailure{{EINVAL, "a metadata file always has a UTF-8 name"}});
    }
    // The pid separates processes and the sequence separates calls within one, so two publishes of
    // the same path never write into each other's temporary file.
    const std::uint64_t sequence = SEQUENCE.fetch_add(1);
    const std::string temporary = (parent / temporary_name(name, static_cast<long>(::getpid()), sequence)).native();
    // The failure is passed in already captured, so the unlink cannot disturb its errno. After a
    // successful rename the temporary name is gone and the unlink finds nothing, which is ignored.
    const auto fail = [&](OsFailure failure, bool after_rename) {
        (void)through(Call{"remove_file", temporary, {}}, [&] { return ::unlink(temporary.c_str()); });
        return std::unexpected(PublishFailure{std::move(failure), after_rename});
    };
    // The contents must be flushed before the rename; otherwise a crash could leave the final name
    // on a file whose bytes never reached the disk.
    if (auto written = write_temporary(temporary, bytes); !written) return fail(written.error(), false);
    if (through(Call{"rename", temporary, path.native()},
                [&] { return ::rename(temporary.c_str(), path.c_str()); }) != 0) {
        return fail(OsFailure::last(), false);
    }
    if (auto flushed = flush_directory(parent.native()); !flushed) return fail(flushed.error(), true);
    return {};
}

std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReadFailure{OsFailure::last()});
    Descriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{OsFailure::last()});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A size refusal carries error 0 and a non-zero `too_large`, which is how a caller tells it
    // from a failed call.
    if (size > limit) return std::unexpected(ReadFailure{{}, size});
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    char spill[4096];
    // Reads fill `bytes` first and go to `spill` once it is full. With size 10, limit 12 and a
    // file grown to 20, the spill read brings `done` to 20 and the file is refused, `too_large`
    // being the bytes read so far.
    for (;;) {
        // A file that grew since its size was taken is read up to one byte past the limit.
        char* into = done < bytes.size() ? bytes.data() + done : spill;
        const std::size_t room = done < bytes.size() ? bytes.size() - done : sizeof spill;
        const ssize_t n = ::read(fd, into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ReadFailure{OsFailure::last()});
        if (n == 0) break;
        if (into == spill) bytes.append(spill, static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
        if (done > limit) return std::unexpected(ReadFailure{{}, done});
    }
    // A file that shrank after `fstat` ends early; this drops the zero bytes left over from the
    // first resize.
    bytes.resize(done);
    return bytes;
}

OsResult<std::filesystem::path> canonical(const std::filesystem::path& path) {
    // With a null buffer `realpath` allocates the result with `malloc`, so it has to go back
    // through `free`. Every component must exist, or the call fails.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(OsFailure::last());
    std::filesystem::path out(resolved);
    ::free(resolved);
    return out;
}

}  // namespace qov_family_store::publish
