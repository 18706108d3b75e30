#pragma once

// The guard every mutating workspace command takes before it reads or writes anything: the
// workspace runtime lease (one mutating operation per workspace, never waited for), then, under
// it, the open-merge gate. Because the gate is applied under the lease, its verdict holds until
// the command ends: no other operation can open or finish a merge meanwhile.

#include <filesystem>
#include <optional>
#include <variant>

#include "workspace_runtime/workspace_runtime_lease.hpp"
#include "git/operation_services.hpp"
#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_runtime/mutation_kind.hpp"

namespace qov_core::workspace_ops::merge::runtime::mutation_guard {

// Held from the guard step to the command's end; dropping it releases the lease.
struct WorkspaceMutationGuard {
    std::filesystem::path root;  // as resolved for the request
    checked_artifact::bootstrap::runtime::WorkspaceRuntimeLease lease;
};

// The root and the guard a command runs with. Only the mutating arm holds a guard; a read-only
// access had the gate applied without the lease.
struct WorkspaceMutationAccess {
    struct Mutating {
        WorkspaceMutationGuard guard;
    };
    struct ReadOnly {
        std::filesystem::path root;
    };
    std::variant<Mutating, ReadOnly> value;

    const std::filesystem::path& root() const;
    bool is_mutating() const { return std::holds_alternative<Mutating>(value); }
    // The held guard, or none for the read-only arm.
    const WorkspaceMutationGuard* guard() const;
    std::optional<WorkspaceMutationGuard> take_guard() &&;
};

// The workspace root, and the guard unless this is a dry run.
struct GuardedWorkspaceRoot {
    std::filesystem::path root;
    std::optional<WorkspaceMutationGuard> guard;
};

// Resolves the request's workspace root (see resolve_request_workspace_root). A dry run gets the
// open-merge gate alone and no guard, and never touches the lock files; otherwise the lease is
// taken without waiting (UnsupportedOperation "workspace mutator lock is already held" when
// another operation holds it) and the gate applied under it.
Result<GuardedWorkspaceRoot> guarded_workspace_root_for_request_in(
    const operation_context::OperationServices& services, const std::filesystem::path& start,
    const protocol::messages::RequestMeta& meta, WorkspaceMutationKind kind, bool dry_run);

// As guarded_workspace_root_for_request_in, for commands that may only read (a dry run, or an
// operation that changes nothing): with read_only the gate is applied without the lease and the
// read-only arm is returned.
Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_for_request_in(
    const operation_context::OperationServices& services, const std::filesystem::path& start,
    const protocol::messages::RequestMeta& meta, WorkspaceMutationKind kind, bool read_only);

}  // namespace qov_core::workspace_ops::merge::runtime::mutation_guard
