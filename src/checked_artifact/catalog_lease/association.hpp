#pragma once

// What ties a Git-directory catalog target to the repository or worktree request it was bound
// through: the request directory, the actual and common Git directories and the worktree, each
// kept open with its recorded facts, and the Git relationship between them.

#include <filesystem>
#include <optional>
#include <string_view>

#include "checked_artifact/capability/host_platform.hpp"
#include "operation/operation_services.hpp"
#include "workspace_runtime/paths.hpp"

namespace qov_core::checked_artifact::catalog_lease {

// The lease lives in the workspace runtime: its paths are the runtime's.
namespace paths = bootstrap::runtime::paths;

}  // namespace qov_core::checked_artifact::catalog_lease

namespace qov_core::checked_artifact::catalog_lease::association {

using capability::CheckedPathComponentMode;
using capability::CheckedResult;
using capability::durable_identity::DurableObjectIdentityV1;

struct CatalogAssociationDirectoryBindingV1 {
    std::filesystem::path path;
    filesystem::Bytes invocation;
    filesystem::Bytes rename_domain;
    DurableObjectIdentityV1 identity;
    CheckedPathComponentMode lookup_mode{};
    bool stable = true;
};

struct CatalogGitAssociationBindingV1 {
    CatalogAssociationDirectoryBindingV1 request;
    CatalogAssociationDirectoryBindingV1 actual_git_directory;
    CatalogAssociationDirectoryBindingV1 common_git_directory;
    std::optional<CatalogAssociationDirectoryBindingV1> worktree;
};

struct RetainedAssociationDirectoryV1 {
    paths::RetainedDirectory directory;

    // The path still opens to this directory and its facts are the binding's; `label` names the
    // directory in a refusal.
    CheckedResult<void> revalidate(const CatalogAssociationDirectoryBindingV1& binding, std::string_view label) const;
};

struct RetainedCatalogGitAssociationV1 {
    CatalogGitAssociationBindingV1 binding;
    operation::OperationServices services;
    RetainedAssociationDirectoryV1 request;
    RetainedAssociationDirectoryV1 actual_git_directory;
    RetainedAssociationDirectoryV1 common_git_directory;
    std::optional<RetainedAssociationDirectoryV1> worktree;

    CheckedResult<void> revalidate() const;
};

// The canonical path of a directory that is a directory both as named and once canonicalised.
CheckedResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path, std::string_view label);

}  // namespace qov_core::checked_artifact::catalog_lease::association
