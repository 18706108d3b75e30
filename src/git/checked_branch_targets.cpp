// Rolling a participant's branch back (or forward) to a recorded commit, and removing a branch
// that a merge created, each only while the branch is exactly where the record says. Both
// recognise their own completed result, so a step interrupted by a crash can be repeated.

#include <string>
#include <vector>

#include <git2/sys/errors.h>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/checkout_witness.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/scoped_support.hpp"

namespace qov_core::git {

namespace {

constexpr const char* rollback_reflog_message = "qov checked merge rollback";

// The paths `changes` names, each once, in its order: a path whose entry changes kind (a file
// becoming a directory) is named on both sides.
std::vector<std::string> changed_paths(const git_diff* changes) {
    std::vector<std::string> paths;
    const std::size_t count = git_diff_num_deltas(changes);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(changes, i);
        for (const char* path : {delta->old_file.path, delta->new_file.path}) {
            if (path != nullptr && (paths.empty() || paths.back() != path)) paths.emplace_back(path);
        }
    }
    return paths;
}

// Whether path names are compared without case, where a path the trees name may stand in the
// worktree under another spelling; an unreadable setting counts as yes.
bool paths_fold_case(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) {
        git_error_clear();
        return true;
    }
    const ConfigPtr config(raw);
    int fold = 0;
    const int rc = git_config_get_bool(&fold, config.get(), "core.ignorecase");
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return false;
    }
    if (rc < 0) git_error_clear();
    return rc < 0 || fold != 0;
}

}  // namespace

Result<GitIntegrateResult> Git2Repository::set_branch_target_checked(const Path& path, const std::string& branch,
                                                                     const std::string& expected,
                                                                     const std::string& target) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid expected_oid = QOV_TRY(parse_existing_commit(repo.get(), expected));
    const git_oid target_oid = QOV_TRY(parse_existing_commit(repo.get(), target));
    const std::string reference = branch_reference(branch);
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    // Every caller runs this as a journalled step of its own under the workspace's lease: the lock
    // files a killed run of it left (the branch's, the index's) are settled rather than sent to the
    // user.
    QOV_TRY(settle_own_ref_lock(repo.get(), reference, {target_oid}));
    QOV_TRY(settle_own_index_lock(repo.get()));
    if (git_transaction_lock_ref(transaction.get(), reference.c_str()) < 0) return libgit2_failure();
    effect_done("git branch rollback lock");

    // A dirty checkout is refused unless it is this step's own checkout, stopped part way (below).
    // A checkout the caller's witness proves exactly at the expected commit is clean as it stands.
    auto clean = CleanCheckoutWitness::proves(*this, path, branch, expected)
                     ? Result<void>{}
                     : recovery_support::ensure_clean_recovery_state(path, repo.get(), branch);
    if (!clean && clean.error().code != ErrorCode::DirtyMember) return fail(std::move(clean).error());
    const git_oid current = QOV_TRY(branch_commit(repo.get(), branch));
    if (git_oid_equal(&current, &target_oid)) {
        if (!clean) return fail(std::move(clean).error());
        transaction.reset();
        QOV_TRY(verify_merge_result(path, branch, target));
        return GitIntegrateResult{target, false, {}};
    }
    if (!git_oid_equal(&current, &expected_oid)) {
        return fail(recovery_support::recovery_drift(
            fmt::format("branch '{}' changed before rollback; expected {}, observed {}", branch, expected, oid_hex(current))));
    }
    CommitPtr target_commit = QOV_TRY(lookup_commit(repo.get(), target_oid));
    TreePtr current_tree = QOV_TRY(commit_tree(repo.get(), current));
    TreePtr target_tree = QOV_TRY(commit_tree(repo.get(), target_oid));
    // One comparison of the two trees serves the filter check and the paths the checkout is asked about.
    const DiffPtr changes = QOV_TRY(recovery_support::tree_changes(repo.get(), current_tree.get(), target_tree.get()));
    QOV_TRY(recovery_support::refuse_foreign_filtered_rewrites(repo.get(), changes.get()));
    // A process killed inside this checkout leaves the files it wrote, which the safe strategy would
    // take for the user's: once every changed path is proved to hold the old entry or the new one,
    // the checkout is finished by force.
    const bool part_way = !clean;
    if (part_way && !QOV_TRY(checkout_part_way(repo.get(), current_tree.get(), target_tree.get()))) {
        return fail(std::move(clean).error());
    }

    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = part_way ? GIT_CHECKOUT_FORCE : GIT_CHECKOUT_SAFE;
    options.disable_filters = 1;
    // The checkout stands clean at the current tree, so only the paths whose entries the two trees
    // give differently can change: the library is asked about those alone instead of comparing
    // every tracked file again. A checkout finished by force, or one where names may match
    // without case, still looks at every path.
    std::vector<std::string> changed;
    std::vector<char*> specs;
    if (!part_way) changed = changed_paths(changes.get());
    if (!changed.empty() && !paths_fold_case(repo.get())) {
        for (std::string& path : changed) specs.push_back(path.data());
        options.paths = git_strarray{specs.data(), specs.size()};
        options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    }
    const CheckoutStep steps = file_steps("git rollback checkout file");
    report_checkout_steps(options, steps);
    if (git_checkout_tree(repo.get(), reinterpret_cast<const git_object*>(target_commit.get()), &options) < 0) {
        return libgit2_failure();
    }
    effect_done("git rollback checkout");
    if (git_transaction_set_target(transaction.get(), reference.c_str(), &target_oid, nullptr,
                                   rollback_reflog_message) < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return libgit2_failure();
    }
    transaction.reset();
    effect_done("git branch rollback");
    {
        // The check of what the move left reads the repository twice, after every write: one
        // opening serves both.
        const RepositoryReuse reuse;
        QOV_TRY(verify_merge_result(path, branch, target));
    }
    return GitIntegrateResult{target, true, {}};
}

