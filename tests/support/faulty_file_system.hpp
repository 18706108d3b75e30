#pragma once

// The one fault-injecting file system of the tests: the native file system with
// - failures chosen by operation and path, and a log of the whole-path operations that durable
//   writes use (`fail`, `log`);
// - every call's operation name logged, the inode of every directory flushed by handle, and one
//   chosen operation failing with a chosen error, a counted number of times or every time
//   (`call_names`, `flushed_directory_inodes`, `fail_calls`);
// - every mutating call numbered (file and directory creation, write, truncate, flush of a file or
//   a directory, every rename form, publication, removal), and at call N one fault: fail it with
//   EIO without doing it, or stop the process with SIGKILL right before it or right after it, so
//   that no destructor and no flush runs (`at_call`, `mutating_calls`, `mutating_log`); on demand
//   the reads of file content are numbered among them (`number_reads`);
//   tests/support/crash_driver.hpp runs an operation once per N in a forked child;
// - fact overrides, so a test can stand on a volume the machine does not have: persistent
//   identities and rename domains from the real handle with a fixed non-zero filesystem UUID per
//   device, legacy identities refused, a chosen lookup mode (for every directory or per directory),
//   a chosen rename domain per directory, a chosen volume description;
// - crash points: as the CrashPoints of a backend (Git2Repository::make_over), each effect that
//   bypasses the file system (a commit, an index or ref write, a checkout, a stash) is numbered
//   among the mutating calls under its label, and a stop at its number kills the process right
//   after it (it has happened by then; EIO enumerations leave crash points unnumbered);
// - the call seam of the components that make their own system calls (the family store, the tree
//   remover): once installed (qov_call_seam::install; the crash driver installs it in each child),
//   each call through the seam is numbered among the mutating calls and meets the armed fault like
//   one, and a hook runs between a component's look at a place and the call that acts on it;
// - race hooks where another process could act between two steps of the runtime lease: after a
//   lock file is opened, after a file is locked, in place of a file creation or of a lock answer;
//   and where a writer could change a file under a reader: before any call, right after a file's
//   length is taken; and a faked file length;
// - no flush reaches the disk: every flush is numbered, logged, broken and answered as the native
//   file system answers it (a closed handle or a missing directory still fails), but the kernel is
//   never asked to write anything out. The faults model the death of a process, which loses
//   nothing a flush would keep, and waiting for the disk took much of the crash tests' time.
//
// Every handle it hands out carries it (see ForwardingFileSystem), so calls made later through a
// handle's own file_system() are numbered, logged, broken and hooked too. Set faults, overrides
// and hooks before the code under test runs; the numbering and the logs are safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_seam.hpp"
#include "operation/operation_services.hpp"
#include "support/forwarding_file_system.hpp"

