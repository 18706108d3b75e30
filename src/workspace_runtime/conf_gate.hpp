#pragma once

// The door every structural workspace command passes first: the manifest and the lock are
// written only by the system, so bytes that no longer match the configuration-integrity marker
// are a hand edit. An uncommitted hand edit refuses the command; a committed one is adopted by
// rewriting and staging the marker, but only by a command that holds the mutation guard.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/mutation_kind.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap::conf_gate {

using merge::runtime::mutation_guard::WorkspaceMutationGuard;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

// Whether the gate checks commands of this kind (remote identity and stage never touch qov.conf).
bool gate_applies(WorkspaceMutationKind kind);

// The guard that may rewrite the marker: none on a dry run, else the held guard (if any).
const WorkspaceMutationGuard* reconcile_authority(const WorkspaceMutationGuard* guard, bool dry_run);
const WorkspaceMutationGuard* reconcile_authority(const std::optional<WorkspaceMutationGuard>& guard, bool dry_run);

// Refuses a command of a gated kind while a hand edit of the configuration files is not
// committed in the root repository (PermissionDenied, naming the files and the way back). A
// committed hand edit passes; with an authority the marker is rewritten to the current bytes
// and staged. When the root's status cannot be read, committed and uncommitted edits cannot be
// told apart, so the command is refused rather than the edit adopted. With an authority, what an
// interrupted write left in qov.conf is settled first (artifact::settle_interrupted_conf_writes_in).
// Everything is read and written through `fs`, the file system of the backend `git` came from.
Result<void> assert_conf_unmodified_for(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                        const std::filesystem::path& root, WorkspaceMutationKind kind,
                                        const WorkspaceMutationGuard* authority);

// The changed files that the status lists with a non-blank index or worktree code, in the order
// given.
std::vector<std::string> uncommitted_among(const std::vector<std::string>& changed, const git::GitStatus& status);

}  // namespace qov_core::workspace_ops::workspace_bootstrap::conf_gate

namespace qov_core::workspace_ops::workspace_bootstrap {

// Records a marker for a workspace that has none, and stages the marker when one exists. Hand
// edits are not adopted here. An unreadable marker is left alone and reported as the returned
// warning.
Result<std::optional<std::string>> adopt_conf_integrity_in(const filesystem::FileSystem& fs,
                                                           const git::GitRepository& git,
                                                           const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::workspace_bootstrap
