#pragma once

#include <memory>

#include "filesystem/file_system.hpp"

namespace qov_core::git {
class GitRepository;
}

namespace qov_core::operation_context {

// The shared handles one operation works with: the filesystem and the Git backend.
struct OperationServices {
    std::shared_ptr<const filesystem::FileSystem> fs;
    std::shared_ptr<const git::GitRepository> git;
};

}  // namespace qov_core::operation_context
