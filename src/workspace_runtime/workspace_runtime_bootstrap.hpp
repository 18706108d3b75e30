#pragma once

#include <optional>

#include "workspace_runtime/paths.hpp"
#include "workspace_runtime/workspace_runtime_lease.hpp"

namespace qov_core::checked_artifact::bootstrap {

// Takes a workspace's runtime lease without waiting: the lease, nothing when another operation
// holds it or is taking one right now, or the error of a failed or refused step.
class WorkspaceRuntimeBootstrapV1 {
public:
    virtual ~WorkspaceRuntimeBootstrapV1() = default;
    virtual runtime::paths::RuntimeResult<std::optional<runtime::WorkspaceRuntimeLease>> try_acquire(
        const runtime::paths::WorkspaceRuntimePaths& paths) const = 0;
};

}  // namespace qov_core::checked_artifact::bootstrap
