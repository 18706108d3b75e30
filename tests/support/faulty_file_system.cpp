/*
 * Stands between a caller and the native file system and decides whether a call goes on, is
 * refused with an error or ends the process. A forwarded call meets `before`, which counts it,
 * logs it and picks its fault, then lands on the target `target_of` chose, and `after` kills the
 * process if the call was marked for it. Seam calls take the parallel path `before_call` and
 * `after_call`, and crash points enter through `reached`. These paths share one counter, one
 * mutating log and one armed number under `mutex_`. The fact overrides are simpler: they answer
 * from a setting or hook first and ask the base class otherwise.
 */
#include "support/faulty_file_system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "filesystem/native/host.hpp"

namespace qov_test {

namespace {

namespace linux_volume = qov_core::filesystem::native::linux_volume;
using qov_core::filesystem::IoErrorKind;

// The operations `fail` and `log` know, each with its name in tests.
constexpr std::pair<FileSystemOperation, FaultyFileSystem::Op> intercepted[] = {
    {FileSystemOperation::create_directories, FaultyFileSystem::Op::CreateDirectories},
    {FileSystemOperation::create_file, FaultyFileSystem::Op::CreateFile},
    {FileSystemOperation::write_all, FaultyFileSystem::Op::WriteAll},
    {FileSystemOperation::sync_file, FaultyFileSystem::Op::SyncFile},
    {FileSystemOperation::rename, FaultyFileSystem::Op::Rename},
    {FileSystemOperation::sync_directory, FaultyFileSystem::Op::SyncDirectory},
    {FileSystemOperation::read, FaultyFileSystem::Op::Read},
    {FileSystemOperation::remove_file, FaultyFileSystem::Op::RemoveFile},
};

// None means that neither `log` nor `fail` sees the operation. `rename_at` is not in the table,
// for instance, so a fault on Op::Rename does not touch it, while `fail_calls` and `at_call` still
// can.
std::optional<FaultyFileSystem::Op> intercepted_op(FileSystemOperation operation) {
    for (const auto& [candidate, op] : intercepted) {
        if (candidate == operation) return op;
    }
    return std::nullopt;
}

// Set by `before` on the thread that makes the armed call when the process is to die after it.
thread_local bool stop_after_this_call = false;

// SIGKILL cannot be caught, so no destructor, exit handler or buffered write runs. The switches
// over CallFault rely on [[noreturn]]: their StopBefore case has no break and would otherwise run
// on into StopAfter.
[[noreturn]] void die() {
    ::raise(SIGKILL);
    __builtin_unreachable();
}

// Answers a flush as the native file system does, up to the write-out itself: the same handle or
// path is checked the same way, so a flush fails exactly when the native one would fail before
// reaching the disk.
class UnflushedFileSystem final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;

