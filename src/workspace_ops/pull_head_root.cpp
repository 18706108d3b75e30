// The workspace root's own pull, run before any member is planned so that the members are
// planned against the manifest and lock it brings in.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/pull_head_member_preflight.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_core::workspace_ops::pull_head_member_preflight {

namespace msg = protocol::messages;

namespace {

using artifact::lock_file;

// The lock the active members' checkouts describe now; a member without a checkout keeps its
// row from the lock file, or from the fallback when the file cannot be read (after a merge it
// may hold conflict markers).
Result<artifact::LockArtifact> rebuilt_lock(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                            const std::filesystem::path& root,
                                            const artifact::ManifestArtifact& manifest,
                                            const artifact::LockArtifact& fallback_lock) {
    std::vector<std::string> active;
    for (const auto& member : manifest.members) {
        if (member.active) active.push_back(member.id);
    }
    auto current = artifact::read_lock_in(fs, root);
    const auto& known = current ? *current : fallback_lock;
    auto members = QOV_TRY(handle_materialize::observed_member_map(fs, git, root, manifest, known, active));
    return artifact::LockArtifact{std::string(artifact::lock_schema), manifest.workspace.id,
                                  std::string(artifact::manifest_schema), std::move(members)};
}

// A pull writes the lock and the configuration-integrity marker into the root and stages them;
// committing them is the user's step. When they are the root's only changes (a pull that was
// killed, or one whose records were not committed yet), they are the system's own writes, which
// the configuration gate has already told from hand edits: they are put back as the root's HEAD
// has them, and this pull writes them again from the members it finds. Neither a stash (which
// leaves qov.conf alone) nor a commit (which would record a half-done checkout) is asked of the
// user for them.
Result<git::GitStatus> root_status_settling_own_records(const filesystem::FileSystem& fs,
                                                        const git::GitRepository& git,
                                                        const std::filesystem::path& root, const std::string& head) {
    auto status = QOV_TRY(git.status(root));
    const std::vector<std::string> own{std::string(lock_file), std::string(artifact::conf_integrity_file)};
    // The counters also count entries whose path is not UTF-8, which `entries` leaves out.
    std::size_t staged = 0;
    std::size_t unstaged = 0;
    bool only_own = status.untracked == 0 && status.conflicted == 0;
    for (const auto& entry : status.entries) {
        if (entry.old_path || std::ranges::find(own, entry.path) == own.end()) only_own = false;
        if (entry.index_status != " ") ++staged;
        if (entry.worktree_status != " ") ++unstaged;
    }
    only_own = only_own && staged == status.staged && unstaged == status.unstaged;
    if (!status.dirty || !only_own) return status;
    for (const auto& path : own) {
        if (const auto committed = QOV_TRY(git.read_file_at_commit(root, head, path))) {
            QOV_TRY(artifact::write_atomic_in(fs, root / path, std::string(committed->begin(), committed->end())));
        } else if (auto removed = fs.remove_file(root / path);
                   !removed && removed.error().kind != filesystem::IoErrorKind::NotFound) {
            return fail(artifact::io_error(removed.error(), root / path));
        }
    }
    // Staged as HEAD has them: written back, or out of the index where HEAD has none.
    QOV_TRY(git.stage_paths_allowing_other_conflicts(root, own));
    return git.status(root);
}

}  // namespace

Result<std::optional<std::string>> pull_root_remote_name(const git::GitRepository& git,
                                                         const std::filesystem::path& root, const Policy& policy) {
    if (policy && policy->remote) return *policy->remote;
    const auto remotes = QOV_TRY(git.remotes(root));
    if (remotes.empty()) return std::nullopt;
    const auto origin = std::ranges::find(remotes, "origin", &git::GitRemote::name);
    return origin != remotes.end() ? origin->name : remotes.front().name;
}

Result<void> rewrite_root_lock_from_live_members(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                 const std::filesystem::path& root,
                                                 const artifact::LockArtifact& fallback_lock) {
    const auto manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    const auto lock = QOV_TRY(rebuilt_lock(fs, git, root, manifest, fallback_lock));
    QOV_TRY(artifact::write_lock_in(fs, root, lock));
    return sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock);
}

Result<bool> root_remote_changes_are_auto_repairable(const git::GitRepository& git, const std::filesystem::path& root,
                                                     const std::string& local_commit,
                                                     const std::string& remote_commit) {
    const auto base = QOV_TRY(git.merge_base(root, local_commit, remote_commit));
    if (!base) return false;
    const auto changed = QOV_TRY(git.changed_paths_between(root, *base, remote_commit));
    if (changed.empty()) return false;
    return std::ranges::all_of(changed, [](const std::string& path) { return path == lock_file; });
}

