/*
 * Records state-changing file system calls by name in arrival order and can refuse one of them by
 * its number. Everything is decided in before(): it runs the hook, sorts the operation, appends to
 * the shared list and compares the list's new length with the chosen number. The readers copy that
 * list under the same mutex.
 */
#include "step_file_system.hpp"

#include <cerrno>

namespace qov_artifact_test {

using qov_test::FileSystemOperation;

bool StepFileSystem::mutating(FileSystemOperation operation) {
    switch (operation) {
        case FileSystemOperation::create_file:
        case FileSystemOperation::remove_file:
        case FileSystemOperation::remove_directory:
        case FileSystemOperation::remove_tree:
        case FileSystemOperation::create_directories:
        case FileSystemOperation::rename:
        case FileSystemOperation::create_directory_at:
        case FileSystemOperation::create_file_at:
        case FileSystemOperation::create_private_file_at:
        case FileSystemOperation::remove_file_at:
        case FileSystemOperation::remove_directory_at:
        case FileSystemOperation::rename_at:
        case FileSystemOperation::write_at:
        case FileSystemOperation::write_all:
        case FileSystemOperation::set_len:
        case FileSystemOperation::publish_source: return true;
        // Flushes count as mutating too, so they take numbers and can be the call that fails.
        default: return flush(operation);
    }
}

bool StepFileSystem::flush(FileSystemOperation operation) {
    return operation == FileSystemOperation::sync_directory || operation == FileSystemOperation::sync_directory_at ||
           operation == FileSystemOperation::sync_file;
}

std::vector<std::string> StepFileSystem::mutations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, is_flush] : mutations_) out.push_back(name);
    return out;
}

std::vector<std::string> StepFileSystem::changes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, is_flush] : mutations_) {
        if (!is_flush) out.push_back(name);
    }
    return out;
}

// Numbering restarts at 1 while fail_at stays set, so the same number can fail again.
void StepFileSystem::clear() {
    std::lock_guard lock(mutex_);
    mutations_.clear();
}

std::optional<qov_test::IoError> StepFileSystem::before(const qov_test::FileSystemCall& call) const {
    // Runs before the lock is taken, so a hook may call mutations() or clear() without
    // deadlocking.
    if (on_call) on_call(call);
    if (!mutating(call.operation)) return std::nullopt;
    std::lock_guard lock(mutex_);
    mutations_.emplace_back(std::string(call.name), flush(call.operation));
    // The failed call is already in the list. With fail_at 2 the second mutating call fails and
    // the third passes, the size then being 3.
    if (fail_at && *fail_at == mutations_.size()) return qov_test::IoError::from_errno(EIO);
    return std::nullopt;
}

}  // namespace qov_artifact_test
