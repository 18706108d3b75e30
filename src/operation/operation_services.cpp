/*
 * Builds service bundles in which the file system handle is the one the Git backend works with,
 * taken from the backend or handed to it.
 */
#include "operation/operation_services.hpp"

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"

namespace qov_core::operation {

OperationServices OperationServices::native() {
    auto backend = std::make_shared<const git::Git2Repository>(git::Git2Repository::make());
    // Braced initialisers run left to right, so the file system is fetched before `backend` is
    // moved from.
    return OperationServices{backend->file_system(), std::move(backend)};
}

OperationServices OperationServices::over(std::shared_ptr<const filesystem::FileSystem> fs,
                                          std::shared_ptr<const git::CrashPoints> crash_points) {
    auto backend = std::make_shared<const git::Git2Repository>(git::Git2Repository::make_over(fs, crash_points));
    return OperationServices{std::move(fs), std::move(backend), std::move(crash_points)};
}

}  // namespace qov_core::operation
