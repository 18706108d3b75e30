/*
 * Checks that the workspace root may join a merge and builds its plan, stopping at the first
 * refusal. preflight_root goes from the directory to HEAD, cleanliness, the two configuration
 * files and finally the merge analysis; the file checks and the analysis use the branch and commit
 * read from HEAD. Errors from the shared helpers pass through at_root, which tags them with the
 * root's id and path.
 */
#include "workspace_ops/merge/root/planning.hpp"

#include <fmt/format.h>

#include "model/sha256.hpp"

namespace qov_core::workspace_ops::merge::root::planning {

namespace {

// Lets a call stay inside QOV_TRY while its error gains the root's identity; a success passes
// through unchanged.
template <class T>
Result<T> at_root(Result<T> result) {
    if (!result) return std::unexpected(root_backend_error(std::move(result).error()));
    return result;
}

}  // namespace

ModelError root_error(ErrorCode code, std::string text) {
    return root_backend_error(ModelError(code, std::move(text)));
}

ModelError root_backend_error(ModelError error) {
    return std::move(error).with_member(qov_core::model::root_member_id, qov_core::model::root_member_path);
}

Result<void> verify_baseline_file(const git::GitRepository& git, const std::filesystem::path& root,
                                  const std::string& before_commit, std::string_view path,
                                  const std::optional<std::string>& expected_sha256) {
    // The bytes come from the commit and not the working tree, so an uncommitted edit cannot
    // satisfy the check.
    const std::optional<git::Bytes> bytes =
        QOV_TRY(at_root(git.read_file_at_commit(root, before_commit, std::string(path))));
    if (!bytes)
        return fail(root_error(ErrorCode::MergeValidationFailed,
                               fmt::format("before commit does not contain required workspace artifact '{}'", path)));
    // Without an expected digest, being present in the commit is enough.
    if (expected_sha256 && qov_core::model::hex_digest(qov_core::model::sha256(std::span<const std::uint8_t>(*bytes))) != *expected_sha256)
        return fail(root_error(ErrorCode::MergeDrift,
                               fmt::format("workspace artifact '{}' is not committed at the root before commit", path)));
    return {};
}

Result<plan::MergeParticipantPlan> preflight_root(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                  const std::filesystem::path& root, const std::string& source_ref,
                                                  const model::common::MergeBaseline& baseline) {
    const auto kind = fs.kind(root);
    // The order of the && operands matters: Git is asked only about an existing directory. A path
    // that is missing, or whose kind cannot be read, ends as MemberNotFound.
    const bool repository =
        kind && *kind == filesystem::FsKind::Directory && QOV_TRY(at_root(git.is_repository(root)));
    if (!repository) return fail(root_error(ErrorCode::MemberNotFound, "is not an ordinary Git repository"));

    // The root checks HEAD before its working tree: a detached or unborn root is the clearer story.
    const git::GitHeadState head = QOV_TRY(at_root(git.head(root)));
    auto [branch, commit] = QOV_TRY(at_root(plan::require_attached_head(head)));
    QOV_TRY(at_root(plan::require_clean(git, root)));
    QOV_TRY(at_root(plan::require_no_merge_in_progress(git, root)));
    // These errors already carry the root's identity, so at_root is not needed. The lock goes
    // first and is therefore the file named when both differ.
    QOV_TRY(verify_baseline_file(git, root, commit, lock_artifact_path, baseline.lock_commit_sha256));
    QOV_TRY(verify_baseline_file(git, root, commit, manifest_artifact_path, baseline.manifest_commit_sha256));
    const git::GitMergeAnalysis analysis = QOV_TRY(at_root(plan::analyse_at_head(git, root, branch, commit, source_ref)));
    // branch and commit are moved only here, after the file checks and the analysis have read
    // them.
    return plan::participant_plan(std::string(qov_core::model::root_member_id), std::string(qov_core::model::root_member_path), true,
                                  source_ref, std::move(branch), std::move(commit), analysis);
}

}  // namespace qov_core::workspace_ops::merge::root::planning
