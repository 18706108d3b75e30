/*
 * Turns the outcome of a lease attempt into a lock object that owns the lease, or into an error.
 */
#include "workspace_runtime/workspace_mutator_lock.hpp"

#include "workspace_runtime/runtime_bootstrap.hpp"

namespace qov_core::operation::workspace_mutator_lock {

Result<WorkspaceMutatorLock> WorkspaceMutatorLock::acquire_in(const operation::OperationServices& services,
                                                              const std::filesystem::path& root) {
    auto lease = QOV_TRY(checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, root));
    // An empty optional means the workspace is busy, which is distinct from an error raised by a
    // failed step.
    if (!lease) return fail(ErrorCode::UnsupportedOperation, "workspace mutator lock is already held");
    return WorkspaceMutatorLock(std::move(*lease));
}

}  // namespace qov_core::operation::workspace_mutator_lock
