/*
 * Plans, re-checks and applies the merge-style pull of the workspace root. Planning fetches,
 * compares the branch with its remote-tracking ref and freezes both commits and a prepared merge
 * in a RootMergePullPlan. Validation and application work from that plan and do not classify the
 * commits again, so all three steps must be given the same root. Planning never moves the branch,
 * but its fetch can update remote-tracking refs.
 */
#include "workspace_ops/pull_head_merge_preflight.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "artifact/conf_paths.hpp"
#include "model/text.hpp"
#include "workspace_ops/pull_head_member_preflight.hpp"

namespace qov_core::workspace_ops::pull_head_merge_preflight {

namespace msg = protocol::messages;

namespace {

using artifact::lock_file;
using artifact::manifest_file;

using pull_head_plan::PreparedKind;

// Tests the relation of the two commits in a fixed order: equal, remote ahead, local ahead,
// diverged. Failures leave here without the root's name; plan_root_merge_pull adds it in one
// place.
Result<RootMergePullPlan> plan(const git::GitRepository& git, const std::filesystem::path& root,
                               const std::optional<msg::OperationPolicy>& policy,
                               const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock) {
    // The caller's manifest and lock are the default projection, so each early return still gives
    // the members something to be planned against. Only the fast-forward branch replaces them.
    RootMergePullPlan result{RootMergePullKind::RootUnchanged, manifest, lock, {}, {}, {}, {}, {}};
    if (!QOV_TRY(git.is_repository(root))) return result;
    // The policy's remote wins, then "origin", then the first configured one. A root without
    // remotes stays RootUnchanged and is not an error.
    const auto remote = QOV_TRY(pull_head_member_preflight::pull_root_remote_name(git, root, policy));
    if (!remote) return result;
    const auto head = QOV_TRY(git.head(root));
    if (head.detached) {
        return fail(ErrorCode::BranchDetachedHead, "workspace root is detached; root pull requires an attached branch");
    }
    // Branch and commit are both dereferenced below, so each needs its own check first.
    if (!head.branch) return fail(ErrorCode::BranchUnbornHead, "workspace root has no branch");
    if (!head.oid) return fail(ErrorCode::BranchUnbornHead, "workspace root has unborn HEAD");
    // The guard runs before the fetch, so a pull it refuses has not touched the remote-tracking
    // refs.
    QOV_TRY(pull_head_member_preflight::pull_dirty_guard(msg::SyncBehavior::merge, QOV_TRY(git.status(root)), policy,
                                                         "workspace root"));
    QOV_TRY(git.fetch(root, *remote));
    result.branch = *head.branch;
    result.local_commit = *head.oid;
    // With remote "origin" and branch "main" this is refs/remotes/origin/main. The branch is
    // looked up under its local name; a configured upstream of another name is not consulted.
    result.remote_ref = fmt::format("refs/remotes/{}/{}", *remote, result.branch);
    // Must follow the fetch, or the plan would be made on the ref's old commit.
    const auto fetched = QOV_TRY(git.read_ref(root, result.remote_ref));
    if (!fetched) return fail(ErrorCode::MissingRemote, "root remote branch not found");
    result.remote_commit = *fetched;
    const auto& local = result.local_commit;
    const auto& upstream = result.remote_commit;
    constexpr std::string_view unchanged = "root up-to-date result changed during pull preparation";

    // Equality comes first because git counts a commit as its own ancestor: equal commits reaching
    // the next test could be taken for a fast-forward.
    if (local == upstream) {
        result.prepared = QOV_TRY(pull_head_plan::prepare_expecting(git, root, result.branch, local, upstream,
                                                                    PreparedKind::up_to_date, unchanged));
        result.kind = RootMergePullKind::RootUpToDate;
        return result;
    }
    // The local commit is contained in the remote one, so the branch can move forward without a
    // merge commit.
    if (QOV_TRY(git.is_ancestor(root, local, upstream))) {
        result.prepared = QOV_TRY(
            pull_head_plan::prepare_expecting(git, root, result.branch, local, upstream, PreparedKind::fast_forward,
                                              "root fast-forward result changed during pull preparation"));
        // After a fast-forward the root's tree is the remote commit's tree, so the members are
        // planned against its manifest and lock. They are read from the commit because the working
        // tree still has the old files.
        result.manifest = QOV_TRY(read_manifest_at(git, root, upstream));
        result.lock = QOV_TRY(read_lock_at(git, root, upstream));
        result.kind = RootMergePullKind::RootFastForward;
        return result;
    }
    // The local branch is strictly ahead, with nothing to bring in. The merge is prepared all the
    // same, so validation and application have a state to check against.
    if (QOV_TRY(git.is_ancestor(root, upstream, local))) {
        result.prepared = QOV_TRY(pull_head_plan::prepare_expecting(git, root, result.branch, local, upstream,
                                                                    PreparedKind::up_to_date, unchanged));
        result.kind = RootMergePullKind::RootUpToDate;
        return result;
    }
    const auto base = QOV_TRY(git.merge_base(root, local, upstream));
    if (!base) return fail(ErrorCode::GitCommandFailed, "workspace root and remote do not share a merge base");
    // Compares the base with the remote side, not local with remote, so local edits to the
    // metadata do not count. If local changed the lock since the base and the remote changed only
    // a source file, the list holds just the source file and the pull goes on.
    const auto changed = QOV_TRY(git.changed_paths_between(root, *base, upstream));
    // The members are planned against the current manifest and lock; a remote side that changed
    // them would make that plan wrong.
    if (std::ranges::any_of(changed,
                            [](const std::string& path) { return path == manifest_file || path == lock_file; })) {
        return fail(ErrorCode::MergeValidationFailed,
                    "diverged root pull changes workspace metadata and cannot be projected safely");
    }
    // A returned list means conflicts are predicted. The whole pull is refused here, before the
    // root or a member has been changed.
    if (const auto conflicts = QOV_TRY(git.merge_simulate(root, local, upstream))) {
        return fail(ErrorCode::MergeValidationFailed,
                    fmt::format("pull merge is predicted to conflict in: {}", fmt::join(*conflicts, ", ")));
    }
    // The projected manifest and lock stay the caller's: the remote side changed neither since the
    // base, so the merge brings no new version of them.
    result.prepared =
        QOV_TRY(pull_head_plan::prepare_expecting(git, root, result.branch, local, upstream, PreparedKind::true_merge,
                                                  "root merge result changed during pull preparation"));
    result.kind = RootMergePullKind::RootMerge;
    return result;
}

}  // namespace

ModelError root_context(ModelError error) { return std::move(error).with_member("@root", "."); }

ModelError root_error(ErrorCode code, std::string text) { return ModelError(code, std::move(text)); }

// Wraps every failure of the planning steps with the root's identity, including those passed up by
// QOV_TRY.
Result<RootMergePullPlan> plan_root_merge_pull(const git::GitRepository& git, const std::filesystem::path& root,
                                               const std::optional<msg::OperationPolicy>& policy,
                                               const artifact::ManifestArtifact& manifest,
                                               const artifact::LockArtifact& lock) {
    auto planned = plan(git, root, policy, manifest, lock);
    if (!planned) return fail(root_context(std::move(planned).error()));
    return planned;
}

Result<void> validate_root_merge_pull(const git::GitRepository& git, const std::filesystem::path& root,
                                      const RootMergePullPlan& plan) {
    // Such a plan has an empty ref name and empty commits, so there is nothing to compare.
    if (plan.kind == RootMergePullKind::RootUnchanged) return {};
    // The lambda gathers the early returns of both checks in one result, which gets the root
    // context once.
    const auto check = [&]() -> Result<void> {
        const auto now = QOV_TRY(git.read_ref(root, plan.remote_ref));
        // A ref that has since been deleted reads as an empty optional, which also differs from
        // the planned commit. No fetch is made here, so only local movement of the ref is noticed.
        if (now != plan.remote_commit) {
            return fail(ErrorCode::MergeDrift, "workspace root remote-tracking ref changed after pull preparation");
        }
        return git.validate_prepared_merge_upstream_state(root, plan.branch, plan.local_commit, plan.remote_commit,
                                                          plan.prepared);
    }();
    if (!check) return fail(root_context(std::move(check).error()));
    return {};
}

Result<bool> apply_root_merge_pull(const git::GitRepository& git, const std::filesystem::path& root,
                                   const RootMergePullPlan& plan) {
    if (plan.kind == RootMergePullKind::RootUnchanged) return false;
    const auto message = fmt::format("Merge {} into {}", plan.remote_ref, plan.branch);
    // Up-to-date plans are executed too, which lets git compare them with the repository once
    // more. The planned commits are passed along, not the current ones.
    auto executed = git.execute_prepared_merge_upstream_checked(root, plan.branch, plan.local_commit,
                                                                plan.remote_commit, message, plan.prepared);
    if (!executed) return fail(root_context(std::move(executed).error()));
    // Conflicts come back inside a successful result, so they must be turned into a failure here.
    // Each kind was planned as free of conflicts, hence the wording about a change after
    // preparation.
    if (!executed->conflicts.empty()) {
        const char* text = plan.kind == RootMergePullKind::RootUpToDate
                               ? "workspace root up-to-date result changed after pull preparation"
                           : plan.kind == RootMergePullKind::RootFastForward
                               ? "workspace root fast-forward changed after pull preparation"
                               : "workspace root merge changed after conflict prediction";
        return fail(root_context(root_error(ErrorCode::MergeRecoveryRequired, text)));
    }
    // RootUnchanged has already returned, so true is left for a fast-forward or a merge.
    return plan.kind != RootMergePullKind::RootUpToDate;
}

Result<std::string> read_utf8_at(const git::GitRepository& git, const std::filesystem::path& root,
                                 const std::string& commit, std::string_view path) {
    // Reads the file as committed, whatever the working tree holds. A git failure passes through
    // with its own code; only an absent file becomes ManifestInvalid.
    const auto bytes = QOV_TRY(git.read_file_at_commit(root, commit, std::string(path)));
    if (!bytes) return fail(ErrorCode::ManifestInvalid, fmt::format("missing '{}'", path));
    std::string text(bytes->begin(), bytes->end());
    if (!model::is_valid_utf8(text)) {
        return fail(ErrorCode::ManifestInvalid, fmt::format("'{}' is not valid UTF-8", path));
    }
    return text;
}

Result<artifact::ManifestArtifact> read_manifest_at(const git::GitRepository& git, const std::filesystem::path& root,
                                                    const std::string& commit) {
    return artifact::ManifestArtifact::from_yaml(QOV_TRY(read_utf8_at(git, root, commit, manifest_file)));
}

Result<artifact::LockArtifact> read_lock_at(const git::GitRepository& git, const std::filesystem::path& root,
                                            const std::string& commit) {
    // A missing or non-UTF-8 lock is reported as ManifestInvalid too, since both readers share
    // read_utf8_at; the path in the text tells them apart.
    return artifact::LockArtifact::from_yaml(QOV_TRY(read_utf8_at(git, root, commit, lock_file)));
}

}  // namespace qov_core::workspace_ops::pull_head_merge_preflight
