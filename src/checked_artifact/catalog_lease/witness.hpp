#pragma once

// The borrowed proof that a catalog mutation runs under a lease that excludes every other mutator
// of the same target. It owns nothing and never outlives what it proves; every catalog step
// revalidates it first and takes the target's facts from it.

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "checked_artifact/catalog_lease/target.hpp"
#include "workspace_runtime/workspace_runtime_lease.hpp"

namespace qov_core::checked_artifact::catalog_lease {

using bootstrap::runtime::WorkspaceRuntimeLease;

// Targets held under a lock file: "qov-catalog-mutator-v1.lock" inside the Git directory of a
// Git-directory primary target, or `.qov/locks/workspace-mutator.lock` of a workspace root, whose
// `.qov` and `locks` directories are then retained too.
struct CatalogLeaseTargetsV1 {
    RetainedCatalogTargetV1 primary;
    std::vector<RetainedCatalogTargetV1> related;
    std::reference_wrapper<const filesystem::FsFile> lock_file;
    std::optional<paths::RetainedDirectory> runtime_directory;
    std::optional<paths::RetainedDirectory> locks_directory;
};

inline constexpr std::string_view git_catalog_lock = "qov-catalog-mutator-v1.lock";

struct CatalogLeaseTargetFactsV1 {
    Bytes target_invocation;
    Bytes target_rename_domain;
    std::filesystem::path target_path;
    std::filesystem::path git_directory_path;
    Bytes git_invocation;
    Bytes git_rename_domain;
    DurableObjectIdentityV1 target_identity;
    DurableObjectIdentityV1 git_identity;
    bool git_directory_target = false;
    CheckedPathComponentMode target_lookup_mode{};
    CheckedPathComponentMode git_lookup_mode{};
    bool stable = true;
};

class CatalogLeaseTargetWitnessV1 {
public:
    static CatalogLeaseTargetWitnessV1 workspace_lease(const WorkspaceRuntimeLease& lease) { return {&lease}; }
    static CatalogLeaseTargetWitnessV1 retained_targets(const CatalogLeaseTargetsV1& targets) { return {&targets}; }

    CheckedResult<void> revalidate() const;
    // Revalidates first.
    CheckedResult<CatalogLeaseTargetFactsV1> facts() const;
    // The file system and Git backend the proved target was opened with.
    const operation::OperationServices& services() const;
    // What the workspace lease's revalidations proved of the root's repository binding, shared by
    // every revalidation of the same lease; none for targets held under a lock file.
    std::shared_ptr<const paths::RepositoryBindingWitness> repository_binding() const;

private:
    using Form = std::variant<const WorkspaceRuntimeLease*, const CatalogLeaseTargetsV1*>;
    CatalogLeaseTargetWitnessV1(Form form) : form_(form) {}
    Form form_;
};

}  // namespace qov_core::checked_artifact::catalog_lease
