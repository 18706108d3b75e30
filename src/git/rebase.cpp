// Rebasing a branch onto its upstream.

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

// Ends in one of four ways: already up to date, fast-forwarded, stopped at a conflict with the
// paths listed, or fully replayed and then checked. The branch name does not choose what is
// replayed; that is the current HEAD.
Result<GitIntegrateResult> Git2Repository::rebase_onto(const Path& path, const std::string& branch,
                                                       const std::string& upstream) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    AnnotatedCommitPtr annotated = QOV_TRY(annotated_revision(repo.get(), upstream));
    // Copied by value because the final ancestry check needs it after the repository handle is
    // gone.
    const git_oid upstream_oid = *git_annotated_commit_id(annotated.get());

    git_merge_analysis_t analysis;
    git_merge_preference_t preference;
    const git_annotated_commit* heads[] = {annotated.get()};
    if (git_merge_analysis(&analysis, &preference, repo.get(), heads, 1) < 0) return libgit2_failure();
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) {
        // HEAD may be ahead of the upstream; the result names where the branch is.
        const GitHeadState head = QOV_TRY(repo_head(repo.get()));
        return GitIntegrateResult{head.oid, false, {}};
    }
    if (analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        repo.reset();
        return fast_forward(path, branch, upstream);
    }

    SignaturePtr signature = QOV_TRY(merge_support::merge_signature(repo.get()));
    git_rebase* rebase_raw = nullptr;
    // The null branch makes libgit2 rebase the current HEAD, and the null onto makes upstream the
    // new base.
    if (git_rebase_init(&rebase_raw, repo.get(), nullptr, annotated.get(), nullptr, nullptr) < 0) {
        return libgit2_failure();
    }
    RebasePtr rebase(rebase_raw);
    for (;;) {
        git_rebase_operation* operation = nullptr;
        // Each call applies the next commit to the index and worktree. A conflict is not an error
        // code here, hence the index check below.
        const int rc = git_rebase_next(&operation, rebase.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return libgit2_failure();
        IndexPtr index = QOV_TRY(open_index(repo.get()));
        if (git_index_has_conflicts(index.get())) {
            // The rebase stays in progress for the user to resolve or abort.
            std::vector<std::string> conflicts = QOV_TRY(merge_support::conflict_paths(index.get()));
            return GitIntegrateResult{std::nullopt, false, std::move(conflicts)};
        }
        git_oid committed;
        // Null author and message keep those of the original commit; only the committer is new.
        if (git_rebase_commit(&committed, rebase.get(), nullptr, signature.get(), nullptr, nullptr) < 0) {
            return libgit2_failure();
        }
    }
    if (git_rebase_finish(rebase.get(), signature.get()) < 0) return libgit2_failure();
    // The checks below start from the path again, so they read what the rebase left in the
    // repository rather than state held by these handles.
    rebase.reset();
    repo.reset();

    const GitHeadState head = QOV_TRY(this->head(path));
    if (!head.oid) return fail(ErrorCode::GitCommandFailed, "post-rebase HEAD is unborn");
    if (head.detached || head.branch != branch) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("post-rebase HEAD is not on branch '{}'", branch));
    }
    // Proves the replay landed on the upstream commit that was resolved at the start, even if the
    // upstream name has moved since.
    if (!QOV_TRY(is_ancestor(path, oid_hex(upstream_oid), *head.oid))) {
        return fail(ErrorCode::GitCommandFailed, "post-rebase HEAD is not based on upstream");
    }
    return GitIntegrateResult{*head.oid, true, {}};
}

}  // namespace qov_core::git
