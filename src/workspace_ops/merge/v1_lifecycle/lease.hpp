#pragma once

// The proof, held for a whole merge command, that this operation alone may change the workspace
// and its open merge record: the workspace runtime lease (taken without waiting) and the
// canonical root it was taken for. The record store refuses to create or commit a record the
// lease does not cover, and the physical steps check coverage before they act. Dropping the lease
// releases the runtime lease.

#include <filesystem>
#include <string_view>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::store {

class V1MutationLease {
  public:
    // The runtime lease of the canonicalised root. A root that cannot be canonicalised is IoError;
    // a lease held elsewhere is UnsupportedOperation "workspace mutator lock is already held", at
    // once; any other lease failure passes through.
    static Result<V1MutationLease> acquire_in(const operation::OperationServices& services,
                                              const std::filesystem::path& root);
    // acquire_in, then the checked catalog recovered or created; its refusal is rendered for the
    // "merge artifact catalog" and the lease released.
    static Result<V1MutationLease> acquire_activated_in(const operation::OperationServices& services,
                                                        const std::filesystem::path& root);
    // acquire_in, then the merge-start parents bootstrapped through the checked catalog with the
    // new record's workspace id as admission owner; a failure releases the lease.
    static Result<V1MutationLease> acquire_for_merge_start_in(const operation::OperationServices& services,
                                                              const std::filesystem::path& root,
                                                              std::string_view workspace_id);
    // acquire_in, then `.qov/merge` and `.qov/stash/bundles` prepared as plain directories, for a
    // volume without crash-recovery support; the first failure (MergeRecoveryRequired) releases the
    // lease.
    static Result<V1MutationLease> acquire_for_merge_start_uncatalogued_in(
        const operation::OperationServices& services, const std::filesystem::path& root);

    V1MutationLease(V1MutationLease&&) noexcept = default;
    V1MutationLease& operator=(V1MutationLease&&) noexcept = default;
    V1MutationLease(const V1MutationLease&) = delete;
    V1MutationLease& operator=(const V1MutationLease&) = delete;

    // Whether a record read at `record_path` under the workspace root `root` is this lease's: the
    // roots are equal and the record path lies below the root, component by component.
    bool covers(const std::filesystem::path& root, const std::filesystem::path& record_path) const;

    const std::filesystem::path& root() const { return root_; }
    const operation::OperationServices& services() const { return services_; }
    const checked_artifact::bootstrap::runtime::WorkspaceRuntimeLease& runtime_lease() const { return lock_.lease(); }

  private:
    V1MutationLease(operation::workspace_mutator_lock::WorkspaceMutatorLock lock, std::filesystem::path root,
                    operation::OperationServices services)
        : lock_(std::move(lock)), root_(std::move(root)), services_(std::move(services)) {}

    operation::workspace_mutator_lock::WorkspaceMutatorLock lock_;
    std::filesystem::path root_;  // canonical
    operation::OperationServices services_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::store
