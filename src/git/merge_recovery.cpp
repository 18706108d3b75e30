// Finishing a native conflicted merge whose resolution is staged: the checked resolution commit,
// frozen as a plan and written exactly as planned under the branch's reference lock, and the
// plain resolution commit of workspace pulls.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/merge_support.hpp"
#include "git/native_merge.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

namespace {

// The library stores a message up to its first NUL byte; a shortened message is refused rather
// than written.
Result<void> refuse_nul_message(const std::string& message) {
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::GitCommandFailed, "merge commit message contains a NUL byte");
    }
    return {};
}

// The branch already at a commit other than the expected head while Git's merge state is still
// in place with MERGE_HEAD naming exactly the expected merge head, and index and worktree clean:
// gives that commit. A resolution killed between the branch's move and the cleanup leaves this,
// and the caller then checks that the commit is its own.
Result<std::optional<std::string>> branch_moved_before_cleanup(git_repository* repo, const std::string& branch,
                                                               const std::string& expected_head,
                                                               const std::string& expected_merge_head) {
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE) return std::nullopt;
    const GitHeadState head = QOV_TRY(repo_head(repo));
    if (head.detached || head.branch != branch || !head.oid || *head.oid == expected_head) return std::nullopt;
    const auto text = read_merge_head_file(repo);
    if (!text) return std::nullopt;
    const auto lines = merge_head_lines(*text);
    if (lines.size() != 1 || lines.front() != expected_merge_head) return std::nullopt;
    IndexPtr index = QOV_TRY(open_index(repo));
    if (git_index_has_conflicts(index.get())) return std::nullopt;
    if (status_dirty_outside_checked_artifact_private(QOV_TRY(read_status(repo, false)))) return std::nullopt;
    return *head.oid;
}

// The branch's lock that a killed step of this merge left: the conflicting merge takes it empty and
// holds it until it stopped at the conflicts, and this commit's write holds it empty until it
// writes the frozen commit's id into it just before its rename. Where the repository stands
// exactly where the resolution starts (the re-validation below passes), such a lock that no
// process holds open is removed rather than sent to the user; any other keeps the library's lock
// failure and its advice.
Result<void> settle_branch_lock_of_a_killed_run(const std::filesystem::path& path, git_repository* repo,
                                                const std::string& branch, const std::string& expected_head,
                                                const std::string& expected_merge_head, const std::string& message,
                                                const GitPreparedCommit& prepared) {
    const std::string reference = branch_reference(branch);
    if (!lock_file_present(ref_lock_path(repo, reference))) return {};
    auto validated = recovery_support::validate_prepared_merge_resolution_in_repo(path, repo, branch, expected_head,
                                                                                expected_merge_head, prepared);
    if (!validated) return {};
    CommitPtr head = QOV_TRY(lookup_commit(repo, validated->head));
    CommitPtr merge_head = QOV_TRY(lookup_commit(repo, validated->merge_head));
    const git_oid written = QOV_TRY(recovery_support::unwritten_merge_commit_id(
        repo, validated->author.get(), validated->committer.get(), message, validated->tree.get(), head.get(),
        merge_head.get()));
    QOV_TRY(settle_own_ref_lock(repo, reference, {written}));
    return {};
}

}  // namespace

Result<GitPreparedCommit> Git2Repository::prepare_merge_resolution_checked(const Path& path, const std::string& branch,
                                                                           const std::string& expected_head,
                                                                           const std::string& expected_merge_head,
                                                                           const OptionalAttribution& attribution) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    QOV_TRY(recovery_support::validate_expected_resolution_repository_state(path, repo.get(), branch, expected_head,
                                                                             expected_merge_head));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    git_oid tree;
    if (git_index_write_tree(&tree, index.get()) < 0) return libgit2_failure();
    auto [author, committer] = QOV_TRY(merge_support::merge_signatures(repo.get(), attribution));
    GitPreparedSignature frozen_author = QOV_TRY(merge_support::prepared_signature(author.get()));
    GitPreparedSignature frozen_committer = QOV_TRY(merge_support::prepared_signature(committer.get()));
    return GitPreparedCommit{oid_hex(tree), std::move(frozen_author), std::move(frozen_committer)};
}