namespace qov_test {

// What happens to the chosen mutating call.
enum class CallFault : std::uint8_t {
    Fail,        // returns EIO and never reaches the disk
    StopBefore,  // the process dies with SIGKILL before the call reaches the disk
    StopAfter,   // the call is done, then the process dies with SIGKILL before it returns
};

// One numbered mutating call, as the log keeps it.
struct MutatingCall {
    std::uint64_t number = 0;  // 1 for the first mutating call
    std::string operation;     // "rename_at"
    std::string places;        // the places the call names, " -> " between two
    bool crash_point = false;  // a labelled effect that bypasses the file system, its label as operation
    friend bool operator==(const MutatingCall&, const MutatingCall&) = default;
};

class FaultyFileSystem final : public ForwardingFileSystem,
                               public qov_core::git::CrashPoints,
                               public qov_call_seam::Seam {
public:
    enum class Op { CreateDirectories, CreateFile, WriteAll, SyncFile, Rename, SyncDirectory, Read, RemoveFile };

    using ForwardingFileSystem::ForwardingFileSystem;
    static std::shared_ptr<FaultyFileSystem> make() { return ForwardingFileSystem::make<FaultyFileSystem>(); }
    // One standing on an admitted disk: made with substitute_filesystem_uuid().
    static std::shared_ptr<FaultyFileSystem> on_admitted_volume();

    // --- Failures by operation and path.

    // Every later call of `op` whose path contains `path_part` (the destination for a rename;
    // any call for the file operations WriteAll and SyncFile, which have no path) fails with
    // `error` instead of reaching the disk.
    void fail(Op op, std::string path_part, IoError error);

    // "rename <from> -> <to>", "create_file <path>", ... in call order, for the whole-path
    // operations of Op, whether they failed or not.
    std::vector<std::string> log() const;

    // Every later call of `operation` fails with `error_number` without being done: `times` times,
    // or every time when none. A later choice replaces this one.
    void fail_calls(FileSystemOperation operation, int error_number, std::optional<int> times = std::nullopt);
    void stop_failing_calls();
    // How many of the counted failures fail_calls chose are still to come; none when uncounted.
    std::optional<int> call_failures_left() const;

    // The operation name of every call so far that reached the wrapped file system or was refused
    // on its way there, in call order.
    std::vector<std::string> call_names() const;
    // The inode of each directory flushed by sync_directory_at, in order.
    std::vector<std::uint64_t> flushed_directory_inodes() const;

    // --- Numbered mutating calls.

    // Whether an operation changes what is on disk (and so is numbered).
    static bool mutating(FileSystemOperation operation);
    // Whether an operation is a flush of a file or a directory (numbered, but changes no content);
    // the same by the operation's name in the log.
    static bool flush(FileSystemOperation operation);
    static bool flush(std::string_view operation_name);
    // Whether an operation reads a file's content (numbered only under number_reads).
    static bool reads_content(FileSystemOperation operation);
    // Numbers the reads of file content too, among the mutating calls and in their log, so that a
    // matrix can fail each read a command makes. Off by default: a matrix of changes alone keeps
    // its numbers.
    void number_reads(bool on = true);

    // The mutating call numbered `n` (from 1) meets `fault`; 0 disarms.
    void at_call(std::uint64_t n, CallFault fault);
    // Whether the armed call was reached (for Fail: whether it was failed).
    bool armed_call_reached() const;
    // How many mutating calls were made so far.
    std::uint64_t mutating_calls() const;
    // Every mutating call so far, in order (a failed one included).
    std::vector<MutatingCall> mutating_log() const;
    // The operation names of the mutating calls so far, in order; flushes among them.
    std::vector<std::string> mutating_names() const;
    // The operation names of the mutating calls so far that are not flushes.
    std::vector<std::string> change_names() const;
    // Starts the numbering and the log again from 1.
    void restart_numbering();
    // Runs with the armed call once it is reached, before its fault applies: the last word of a
    // process about to die.
    std::function<void(const MutatingCall& call)> on_armed_call;

    // Numbers a crash point, and stops the process when it is the armed one.
    void reached(std::string_view label) const override;

    // A system call through the seam: numbered, logged and faulted as a mutating call.
    std::optional<int> before_call(const qov_call_seam::Call& call) override;
    void after_call(const qov_call_seam::Call& call) override;
    // Runs where a component announces a call that acts on what it just looked at (an open of a
    // directory it found by lstat), unnumbered and with no lock held: a racing process strikes.
    std::function<void(const qov_call_seam::Call& call)> on_between_calls;
    void between_calls(const qov_call_seam::Call& call) override;

    // Runs before every call, mutating or not, before it is numbered and with no lock held (it may
    // arm a fault for the call it sees), where a racing writer would strike.
    std::function<void(const FileSystemCall& call)> on_call;

    // --- Fact overrides.

    // Persistent identities and rename domains are decided from the real handle as the native file
    // system decides them, as if the volume were an admitted disk with a non-zero filesystem UUID
    // made from its device number (one per device, the same in every process).
    void substitute_filesystem_uuid();
    // Every legacy identity (object, rename domain, path) is refused as an unsupported volume (until
    // called again with false).
    void refuse_legacy_identities(bool refuse = true);
    // lookup_mode answers `mode` for every directory.
    void set_lookup_mode(FsLookupMode mode);
    // describe_volume answers `volume` for every directory.
    void set_volume(FsVolumeDescription volume);
    // support_profile answers `profile` in place of the host's.
    std::optional<std::uint8_t> support_profile_override;
    // Replaces the lookup mode of a directory; none keeps the answer above.
    std::function<std::optional<FsLookupMode>(const FsDirectory& dir)> lookup_mode_override;
    // Replaces the rename domain of a directory; none keeps the answer above.
    std::function<std::optional<Bytes>(const FsDirectory& dir)> rename_domain_override;

    // --- Race hooks.

    using NameHook = std::function<void(const FsDirectory& dir, std::string_view name)>;
    // Runs after open_lock_file_at opened a file, before the result is returned.
    NameHook after_lock_file_open;
    // Runs after try_lock_file granted a lock, with the locked file.
    std::function<void(const FsFile& file)> after_lock;
    // Runs before create_file_at; a result replaces the creation itself.
    std::function<std::optional<IoResult<FsFile>>(const FsDirectory& dir, std::string_view name)> before_create;
    // Replaces the answer of try_lock_file.
    std::function<std::optional<IoResult<std::optional<FsLockGuard>>>(const FsFile& file)> lock_answer;

    // Runs once right after the next file_len, then is cleared.
    mutable std::function<void()> after_next_file_len;
    // What file_len answers in place of the truth.
    std::optional<std::uint64_t> reported_file_len;

    IoResult<FsFile> open_lock_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> create_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<std::optional<FsLockGuard>> try_lock_file(const FsFile& file) const override;
    IoResult<void> sync_directory_at(const FsDirectory& dir) const override;
    IoResult<std::uint64_t> file_len(const FsFile& file) const override;
    FactResult<FsPersistentObjectIdentity> persistent_directory_identity(const FsDirectory& dir) const override;
    FactResult<FsPersistentObjectIdentity> persistent_file_identity(const FsFile& file) const override;
    FactResult<Bytes> rename_domain(const FsDirectory& dir) const override;
    FactResult<FsLookupMode> lookup_mode(const FsDirectory& dir) const override;
    FactResult<FsVolumeDescription> describe_volume(const FsDirectory& dir) const override;
    std::uint8_t support_profile() const override;
    IoResult<facts::FsLegacyObjectIdentity> legacy_directory_identity(const FsDirectory& dir) const override;
    IoResult<facts::FsLegacyObjectIdentity> legacy_file_identity(const FsFile& file) const override;
    IoResult<facts::FsLegacyRenameDomain> legacy_rename_domain(const FsDirectory& dir) const override;
    IoResult<Bytes> legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const override;

private:
    struct Fault {
        Op op;
        std::string path_part;
        IoError error;
    };

    // Numbers, logs and breaks a call.
    std::optional<IoError> before(const FileSystemCall& call) const override;
    // Stops the process after the armed call when it is to stop after it.
    void after(const FileSystemCall& call) const override;
    // The places of calls that are neither numbered nor shown to `on_call` are left out.
    bool names_places(FileSystemOperation operation) const override;
    // The flushes go to a file system that checks their arguments and writes nothing out.
    const FileSystem& target_of(FileSystemOperation operation) const override;

    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    mutable std::vector<std::string> log_;
    std::optional<FileSystemOperation> failing_;
    int failing_errno_ = 0;
    mutable std::optional<int> failures_left_;
    mutable std::vector<std::string_view> call_names_;  // the operations' own names, static
    mutable std::vector<std::uint64_t> flushed_inodes_;
    mutable std::vector<MutatingCall> mutating_log_;
    mutable std::uint64_t calls_ = 0;
    std::atomic<bool> number_reads_{false};
    std::uint64_t armed_ = 0;
    CallFault armed_fault_ = CallFault::Fail;
    mutable std::atomic<bool> reached_{false};

    bool substitute_uuid_ = false;
    bool refuse_legacy_ = false;
    std::optional<FsLookupMode> lookup_mode_;
    std::optional<FsVolumeDescription> volume_;
};

}  // namespace qov_test
