/*
 * Builds the set of file system, Git backend and crash points an operation runs on, either native
 * or over supplied ones.
 */
#include "workspace_ops/run_operation.hpp"

#include "filesystem/native/native_file_system.hpp"

namespace qov_core::workspace_ops::run_operation {

Grounds Grounds::native(bool with_backend) {
    Grounds grounds;
    grounds.fs = filesystem::native::NativeFileSystem::shared();
    // Without a backend, git keeps its default value.
    if (with_backend) grounds.git = git::Git2Repository::make();
    return grounds;
}

Grounds Grounds::over(std::shared_ptr<const filesystem::FileSystem> fs,
                      std::shared_ptr<const git::CrashPoints> crash_points) {
    Grounds grounds;
    // Takes copies of both pointers, so it must precede the moves below, which leave the
    // parameters empty.
    grounds.git = git::Git2Repository::make_over(fs, crash_points);
    grounds.fs = std::move(fs);
    grounds.crash_points = std::move(crash_points);
    return grounds;
}

}  // namespace qov_core::workspace_ops::run_operation
