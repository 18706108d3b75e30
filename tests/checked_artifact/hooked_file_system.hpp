#pragma once

// The native filesystem with hooks at the points where another process could race the runtime
// lease: after a lock file is opened, after a file is locked, and before a file is created.
// Every handle it hands out carries this filesystem, so operations made through a handle's own
// filesystem pass the hooks too. Everything else is the real native filesystem.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "support/forwarding_file_system.hpp"

namespace qov_lease_test {

using namespace qov_core::filesystem;

class HookedFileSystem final : public qov_test::ForwardingFileSystem {
public:
    using NameHook = std::function<void(const FsDirectory& dir, std::string_view name)>;

    using ForwardingFileSystem::ForwardingFileSystem;
    static std::shared_ptr<HookedFileSystem> make() { return ForwardingFileSystem::make<HookedFileSystem>(); }

    // Runs after open_lock_file_at opened a file, before the result is returned.
    NameHook after_lock_file_open;
    // Runs after try_lock_file granted a lock, with the locked file.
    std::function<void(const FsFile& file)> after_lock;
    // Runs before create_file_at; a result replaces the creation itself.
    std::function<std::optional<IoResult<FsFile>>(const FsDirectory& dir, std::string_view name)> before_create;
    // Replaces the answer of try_lock_file.
    std::function<std::optional<IoResult<std::optional<FsLockGuard>>>(const FsFile& file)> lock_answer;

    IoResult<FsFile> open_lock_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<FsFile> create_file_at(const FsDirectory& dir, std::string_view name) const override;
    IoResult<std::optional<FsLockGuard>> try_lock_file(const FsFile& file) const override;
};

}  // namespace qov_lease_test
