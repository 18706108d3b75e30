// A participant stopped in a native conflicted merge: checking that the conflict is still the
// one the merge left, recording what the user is to resolve, and undoing the merge. The abort
// recognises its own completed result, so a step interrupted by a crash can simply be repeated.

#include <map>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"
#include "model/sha256.hpp"

namespace qov_core::git {

namespace {

// Only plain names joined by single "/": the path is joined to the worktree below, and a path
// that could leave it or name it ambiguously is left to the user.
bool normalized_relative_file(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

struct ExpectedMerge {
    RepoPtr repo;
    git_oid head{};
    git_oid merge_head{};
};

Result<ExpectedMerge> open_expected_merge(const Path& path, const std::string& expected_head,
                                          const std::string& expected_merge_head) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid head = QOV_TRY(parse_existing_commit(repo.get(), expected_head));
    const git_oid merge_head = QOV_TRY(parse_existing_commit(repo.get(), expected_merge_head));
    return ExpectedMerge{std::move(repo), head, merge_head};
}

// Whether the repository, in the expected merge, stands part way back from it (merge_abort_part_way).
Result<bool> abort_stopped_part_way(git_repository* repo, const git_oid& head, const git_oid& merge_head,
                                    const std::vector<GitConflictFileSnapshot>& conflict_files) {
    auto [conflicts, merged] = QOV_TRY(recovery_support::expected_conflicts_and_index(repo, head, merge_head));
    TreePtr head_tree = QOV_TRY(commit_tree(repo, head));
    std::map<std::string, std::string> files;
    for (const GitConflictFileSnapshot& file : conflict_files) files.emplace(file.path, file.sha256);
    return merge_abort_part_way(repo, head_tree.get(), merged.get(), files);
}

}  // namespace

Result<void> Git2Repository::validate_merge_recovery_state(const Path& path, const std::string& expected_head,
                                                           const std::string& expected_merge_head,
                                                           bool resolution_form) const {
    const ExpectedMerge merge = QOV_TRY(open_expected_merge(path, expected_head, expected_merge_head));
    QOV_TRY(recovery_support::validate_expected_native_merge(merge.repo.get(), merge.head, merge.merge_head));
    if (resolution_form) {
        return recovery_support::validate_resolution_index_and_worktree(path, merge.repo.get(), merge.head,
                                                                        merge.merge_head);
    }
    return recovery_support::validate_abort_index_and_worktree(path, merge.repo.get(), merge.head, merge.merge_head);
}

Result<std::vector<GitConflictFileSnapshot>> Git2Repository::merge_conflict_snapshot(
    const Path& path, const std::string& expected_head, const std::string& expected_merge_head) const {
    const ExpectedMerge merge = QOV_TRY(open_expected_merge(path, expected_head, expected_merge_head));
    git_repository* repo = merge.repo.get();
    QOV_TRY(recovery_support::validate_expected_native_merge(repo, merge.head, merge.merge_head));
    auto [conflicts, merged] = QOV_TRY(recovery_support::expected_conflicts_and_index(repo, merge.head, merge.merge_head));
    IndexPtr live = QOV_TRY(open_index(repo));
    if (git_index_read(live.get(), 1) < 0) return libgit2_failure();
    if (recovery_support::comparable_index_entries(live.get(), conflicts) !=
        recovery_support::comparable_index_entries(merged.get(), conflicts)) {
        return fail(ErrorCode::DirtyMember, "merge conflict index no longer matches its original unresolved state");
    }
    QOV_TRY(recovery_support::validate_abort_index_and_worktree(path, repo, merge.head, merge.merge_head));

    const char* workdir = git_repository_workdir(repo);
    if (!workdir) return fail(ErrorCode::GitCommandFailed, "merge conflict snapshot requires a working tree");
    std::vector<GitConflictFileSnapshot> rows;
    for (const std::string& conflict : conflicts) {  // the set keeps byte order
        if (!is_valid_utf8(conflict)) {
            return fail(ErrorCode::DirtyMember, "merge conflict path is not valid UTF-8 and requires manual recovery");
        }
        if (!normalized_relative_file(conflict)) {
            return fail(ErrorCode::DirtyMember, "merge conflict path is not a normalized repository-relative file");
        }
        const std::filesystem::path file = std::filesystem::path(workdir) / conflict;
        const auto unreadable = [&](const filesystem::IoError& e) {
            return fail(ErrorCode::DirtyMember,
                        fmt::format("failed to read original conflict file '{}': {}", conflict, e.text()));
        };
        auto metadata = fs_->metadata(file);
        if (!metadata) return unreadable(metadata.error());
        if (metadata->kind != filesystem::FsKind::File) {
            return fail(ErrorCode::DirtyMember,
                        fmt::format("conflict file '{}' is not an ordinary file and requires manual recovery", conflict));
        }
        auto bytes = fs_->read(file);
        if (!bytes) return unreadable(bytes.error());
        rows.push_back(GitConflictFileSnapshot{conflict, model::hex_digest(model::sha256(*bytes))});
    }
    return rows;
}

Result<bool> Git2Repository::merge_abort_stopped_between(const Path& path, const std::string& branch,
                                                         const std::string& expected_head,
                                                         const std::string& expected_merge_head,
                                                         const std::vector<GitConflictFileSnapshot>& conflict_files) const {
    const ExpectedMerge merge = QOV_TRY(open_expected_merge(path, expected_head, expected_merge_head));
    git_repository* repo = merge.repo.get();
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE) return false;
    const GitHeadState head = QOV_TRY(repo_head(repo));
    if (head.detached || head.branch != branch || head.oid != oid_hex(merge.head)) return false;
    if (auto expected = recovery_support::validate_expected_native_merge(repo, merge.head, merge.merge_head); !expected) {
        if (expected.error().code == ErrorCode::MergeDrift) return false;
        return fail(std::move(expected).error());
    }
    return abort_stopped_part_way(repo, merge.head, merge.merge_head, conflict_files);
}

