#include <algorithm>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

Result<git_oid> peel_to_commit(git_reference* ref) {
    git_object* raw = nullptr;
    if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr commit(raw);
    return *git_object_id(commit.get());
}

Result<ObjectPtr> lookup_commit_object(git_repository* repo, const git_oid& oid) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, &oid, GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    return ObjectPtr(raw);
}

// A reference's name as the library's reflog messages give it: without "refs/heads/",
// "refs/tags/", "refs/remotes/" or else "refs/".
std::string_view reflog_shorthand(std::string_view name) {
    for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/", "refs/"}) {
        if (name.starts_with(prefix)) return name.substr(prefix.size());
    }
    return name;
}

// Whether some other worktree of the repository could have a branch checked out: the repository
// is itself a linked worktree, or it has some.
Result<bool> has_other_worktrees(git_repository* repo) {
    if (git_repository_is_worktree(repo) != 0) return true;
    git_strarray names{};
    if (git_worktree_list(&names, repo) < 0) return libgit2_failure();
    const bool some = names.count > 0;
    git_strarray_dispose(&names);
    return some;
}

// The library's own HEAD move first looks in every worktree of the repository for the branch
// checked out, opening the repository once more to do so, which costs a HEAD move as much again.
// Where there is no other worktree, the branch cannot be checked out elsewhere, and HEAD is
// written as the library writes it: attached to the branch, with the reflog message
// "checkout: moving from <old> to <name>", the old being HEAD's branch (its shorthand) or, when
// detached, its commit. Anything else is left to the library, refusals and all.
Result<void> set_head_to_branch(git_repository* repo, const std::string& name) {
    const std::string reference = branch_reference(name);
    const auto by_library = [&]() -> Result<void> {
        if (git_repository_set_head(repo, reference.c_str()) < 0) return libgit2_failure();
        return {};
    };
    if (QOV_TRY(has_other_worktrees(repo))) return by_library();
    git_reference* current_raw = nullptr;
    if (git_reference_lookup(&current_raw, repo, "HEAD") < 0) return by_library();
    ReferencePtr current(current_raw);
    git_reference* branch_raw = nullptr;
    const int found = git_reference_lookup(&branch_raw, repo, reference.c_str());
    ReferencePtr branch(branch_raw);
    if (found < 0 && found != GIT_ENOTFOUND) return by_library();
    std::string from;
    if (git_reference_type(current.get()) == GIT_REFERENCE_SYMBOLIC) {
        from = reflog_shorthand(git_reference_symbolic_target(current.get()));
    } else if (const git_oid* at = git_reference_target(current.get())) {
        from = oid_hex(*at);
    } else {
        return by_library();
    }
    const std::string message = fmt::format("checkout: moving from {} to {}", from, reflog_shorthand(reference));
    git_reference* moved_raw = nullptr;
    if (git_reference_symbolic_create(&moved_raw, repo, "HEAD", reference.c_str(), 1, message.c_str()) < 0) {
        return libgit2_failure();
    }
    ReferencePtr moved(moved_raw);
    return {};
}

// Re-reads HEAD and requires it attached to the branch. The library reads a reference from its
// file at every question, so the writer's own opening reads what a fresh one would.
Result<bool> head_is_on_branch(git_repository* repo, const std::string& name) {
    const GitHeadState head = QOV_TRY(repo_head(repo));
    return !head.detached && head.branch == name;
}

}  // namespace

Result<void> check_branch_name(std::string_view name) {
    const std::string text(name);
    int valid = 0;
    if (git_branch_name_is_valid(&valid, text.c_str()) < 0) return libgit2_failure();
    if (valid == 0 || text == "@") {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("branch name {} is not a valid Git branch name; see git check-ref-format --branch",
                                cbor::debug_quote(text)));
    }
    return {};
}

Result<bool> ensure_branch_at_commit(git_repository* repo, const std::string& name, const git_oid& commit) {
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, branch_reference(name).c_str());
    if (rc == GIT_ENOTFOUND) {
        git_commit* commit_raw = nullptr;
        if (git_commit_lookup(&commit_raw, repo, &commit) < 0) return libgit2_failure();
        CommitPtr target(commit_raw);
        git_reference* created_raw = nullptr;
        if (git_branch_create(&created_raw, repo, name.c_str(), target.get(), 0) < 0) return libgit2_failure();
        ReferencePtr created(created_raw);
        return true;
    }
    if (rc < 0) return libgit2_failure();
    ReferencePtr existing(raw);
    const git_oid at = QOV_TRY(peel_to_commit(existing.get()));
    if (git_oid_equal(&at, &commit)) return false;
    return fail(ErrorCode::DivergedMember, fmt::format("branch '{}' is at {}, not the target {}; refusing to move it",
                                                       name, oid_hex(at), oid_hex(commit)));
}