    IoResult<void> sync_file(const FsFile& file) const override {
        // The empty body takes the place of the flush only. An error that `run` itself gives, as
        // for a closed handle, still reaches the caller.
        return file.handle()->run([](int) -> IoResult<void> { return {}; });
    }
    IoResult<void> sync_directory(const std::filesystem::path& path) const override {
        // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
        // keeps a terminal from becoming the controlling one.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return qov_core::filesystem::io_fail_errno();
        ::close(fd);
        return {};
    }
    IoResult<void> sync_directory_at(const FsDirectory& dir) const override {
        // F_GETFD changes nothing and fails with EBADF on a closed descriptor, which makes it a
        // cheap test that the handle is still open.
        if (::fcntl(dir.descriptor(), F_GETFD) < 0) return qov_core::filesystem::io_fail_errno();
        return {};
    }
};

// {"a", "b"} gives "a -> b", one place stands alone, and no places give an empty string.
std::string joined(const std::vector<std::string>& places) {
    std::string out;
    for (std::size_t k = 0; k < places.size(); ++k) out += (k == 0 ? "" : " -> ") + places[k];
    return out;
}

#if defined(__linux__)
// The kernel's answers about a descriptor, with the filesystem UUID replaced by one made from the
// device number and the magic of an admitted disk, so the native decisions take the supported path.
linux_volume::IdentityFacts admitted_facts(int fd) {
    auto facts = qov_core::filesystem::native::host::identity_facts(fd);
    constexpr std::uint64_t ext4_magic = 0xEF53;
    facts.magic = ext4_magic;
    // Clears the value the kernel gave, so the only UUID that goes into the decision is the one
    // built below.
    facts.ext4_uuid = std::nullopt;
    Bytes uuid = {'q', 'o', 'v', '-', 't', 'e', 's', 't'};
    const std::uint64_t device = facts.invocation ? facts.invocation->device : 0;
    // Appends the device number as eight bytes, highest first: 0x0801 becomes six zero bytes, then
    // 08 and 01. With the eight letters before it the UUID has its usual 16 bytes, and the letters
    // keep it non-zero even when the device is 0. `shift` must stay signed, since the loop ends
    // when it reaches -8.
    for (int shift = 56; shift >= 0; shift -= 8) uuid.push_back(static_cast<std::uint8_t>(device >> shift));
    facts.uuid = std::move(uuid);
    return facts;
}

// The calls of `admitted_facts(0)` in the return types stand inside decltype and are never run;
// they only name the type that `decide` returns.
template <class Decide>
auto decided_for_file(const FsFile& file, Decide decide) -> decltype(decide(admitted_facts(0))) {
    return file.handle()->run([&](int fd) { return decide(admitted_facts(fd)); },
                              [](IoError error) -> decltype(decide(admitted_facts(0))) {
                                  // `run` reports trouble with the handle as an IoError, while the
                                  // callers return fact errors, so it is wrapped here under the
                                  // invocation label.
                                  return std::unexpected(qov_core::filesystem::FsFactError::io(
                                      linux_volume::invocation_label, std::move(error)));
                              });
}
#endif

// Both branches give the kind Unsupported. On Linux the text is taken from the native constant, so
// the two cannot drift apart.
IoError legacy_refusal() {
#if defined(__linux__)
    return IoError::with_message(IoErrorKind::Unsupported, std::string(linux_volume::legacy_unsupported));
#else
    return IoError::with_message(IoErrorKind::Unsupported, "persistent filesystem identity is unsupported");
#endif
}

}  // namespace

// The substitution is switched on before the pointer is handed out, so no identity can be asked
// for under the machine's own UUID.
std::shared_ptr<FaultyFileSystem> FaultyFileSystem::on_admitted_volume() {
    auto fs = make();
    fs->substitute_filesystem_uuid();
    return fs;
}

void FaultyFileSystem::fail(Op op, std::string path_part, IoError error) {
    std::lock_guard lock(mutex_);
    // Faults are tried in the order they were added and the first match wins. They stay in force
    // for the life of the object. An empty `path_part` is found in every path, the empty one
    // included.
    faults_.push_back(Fault{op, std::move(path_part), std::move(error)});
}

std::vector<std::string> FaultyFileSystem::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void FaultyFileSystem::fail_calls(FileSystemOperation operation, int error_number, std::optional<int> times) {
    std::lock_guard lock(mutex_);
    // The three fields change under one lock, so a call on another thread never sees the new
    // operation with the old count. A count of 0 fails nothing.
    failing_ = operation;
    failing_errno_ = error_number;
    failures_left_ = times;
}

void FaultyFileSystem::stop_failing_calls() {
    std::lock_guard lock(mutex_);
    failing_ = std::nullopt;
    failures_left_ = std::nullopt;
}

std::optional<int> FaultyFileSystem::call_failures_left() const {
    // Gives 0 once the counted failures are used up, but none after `stop_failing_calls`.
    std::lock_guard lock(mutex_);
    return failures_left_;
}

