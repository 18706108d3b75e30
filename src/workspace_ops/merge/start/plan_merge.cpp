/*
 * Works out what a merge would do to each selected repository and freezes the state it was judged
 * against. plan_merge reads the manifest, lock and root HEAD, checks that they belong together and
 * fills a baseline; build_merge_plan then preflights the chosen members, adds the root if selected
 * and applies the mode. The baseline has to be filled first, because the root's preflight is
 * compared with it. The last check, on the root's branch, waits for the finished plan since it
 * depends on each participant's merge class.
 */
#include "workspace_ops/merge/start/plan_merge.hpp"

#include <set>

#include "model/sha256.hpp"
#include "git/repository_support.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/root/planning.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::merge::plan {

namespace {

namespace root_planning = root::planning;
using model::lifecycle::MergeExecutionMode;

// A request without a mode merges as Normal. The return after the switch gives the same result for
// a value outside the three enumerators.
MergeExecutionMode execution_mode(const std::optional<protocol::messages::MergeMode>& mode) {
    if (!mode) return MergeExecutionMode::Normal;
    switch (*mode) {
        case protocol::messages::MergeMode::normal: return MergeExecutionMode::Normal;
        case protocol::messages::MergeMode::ff_only: return MergeExecutionMode::FfOnly;
        case protocol::messages::MergeMode::no_ff: return MergeExecutionMode::NoFf;
    }
    return MergeExecutionMode::Normal;
}

// The digest of a configuration file as committed in the root's HEAD; absent with the file.
Result<std::optional<std::string>> committed_digest(const git::GitRepository& git, const std::filesystem::path& root,
                                                    const std::string& commit, std::string_view path) {
    // Absence and failure stay apart: a failed read returns the error, a file missing from the
    // commit gives an empty optional, and an empty committed file still gives a digest, that of
    // zero bytes.
    const std::optional<git::Bytes> bytes = QOV_TRY(git.read_file_at_commit(root, commit, std::string(path)));
    if (!bytes) return std::nullopt;
    return qov_core::model::hex_digest(qov_core::model::sha256(std::span<const std::uint8_t>(*bytes)));
}

}  // namespace

// The baseline comes by value because it is completed here with the digests of the committed files
// and then moved into the plan.
Result<MergePlan> build_merge_plan(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                   const std::filesystem::path& root, const protocol::messages::MergeRequest& request,
                                   const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                   model::common::MergeBaseline baseline) {
    const auto targets = QOV_TRY(target_selection::resolve_merge_targets(manifest, request.meta.selection));
    bool root_selected = false;
    std::set<std::string, std::less<>> selected_members;
    for (const auto& target : targets) {
        if (target.is_root())
            root_selected = true;
        else
            selected_members.insert(target.member().id);
    }
    if (!request.source_ref) return fail(ErrorCode::MergeValidationFailed, "source_ref is required for merge start");
    const std::string& source_ref = *request.source_ref;

    // Each member's preflight reads only its own repository, and asks it several questions (its
    // status, merge state, HEAD, the source): it is opened once for all of them.
    std::vector<const artifact::ManifestMember*> chosen;
    // Walking the manifest, not the targets, fixes the order and drops repeats: targets b, a, b
    // against a manifest of a, b, c give a, b. The pointers refer into the caller's manifest,
    // which outlives this call.
    for (const auto& member : manifest.members) {
        if (selected_members.contains(member.id)) chosen.push_back(&member);
    }
    std::vector<MergeParticipantPlan> participants =
        QOV_TRY(operation::read_repositories(git, fs, chosen.size(), [&](std::size_t i) {
            const git::RepositoryReuse reuse;
            return preflight_member(fs, git, root, lock, *chosen[i], source_ref);
        }));

    if (root_selected) {
        // Without a HEAD commit there is nothing to read, so both commit digests stay unset. They
        // are filled before preflight_root, which receives the baseline. Errors are unwrapped by
        // hand here so that at_root can mark them as the workspace root's.
        if (baseline.root_head) {
            auto at_root = [](ModelError error) { return root_planning::root_backend_error(std::move(error)); };
            auto lock_digest = committed_digest(git, root, *baseline.root_head, root_planning::lock_artifact_path);
            if (!lock_digest) return fail(at_root(std::move(lock_digest).error()));
            baseline.lock_commit_sha256 = std::move(*lock_digest);
            auto manifest_digest =
                committed_digest(git, root, *baseline.root_head, root_planning::manifest_artifact_path);
            if (!manifest_digest) return fail(at_root(std::move(manifest_digest).error()));
            baseline.manifest_commit_sha256 = std::move(*manifest_digest);
        }
        MergeParticipantPlan root_plan = QOV_TRY([&] {
            const git::RepositoryReuse reuse;
            return root_planning::preflight_root(fs, git, root, source_ref, baseline);
        }());
        // HEAD was read before the members were preflighted, and the root's own preflight reports
        // it again. If the baseline holds commit A and the root plan now says B, the plan would
        // mix two states, so it fails as drift. The empty checks come first to guard the
        // dereferences, and they also refuse a selected root with no branch.
        if (!baseline.root_head || !baseline.root_branch || root_plan.before_commit != *baseline.root_head ||
            root_plan.target_branch != *baseline.root_branch)
            return fail(root_planning::root_error(ErrorCode::MergeDrift,
                                                  "workspace root changed while its merge plan was being frozen"));
        participants.push_back(std::move(root_plan));
    }

    const MergeExecutionMode mode = execution_mode(request.mode);
    // The mode is enforced once the root has joined the list, so it is held to the same rule as
    // the members. Predictions follow only for a dry run; a real start leaves them out.
    QOV_TRY(enforce_mode(mode, participants));
    if (request.meta.dry_run.value_or(false)) QOV_TRY(complete_predictions(git, root, participants));
    return MergePlan{source_ref, std::move(baseline), std::move(participants), mode};
}

