#pragma once

// Pull planning of the members. Before any member changes, all of them are validated without a
// fetch (pass 1), then each is fetched and its action decided and frozen (pass 2); both passes
// run on worker threads grouped by the Git host of each member's pull remote, every item runs,
// and the first failure in member order is the answer. Planning changes nothing but
// remote-tracking refs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "operation/operation.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "operation/event_emitter.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_ops/pull_head_plan.hpp"

namespace qov_core::workspace_ops::pull_head_member_preflight {

using Policy = std::optional<protocol::messages::OperationPolicy>;
using pull_head_plan::PullHeadPlan;
using pull_head_plan::PullHeadSource;

// The lock row's branch, else the desired ref's, else "main".
std::string pull_branch(const artifact::ManifestMember& member, const artifact::ResolvedMemberArtifact& lock_row);

// The policy's remote, else the member's first fetch remote, else none.
std::optional<std::string> pull_fetch_remote_name(const artifact::ManifestMember& member, const Policy& policy);

// The Git host of the remote the member pulls from; none when it names no remote of the member.
std::optional<std::string> pull_remote_host(const artifact::ManifestMember& member, const Policy& policy);

// The status of a checkout on `branch`, after putting back a fast-forward toward the commit the
// remote's branch names that was cut short inside or right after its checkout: its files hold
// that commit's content while the branch has not moved yet. The pull then brings them in again;
// asking the user to commit them would record a half-done update, and nothing of theirs is there.
// First it removes HEAD's lock a fast-forward killed in its HEAD move left over the branch already
// at that commit (`settle_head_lock_at_upstream`), which no later fast-forward would meet.
Result<git::GitStatus> status_settling_interrupted_fast_forward(const filesystem::FileSystem& fs,
                                                                const git::GitRepository& git,
                                                                const std::filesystem::path& repository,
                                                                const std::optional<std::string>& remote,
                                                                const std::string& branch);

// status_settling_interrupted_fast_forward for each member the pull will act on, in member order;
// the first failure ends it.
Result<void> settle_interrupted_member_fast_forwards(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                    const std::filesystem::path& root,
                                                    const artifact::ManifestArtifact& manifest,
                                                    const artifact::LockArtifact& lock,
                                                    const std::vector<std::string>& member_ids, const Policy& policy);

// DirtyMember for uncommitted changes, except under fetch-only and under a reset the policy
// allows to be destructive. `name` is a member id or "workspace root".
Result<void> pull_dirty_guard(protocol::messages::SyncBehavior sync, const git::GitStatus& status,
                              const Policy& policy, std::string_view name);

// Pass 1 for one member: present, locked, checked out, clean, and its branch advertised.
Result<void> pull_validate_member(const git::GitRepository& git, const std::filesystem::path& root,
                                  const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                  const std::string& member_id, const Policy& policy);

// A prepared merge that must be up to date, or a fast-forward; failures in the member's context.
Result<git::GitPreparedMerge> prepare_pull_unchanged(const git::GitRepository& git, const std::filesystem::path& path,
                                                     const std::string& branch, const PullHeadSource& source,
                                                     std::string_view member_id, std::string_view member_path);
Result<git::GitPreparedMerge> prepare_pull_fast_forward(const git::GitRepository& git,
                                                        const std::filesystem::path& path, const std::string& branch,
                                                        const PullHeadSource& source, std::string_view member_id,
                                                        std::string_view member_path);

// Pass 2 for one member: fetch and decide.
Result<PullHeadPlan> pull_head_member_preflight(const git::GitRepository& git, const std::filesystem::path& root,
                                                const artifact::ManifestArtifact& manifest,
                                                const artifact::LockArtifact& lock, const std::string& member_id,
                                                const Policy& policy,
                                                operation::eventemitter::EventEmitter* emitter);

// Both passes over the members; the plans in member order.
Result<std::vector<PullHeadPlan>> pull_head_preflight(const git::GitRepository& git, const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      const artifact::LockArtifact& lock,
                                                      const std::vector<std::string>& member_ids, const Policy& policy,
                                                      operation::eventemitter::EventEmitter* emitter);

// ---- the workspace root (pull_head_root.cpp) ----

// The policy's remote, else "origin", else the root's first remote; none without remotes.
Result<std::optional<std::string>> pull_root_remote_name(const git::GitRepository& git,
                                                         const std::filesystem::path& root, const Policy& policy);

// Puts back the root's own update of a killed pull that was cut short inside or right after its
// checkout (status_settling_interrupted_fast_forward for the root): its records hold bytes of the
// commit the pull was bringing in, which the configuration gate would otherwise take for a hand
// edit, so it runs before that gate. Nothing under fetch-only, which never checks the root out.
Result<void> settle_interrupted_root_fast_forward(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                  const std::filesystem::path& root, const Policy& policy);

// Fetches and integrates the root's branch, then rebuilds the lock from the live members;
// whether the root changed. Sync value merge is planned apart and never comes here. The records
// are written through `fs`, the file system of the backend `git` came from (as below).
Result<bool> pull_workspace_root(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                 const std::filesystem::path& root, const Policy& policy);

// True when the remote side changed nothing since the merge base but the lock.
Result<bool> root_remote_changes_are_auto_repairable(const git::GitRepository& git, const std::filesystem::path& root,
                                                     const std::string& local_commit,
                                                     const std::string& remote_commit);

// Settles a root merge whose only conflicts are the lock (rebuilt from the live members) and
// commits it; a conflicted ".gitignore" is left to the user with the merge in progress.
Result<void> resolve_repairable_root_conflicts(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                               const std::filesystem::path& root, const std::string& branch, const std::string& remote_ref,
                                               const artifact::LockArtifact& fallback_lock,
                                               const std::vector<std::string>& conflicted);

// Writes the lock observed from the active members' checkouts (rows of members without one come
// from the lock, or the fallback when the lock cannot be read), refreshes the exclude block and
// stages qov.conf.
Result<void> rewrite_root_lock_from_live_members(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                 const std::filesystem::path& root,
                                                 const artifact::LockArtifact& fallback_lock);

// ---- the command (pull_head_command.cpp) ----

// The pull: the root first, then every selected member planned, one barrier, the changes in
// member order, and one lock write at the end. A failure ends the command; what changed before
// it stays changed, and the lock keeps its old rows.
Result<protocol::messages::PullHeadResponse> handle_pull_head(
    const operation::Operation& operation, protocol::messages::PullHeadRequest request);

}  // namespace qov_core::workspace_ops::pull_head_member_preflight
