#pragma once

// The shared handles one operation works with: the filesystem and the Git backend. They sit with
// the Git interface because the backend builds them (`Git2Repository::operation_services`) and
// the workspace runtime lease, below the operation layer, keeps a copy; the namespace names what
// they are to the operation, not where they live.

#include <memory>

#include "filesystem/file_system.hpp"

namespace qov_core::git {
class GitRepository;
}

namespace qov_core::operation_context {

struct OperationServices {
    std::shared_ptr<const filesystem::FileSystem> fs;
    std::shared_ptr<const git::GitRepository> git;
};

}  // namespace qov_core::operation_context
