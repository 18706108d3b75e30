#include "support/faulty_file_system.hpp"

#include <utility>

namespace qov_test {

namespace {

// The operations this double intercepts, each with its name in tests.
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

std::optional<FaultyFileSystem::Op> intercepted_op(FileSystemOperation operation) {
    for (const auto& [candidate, op] : intercepted) {
        if (candidate == operation) return op;
    }
    return std::nullopt;
}

}  // namespace

void FaultyFileSystem::fail(Op op, std::string path_part, IoError error) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{op, std::move(path_part), std::move(error)});
}

std::vector<std::string> FaultyFileSystem::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::optional<IoError> FaultyFileSystem::before(const FileSystemCall& call) const {
    const auto op = intercepted_op(call.operation);
    if (!op) return std::nullopt;
    std::string entry(call.name);
    for (std::size_t k = 0; k < call.paths.size(); ++k) entry += (k == 0 ? " " : " -> ") + call.paths[k].string();
    // A fault matches the last path: the destination of a rename.
    const std::string path = call.paths.empty() ? std::string() : call.paths.back().string();
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    for (const Fault& f : faults_) {
        if (f.op == *op && path.find(f.path_part) != std::string::npos) return f.error;
    }
    return std::nullopt;
}

}  // namespace qov_test
