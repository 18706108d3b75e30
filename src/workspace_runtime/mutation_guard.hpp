#pragma once

// The guard every mutating workspace command takes before it reads or writes anything: the
// workspace runtime lease (one mutating operation per workspace, never waited for), then, under
// it, the open-merge gate. Because the gate is applied under the lease, its verdict holds until
// the command ends: no other operation can open or finish a merge meanwhile.

#include <filesystem>
#include <optional>
#include <variant>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_runtime/mutation_kind.hpp"
#include "workspace_runtime/workspace_runtime_lease.hpp"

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

// The workspace root the guard is taken for: resolve_request_workspace_root, except that a stage
// without an explicit root first looks upward for an open merge before any manifest (a merge
// can leave the root without `qov.conf/qov.yml` while conflicts are resolved) and takes the
// root of the one it finds.
Result<std::filesystem::path> resolve_guard_root_from_request(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& start,
                                                              const protocol::messages::RequestMeta& meta,
                                                              WorkspaceMutationKind kind);

// The guard at a resolved root: the lease without waiting (UnsupportedOperation "workspace
// mutator lock is already held" when another operation holds it, with the root's path hint),
// then the open-merge gate under it; a refusal of the gate releases the lease. A dry run gets the
// gate alone and the read-only arm, and never touches the lock files: it writes nothing, so the
// gate's snapshot verdict is enough, and it must not be refused while another command runs.
Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_at_root(
    const operation::OperationServices& services, const std::filesystem::path& root,
    WorkspaceMutationKind kind, bool dry_run);

// resolve_guard_root_from_request, then the guard at that root: the root, and the guard unless
// this is a dry run.
Result<GuardedWorkspaceRoot> guarded_workspace_root_for_request_in(
    const operation::OperationServices& services, const std::filesystem::path& start,
    const protocol::messages::RequestMeta& meta, WorkspaceMutationKind kind, bool dry_run);

// resolve_guard_root_from_request, then acquire_workspace_mutation_guard_at_root; `read_only`
// is a dry run, or an operation that changes nothing.
Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_for_request_in(
    const operation::OperationServices& services, const std::filesystem::path& start,
    const protocol::messages::RequestMeta& meta, WorkspaceMutationKind kind, bool read_only);

}  // namespace qov_core::workspace_ops::merge::runtime::mutation_guard