std::vector<std::string> FaultyFileSystem::call_names() const {
    std::lock_guard lock(mutex_);
    return {call_names_.begin(), call_names_.end()};
}

std::vector<std::uint64_t> FaultyFileSystem::flushed_directory_inodes() const {
    std::lock_guard lock(mutex_);
    return flushed_inodes_;
}

bool FaultyFileSystem::mutating(FileSystemOperation operation) {
    // An operation not listed here falls to the default and gets no number, so `at_call` cannot
    // reach it. A new operation that changes the disk has to be added here.
    switch (operation) {
        case FileSystemOperation::create_file:
        case FileSystemOperation::remove_file:
        case FileSystemOperation::remove_directory:
        case FileSystemOperation::remove_tree:
        case FileSystemOperation::create_directories:
        case FileSystemOperation::rename:
        case FileSystemOperation::sync_directory:
        case FileSystemOperation::create_directory_at:
        case FileSystemOperation::create_file_at:
        case FileSystemOperation::create_private_file_at:
        case FileSystemOperation::remove_file_at:
        case FileSystemOperation::remove_directory_at:
        case FileSystemOperation::rename_at:
        case FileSystemOperation::sync_directory_at:
        case FileSystemOperation::write_at:
        case FileSystemOperation::write_all:
        case FileSystemOperation::set_len:
        case FileSystemOperation::sync_file:
        case FileSystemOperation::publish_source: return true;
        default: return false;
    }
}

// `target_of` uses this form to keep flushes from the disk, and the form by name filters the log.
// Both must list the same operations.
bool FaultyFileSystem::flush(FileSystemOperation operation) {
    return operation == FileSystemOperation::sync_directory || operation == FileSystemOperation::sync_directory_at ||
           operation == FileSystemOperation::sync_file;
}

bool FaultyFileSystem::flush(std::string_view operation_name) {
    return operation_name == "sync_directory" || operation_name == "sync_directory_at" || operation_name == "sync_file";
}

bool FaultyFileSystem::reads_content(FileSystemOperation operation) {
    return operation == FileSystemOperation::read || operation == FileSystemOperation::read_at ||
           operation == FileSystemOperation::read_all;
}

// The flag is atomic because `names_places` reads it without the lock.
void FaultyFileSystem::number_reads(bool on) { number_reads_ = on; }

void FaultyFileSystem::at_call(std::uint64_t n, CallFault fault) {
    std::lock_guard lock(mutex_);
    // The count goes on from where it stands: after five numbered calls, arming 7 hits the second
    // one from now. A number already passed is not met again until the numbering restarts. Numbers
    // begin at 1, so 0 matches no call.
    armed_ = n;
    armed_fault_ = fault;
    reached_ = false;
}

// Reads an atomic and takes no lock, so it can be called even from `on_armed_call`, which runs
// with the lock held.
bool FaultyFileSystem::armed_call_reached() const { return reached_; }

std::uint64_t FaultyFileSystem::mutating_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<MutatingCall> FaultyFileSystem::mutating_log() const {
    std::lock_guard lock(mutex_);
    return mutating_log_;
}

std::vector<std::string> FaultyFileSystem::mutating_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const MutatingCall& call : mutating_log_) out.push_back(call.operation);
    return out;
}

std::vector<std::string> FaultyFileSystem::change_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const MutatingCall& call : mutating_log_) {
        if (!flush(call.operation)) out.push_back(call.operation);
    }
    return out;
}

// The armed number and its fault are kept. With 3 armed, the third call after the restart meets
// the fault.
void FaultyFileSystem::restart_numbering() {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    mutating_log_.clear();
    reached_ = false;
}

