#pragma once

#include <filesystem>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_runtime/workspace_runtime_lease.hpp"

namespace qov_core::operation::workspace_mutator_lock {

// The workspace runtime lease held by a command that must be the only mutating operation on a
// workspace but takes no merge gate. Released when destroyed, also when the command fails.
class WorkspaceMutatorLock {
  public:
    // Never waits: a lease held elsewhere is UnsupportedOperation "workspace mutator lock is
    // already held".
    static Result<WorkspaceMutatorLock> acquire_in(const operation::OperationServices& services,
                                                   const std::filesystem::path& root);

    WorkspaceMutatorLock(WorkspaceMutatorLock&&) noexcept = default;
    WorkspaceMutatorLock& operator=(WorkspaceMutatorLock&&) noexcept = default;
    WorkspaceMutatorLock(const WorkspaceMutatorLock&) = delete;
    WorkspaceMutatorLock& operator=(const WorkspaceMutatorLock&) = delete;

    const checked_artifact::bootstrap::runtime::WorkspaceRuntimeLease& lease() const { return lease_; }

  private:
    explicit WorkspaceMutatorLock(checked_artifact::bootstrap::runtime::WorkspaceRuntimeLease lease)
        : lease_(std::move(lease)) {}

    checked_artifact::bootstrap::runtime::WorkspaceRuntimeLease lease_;
};

}  // namespace qov_core::operation::workspace_mutator_lock