Result<std::string> Git2Repository::commit_prepared_merge_resolution_checked(const Path& path, const std::string& branch,
                                                                             const std::string& expected_head,
                                                                             const std::string& expected_merge_head,
                                                                             const std::string& message,
                                                                             const GitPreparedCommit& prepared) const {
    QOV_TRY(refuse_nul_message(message));
    RepoPtr repo = QOV_TRY(open_repo(path));
    // The branch stays locked from before the re-validation until it moved; dropping the
    // transaction on any failure releases it.
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    const std::string reference = branch_reference(branch);
    QOV_TRY(settle_branch_lock_of_a_killed_run(path, repo.get(), branch, expected_head, expected_merge_head, message,
                                               prepared));
    if (git_transaction_lock_ref(transaction.get(), reference.c_str()) < 0) return libgit2_failure();

    // Run again after a process was killed between the branch's move and the cleanup, it finds
    // its own commit on the branch and does only what is left: the cleanup. Its own means exactly
    // the frozen commit (both parents, message, tree, signatures with their times).
    if (const auto moved =
            QOV_TRY(branch_moved_before_cleanup(repo.get(), branch, expected_head, expected_merge_head))) {
        if (QOV_TRY(commit_matches_prepared_merge(path, *moved, expected_head, expected_merge_head, message, prepared))) {
            transaction.reset();
            if (git_repository_state_cleanup(repo.get()) < 0) return libgit2_failure();
            effect_done("git merge state cleanup");
            QOV_TRY(verify_merge_result(path, branch, *moved));
            return *moved;
        }
    }

    const recovery_support::ValidatedPreparedMergeResolution validated =
        QOV_TRY(recovery_support::validate_prepared_merge_resolution_in_repo(path, repo.get(), branch, expected_head,
                                                                           expected_merge_head, prepared));
    CommitPtr head = QOV_TRY(lookup_commit(repo.get(), validated.head));
    CommitPtr merge_head = QOV_TRY(lookup_commit(repo.get(), validated.merge_head));
    git_oid created;
    const git_commit* parents[] = {head.get(), merge_head.get()};
    if (git_commit_create(&created, repo.get(), nullptr, validated.author.get(), validated.committer.get(), nullptr,
                          message.c_str(), validated.tree.get(), 2, parents) < 0) {
        return libgit2_failure();
    }
    effect_done("git merge resolution commit write");
    CommitPtr written = QOV_TRY(lookup_commit(repo.get(), created));
    const char* written_message = git_commit_message_raw(written.get());
    const bool as_specified =
        git_commit_parentcount(written.get()) == 2 &&
        git_oid_equal(git_commit_parent_id(written.get(), 0), &validated.head) &&
        git_oid_equal(git_commit_parent_id(written.get(), 1), &validated.merge_head) && written_message &&
        message == written_message && git_oid_equal(git_commit_tree_id(written.get()), git_tree_id(validated.tree.get())) &&
        merge_support::same_signature(git_commit_author(written.get()), validated.author.get()) &&
        merge_support::same_signature(git_commit_committer(written.get()), validated.committer.get());
    if (!as_specified) {
        return fail(ErrorCode::GitCommandFailed, "merge resolution commit does not match its checked specification");
    }
    if (git_transaction_set_target(transaction.get(), reference.c_str(), &created, validated.committer.get(),
                                   "qov merge resolution") < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return libgit2_failure();
    }
    effect_done("git merge resolution branch write");
    transaction.reset();
    if (git_repository_state_cleanup(repo.get()) < 0) return libgit2_failure();
    effect_done("git merge state cleanup");
    const std::string created_hex = oid_hex(created);
    QOV_TRY(verify_merge_result(path, branch, created_hex));
    return created_hex;
}

Result<std::string> Git2Repository::commit_merge_resolution_checked(const Path& path, const std::string& branch,
                                                                    const std::string& expected_head,
                                                                    const std::string& expected_merge_head,
                                                                    const std::string& message,
                                                                    const OptionalAttribution& attribution) const {
    const GitPreparedCommit prepared =
        QOV_TRY(prepare_merge_resolution_checked(path, branch, expected_head, expected_merge_head, attribution));
    return commit_prepared_merge_resolution_checked(path, branch, expected_head, expected_merge_head, message, prepared);
}

Result<void> Git2Repository::validate_prepared_merge_resolution_state(const Path& path, const std::string& branch,
                                                                      const std::string& expected_head,
                                                                      const std::string& expected_merge_head,
                                                                      const GitPreparedCommit& prepared) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    QOV_TRY(recovery_support::validate_prepared_merge_resolution_in_repo(path, repo.get(), branch, expected_head,
                                                                       expected_merge_head, prepared));
    return {};
}

Result<std::string> Git2Repository::commit_merge_resolution(const Path& path, const std::string& message) const {
    QOV_TRY(refuse_nul_message(message));
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    if (git_index_has_conflicts(index.get())) {
        return fail(ErrorCode::GitCommandFailed, "cannot commit merge resolution while index has conflicts");
    }
    auto text = read_merge_head_file(repo.get());
    if (!text) return fail(ErrorCode::GitCommandFailed, fmt::format("failed to read MERGE_HEAD: {}", text.error()));
    std::vector<git_oid> merge_heads;
    for (const std::string_view line : merge_head_lines(*text)) {
        merge_heads.push_back(QOV_TRY(object_id_in_repo(repo.get(), line)));
    }
    if (merge_heads.empty()) return fail(ErrorCode::GitCommandFailed, "MERGE_HEAD is empty");

    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo.get()) < 0) return libgit2_failure();
    ReferencePtr head_ref(head_raw);
    git_object* head_commit_raw = nullptr;
    if (git_reference_peel(&head_commit_raw, head_ref.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr head_commit(head_commit_raw);
    std::vector<CommitPtr> owned;
    std::vector<const git_commit*> parents{reinterpret_cast<const git_commit*>(head_commit.get())};
    for (const git_oid& id : merge_heads) {
        owned.push_back(QOV_TRY(lookup_commit(repo.get(), id)));
        parents.push_back(owned.back().get());
    }
    git_oid tree_oid;
    if (git_index_write_tree(&tree_oid, index.get()) < 0) return libgit2_failure();
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo.get(), &tree_oid) < 0) return libgit2_failure();
    TreePtr tree(tree_raw);
    SignaturePtr signature = QOV_TRY(merge_support::merge_signature(repo.get()));
    git_oid created;
    if (git_commit_create(&created, repo.get(), "HEAD", signature.get(), signature.get(), nullptr, message.c_str(),
                          tree.get(), parents.size(), parents.data()) < 0) {
        return libgit2_failure();
    }
    if (git_repository_state_cleanup(repo.get()) < 0) return libgit2_failure();
    const std::string created_hex = oid_hex(created);
    const GitHeadState after = QOV_TRY(head(path));
    if (after.oid != created_hex) {
        return fail(ErrorCode::GitCommandFailed, "post-merge-resolution HEAD is not the merge commit");
    }
    return created_hex;
}

}  // namespace qov_core::git
