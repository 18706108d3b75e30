#include <git2.h>

#include <algorithm>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/merge_support.hpp"
#include "git/preservation_image.hpp"
#include "git/repository_support.hpp"
#include "git/stash_save.hpp"
#include "git/stash_support.hpp"

namespace qov_core::git {

namespace {

std::uint32_t stash_flags(const GitStashPushOptions& options) {
    std::uint32_t flags = GIT_STASH_DEFAULT;
    // Ignored files are only saved together with the untracked ones.
    if (options.include_untracked || options.include_ignored) flags |= GIT_STASH_INCLUDE_UNTRACKED;
    if (options.include_ignored) flags |= GIT_STASH_INCLUDE_IGNORED;
    if (options.keep_index) flags |= GIT_STASH_KEEP_INDEX;
    return flags;
}

// `step` must outlive the apply.
git_stash_apply_options apply_options(bool reinstate_index, const CheckoutStep& step) {
    git_stash_apply_options options;
    git_stash_apply_options_init(&options, GIT_STASH_APPLY_OPTIONS_VERSION);
    if (reinstate_index) options.flags |= GIT_STASH_APPLY_REINSTATE_INDEX;
    report_checkout_steps(options.checkout_options, step);
    return options;
}

// The library merges the stashed worktree changes and leaves any conflicts in the index and the
// files, yet reports success. A restore that left conflicts did not restore the stash, so it is
// reported as a conflict, and a pop keeps its stash (as `git stash pop` does).
Result<void> refuse_left_conflicts(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) return libgit2_failure();
    IndexPtr index(raw);
    if (git_index_read(index.get(), false) < 0) return libgit2_failure();
    if (git_index_has_conflicts(index.get())) {
        return fail(ErrorCode::GitCommandFailed,
                    "stash restore conflict: the stashed changes conflict with the checkout and were left as "
                    "conflicts in the working tree");
    }
    return {};
}

}  // namespace

Result<GitStashPushResult> Git2Repository::stash_push(const Path& path, const std::string& message,
                                                      const GitStashPushOptions& options) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const SignaturePtr stasher = QOV_TRY(merge_support::merge_signature(repo.get()));
    git_oid saved;
    // The library refuses, and saves nothing, when there is nothing to stash.
    if (stash_save(&saved, repo.get(), stasher.get(), message.c_str(), stash_flags(options)) < 0) {
        return libgit2_failure();
    }
    effect_done("git stash save");
    return GitStashPushResult{oid_hex(saved), message};
}

Result<std::vector<GitStashEntry>> Git2Repository::stash_list(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return stash_entries(repo.get());
}

Result<void> Git2Repository::stash_apply(const Path& path, const GitStashTarget& target,
                                         bool reinstate_index) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const std::size_t index = QOV_TRY(resolve_stash_index(repo.get(), target));
    const CheckoutStep step = file_steps("git stash apply file");
    const git_stash_apply_options options = apply_options(reinstate_index, step);
    QOV_TRY(refuse_left_index_lock(repo.get()));
    if (const int rc = git_stash_apply(repo.get(), index, &options); rc < 0) return fail(stash_restore_error(rc));
    effect_done("git stash apply");
    return refuse_left_conflicts(repo.get());
}

Result<void> Git2Repository::stash_pop(const Path& path, const GitStashTarget& target, bool reinstate_index) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const std::size_t index = QOV_TRY(resolve_stash_index(repo.get(), target));
    const CheckoutStep step = file_steps("git stash apply file");
    const git_stash_apply_options options = apply_options(reinstate_index, step);
    QOV_TRY(refuse_left_index_lock(repo.get()));
    // Applied and dropped in two steps: the library's own pop drops the stash after an apply that
    // left conflicts.
    if (const int rc = git_stash_apply(repo.get(), index, &options); rc < 0) return fail(stash_restore_error(rc));
    effect_done("git stash apply");
    QOV_TRY(refuse_left_conflicts(repo.get()));
    if (git_stash_drop(repo.get(), index) < 0) return libgit2_failure();
    effect_done("git stash drop");
    return {};
}

Result<void> Git2Repository::stash_drop(const Path& path, const GitStashTarget& target) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const std::size_t index = QOV_TRY(resolve_stash_index(repo.get(), target));
    if (git_stash_drop(repo.get(), index) < 0) return libgit2_failure();
    effect_done("git stash drop");
    return {};
}

Result<std::vector<GitPreservationStashEvidence>> Git2Repository::preservation_stashes(
    const Path& path, const std::string& merge_id) const {
    // Checked before any repository is opened: the id becomes part of a stash message.
    QOV_TRY(check_preservation_id(merge_id));
    return preservation_image::decode_stashes(path, merge_id, decoded_stashes_.get());
}

}  // namespace qov_core::git
