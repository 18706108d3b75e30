#pragma once

// The guarded half of a mutating workspace command's preamble, in its fixed order: the mutation
// guard, the configuration-integrity gate, the manifest, the workspace id check.

#include <filesystem>
#include <functional>

#include "artifact/manifest.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_runtime/mutation_guard.hpp"

namespace qov_core::workspace_ops::guarded_preamble {

struct GuardedWorkspace {
    std::filesystem::path root;
    // Held until the command returns; none on a dry run.
    std::optional<merge::runtime::mutation_guard::WorkspaceMutationGuard> guard;
    artifact::ManifestArtifact manifest;
};

// A member reached through a link, or inside a Git directory, is another repository than the
// workspace's (a root commit can carry such a link, and a clone brings it along): no command that
// changes anything may act on it. PathEscape for the first active member that is one.
Result<void> refuse_members_out_of_reach(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                         const artifact::ManifestArtifact& manifest);

// What a command finishes of its own killed run before the gate judges the configuration files:
// a write of them that is not atomic (a checkout of the root writes its files in place), cut
// short, leaves bytes the gate would take for a hand edit. Run under the guard only, so no dry run
// has it.
using BeforeGate = std::function<Result<void>(const std::filesystem::path& root)>;

Result<GuardedWorkspace> enter_guarded_workspace(const operation::OperationServices& services,
                                                 const std::filesystem::path& start,
                                                 const protocol::messages::RequestMeta& meta,
                                                 merge::runtime::mutation_guard::WorkspaceMutationKind kind,
                                                 bool dry_run, const BeforeGate& before_gate = {});

}  // namespace qov_core::workspace_ops::guarded_preamble