std::optional<IoError> FaultyFileSystem::before(const FileSystemCall& call) const {
    // This has to come before the lock: a hook that calls `at_call` takes the same mutex and would
    // otherwise deadlock.
    if (on_call) on_call(call);
    std::unique_lock lock(mutex_);
    call_names_.push_back(call.name);
    // `names_places` repeats this condition. If an operation were numbered here but left out
    // there, its log entry could lack its places.
    if (mutating(call.operation) || (number_reads_ && reads_content(call.operation))) {
        const std::uint64_t number = ++calls_;
        mutating_log_.push_back(MutatingCall{number, std::string(call.name), joined(call.places)});
        if (number == armed_) {
            reached_ = true;
            // The hook runs under `mutex_`, which is not recursive, so it must not call methods
            // that lock, such as `mutating_log`. What it needs is passed to it.
            if (on_armed_call) on_armed_call(mutating_log_.back());
            switch (armed_fault_) {
                // Returning here skips the checks below, so a call failed by its number does not
                // use up one of the counted failures.
                case CallFault::Fail: return IoError::from_errno(EIO);
                case CallFault::StopBefore: die();
                // The call still has to happen, so only a mark is left for `after`. It is local to
                // the thread, so another thread's call finishing first does not end the process
                // early.
                case CallFault::StopAfter: stop_after_this_call = true; break;
            }
        }
    }
    // An unset `failures_left_` differs from 0, so uncounted failures go on for ever. A count of 2
    // refuses two calls, reaches 0 and lets the third through.
    if (failing_ == call.operation && failures_left_ != 0) {
        if (failures_left_) --*failures_left_;
        stop_after_this_call = false;
        return IoError::from_errno(failing_errno_);
    }
    const auto op = intercepted_op(call.operation);
    if (!op) return std::nullopt;
    std::string entry(call.name);
    // A rename is logged as "rename a -> b", an operation with one path as "create_file a".
    for (std::size_t k = 0; k < call.paths.size(); ++k) entry += (k == 0 ? " " : " -> ") + call.paths[k].string();
    // A fault matches the last path: the destination of a rename.
    const std::string path = call.paths.empty() ? std::string() : call.paths.back().string();
    log_.push_back(std::move(entry));
    for (const Fault& f : faults_) {
        if (f.op == *op && path.find(f.path_part) != std::string::npos) {
            // A refused call never happens, so there is nothing to stop after.
            stop_after_this_call = false;
            return f.error;
        }
    }
    return std::nullopt;
}

void FaultyFileSystem::reached(std::string_view label) const {
    std::unique_lock lock(mutex_);
    // The effect has already happened and cannot be failed, so giving it a number under Fail would
    // leave a number at which nothing fails. With nothing armed it is counted.
    if (armed_ != 0 && armed_fault_ == CallFault::Fail) return;
    const std::uint64_t number = ++calls_;
    mutating_log_.push_back(MutatingCall{number, std::string(label), "", true});
    if (number != armed_) return;
    reached_ = true;
    if (on_armed_call) on_armed_call(mutating_log_.back());
    // StopBefore and StopAfter both end here, because the effect is already done when its label is
    // announced.
    die();
}

// None tells the component to make its system call, and a number is the errno to report in its
// place. Seam calls are checked against the armed number only, not against `fail` or `fail_calls`.
std::optional<int> FaultyFileSystem::before_call(const qov_call_seam::Call& call) {
    std::unique_lock lock(mutex_);
    const std::uint64_t number = ++calls_;
    std::string places(call.path);
    if (!call.second_path.empty()) places += " -> " + std::string(call.second_path);
    mutating_log_.push_back(MutatingCall{number, std::string(call.name), std::move(places)});
    // Drops a mark left by an earlier call on this thread, so `after_call` stops the process only
    // for the call now starting.
    stop_after_this_call = false;
    if (number != armed_) return std::nullopt;
    reached_ = true;
    if (on_armed_call) on_armed_call(mutating_log_.back());
    switch (armed_fault_) {
        case CallFault::Fail: return EIO;
        case CallFault::StopBefore: die();
        case CallFault::StopAfter: stop_after_this_call = true; break;
    }
    return std::nullopt;
}

