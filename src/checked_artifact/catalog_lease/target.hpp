#pragma once

// One catalog target bound to exact facts: the directory whose private parent holds the catalog
// (a workspace root or a Git directory) and the Git directory related to it, kept open, with the
// identities, lookup modes and rename domains they had when bound. A target is proved only by
// those facts being byte-for-byte the same again; nothing is repaired here.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "checked_artifact/catalog_lease/association.hpp"
#include "workspace_runtime/paths.hpp"
#include "checked_artifact/capability/host_platform.hpp"
#include "operation/operation_services.hpp"

namespace qov_core::checked_artifact::catalog_lease {

using capability::CheckedFsError;
using capability::CheckedPathComponentMode;
using capability::CheckedResult;
using capability::durable_identity::DurableObjectIdentityV1;
using filesystem::Bytes;

// A failure of the runtime lease's building blocks as the checked layer reports it.
CheckedFsError checked_error(const paths::RuntimeBootstrapError& error);

struct CatalogTargetBindingV1 {
    Bytes target_invocation;
    Bytes target_rename_domain;
    std::filesystem::path target_path;
    std::filesystem::path git_directory_path;
    Bytes git_invocation;
    Bytes git_rename_domain;
    Bytes canonical_order_key;
    DurableObjectIdentityV1 target_identity;
    DurableObjectIdentityV1 git_identity;
    bool git_directory_target = false;
    CheckedPathComponentMode target_lookup_mode{};
    CheckedPathComponentMode git_lookup_mode{};
    bool stable = true;
    // Ties the target to the repository or worktree request it was bound through; no target this
    // system binds carries one.
    std::optional<association::RetainedCatalogGitAssociationV1> association;
};

struct RetainedCatalogTargetV1 {
    CatalogTargetBindingV1 binding;
    operation::OperationServices services;
    paths::RetainedDirectory target;
    paths::RetainedDirectory git_directory;

    CheckedResult<void> revalidate() const;
};

// 0x02, the identity's canonical encoding as a length item (u64 big-endian), then 0x01.
Bytes canonical_order_key(const DurableObjectIdentityV1& identity);

// Binds the workspace at `path` as a workspace-root target.
CheckedResult<RetainedCatalogTargetV1> bind_workspace_target(const operation::OperationServices& services,
                                                             const std::filesystem::path& path);

struct WorkspaceAdmissionProbe {
    CheckedResult<void> outcome;
    std::optional<filesystem::FsVolumeDescription> volume;  // only after a refusal, when it could be taken
};

// Whether the workspace at `path` could host a checked catalog. Takes no lock and keeps no handle.
WorkspaceAdmissionProbe probe_workspace_admission(const operation::OperationServices& services,
                                                  const std::filesystem::path& path);

}  // namespace qov_core::checked_artifact::catalog_lease
