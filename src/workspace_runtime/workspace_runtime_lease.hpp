#pragma once

#include <filesystem>
#include <memory>

#include "operation/operation_services.hpp"
#include "workspace_runtime/advisory_lock.hpp"
#include "workspace_runtime/paths.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime {

// The proof that the current operation is the one mutating operation on a workspace: the lock
// on `.qov/locks/workspace-mutator.lock`, held until the lease is destroyed, with open handles
// on the directories it was resolved through. Neither lock file is ever removed.
//
// Members are destroyed bottom-up, so the lock is released first, then the four directory
// handles are closed.
struct WorkspaceRuntimeLease {
    std::filesystem::path git_dir;  // canonical
    std::filesystem::path root;     // canonical
    paths::RetainedDirectory locks_directory;
    paths::RetainedDirectory runtime_directory;
    paths::RetainedDirectory git_directory;
    paths::RetainedDirectory root_directory;
    // The caller's root path (as the caller gave it) joined with ".qov", "locks" and
    // "workspace-mutator.lock".
    std::filesystem::path lock_path;
    AdvisoryLock lock;
    operation::OperationServices services;
    // What the revalidations of this lease proved of the root's repository binding.
    std::shared_ptr<const paths::RepositoryBindingWitness> repository_binding =
        std::make_shared<const paths::RepositoryBindingWitness>();
};

}  // namespace qov_core::checked_artifact::bootstrap::runtime
