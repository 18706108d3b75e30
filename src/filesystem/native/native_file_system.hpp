#pragma once

#include <memory>

#include "filesystem/file_system.hpp"

namespace qov_core::filesystem::native {

// The filesystem of the host operating system. It has no state: every handle it returns carries
// a shared instance of its own, and any instance serves any thread.
class NativeFileSystem final : public FileSystem {
public:
    // The instance that handles carry.
    static std::shared_ptr<const NativeFileSystem> shared();

    QOV_FILE_SYSTEM_OPERATIONS(QOV_FILE_SYSTEM_OVERRIDE)
};

// Whether `fs` is the host's own file system, not a wrapper around it (a test's, which may count,
// script or watch what it is asked): only then may a reader change how or from how many threads
// it asks.
bool is_native(const FileSystem& fs);

}  // namespace qov_core::filesystem::native
