#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/forwarding_file_system.hpp"

namespace qov_test {

// The native filesystem with failures injected into the whole-path operations that durable
// writes use, and a log of those operations, so that a test can break one chosen step and see
// what the code under test did before and after it.
class FaultyFileSystem final : public ForwardingFileSystem {
public:
    enum class Op { CreateDirectories, CreateFile, WriteAll, SyncFile, Rename, SyncDirectory, Read, RemoveFile };

    using ForwardingFileSystem::ForwardingFileSystem;
    static std::shared_ptr<FaultyFileSystem> make() { return ForwardingFileSystem::make<FaultyFileSystem>(); }

    // Every later call of `op` whose path contains `path_part` (the destination for a rename;
    // any call for the file operations WriteAll and SyncFile, which have no path) fails with
    // `error` instead of reaching the disk.
    void fail(Op op, std::string path_part, IoError error);

    // "rename <from> -> <to>", "create_file <path>", ... in call order, for the intercepted
    // operations, whether they failed or not.
    std::vector<std::string> log() const;

private:
    struct Fault {
        Op op;
        std::string path_part;
        IoError error;
    };

    // Logs an intercepted call, and fails it when a fault applies.
    std::optional<IoError> before(const FileSystemCall& call) const override;

    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    mutable std::vector<std::string> log_;
};

}  // namespace qov_test