void FaultyFileSystem::between_calls(const qov_call_seam::Call& call) {
    // No lock is held here, so the hook may call the locking methods of this object.
    if (on_between_calls) on_between_calls(call);
}

void FaultyFileSystem::after_call(const qov_call_seam::Call&) {
    if (stop_after_this_call) die();
}

bool FaultyFileSystem::names_places(FileSystemOperation operation) const {
    return on_call || mutating(operation) || (number_reads_ && reads_content(operation));
}

const FileSystem& FaultyFileSystem::target_of(FileSystemOperation operation) const {
    // One instance serves every FaultyFileSystem, built on first use. A flush has already passed
    // `before` by then, so it is numbered and can be failed like any other call.
    static const auto unflushed = ForwardingFileSystem::make<UnflushedFileSystem>();
    return flush(operation) ? *unflushed : ForwardingFileSystem::target_of(operation);
}

void FaultyFileSystem::after(const FileSystemCall&) const {
    // The target has done its work by now, but the caller has not yet seen the result.
    if (stop_after_this_call) die();
}

void FaultyFileSystem::substitute_filesystem_uuid() { substitute_uuid_ = true; }
void FaultyFileSystem::refuse_legacy_identities(bool refuse) { refuse_legacy_ = refuse; }
void FaultyFileSystem::set_lookup_mode(FsLookupMode mode) { lookup_mode_ = mode; }
void FaultyFileSystem::set_volume(FsVolumeDescription volume) { volume_ = std::move(volume); }

IoResult<FsFile> FaultyFileSystem::open_lock_file_at(const FsDirectory& dir, std::string_view name) const {
    auto file = ForwardingFileSystem::open_lock_file_at(dir, name);
    // The hook runs only when the open succeeded, and the caller gets the file after it returns.
    if (file && after_lock_file_open) after_lock_file_open(dir, name);
    return file;
}

IoResult<FsFile> FaultyFileSystem::create_file_at(const FsDirectory& dir, std::string_view name) const {
    if (before_create) {
        // A result from the hook bypasses the base class, so that creation gets no number and no
        // log entry here. It goes through `adopt` because handles given out carry this file
        // system. None lets the real creation go on.
        if (auto replaced = before_create(dir, name)) return adopt(std::move(*replaced));
    }
    return ForwardingFileSystem::create_file_at(dir, name);
}

IoResult<std::optional<FsLockGuard>> FaultyFileSystem::try_lock_file(const FsFile& file) const {
    if (lock_answer) {
        // The layers differ: an outer none asks the real lock, an error is a failed attempt, and
        // an inner none is an answer without a guard.
        if (auto answer = lock_answer(file)) return std::move(*answer);
    }
    auto guard = ForwardingFileSystem::try_lock_file(file);
    // Needs both checks, since a successful call may still carry no guard; the hook runs only when
    // a lock was granted.
    if (guard && guard->has_value() && after_lock) after_lock(file);
    return guard;
}

IoResult<void> FaultyFileSystem::sync_directory_at(const FsDirectory& dir) const {
    auto result = ForwardingFileSystem::sync_directory_at(dir);
    if (result) {
        // Asked of the kernel, not of the wrapped file system, so the query is not among the calls.
        struct stat st {};
        // Inode 0 is recorded when fstat fails, so the list keeps one entry per successful flush.
        // The lock is taken only now because the forwarded flush takes it too, in `before`.
        const std::uint64_t inode = ::fstat(dir.descriptor(), &st) == 0 ? st.st_ino : 0;
        std::lock_guard lock(mutex_);
        flushed_inodes_.push_back(inode);
    }
    return result;
}