Result<MergePlan> plan_merge(const filesystem::FileSystem& fs, const git::GitRepository& git,
                             const std::filesystem::path& root, const protocol::messages::MergeRequest& request) {
    const artifact::ManifestArtifact manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    const artifact::LockArtifact lock = QOV_TRY(artifact::read_lock_in(fs, root));
    // A lock from another workspace would describe other members, so the plan stops before HEAD or
    // any participant is looked at.
    if (lock.workspace_id != manifest.workspace.id)
        return fail(ErrorCode::SourceIdentityMismatch, "workspace manifest and lock identify different workspaces");
    const git::GitHeadState head = QOV_TRY(git.head(root));
    auto [lock_yaml, lock_sha256] =
        QOV_TRY(file_text_and_sha256(fs, root / root::planning::lock_artifact_path));
    auto [manifest_yaml, manifest_sha256] =
        QOV_TRY(file_text_and_sha256(fs, root / root::planning::manifest_artifact_path));

    // Holds both the text and the digest of the two files as they lie in the working tree; the
    // digests of their committed forms are added later, and only if the root is selected. A
    // detached HEAD leaves root_branch unset.
    model::common::MergeBaseline baseline;
    baseline.lock_sha256 = std::move(lock_sha256);
    baseline.manifest_sha256 = std::move(manifest_sha256);
    baseline.lock_yaml = std::move(lock_yaml);
    baseline.manifest_yaml = std::move(manifest_yaml);
    baseline.root_head = head.oid;
    if (!head.detached) baseline.root_branch = head.branch;

    MergePlan plan = QOV_TRY(build_merge_plan(fs, git, root, request, manifest, lock, std::move(baseline)));

    // A detached root is acceptable as long as nothing has to be merged: with three participants
    // all UpToDate the plan is returned, but one of any other class fails it with
    // BranchDetachedHead. This holds even when the root itself was not selected.
    const bool root_attached = !head.detached && head.branch.has_value();
    for (const auto& participant : plan.participants) {
        if (participant.merge_class != git::GitMergeClass::UpToDate && !root_attached)
            return fail(root::planning::root_error(
                ErrorCode::BranchDetachedHead, "workspace root must be on an attached branch to publish merge evidence"));
    }
    return plan;
}

}  // namespace qov_core::workspace_ops::merge::plan
