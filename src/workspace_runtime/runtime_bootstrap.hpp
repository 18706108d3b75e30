#pragma once

// The workspace runtime lease: one mutating operation at a time per workspace. Taking it is
// serialised by the bootstrap guard in the root repository's Git directory, held only while the
// runtime directories and the mutator lock file are created, opened, locked and re-checked; the
// mutator lock alone is held for the operation. Lock order: the guard, then the mutator lock.
// Nothing ever waits for either.

#include <filesystem>
#include <optional>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_runtime/advisory_lock.hpp"
#include "workspace_runtime/paths.hpp"
#include "workspace_runtime/workspace_runtime_bootstrap.hpp"
#include "workspace_runtime/workspace_runtime_lease.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime {

class RuntimeBootstrap final : public WorkspaceRuntimeBootstrapV1 {
public:
    explicit RuntimeBootstrap(operation::OperationServices services) : services_(std::move(services)) {}

    // Whatever was opened or locked is released on every early return; directories and lock
    // files created so far stay.
    paths::RuntimeResult<std::optional<WorkspaceRuntimeLease>> try_acquire(
        const paths::WorkspaceRuntimePaths& paths) const override;

private:
    operation::OperationServices services_;
};

// The lease of the workspace at root, or nothing when the workspace is busy (the callers refuse
// with "workspace mutator lock is already held").
Result<std::optional<WorkspaceRuntimeLease>> try_acquire_workspace_runtime_in(
    const operation::OperationServices& services, const std::filesystem::path& root);

// Whether another open file description, in this process or another, holds the lease of the
// workspace at root now: a probe that neither waits nor keeps the lock, and never creates the
// lock file (none means no holder). A command taking the lease in the instant of the probe is
// refused as busy, so only a reader that has already met a writer's traces asks.
Result<bool> lease_held_elsewhere_in(const operation::OperationServices& services, const std::filesystem::path& root);

// Everything a held lease was resolved through is still in place: the root and Git directory
// paths, their repository binding (taken from `repository_binding` while it vouches for it),
// `.qov`, `.qov/locks` and the locked mutator file.
paths::RuntimeResult<void> revalidate_workspace_catalog_target(
    const operation::OperationServices& services, const paths::WorkspaceRuntimePaths& paths,
    const paths::RetainedDirectory& root_directory, const paths::RetainedDirectory& git_directory,
    const paths::RetainedDirectory& runtime_directory, const paths::RetainedDirectory& locks_directory,
    const AdvisoryLock& mutator_lock, const paths::RepositoryBindingWitness* repository_binding = nullptr);

// revalidate_workspace_catalog_target, and the guard file's entry is still the locked guard.
paths::RuntimeResult<void> revalidate_runtime_tree(const operation::OperationServices& services,
                                                   const paths::WorkspaceRuntimePaths& paths,
                                                   const paths::RetainedDirectory& root_directory,
                                                   const paths::RetainedDirectory& git_directory,
                                                   const paths::RetainedDirectory& runtime_directory,
                                                   const paths::RetainedDirectory& locks_directory,
                                                   const AdvisoryLock& mutator_lock, const AdvisoryLock& guard);

// The ModelError a bootstrap error reaches callers as.
ModelError runtime_error(const paths::RuntimeBootstrapError& error);

}  // namespace qov_core::checked_artifact::bootstrap::runtime