Result<void> resolve_repairable_root_conflicts(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                               const std::filesystem::path& root, const std::string& branch, const std::string& remote_ref,
                                               const artifact::LockArtifact& fallback_lock,
                                               const std::vector<std::string>& conflicted) {
    const auto repairable = [](const std::string& path) { return path == ".gitignore" || path == lock_file; };
    if (!std::ranges::all_of(conflicted, repairable)) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("workspace root merge left non-QOV conflicted paths: {}", fmt::join(conflicted, ", ")));
    }
    if (std::ranges::find(conflicted, lock_file) != conflicted.end()) {
        const auto manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
        QOV_TRY(artifact::write_lock_in(fs, root, QOV_TRY(rebuilt_lock(fs, git, root, manifest, fallback_lock))));
        QOV_TRY(git.stage_paths_allowing_other_conflicts(
            root, {std::string(lock_file), std::string(artifact::conf_integrity_file)}));
    }
    std::vector<std::string> left;
    std::ranges::copy_if(conflicted, std::back_inserter(left),
                         [](const std::string& path) { return path != lock_file; });
    if (!left.empty()) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("workspace root merge left user-resolved conflicted paths: {}", fmt::join(left, ", ")));
    }
    QOV_TRY(git.commit_merge_resolution(root, fmt::format("Merge {} into {}", remote_ref, branch)));
    return {};
}

Result<void> settle_interrupted_root_fast_forward(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                  const std::filesystem::path& root, const Policy& policy) {
    if (pull_head_plan::pull_sync(policy) == msg::SyncBehavior::fetch_only) return {};
    if (!QOV_TRY(git.is_repository(root))) return {};
    const auto remote = QOV_TRY(pull_root_remote_name(git, root, policy));
    const auto head = QOV_TRY(git.head(root));
    if (!remote || head.detached || !head.branch || !head.oid) return {};
    (void)QOV_TRY(status_settling_interrupted_fast_forward(fs, git, root, remote, *head.branch));
    return {};
}

Result<bool> pull_workspace_root(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                 const std::filesystem::path& root, const Policy& policy) {
    if (!QOV_TRY(git.is_repository(root))) return false;
    const auto remote = QOV_TRY(pull_root_remote_name(git, root, policy));
    if (!remote) return false;
    const auto head = QOV_TRY(git.head(root));
    if (head.detached) {
        return fail(ErrorCode::BranchDetachedHead, "workspace root is detached; root pull requires an attached branch");
    }
    if (!head.branch) return fail(ErrorCode::BranchUnbornHead, "workspace root has no current branch");
    if (!head.oid) return fail(ErrorCode::BranchUnbornHead, "workspace root has an unborn HEAD");
    const auto& branch = *head.branch;
    const auto& local = *head.oid;
    const auto sync = pull_head_plan::pull_sync(policy);
    QOV_TRY(pull_dirty_guard(sync, QOV_TRY(root_status_settling_own_records(fs, git, root, local)), policy,
                             "workspace root"));
    const auto manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    const auto fallback = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));

    QOV_TRY(git.fetch(root, *remote));
    const auto remote_ref = fmt::format("refs/remotes/{}/{}", *remote, branch);
    const auto fetched = QOV_TRY(git.read_ref(root, remote_ref));
    if (!fetched) return fail(ErrorCode::MissingRemote, "root remote branch not found");
    const auto& upstream = *fetched;

    using enum msg::SyncBehavior;
    const auto rewritten = [&]() -> Result<bool> {
        QOV_TRY(rewrite_root_lock_from_live_members(fs, git, root, fallback));
        return true;
    };
    if (local == upstream) return false;
    if (QOV_TRY(git.is_ancestor(root, local, upstream))) {
        if (sync == fetch_only) return false;
        if (sync == reset) {
            QOV_TRY(git.reset_hard(root, branch, upstream));
        } else {
            QOV_TRY(git.fast_forward(root, branch, upstream));
        }
        return rewritten();
    }
    // A reset takes the remote's branch whatever the local side holds; only uncommitted work is
    // guarded, by the dirty check above.
    if (sync == reset) {
        QOV_TRY(git.reset_hard(root, branch, upstream));
        return rewritten();
    }
    if (QOV_TRY(git.is_ancestor(root, upstream, local))) return false;
    if (sync == fetch_only) return false;
    if (sync == rebase) {
        const auto rebased = QOV_TRY(git.rebase_onto(root, branch, upstream));
        if (!rebased.conflicts.empty()) {
            return fail(ErrorCode::GitCommandFailed, fmt::format("workspace root rebase left conflicted paths: {}",
                                                                 fmt::join(rebased.conflicts, ", ")));
        }
        return rewritten();
    }
    if (!QOV_TRY(root_remote_changes_are_auto_repairable(git, root, local, upstream))) {
        return fail(ErrorCode::DivergedMember,
                    "workspace root has diverged from remote; rerun with --sync merge, rebase, or reset");
    }
    const auto message = fmt::format("Merge {} into {}", remote_ref, branch);
    const auto merged = QOV_TRY(git.merge_upstream_checked(root, branch, local, upstream, message, std::nullopt));
    if (merged.conflicts.empty()) return rewritten();
    QOV_TRY(resolve_repairable_root_conflicts(fs, git, root, branch, remote_ref, fallback, merged.conflicts));
    return true;
}

}  // namespace qov_core::workspace_ops::pull_head_member_preflight