IoResult<std::uint64_t> FaultyFileSystem::file_len(const FsFile& file) const {
    auto result = ForwardingFileSystem::file_len(file);
    // The hook is cleared before it runs, so it may itself call `file_len` without starting again
    // or set a new hook. It runs even when taking the length failed.
    if (auto hook = std::exchange(after_next_file_len, nullptr)) hook();
    // A failed query keeps its error; the faked length replaces only a successful answer.
    if (result && reported_file_len) return *reported_file_len;
    return result;
}

FactResult<FsPersistentObjectIdentity> FaultyFileSystem::persistent_directory_identity(const FsDirectory& dir) const {
#if defined(__linux__)
    if (substitute_uuid_) return linux_volume::decide_persistent_identity(admitted_facts(dir.descriptor()));
#endif
    return ForwardingFileSystem::persistent_directory_identity(dir);
}

FactResult<FsPersistentObjectIdentity> FaultyFileSystem::persistent_file_identity(const FsFile& file) const {
#if defined(__linux__)
    if (substitute_uuid_) {
        // A file's descriptor is reached through `run`, unlike a directory's, so a handle that
        // cannot be used gives an error instead of facts.
        return decided_for_file(file, [](const linux_volume::IdentityFacts& facts) {
            return linux_volume::decide_persistent_identity(facts);
        });
    }
#endif
    return ForwardingFileSystem::persistent_file_identity(file);
}

FactResult<Bytes> FaultyFileSystem::rename_domain(const FsDirectory& dir) const {
    // The hook for one directory goes first, then the substituted UUID, then the native answer.
    // Two directories can thus be put in different domains on one admitted volume.
    if (rename_domain_override) {
        if (auto domain = rename_domain_override(dir)) return *domain;
    }
#if defined(__linux__)
    if (substitute_uuid_) return linux_volume::decide_rename_domain(admitted_facts(dir.descriptor()));
#endif
    return ForwardingFileSystem::rename_domain(dir);
}

FactResult<FsLookupMode> FaultyFileSystem::lookup_mode(const FsDirectory& dir) const {
    // An answer for this directory beats the mode set for all directories, which beats the native
    // one.
    if (lookup_mode_override) {
        if (auto mode = lookup_mode_override(dir)) return *mode;
    }
    if (lookup_mode_) return *lookup_mode_;
    return ForwardingFileSystem::lookup_mode(dir);
}

std::uint8_t FaultyFileSystem::support_profile() const {
    // The argument of `value_or` is evaluated either way, so the base class is asked even when the
    // override is set.
    return support_profile_override.value_or(ForwardingFileSystem::support_profile());
}

FactResult<FsVolumeDescription> FaultyFileSystem::describe_volume(const FsDirectory& dir) const {
    if (volume_) return *volume_;
    return ForwardingFileSystem::describe_volume(dir);
}

IoResult<facts::FsLegacyObjectIdentity> FaultyFileSystem::legacy_directory_identity(const FsDirectory& dir) const {
    // The refusal comes before the base class is asked, so the state of the handle plays no part
    // in it. The three legacy queries below follow the same order.
    if (refuse_legacy_) return std::unexpected(legacy_refusal());
    return ForwardingFileSystem::legacy_directory_identity(dir);
}

IoResult<facts::FsLegacyObjectIdentity> FaultyFileSystem::legacy_file_identity(const FsFile& file) const {
    if (refuse_legacy_) return std::unexpected(legacy_refusal());
    return ForwardingFileSystem::legacy_file_identity(file);
}

IoResult<facts::FsLegacyRenameDomain> FaultyFileSystem::legacy_rename_domain(const FsDirectory& dir) const {
    if (refuse_legacy_) return std::unexpected(legacy_refusal());
    return ForwardingFileSystem::legacy_rename_domain(dir);
}

IoResult<Bytes> FaultyFileSystem::legacy_path_identity(const FsDirectory& dir, std::string_view relative_path) const {
    if (refuse_legacy_) return std::unexpected(legacy_refusal());
    return ForwardingFileSystem::legacy_path_identity(dir, relative_path);
}

}  // namespace qov_test
