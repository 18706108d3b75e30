/*
 * Revalidates a catalog lease and hands out the facts of its target, whichever of two forms the
 * proof has: a workspace runtime lease, or retained targets under a lock file. Each public method
 * branches on the form and returns the same type for both. The witness stores only a pointer, so
 * the lease or targets it was made from must outlive it.
 */
#include "checked_artifact/catalog_lease/witness.hpp"

#include "workspace_runtime/names.hpp"
#include "workspace_runtime/runtime_bootstrap.hpp"

namespace qov_core::checked_artifact::catalog_lease {

namespace {

namespace names = bootstrap::runtime::names;

using capability::HostPlatform;

CheckedResult<void> checked(paths::RuntimeResult<void> result) {
    if (!result) return std::unexpected(checked_error(result.error()));
    return {};
}

// Hands the retained parts of the lease to the runtime's own check. The repository binding is lent
// as a raw pointer; the lease keeps its share.
CheckedResult<void> revalidate_lease(const WorkspaceRuntimeLease& lease) {
    return checked(revalidate_workspace_catalog_target(lease.services, {lease.root, lease.git_dir},
                                                       lease.root_directory, lease.git_directory,
                                                       lease.runtime_directory, lease.locks_directory, lease.lock,
                                                       lease.repository_binding.get()));
}

// Requires the directory entry `name` to be the very file held open as the lock. Had the entry
// been replaced, another mutator could open and lock the new file while this one still held the
// old.
CheckedResult<void> entry_is_lock(const paths::RetainedDirectory& dir, std::string_view name,
                                  const filesystem::FsFile& lock, std::string_view fact) {
    auto same = dir.directory.file_system()->file_entry_matches(dir.directory, name, lock);
    if (!same) return std::unexpected(CheckedFsError::io(paths::step::observe_file, same.error()));
    if (!*same) return std::unexpected(CheckedFsError::ambiguous(fact, paths::detail::file_changed));
    return {};
}

// Proves the targets before the lock, because the lock is looked up from the primary target's
// handle and counts only if that handle is still the right directory.
CheckedResult<void> revalidate_targets(const CatalogLeaseTargetsV1& targets) {
    QOV_TRY(targets.primary.revalidate());
    for (const auto& related : targets.related) QOV_TRY(related.revalidate());
    const auto& primary = targets.primary;
    // Here the lock lies directly in the target, so there are no directories in between to prove.
    if (primary.binding.git_directory_target) {
        return entry_is_lock(primary.target, git_catalog_lock, targets.lock_file.get(), "Git catalog mutator lease");
    }
    // Both are present whenever the primary target is a workspace root; a witness built without
    // them proves nothing about the workspace's lock.
    if (!targets.runtime_directory || !targets.locks_directory) {
        return std::unexpected(CheckedFsError::ambiguous(names::mutator_subject, paths::detail::file_changed));
    }
    // The chain runs from the root to the runtime directory, then to the locks directory, then to
    // the lock file. Each step looks up a name in a directory proved by the step before, so the
    // order cannot change.
    QOV_TRY(checked(paths::revalidate_child_directory(primary.target, names::runtime_directory,
                                                      targets.runtime_directory->identity,
                                                      names::runtime_directory_subject)));
    QOV_TRY(checked(paths::revalidate_child_directory(*targets.runtime_directory, names::locks_directory,
                                                      targets.locks_directory->identity,
                                                      names::locks_directory_subject)));
    return entry_is_lock(*targets.locks_directory, names::mutator_lock, targets.lock_file.get(),
                         names::mutator_subject);
}

}  // namespace

// The variant holds pointers and `get_if` returns a pointer to the held one, hence the double
// dereference.
CheckedResult<void> CatalogLeaseTargetWitnessV1::revalidate() const {
    if (const auto* lease = std::get_if<const WorkspaceRuntimeLease*>(&form_)) return revalidate_lease(**lease);
    return revalidate_targets(*std::get<const CatalogLeaseTargetsV1*>(form_));
}

const operation::OperationServices& CatalogLeaseTargetWitnessV1::services() const {
    if (const auto* lease = std::get_if<const WorkspaceRuntimeLease*>(&form_)) return (*lease)->services;
    return std::get<const CatalogLeaseTargetsV1*>(form_)->primary.services;
}

// The caller receives a share of its own, so the result stays valid even after the lease is gone.
std::shared_ptr<const paths::RepositoryBindingWitness> CatalogLeaseTargetWitnessV1::repository_binding() const {
    if (const auto* lease = std::get_if<const WorkspaceRuntimeLease*>(&form_)) return (*lease)->repository_binding;
    return nullptr;
}

// For retained targets a copy of the binding is enough, since `revalidate` has just compared it
// with the live directories.
CheckedResult<CatalogLeaseTargetFactsV1> CatalogLeaseTargetWitnessV1::facts() const {
    QOV_TRY(revalidate());
    if (const auto* targets = std::get_if<const CatalogLeaseTargetsV1*>(&form_)) {
        const auto& b = (*targets)->primary.binding;
        return CatalogLeaseTargetFactsV1{b.target_invocation, b.target_rename_domain, b.target_path,
                                         b.git_directory_path, b.git_invocation,     b.git_rename_domain,
                                         b.target_identity,    b.git_identity,       b.git_directory_target,
                                         b.target_lookup_mode, b.git_lookup_mode,    b.stable};
    }
    // A lease carries no such binding, so its facts are read afresh from the retained handles.
    const auto& lease = *std::get<const WorkspaceRuntimeLease*>(form_);
    auto root = QOV_TRY(HostPlatform::dir_identity(lease.root_directory.directory));
    auto git = QOV_TRY(HostPlatform::dir_identity(lease.git_directory.directory));
    auto root_domain = QOV_TRY(HostPlatform::rename_domain(lease.root_directory.directory));
    const auto root_mode = QOV_TRY(HostPlatform::parent_mode(lease.root_directory.directory));
    const auto git_mode = QOV_TRY(HostPlatform::parent_mode(lease.git_directory.directory));
    auto git_domain = QOV_TRY(HostPlatform::rename_domain(lease.git_directory.directory));
    // A workspace lease is for a workspace root, so the Git-directory flag is false.
    return CatalogLeaseTargetFactsV1{std::move(root.invocation), std::move(root_domain), lease.root,
                                     lease.git_dir,              std::move(git.invocation), std::move(git_domain),
                                     std::move(root.identity),   std::move(git.identity),   false,
                                     root_mode,                  git_mode,                  true};
}

}  // namespace qov_core::checked_artifact::catalog_lease
