#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::artifact {

// Every file the system writes into a workspace as a whole goes through a temporary file that is
// flushed, renamed over the target and followed by a flush of the directory, so a reader (or a
// restart after a crash) sees the old file or the new one, never a part. The temporary lies beside
// its target, except for a target in a workspace root's configuration directory, whose temporary
// lies in that root's qov.conf/.tmp (conf_staging_directory): the root repository tracks qov.conf,
// and a temporary a killed writer left there would be the next `git add`'s.
//
// The write is split in two so that several files can be staged first and published later in
// an order the caller chooses.

// The process-wide sequence that keeps temporary names of one process apart; never reset.
inline std::atomic<std::uint64_t> TEMP_SEQ{0};

// "{file name}.{process id}.{sequence}.tmp", the name of a target's temporary.
std::string temporary_name(std::string_view file_name, std::uint32_t process_id, std::uint64_t sequence);

// A name that temporary_name made, taken apart.
struct TemporaryName {
    std::string_view file_name;
    std::uint32_t process_id = 0;
    std::uint64_t sequence = 0;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view name);

// Whether the process that made a temporary file has ended, so that nobody will publish the file.
// A process id in use again counts as running: such a file is kept, never wrongly removed.
bool writer_has_ended(std::uint32_t process_id);

// The temporary files in `directory` whose writers have ended, by name. A process killed between
// staging and publishing leaves one behind.
std::vector<std::string> abandoned_temporaries_in(const filesystem::FileSystem& fs,
                                                  const std::filesystem::path& directory);

// For the directory of a target, the directory its temporary is staged in when that is not the
// target's own: <root>/qov.conf/.tmp for qov.conf itself and its markers and snapshots directories
// below a root (the path up to them). The rename from there stays on one file system.
std::optional<std::filesystem::path> conf_staging_directory(const std::filesystem::path& directory);

// The ModelError of an I/O failure: IoError with the failure's text, nothing else.
ModelError io_error(const filesystem::IoError& error);
// The same with the file it failed on after the text, which names none (as the manifest's read
// gives it), so that a front end can say which file it was.
ModelError io_error(const filesystem::IoError& error, const std::filesystem::path& path);

// The metadata of the object itself, a final link not followed; none when nothing is there. Any
// other failure is io_error.
Result<std::optional<filesystem::FsMetadata>> metadata_if_present(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& path);

// Whether the bytes read are exactly the text's. Compared as one block: a byte-by-byte loop over a
// workspace's lock (tens of kilobytes, asked at every step of a rollback) showed in profiles.
inline bool same_bytes(const filesystem::Bytes& bytes, std::string_view text) {
    return bytes.size() == text.size() && (text.empty() || std::memcmp(bytes.data(), text.data(), text.size()) == 0);
}

// Creates the target's missing parent directories (and its staging directory, for a target in
// qov.conf), then writes, flushes and closes a new temporary file there. Gives the temporary
// file's path, which the caller owns until it hands it to publish_staged (a staged file never
// published stays on disk). A failure after the temporary file was created removes it again.
Result<std::filesystem::path> stage_durably(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes);

// Renames a staged file over its target, replacing it atomically. On failure the staged file
// is removed (unless the caller keeps it) and the target is untouched. After the rename, the
// abandoned temporary files of the target's directory and of its staging directory are removed
// (see abandoned_temporaries_in), so a killed writer's leftovers last only until the next write
// there. Those of the configuration-integrity marker prove an interrupted configuration
// publication (conf_write.hpp) and stay until the marker itself is written, which also
// supersedes the ones this process kept.
enum class OnRenameFailure : std::uint8_t { Discard, Keep };
Result<void> rename_staged(const filesystem::FileSystem& fs, const std::filesystem::path& staged,
                           const std::filesystem::path& target,
                           OnRenameFailure on_failure = OnRenameFailure::Discard);

// Flushes the directory that holds the target, and the staging directory its temporary was
// renamed out of when that is another, so that the rename is durable. A failure is reported
// (the first, after both were tried): the target then holds its new bytes, but they may not
// survive a crash.
Result<void> flush_parent(const filesystem::FileSystem& fs, const std::filesystem::path& target);

// rename_staged, then flush_parent.
Result<void> publish_staged(const filesystem::FileSystem& fs, const std::filesystem::path& staged,
                            const std::filesystem::path& target);

// stage_durably and publish_staged for one file.
Result<void> write_atomic_bytes_in(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes);
Result<void> write_atomic_in(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                             std::string_view text);

// The bytes as text, or an InvalidData I/O failure that describes the first invalid UTF-8
// sequence ("invalid utf-8 sequence of 1 bytes from index 3").
filesystem::IoResult<std::string> utf8_text(std::span<const std::uint8_t> bytes);

// The whole file as UTF-8 text. A missing file, any read failure and invalid UTF-8 are IoError.
Result<std::string> read_to_string_in(const filesystem::FileSystem& fs, const std::filesystem::path& path);

}  // namespace qov_core::artifact
