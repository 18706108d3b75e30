#pragma once

// The native file system with every mutating call numbered (creation, write, truncation, flush,
// rename, publication, removal), so a test can fail the Nth of them with EIO without doing it,
// count what a call changed, and run a hook right before any call, where a racing writer would
// strike.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/forwarding_file_system.hpp"

namespace qov_artifact_test {

class StepFileSystem final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    static std::shared_ptr<StepFileSystem> make() { return ForwardingFileSystem::make<StepFileSystem>(); }

    static bool mutating(qov_test::FileSystemOperation operation);
    static bool flush(qov_test::FileSystemOperation operation);

    // The names of the mutating calls so far, in order; flushes among them.
    std::vector<std::string> mutations() const;
    // The mutating calls so far that are not flushes.
    std::vector<std::string> changes() const;
    void clear();

    // The mutating call with this number (from 1, counted since the last clear) fails with EIO.
    std::optional<std::size_t> fail_at;
    // Runs before every call, unlocked.
    std::function<void(const qov_test::FileSystemCall&)> on_call;

private:
    std::optional<qov_test::IoError> before(const qov_test::FileSystemCall& call) const override;

    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::string, bool>> mutations_;  // name, is a flush
};

}  // namespace qov_artifact_test
