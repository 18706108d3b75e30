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

}  // namespace qov_core::filesystem::native