Result<std::vector<GitBranch>> Git2Repository::branch_list(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    const std::optional<std::string> current = head.detached ? std::nullopt : head.branch;

    git_branch_iterator* it_raw = nullptr;
    if (git_branch_iterator_new(&it_raw, repo.get(), GIT_BRANCH_LOCAL) < 0) return libgit2_failure();
    BranchIteratorPtr it(it_raw);
    std::vector<GitBranch> branches;
    for (;;) {
        git_reference* ref_raw = nullptr;
        git_branch_t type;
        const int rc = git_branch_next(&ref_raw, &type, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return libgit2_failure();
        ReferencePtr ref(ref_raw);
        const char* name = nullptr;
        if (git_branch_name(&name, ref.get()) < 0) return libgit2_failure();
        if (!is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "branch name is not UTF-8");
        const git_oid commit = QOV_TRY(peel_to_commit(ref.get()));
        branches.push_back(GitBranch{name, oid_hex(commit), current == std::string(name)});
    }
    std::stable_sort(branches.begin(), branches.end(),
                     [](const GitBranch& a, const GitBranch& b) { return a.name < b.name; });
    return branches;
}

Result<GitBranchCreation> Git2Repository::branch_create(const Path& path, const std::string& name,
                                                        const std::string& start) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid commit = QOV_TRY(resolve_commit_oid(repo.get(), start));
    const bool created = QOV_TRY(ensure_branch_at_commit(repo.get(), name, commit));
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    return GitBranchCreation{GitBranch{name, oid_hex(commit), head.branch == name}, created};
}

Result<void> Git2Repository::branch_delete(const Path& path, const std::string& name) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    if (head.branch == name) {
        return fail(ErrorCode::InvalidRequest, fmt::format("cannot delete current branch '{}'", name));
    }
    {
        git_reference* raw = nullptr;
        if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) < 0) return libgit2_failure();
        ReferencePtr branch(raw);
        if (git_branch_delete(branch.get()) < 0) return libgit2_failure();
    }
    git_reference* again_raw = nullptr;
    const int rc = git_branch_lookup(&again_raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL);
    ReferencePtr again(again_raw);
    if (rc == 0) return fail(ErrorCode::GitCommandFailed, fmt::format("branch '{}' still present after delete", name));
    if (rc != GIT_ENOTFOUND) return libgit2_failure();
    return {};
}

Result<GitIntegrateResult> Git2Repository::switch_branch(const Path& path, const std::string& name) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    git_oid target;
    {
        git_reference* raw = nullptr;
        if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) < 0) return libgit2_failure();
        ReferencePtr branch(raw);
        target = QOV_TRY(peel_to_commit(branch.get()));
    }
    const std::string target_hex = oid_hex(target);
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    const bool same_commit = head.oid == target_hex;
    if (git_repository_state(repo.get()) != GIT_REPOSITORY_STATE_NONE) {
        return fail(ErrorCode::GitCommandFailed, "cannot switch branches during an in-progress Git operation");
    }
    if (!same_commit) {
        const GitStatus status = QOV_TRY(read_status(repo.get(), false));
        if (status.dirty) return fail(ErrorCode::GitCommandFailed, "cannot switch a dirty worktree to a different commit");
        ObjectPtr commit = QOV_TRY(lookup_commit_object(repo.get(), target));
        QOV_TRY(checkout_safely(repo.get(), commit.get(), file_steps("git checkout file")));
        effect_done("git checkout");
    }
    QOV_TRY(set_head_to_branch(repo.get(), name));
    effect_done("git head move");
    if (same_commit) {
        const GitHeadState after = QOV_TRY(repo_head(repo.get()));
        if (after.oid != target_hex) {
            return fail(ErrorCode::GitCommandFailed, fmt::format("post-switch HEAD does not match target {}", target_hex));
        }
    } else {
        QOV_TRY(verify_checkout_state(path, target));
    }
    if (!QOV_TRY(head_is_on_branch(repo.get(), name))) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("post-switch HEAD is not on branch '{}'", name));
    }
    return GitIntegrateResult{target_hex, true, {}};
}

Result<GitIntegrateResult> Git2Repository::checkout_branch(const Path& path, const std::string& name,
                                                           const std::string& commit_id) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid oid = QOV_TRY(parse_oid(commit_id));
    QOV_TRY(ensure_branch_at_commit(repo.get(), name, oid));
    effect_done("git branch write");
    ObjectPtr commit = QOV_TRY(lookup_commit_object(repo.get(), oid));
    QOV_TRY(checkout_safely(repo.get(), commit.get(), file_steps("git checkout file")));
    effect_done("git checkout");
    QOV_TRY(set_head_to_branch(repo.get(), name));
    effect_done("git head move");
    QOV_TRY(verify_checkout_state(path, oid));
    if (!QOV_TRY(head_is_on_branch(repo.get(), name))) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("post-checkout HEAD is not on branch '{}'", name));
    }
    return GitIntegrateResult{oid_hex(oid), true, {}};
}

Result<GitIntegrateResult> Git2Repository::checkout_commit(const Path& path, const std::string& commit_id) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid oid = QOV_TRY(parse_oid(commit_id));
    ObjectPtr commit = QOV_TRY(lookup_commit_object(repo.get(), oid));
    QOV_TRY(checkout_safely(repo.get(), commit.get(), file_steps("git checkout file")));
    effect_done("git checkout");
    if (git_repository_set_head_detached(repo.get(), &oid) < 0) return libgit2_failure();
    effect_done("git head move");
    QOV_TRY(verify_checkout_state(path, oid));
    return GitIntegrateResult{oid_hex(oid), true, {}};
}

