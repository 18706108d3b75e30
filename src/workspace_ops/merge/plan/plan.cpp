/*
 * Builds the read-only checks and per-participant plans that a merge is planned from. A member
 * passes from the lock row to the directory, the working tree, HEAD and the merge analysis, and
 * the first refusal stops it. The analysis result is then frozen into a plan, whose merge class
 * later drives both the fast-forward-only check and the simulation of conflicts. Shared checks
 * return errors without a participant, and their caller adds the id and path.
 */
#include "workspace_ops/merge/plan/plan.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>

#include "model/sha256.hpp"
#include "model/text.hpp"

namespace qov_core::workspace_ops::merge::plan {

namespace {

using git::GitMergeClass;

constexpr std::string_view drift_text = "target branch changed during merge preflight";

template <class T>
Result<T> attached(Result<T> result, std::string_view id, std::string_view path) {
    // Success passes through untouched; an error gains the member's id and path, which the shared
    // checks do not know.
    if (!result) return std::unexpected(std::move(result).error().with_member(id, path));
    return result;
}

}  // namespace

std::string planning_message(std::string_view source_ref, std::string_view target_branch) {
    return fmt::format("Merge {} into {}", source_ref, target_branch);
}

ModelError member_error(const artifact::ManifestMember& member, ErrorCode code, std::string text) {
    return ModelError(code, std::move(text)).with_member(member.id, member.path);
}

ModelError member_backend_error(const artifact::ManifestMember& member, ModelError error) {
    return std::move(error).with_member(member.id, member.path);
}

std::filesystem::path participant_repository(const std::filesystem::path& root, const MergeParticipantPlan& plan) {
    // The root's plan path is ".", so joining it would give "root/."; the flag returns the root
    // path unchanged.
    return plan.is_root ? root : root / plan.path;
}

Result<std::pair<std::string, std::string>> file_text_and_sha256(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& path) {
    auto bytes = fs.read(path);
    if (!bytes) return fail(ErrorCode::IoError, fmt::format("failed to hash '{}': {}", path.string(), bytes.error().text()));
    std::string text(bytes->begin(), bytes->end());
    // Text and digest come from the same read, so they describe the same content even if the file
    // changes afterwards.
    std::string digest = qov_core::model::hex_digest(qov_core::model::sha256(text));
    if (auto fault = qov_core::model::utf8_fault_description(text))
        return fail(ErrorCode::ManifestInvalid,
                    fmt::format("workspace artifact '{}' is not UTF-8: {}", path.string(), *fault));
    return std::pair{std::move(text), std::move(digest)};
}

Result<void> enforce_mode(model::lifecycle::MergeExecutionMode mode,
                          const std::vector<MergeParticipantPlan>& participants) {
    if (mode != model::lifecycle::MergeExecutionMode::FfOnly) return {};
    for (const auto& participant : participants) {
        // Up-to-date and fast-forward participants need no merge commit, so a true merge is the
        // one class that fast-forward-only refuses.
        if (participant.merge_class == GitMergeClass::TrueMerge)
            return fail(ModelError(ErrorCode::MergeValidationFailed,
                                   "merge requires a merge commit but --ff-only was requested")
                            .with_member(participant.member_id, participant.path));
    }
    return {};
}

Result<void> require_clean(const git::GitRepository& git, const std::filesystem::path& repo) {
    const git::GitStatus status = QOV_TRY(git.status(repo));
    if (status.staged || status.unstaged || status.untracked || status.conflicted || status.dirty)
        return fail(ErrorCode::DirtyMember, "has index or worktree changes");
    return {};
}

Result<void> require_no_merge_in_progress(const git::GitRepository& git, const std::filesystem::path& repo) {
    if (QOV_TRY(git.merge_state(repo))) return fail(ErrorCode::MergeValidationFailed, "has a merge in progress");
    return {};
}

Result<std::pair<std::string, std::string>> require_attached_head(const git::GitHeadState& head) {
    // Detached is tested first, so a HEAD with neither branch nor commit is reported as detached.
    // Past both tests the two optionals can be dereferenced.
    if (head.detached || !head.branch) return fail(ErrorCode::BranchDetachedHead, "HEAD is detached");
    if (!head.oid) return fail(ErrorCode::BranchUnbornHead, "HEAD is unborn");
    return std::pair{*head.branch, *head.oid};
}

Result<git::GitMergeAnalysis> analyse_at_head(const git::GitRepository& git, const std::filesystem::path& repo,
                                              const std::string& branch, const std::string& head_commit,
                                              const std::string& source_ref) {
    git::GitMergeAnalysis analysis = QOV_TRY(git.merge_analysis(repo, branch, source_ref));
    // The caller read HEAD before the analysis ran, so the analysis must name the same branch and
    // commit or the plan would mix two states of the repository.
    if (analysis.target_branch != branch || analysis.target_commit != head_commit)
        return fail(ErrorCode::MergeDrift, std::string(drift_text));
    // Reading the ref after the analysis catches a branch that moved in the meantime. A missing
    // ref compares unequal to the commit and counts as drift too.
    const std::optional<std::string> ref = QOV_TRY(git.read_ref(repo, "refs/heads/" + branch));
    if (ref != head_commit) return fail(ErrorCode::MergeDrift, std::string(drift_text));
    return analysis;
}

MergeParticipantPlan participant_plan(std::string member_id, std::string path, bool is_root,
                                      std::string_view source_ref, std::string branch, std::string head_commit,
                                      const git::GitMergeAnalysis& analysis) {
    MergeParticipantPlan plan;
    plan.member_id = std::move(member_id);
    plan.path = std::move(path);
    // The message must be built before the next line moves branch away.
    plan.message = planning_message(source_ref, branch);
    plan.target_branch = std::move(branch);
    plan.before_commit = std::move(head_commit);
    plan.source_commit = analysis.source_commit;
    plan.is_root = is_root;
    plan.merge_class = analysis.merge_class;
    // For the other classes the empty conflict list is already the answer. For a true merge it
    // means nothing until the simulation sets this flag.
    plan.prediction_known = analysis.merge_class != GitMergeClass::TrueMerge;
    return plan;
}

Result<MergeParticipantPlan> preflight_member(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                              const std::filesystem::path& root, const artifact::LockArtifact& lock,
                                              const artifact::ManifestMember& member, const std::string& source_ref) {
    if (member.type != artifact::ArtifactSourceKind::Git)
        return fail(member_error(member, ErrorCode::UnsupportedSourceKind, "is not a Git member"));
    // The lock is consulted before the disk. A member whose manifest path differs from its locked
    // path is refused here, without a look at either directory.
    const auto row = lock.members.find(member.id);
    if (row == lock.members.end()) return fail(member_error(member, ErrorCode::LockNotFound, "has no lock record"));
    if (row->second.path != member.path || row->second.materialized != true)
        return fail(member_error(member, ErrorCode::MemberNotFound, "is not materialized at its manifest path"));

    const std::filesystem::path repo = root / member.path;
    const auto kind = fs.kind(repo);
    // Git is asked only once the path is known to be a directory. A failed kind lookup gives the
    // not-materialized refusal, while a failure inside Git is returned as its own error.
    const bool repository = kind && *kind == filesystem::FsKind::Directory &&
                            QOV_TRY(attached(git.is_repository(repo), member.id, member.path));
    if (!repository)
        return fail(member_error(member, ErrorCode::MemberNotFound, "is not a materialized Git repository"));

    QOV_TRY(attached(require_clean(git, repo), member.id, member.path));
    QOV_TRY(attached(require_no_merge_in_progress(git, repo), member.id, member.path));
    const git::GitHeadState head = QOV_TRY(attached(git.head(repo), member.id, member.path));
    // Branch and commit are taken once here and used for both the analysis and the plan; they are
    // moved into the plan only after the analysis has used them.
    auto [branch, commit] = QOV_TRY(attached(require_attached_head(head), member.id, member.path));
    const git::GitMergeAnalysis analysis =
        QOV_TRY(attached(analyse_at_head(git, repo, branch, commit, source_ref), member.id, member.path));
    return participant_plan(member.id, member.path, false, source_ref, std::move(branch), std::move(commit), analysis);
}

Result<void> complete_predictions(const git::GitRepository& git, const std::filesystem::path& root,
                                  std::vector<MergeParticipantPlan>& participants) {
    // Plans are updated in place, so when a later simulation fails, earlier participants keep the
    // predictions already written.
    for (auto& participant : participants) {
        if (participant.merge_class != GitMergeClass::TrueMerge) continue;
        auto simulated =
            git.merge_simulate(participant_repository(root, participant), participant.before_commit,
                               participant.source_commit);
        if (!simulated) {
            // Skipping leaves prediction_known false, which separates an unknown outcome from a
            // simulated merge with an empty conflict list.
            if (simulated.error().code == ErrorCode::UnsupportedOperation) continue;
            return fail(std::move(simulated).error().with_member(participant.member_id, participant.path));
        }
        participant.prediction_known = true;
        // A simulation that returns no list is stored as an empty one. Sorting makes plans compare
        // equal whatever order the conflicts were reported in.
        participant.predicted_conflicts = simulated->value_or(std::vector<std::string>{});
        std::sort(participant.predicted_conflicts.begin(), participant.predicted_conflicts.end());
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::plan