Result<void> Git2Repository::abort_merge(const Path& path, const std::string& expected_head,
                                         const std::string& expected_merge_head) const {
    return abort_native_merge(path, expected_head, expected_merge_head, nullptr);
}

Result<void> Git2Repository::finish_merge_abort(const Path& path, const std::string& expected_head,
                                                const std::string& expected_merge_head,
                                                const std::vector<GitConflictFileSnapshot>& conflict_files) const {
    return abort_native_merge(path, expected_head, expected_merge_head, &conflict_files);
}

Result<void> Git2Repository::abort_native_merge(const Path& path, const std::string& expected_head,
                                                const std::string& expected_merge_head,
                                                const std::vector<GitConflictFileSnapshot>* conflict_files) const {
    const ExpectedMerge merge = QOV_TRY(open_expected_merge(path, expected_head, expected_merge_head));
    git_repository* repo = merge.repo.get();
    if (git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE) {
        return recovery_support::verify_restored_merge_state(path, merge.head);
    }
    const std::string reference = QOV_TRY(recovery_support::attached_head_ref(repo));
    // The attached branch stays locked from before the guards until the index is back; dropping
    // the transaction releases it without moving the branch. The lock files a killed run of this
    // journalled step left (the branch's, the index's) are settled first.
    if (conflict_files) {
        QOV_TRY(settle_own_ref_lock(repo, reference, {}));
        QOV_TRY(settle_own_index_lock(repo));
    }
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    if (git_transaction_lock_ref(transaction.get(), reference.c_str()) < 0) return libgit2_failure();

    QOV_TRY(recovery_support::validate_expected_native_merge(repo, merge.head, merge.merge_head));
    // An abort killed part way left its own writes, which the guard takes for the user's: they are
    // finished once every changed path is proved to hold the merge's entry or the pre-merge one.
    if (auto exact = recovery_support::validate_abort_index_and_worktree(path, repo, merge.head, merge.merge_head);
        !exact) {
        if (!conflict_files || exact.error().code != ErrorCode::DirtyMember ||
            !QOV_TRY(abort_stopped_part_way(repo, merge.head, merge.merge_head, *conflict_files))) {
            return fail(std::move(exact).error());
        }
    }
    CommitPtr head_commit = QOV_TRY(lookup_commit(repo, merge.head));
    TreePtr head_tree = QOV_TRY(commit_tree(repo, merge.head));
    TreePtr merge_head_tree = QOV_TRY(commit_tree(repo, merge.merge_head));
    QOV_TRY(recovery_support::refuse_foreign_filtered_rewrites(repo, merge_head_tree.get(), head_tree.get()));

    // Forced, because the conflicted files carry the merge's markers; untracked and ignored
    // files are never removed, and the guards proved there is no untracked file.
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_FORCE;
    options.disable_filters = 1;
    const CheckoutStep steps = file_steps("git merge abort checkout file");
    report_checkout_steps(options, steps);
    if (git_checkout_tree(repo, reinterpret_cast<const git_object*>(head_commit.get()), &options) < 0) {
        return libgit2_failure();
    }
    effect_done("git merge abort checkout");
    IndexPtr index = QOV_TRY(open_index(repo));
    if (git_index_read_tree(index.get(), head_tree.get()) < 0 || git_index_write(index.get()) < 0) {
        return libgit2_failure();
    }
    effect_done("git merge abort index");
    // The branch is unlocked before the merge state goes: a process killed after that leaves no
    // lock of its own once the abort is over, and one killed before leaves MERGE_HEAD, by which
    // the next abort knows the step is not done.
    transaction.reset();
    if (git_repository_state_cleanup(repo) < 0) return libgit2_failure();
    effect_done("git merge abort");
    return recovery_support::verify_restored_merge_state(path, merge.head);
}

}  // namespace qov_core::git