Result<GitIntegrateResult> Git2Repository::reset_hard(const Path& path, const std::string& branch,
                                                      const std::string& revision) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    // A hard reset moves whatever branch HEAD is on; refusing before anything moves keeps the
    // commits of an unrelated branch from being dropped.
    const GitHeadState before = QOV_TRY(repo_head(repo.get()));
    if (before.detached || before.branch != branch) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("cannot reset branch '{}' while HEAD is not on it; switch to the branch first", branch));
    }
    git_object* parsed_raw = nullptr;
    if (git_revparse_single(&parsed_raw, repo.get(), revision.c_str()) < 0) return libgit2_failure();
    ObjectPtr parsed(parsed_raw);
    const git_oid oid = *git_object_id(parsed.get());
    git_object* target_raw = nullptr;
    if (git_object_lookup(&target_raw, repo.get(), &oid, GIT_OBJECT_ANY) < 0) return libgit2_failure();
    ObjectPtr target(target_raw);
    QOV_TRY(refuse_left_index_lock(repo.get()));
    if (git_reset(repo.get(), target.get(), GIT_RESET_HARD, nullptr) < 0) return libgit2_failure();
    effect_done("git reset hard");
    QOV_TRY(verify_checkout_state(path, oid));
    if (!QOV_TRY(head_is_on_branch(repo.get(), branch))) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("post-reset HEAD is not on branch '{}'", branch));
    }
    return GitIntegrateResult{oid_hex(oid), true, {}};
}

Result<GitIntegrateResult> Git2Repository::fast_forward(const Path& path, const std::string& branch,
                                                        const std::string& upstream) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    AnnotatedCommitPtr annotated = QOV_TRY(annotated_revision(repo.get(), upstream));
    const git_oid upstream_oid = *git_annotated_commit_id(annotated.get());

    // The analysis is made against the branch that will move, not against whatever HEAD is
    // on: a fast-forward judged from another branch could drop the named branch's commits.
    git_reference* branch_raw = nullptr;
    if (git_reference_lookup(&branch_raw, repo.get(), branch_reference(branch).c_str()) < 0) return libgit2_failure();
    ReferencePtr branch_ref(branch_raw);
    // The lock files a fast-forward killed in its last writes left: the branch's, holding the
    // upstream or (its rename done, as it seems) where the branch is, and HEAD's, holding what HEAD
    // holds. Left there, the first would refuse this fast-forward and the second, when the branch
    // has already moved, would stay for good.
    const git_oid at = QOV_TRY(peel_to_commit(branch_ref.get()));
    QOV_TRY(settle_own_ref_lock(repo.get(), branch_reference(branch), {at, upstream_oid}));
    QOV_TRY(settle_own_head_lock(repo.get()));
    git_merge_analysis_t analysis;
    git_merge_preference_t preference;
    const git_annotated_commit* heads[] = {annotated.get()};
    if (git_merge_analysis_for_ref(&analysis, &preference, repo.get(), branch_ref.get(), heads, 1) < 0) {
        return libgit2_failure();
    }
    // Up to date leaves the branch where it is, which may be ahead of the upstream: the result
    // names where the branch points, not the upstream.
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return GitIntegrateResult{oid_hex(at), false, {}};
    if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD)) {
        return fail(ErrorCode::DivergedMember, "branch cannot be fast-forwarded");
    }
    CommitPtr upstream_commit = QOV_TRY(lookup_commit(repo.get(), upstream_oid));
    QOV_TRY(checkout_safely(repo.get(), reinterpret_cast<const git_object*>(upstream_commit.get()),
                                file_steps("git checkout file")));
    effect_done("git checkout");
    git_reference* moved_raw = nullptr;
    if (git_reference_set_target(&moved_raw, branch_ref.get(), &upstream_oid, "qov fast-forward") < 0) {
        return libgit2_failure();
    }
    ReferencePtr moved(moved_raw);
    effect_done("git branch write");
    QOV_TRY(set_head_to_branch(repo.get(), branch));
    effect_done("git head move");
    QOV_TRY(verify_checkout_state(path, upstream_oid));
    return GitIntegrateResult{oid_hex(upstream_oid), true, {}};
}

Result<bool> Git2Repository::settle_head_lock_at_upstream(const Path& path, const std::string& branch,
                                                          const std::string& upstream) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    // Most repositories have no such lock: that is answered before HEAD or the upstream is read.
    std::error_code absent;
    if (!std::filesystem::exists(std::filesystem::path(git_repository_path(repo.get())) / "HEAD.lock", absent)) {
        return false;
    }
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    if (head.detached || head.branch != branch || !head.oid) return false;
    if (QOV_TRY(revision_id(repo.get(), upstream)) != head.oid) return false;
    return settle_own_head_lock(repo.get());
}

}  // namespace qov_core::git
