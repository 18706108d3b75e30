/*
 * Turns a request into a workspace root and the right to work there. The root is resolved first;
 * then the lease is taken and the gate read under it, or the gate is read alone when nothing will
 * be written. The two request entry points share these steps and differ in what they hand back: a
 * root with an optional guard, or the access variant. The lease travels inside the guard by move,
 * so whoever holds the guard last decides when the workspace is free again.
 */
#include "workspace_runtime/mutation_guard.hpp"

#include "artifact/manifest.hpp"
#include "workspace_runtime/open_gate.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_runtime/runtime_bootstrap.hpp"

namespace qov_core::workspace_ops::merge::runtime::mutation_guard {

namespace {

// The gate alone, reading the record files without any lock.
Result<void> apply_gate(const operation::OperationServices& services, const std::filesystem::path& root,
                        WorkspaceMutationKind kind) {
    const auto envelope = QOV_TRY(open_record::classify_open_record_in(*services.fs, root));
    return open_gate::enforce_open_merge_gate_for_envelope(envelope, kind);
}

// The lease first, then the gate under it; a refusal of the gate drops the lease again.
Result<WorkspaceMutationGuard> acquire_at_root(const operation::OperationServices& services,
                                               const std::filesystem::path& root, WorkspaceMutationKind kind) {
    // The result has two layers: an error when the attempt itself failed, and an empty value when
    // the lease is held elsewhere. Both must be ruled out before `**lease` is read below.
    auto lease = checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, root);
    if (!lease) return fail(artifact::workspace_path_hint(root, std::move(lease).error()));
    if (!*lease) {
        return fail(artifact::workspace_path_hint(
            root, ModelError(ErrorCode::UnsupportedOperation, "workspace mutator lock is already held")));
    }
    // The guard owns the lease before the gate runs, so the early return of a refusal destroys the
    // guard and frees the workspace.
    WorkspaceMutationGuard guard{root, std::move(**lease)};
    // The records are read here even if resolving the root for a stage has already classified
    // them, since that earlier look happened without the lease.
    QOV_TRY(apply_gate(services, root, kind));
    return guard;
}

}  // namespace

const std::filesystem::path& WorkspaceMutationAccess::root() const {
    if (const auto* mutating = std::get_if<Mutating>(&value)) return mutating->guard.root;
    return std::get<ReadOnly>(value).root;
}

const WorkspaceMutationGuard* WorkspaceMutationAccess::guard() const {
    const auto* mutating = std::get_if<Mutating>(&value);
    return mutating ? &mutating->guard : nullptr;
}

// Moves the guard out but leaves the variant on its mutating arm: `is_mutating` stays true, while
// the path behind `root` has been moved from and must not be relied on.
std::optional<WorkspaceMutationGuard> WorkspaceMutationAccess::take_guard() && {
    auto* mutating = std::get_if<Mutating>(&value);
    if (!mutating) return std::nullopt;
    return std::move(mutating->guard);
}

Result<std::filesystem::path> resolve_guard_root_from_request(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& start,
                                                              const protocol::messages::RequestMeta& meta,
                                                              WorkspaceMutationKind kind) {
    const auto from = QOV_TRY(request_preamble::invocation_start(start, meta));
    const bool explicit_root = meta.workspace && meta.workspace->root;
    if (kind == WorkspaceMutationKind::stage && !explicit_root) {
        // A failure here ends the request instead of falling back to the manifest search, which
        // could settle on another root while a merge record cannot be read.
        auto envelope = QOV_TRY(open_record::discover_open_envelope_before_manifest_in(fs, from));
        if (envelope) return std::move(envelope->root);
    }
    return request_preamble::resolve_request_workspace_root(start, meta);
}

Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_at_root(
    const operation::OperationServices& services, const std::filesystem::path& root,
    WorkspaceMutationKind kind, bool dry_run) {
    if (dry_run) {
        QOV_TRY(apply_gate(services, root, kind));
        return WorkspaceMutationAccess{WorkspaceMutationAccess::ReadOnly{root}};
    }
    auto guard = QOV_TRY(acquire_at_root(services, root, kind));
    return WorkspaceMutationAccess{WorkspaceMutationAccess::Mutating{std::move(guard)}};
}

Result<GuardedWorkspaceRoot> guarded_workspace_root_for_request_in(
    const operation::OperationServices& services, const std::filesystem::path& start,
    const protocol::messages::RequestMeta& meta, WorkspaceMutationKind kind, bool dry_run) {
    auto root = QOV_TRY(resolve_guard_root_from_request(*services.fs, start, meta, kind));
    auto access = QOV_TRY(acquire_workspace_mutation_guard_at_root(services, root, kind, dry_run));
    // `root` can be moved because the guard carries its own copy of the path.
    return GuardedWorkspaceRoot{std::move(root), std::move(access).take_guard()};
}

Result<WorkspaceMutationAccess> acquire_workspace_mutation_guard_for_request_in(
    const operation::OperationServices& services, const std::filesystem::path& start,
    const protocol::messages::RequestMeta& meta, WorkspaceMutationKind kind, bool read_only) {
    const auto root = QOV_TRY(resolve_guard_root_from_request(*services.fs, start, meta, kind));
    return acquire_workspace_mutation_guard_at_root(services, root, kind, read_only);
}

}  // namespace qov_core::workspace_ops::merge::runtime::mutation_guard