Result<bool> Git2Repository::checkout_stopped_between(const Path& path, const std::string& branch,
                                                      const std::string& from, const std::string& to) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    if (git_repository_state(repo.get()) != GIT_REPOSITORY_STATE_NONE) return false;
    const git_oid from_oid = QOV_TRY(parse_existing_commit(repo.get(), from));
    const git_oid to_oid = QOV_TRY(parse_existing_commit(repo.get(), to));
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    if (head.detached || head.branch != branch || head.oid != oid_hex(from_oid)) return false;
    const git_oid at = QOV_TRY(branch_commit(repo.get(), branch));
    if (!git_oid_equal(&at, &from_oid)) return false;
    TreePtr from_tree = QOV_TRY(commit_tree(repo.get(), from_oid));
    TreePtr to_tree = QOV_TRY(commit_tree(repo.get(), to_oid));
    return checkout_part_way(repo.get(), from_tree.get(), to_tree.get());
}

Result<void> Git2Repository::delete_branch_target_checked(const Path& path, const std::string& branch,
                                                          const std::string& expected) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid expected_oid = QOV_TRY(parse_existing_commit(repo.get(), expected));
    const std::string reference = branch_reference(branch);
    const ModelError not_attached =
        recovery_support::recovery_drift("checked branch deletion requires the attached target branch");
    auto attached = scoped_support::scoped_attached_head_ref(repo.get());
    if (!attached && attached.error().code != ErrorCode::MergeDrift) return fail(attached.error());
    if (!attached || *attached != reference) return fail(not_attached);

    const auto left_unborn = [&]() -> Result<void> {
        const GitHeadState after = QOV_TRY(head(path));
        if (after.detached || after.branch != branch || after.oid) {
            return fail(ErrorCode::GitCommandFailed, "checked branch deletion did not leave the expected unborn branch");
        }
        return {};
    };
    git_reference* existing_raw = nullptr;
    const int lookup = git_reference_lookup(&existing_raw, repo.get(), reference.c_str());
    if (lookup == GIT_ENOTFOUND) return left_unborn();  // deleted already: HEAD is unborn on the branch
    if (lookup < 0) return libgit2_failure();
    ReferencePtr existing(existing_raw);

    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    if (git_transaction_lock_ref(transaction.get(), "HEAD") < 0 ||
        git_transaction_lock_ref(transaction.get(), reference.c_str()) < 0) {
        return libgit2_failure();
    }
    QOV_TRY(scoped_support::validate_scoped_expected_head(repo.get(), reference, expected_oid));
    if (git_transaction_remove(transaction.get(), reference.c_str()) < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return libgit2_failure();
    }
    transaction.reset();
    return left_unborn();
}

}  // namespace qov_core::git
