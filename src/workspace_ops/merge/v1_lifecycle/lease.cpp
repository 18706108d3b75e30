/*
 * Takes the mutator lock for a canonicalised root and keeps lock, root and services together in
 * one move-only lease. The richer acquisitions start from acquire_in and prepare their storage
 * while the lease is already held, so a failure in that second stage leaves through an early
 * return and the local lease's destruction gives the lock up. The canonical root stored here is
 * also what covers compares against later.
 */
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"

#include <algorithm>

#include "artifact/durable_write.hpp"
#include "checked_artifact/artifact/entry.hpp"
#include "checked_artifact/artifact/parent.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "checked_artifact/catalog_lease/witness.hpp"
#include "checked_artifact/merge_start/merge_start_parents.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::store {

namespace {

using checked_artifact::catalog_lease::CatalogLeaseTargetWitnessV1;

}  // namespace

Result<V1MutationLease> V1MutationLease::acquire_in(const operation::OperationServices& services,
                                                    const std::filesystem::path& root) {
    // The lock is asked for by canonical path, so two spellings of one directory contend for the
    // same lock.
    auto canonical = services.fs->canonical_path(root);
    if (!canonical) return fail(artifact::io_error(canonical.error()));
    auto lock = QOV_TRY(operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(services, *canonical));
    return V1MutationLease(std::move(lock), std::move(*canonical), services);
}

Result<V1MutationLease> V1MutationLease::acquire_activated_in(const operation::OperationServices& services,
                                                              const std::filesystem::path& root) {
    auto lease = QOV_TRY(acquire_in(services, root));
    // The retained catalog proof is dropped at once: the lease is what the engine holds.
    const auto witness = CatalogLeaseTargetWitnessV1::workspace_lease(lease.runtime_lease());
    const auto catalog = checked_artifact::catalog::bootstrap::recover_or_create(witness);
    if (!catalog) {
        return fail(checked_artifact::entry::render_catalog_refusal("merge artifact catalog", catalog.error()));
    }
    return lease;
}

Result<V1MutationLease> V1MutationLease::acquire_for_merge_start_in(
    const operation::OperationServices& services, const std::filesystem::path& root,
    std::string_view workspace_id) {
    auto lease = QOV_TRY(acquire_in(services, root));
    const auto witness = CatalogLeaseTargetWitnessV1::workspace_lease(lease.runtime_lease());
    QOV_TRY(checked_artifact::entry::bootstrap_merge_start_parents(workspace_id, witness, witness));
    return lease;
}

Result<V1MutationLease> V1MutationLease::acquire_for_merge_start_uncatalogued_in(
    const operation::OperationServices& services, const std::filesystem::path& root) {
    auto lease = QOV_TRY(acquire_in(services, root));
    const auto& fs = *lease.services_.fs;
    const auto code = ErrorCode::MergeRecoveryRequired;
    QOV_TRY(checked_artifact::parent::prepare_parent_in(fs, lease.root_, ".qov/merge", code, "merge record parent"));
    QOV_TRY(checked_artifact::parent::prepare_parent_in(fs, lease.root_, ".qov/stash/bundles", code,
                                                        "preservation bundle parent"));
    return lease;
}

bool V1MutationLease::covers(const std::filesystem::path& root, const std::filesystem::path& record_path) const {
    // The caller's root is compared as given, not canonicalised again; an alias of the same
    // directory is not covered.
    if (root != root_) return false;
    // Lexically normal first, so that a ".." cannot lead a path that starts with the root out of it.
    const auto record = record_path.lexically_normal();
    // Walking components rather than characters keeps siblings apart: for root /ws,
    // /ws/.qov/merge/a.yaml is covered, while /ws2/a.yaml fails at its second component although
    // its text starts with /ws. A record of /ws/../x has become /x by now and fails there too.
    auto r = root_.begin();
    auto p = record.begin();
    for (; r != root_.end(); ++r, ++p) {
        if (p == record.end() || *r != *p) return false;
    }
    // A path equal to the root has no component left and is not covered.
    return p != record.end();
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::store
