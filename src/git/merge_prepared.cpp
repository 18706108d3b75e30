// Merging a source commit into one branch: analysis and simulation for planning, the frozen plan
// and its re-validation, and its execution under the branch's reference lock with an exact
// check of what it left behind.

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/merge_support.hpp"
#include "git/native_merge.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/status_reuse.hpp"

namespace qov_core::git {

namespace {

// An id argument must have the form of a full id before the repository is even opened; which
// object format it must be in is checked once the repository is open.
Result<void> require_id_form(const std::string& text) {
    if (!looks_like_full_object_id(text)) return fail(malformed_object_id(text));
    return {};
}

Result<GitPreparedCommit> frozen_commit(git_repository* repo, const git_oid& tree,
                                        const std::optional<model::OperationAttribution>& attribution) {
    auto [author, committer] = QOV_TRY(merge_support::merge_signatures(repo, attribution));
    GitPreparedSignature frozen_author = QOV_TRY(merge_support::prepared_signature(author.get()));
    GitPreparedSignature frozen_committer = QOV_TRY(merge_support::prepared_signature(committer.get()));
    return GitPreparedCommit{oid_hex(tree), std::move(frozen_author), std::move(frozen_committer)};
}

// A commit argument of the matching checks: anything that is not a full id of the repository's
// format names no commit.
std::optional<git_oid> try_oid(git_repository* repo, const std::string& text) {
    const std::optional<std::string> parsed = parse_full_object_id(text, object_id_hex_length(repo));
    git_oid oid;
    if (!parsed || git_oid_fromstrn(&oid, parsed->data(), parsed->size()) < 0) return std::nullopt;
    return oid;
}

// The commit when it has exactly the two parents and the message, else nothing.
Result<std::optional<CommitPtr>> matching_merge_commit(git_repository* repo, const std::string& commit,
                                                      const std::string& first_parent,
                                                      const std::string& second_parent, const std::string& message) {
    const std::optional<git_oid> id = try_oid(repo, commit);
    const std::optional<git_oid> first = try_oid(repo, first_parent);
    const std::optional<git_oid> second = try_oid(repo, second_parent);
    if (!id || !first || !second) return std::nullopt;
    git_commit* raw = nullptr;
    const int rc = git_commit_lookup(&raw, repo, &*id);
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    if (rc < 0) return libgit2_failure();
    CommitPtr found(raw);
    const char* raw_message = git_commit_message_raw(found.get());
    const bool matches = git_commit_parentcount(found.get()) == 2 &&
                         git_oid_equal(git_commit_parent_id(found.get(), 0), &*first) &&
                         git_oid_equal(git_commit_parent_id(found.get(), 1), &*second) && raw_message &&
                         message == raw_message;
    if (!matches) return std::nullopt;
    return std::optional<CommitPtr>(std::move(found));
}

// Reports a physical effect on the repository right after it happened.
using EffectDone = std::function<void(std::string_view label)>;

Result<GitIntegrateResult> execute_conflict(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                            git_repository* repo,
                                            const git_oid& expected_head, const git_oid& source,
                                            const EffectDone& effect_done, const CheckoutStep& checkout_step,
                                            bool cut_short) {
    if (cut_short) QOV_TRY(recovery_support::put_back_cut_short_merge(repo, expected_head));
    git_annotated_commit* annotated_raw = nullptr;
    if (git_annotated_commit_lookup(&annotated_raw, repo, &source) < 0) return libgit2_failure();
    AnnotatedCommitPtr annotated(annotated_raw);
    const git_annotated_commit* heads[] = {annotated.get()};
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS;
    report_checkout_steps(checkout, checkout_step);
    if (git_merge(repo, heads, 1, nullptr, &checkout) < 0) return libgit2_failure();

    IndexPtr index = QOV_TRY(open_index(repo));
    if (git_index_read(index.get(), 1) < 0) return libgit2_failure();
    const std::string source_hex = oid_hex(source);
    QOV_TRY(write_merge_head(fs, repo, source_hex));
    effect_done("git merge conflict stop");

    const std::vector<std::string> conflicts = QOV_TRY(merge_support::conflict_paths(index.get()));
    const std::optional<GitNativeMergeState> state = QOV_TRY(read_native_merge_state(path));
    const GitHeadState head = QOV_TRY(repo_head(repo));
    const bool persisted = !conflicts.empty() && head.oid == oid_hex(expected_head) && state &&
                           state->merge_head == source_hex && state->conflicts == conflicts;
    if (!persisted) {
        return fail(ErrorCode::GitCommandFailed, "merge conflict state did not persist with the expected MERGE_HEAD");
    }
    return GitIntegrateResult{std::nullopt, false, conflicts};
}

// What a merge commit plan writes: its frozen tree and signatures over the two parents.
struct PlannedCommit {
    git_oid tree_oid;
    TreePtr tree;
    CommitPtr head;
    CommitPtr source;
    SignaturePtr author;
    SignaturePtr committer;
};

Result<PlannedCommit> planned_commit(git_repository* repo, const git_oid& expected_head, const git_oid& source,
                                     const GitPreparedCommit& plan) {
    PlannedCommit planned;
    planned.tree_oid = QOV_TRY(object_id_in_repo(repo, plan.tree_oid));
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo, &planned.tree_oid) < 0) return libgit2_failure();
    planned.tree.reset(tree_raw);
    planned.head = QOV_TRY(lookup_commit(repo, expected_head));
    planned.source = QOV_TRY(lookup_commit(repo, source));
    planned.author = QOV_TRY(merge_support::signature_from_prepared(plan.author));
    planned.committer = QOV_TRY(merge_support::signature_from_prepared(plan.committer));
    return planned;
}

Result<GitIntegrateResult> execute_commit(const std::filesystem::path& path, git_repository* repo,
                                          git_transaction* transaction, const std::string& branch,
                                          const git_oid& expected_head, const git_oid& source,
                                          const std::string& message, const GitPreparedCommit& plan,
                                          const EffectDone& effect_done, const CheckoutStep& checkout_step,
                                          bool checkout_part_way) {
    const PlannedCommit planned = QOV_TRY(planned_commit(repo, expected_head, source, plan));
    const git_oid& tree_oid = planned.tree_oid;
    const TreePtr& tree = planned.tree;
    const SignaturePtr& author = planned.author;
    const SignaturePtr& committer = planned.committer;

    git_oid created;
    const git_commit* parents[] = {planned.head.get(), planned.source.get()};
    if (git_commit_create(&created, repo, nullptr, author.get(), committer.get(), nullptr, message.c_str(), tree.get(),
                          2, parents) < 0) {
        return libgit2_failure();
    }
    effect_done("git merge commit write");
    CommitPtr written = QOV_TRY(lookup_commit(repo, created));
    const char* written_message = git_commit_message_raw(written.get());
    const bool as_planned = git_commit_parentcount(written.get()) == 2 &&
                            git_oid_equal(git_commit_parent_id(written.get(), 0), &expected_head) &&
                            git_oid_equal(git_commit_parent_id(written.get(), 1), &source) && written_message &&
                            message == written_message && git_oid_equal(git_commit_tree_id(written.get()), &tree_oid) &&
                            merge_support::same_signature(git_commit_author(written.get()), author.get()) &&
                            merge_support::same_signature(git_commit_committer(written.get()), committer.get());
    if (!as_planned) {
        return fail(ErrorCode::GitCommandFailed, "post-merge commit metadata does not match the checked merge plan");
    }

    if (checkout_part_way) {
        QOV_TRY(finish_checkout(repo, tree.get(), checkout_step));
    } else {
        QOV_TRY(checkout_safely(repo, reinterpret_cast<const git_object*>(tree.get()), checkout_step));
    }
    effect_done("git merge checkout");
    const std::string reference = branch_reference(branch);
    if (git_transaction_set_target(transaction, reference.c_str(), &created, committer.get(), "qov merge") < 0 ||
        git_transaction_commit(transaction) < 0) {
        return libgit2_failure();
    }
    effect_done("git merge branch write");
    if (git_repository_state_cleanup(repo) < 0) return libgit2_failure();
    const std::string created_hex = oid_hex(created);
    QOV_TRY(verify_merge_result(path, branch, created_hex));
    return GitIntegrateResult{created_hex, true, {}};
}

// The native merge's state files, which it writes first, each through a lock file it renames into
// place.
constexpr std::array<std::string_view, 4> merge_state_files{"ORIG_HEAD", "MERGE_HEAD", "MERGE_MODE", "MERGE_MSG"};

// Removes the lock files of the state files that a conflicting merge of `theirs` into `ours`
// killed while writing them left, each holding the start of what the merge writes there (the
// message written twice: then with the conflicts appended), and that no process holds open.
Result<void> settle_merge_state_locks(git_repository* repo, const git_oid& ours, const git_oid& theirs) {
    IndexPtr merged = QOV_TRY(merge_support::in_memory_merge_index(repo, ours, theirs));
    std::string message = fmt::format("Merge commit '{}'\n\n#Conflicts:\n", oid_hex(theirs));
    for (const std::string& path : QOV_TRY(merge_support::conflict_paths(merged.get()))) message += "#\t" + path + "\n";
    const std::array<std::string, merge_state_files.size()> written{oid_hex(ours) + "\n", oid_hex(theirs) + "\n",
                                                                    "no-ff", message};
    for (std::size_t i = 0; i < merge_state_files.size(); ++i) {
        QOV_TRY(settle_own_state_file_lock(repo, merge_state_files[i],
                                           [&](const std::string& held) { return written[i].starts_with(held); }));
    }
    return {};
}

// A run of this plan killed before it moved the branch left the branch's lock, taken empty for the
// whole step and holding the step's result only in the moment before its rename, perhaps the
// index's, which a checkout writes last and a conflicting merge holds while it checks out, and,
// for a conflicting merge, those of its state files. Where the repository still stands as such a
// run leaves it, which is exactly what the re-validation under the lock accepts (HEAD on the
// branch at the expected commit, the index and worktree clean or part way to the plan's result),
// they are that run's and are removed rather than sent to the user. A branch lock holding anything
// else, a lock a live process holds open, or a repository the re-validation refuses keeps the
// library's lock failure and its advice.
Result<void> settle_locks_of_a_killed_run(const std::filesystem::path& path, git_repository* repo,
                                          const std::string& branch, const git_oid& expected_head,
                                          const git_oid& source, const std::string& message,
                                          const GitPreparedMerge& plan) {
    const std::string reference = branch_reference(branch);
    // The other locks are taken for the killed run's only beside a branch lock that was its own:
    // the run holds that one for its whole step, and an index lock alone may be any Git process's.
    if (!lock_file_present(ref_lock_path(repo, reference))) return {};
    const std::filesystem::path git_dir(git_repository_path(repo));
    const bool state_locked = std::holds_alternative<GitPreparedMerge::Conflict>(plan.plan) &&
                              std::any_of(merge_state_files.begin(), merge_state_files.end(), [&](auto name) {
                                  return lock_file_present(git_dir / (std::string(name) + ".lock"));
                              });
    if (!merge_support::validate_prepared_merge_upstream_in_repo(path, repo, branch, expected_head, source, plan)) {
        return {};
    }
    std::vector<git_oid> written;
    if (std::holds_alternative<GitPreparedMerge::FastForward>(plan.plan)) {
        written.push_back(source);
    } else if (const auto* commit = std::get_if<GitPreparedCommit>(&plan.plan)) {
        const PlannedCommit planned = QOV_TRY(planned_commit(repo, expected_head, source, *commit));
        written.push_back(QOV_TRY(recovery_support::unwritten_merge_commit_id(
            repo, planned.author.get(), planned.committer.get(), message, planned.tree.get(), planned.head.get(),
            planned.source.get())));
    }
    if (!QOV_TRY(own_ref_lock(repo, reference, written))) return {};
    // The branch's lock goes last: a run killed while it settles leaves it, and with it the proof
    // that the others left are that run's too.
    QOV_TRY(settle_own_index_lock(repo));
    if (state_locked) QOV_TRY(settle_merge_state_locks(repo, expected_head, source));
    QOV_TRY(settle_own_ref_lock(repo, reference, written));
    return {};
}

}  // namespace

// ------------------------------------------------------------------ planning

Result<GitMergeAnalysis> Git2Repository::merge_analysis(const Path& path, const std::string& branch,
                                                        const std::string& source) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    QOV_TRY(merge_support::require_no_integration_operation(repo.get()));
    const git_oid target = QOV_TRY(branch_commit(repo.get(), branch));
    const git_oid source_oid = QOV_TRY(resolve_commit_oid(repo.get(), source));
    const GitMergeClass merge_class = QOV_TRY(merge_support::classify_merge(repo.get(), target, source_oid));
    const bool true_merge = merge_class == GitMergeClass::TrueMerge;
    return GitMergeAnalysis{branch, oid_hex(target), oid_hex(source_oid), true_merge, !true_merge, merge_class};
}

Result<std::optional<Strings>> Git2Repository::merge_simulate(const Path& path, const std::string& target,
                                                              const std::string& source) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    QOV_TRY(merge_support::require_no_integration_operation(repo.get()));
    const git_oid target_oid = QOV_TRY(object_id_in_repo(repo.get(), target));
    const git_oid source_oid = QOV_TRY(object_id_in_repo(repo.get(), source));
    QOV_TRY(lookup_commit(repo.get(), target_oid));
    QOV_TRY(lookup_commit(repo.get(), source_oid));
    if (QOV_TRY(merge_support::classify_merge(repo.get(), target_oid, source_oid)) != GitMergeClass::TrueMerge) {
        return std::nullopt;
    }
    IndexPtr merged = QOV_TRY(merge_support::in_memory_merge_index(repo.get(), target_oid, source_oid));
    if (!git_index_has_conflicts(merged.get())) return std::nullopt;
    return QOV_TRY(merge_support::conflict_paths(merged.get()));
}

Result<GitPreparedMerge> Git2Repository::prepare_merge_upstream_checked(const Path& path, const std::string& branch,
                                                                        const std::string& expected_head,
                                                                        const std::string& source,
                                                                        const OptionalAttribution& attribution) const {
    return prepare_merge_upstream_mode_checked(path, branch, expected_head, source, false, attribution);
}

Result<GitPreparedMerge> Git2Repository::prepare_merge_upstream_mode_checked(const Path& path, const std::string& branch,
                                                                             const std::string& expected_head,
                                                                             const std::string& source,
                                                                             bool force_merge_commit,
                                                                             const OptionalAttribution& attribution) const {
    QOV_TRY(require_id_form(expected_head));
    QOV_TRY(require_id_form(source));
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid head_oid = QOV_TRY(object_id_in_repo(repo.get(), expected_head));
    const git_oid source_oid = QOV_TRY(object_id_in_repo(repo.get(), source));
    QOV_TRY(merge_support::require_no_integration_operation(repo.get()));
    QOV_TRY(merge_support::require_clean_worktree(repo.get()));
    QOV_TRY(merge_support::validate_checked_merge_head(repo.get(), branch, head_oid));
    CommitPtr source_commit = QOV_TRY(lookup_commit(repo.get(), source_oid));

    switch (QOV_TRY(merge_support::classify_merge(repo.get(), head_oid, source_oid))) {
        case GitMergeClass::UpToDate:
            return GitPreparedMerge{GitPreparedMerge::UpToDate{}};
        case GitMergeClass::FastForward:
            if (!force_merge_commit) return GitPreparedMerge{GitPreparedMerge::FastForward{}};
            // A merge commit of a fast-forwardable pair has exactly the source's content.
            return GitPreparedMerge{
                QOV_TRY(frozen_commit(repo.get(), *git_commit_tree_id(source_commit.get()), attribution))};
        case GitMergeClass::TrueMerge:
            break;
    }
    IndexPtr merged = QOV_TRY(merge_support::in_memory_merge_index(repo.get(), head_oid, source_oid));
    git_oid tree;
    if (!git_index_has_conflicts(merged.get())) {
        if (git_index_write_tree_to(&tree, merged.get(), repo.get()) < 0) return libgit2_failure();
    } else {
        const std::optional<git_oid> reconciled = QOV_TRY(
            merge_support::reconcile_generated_root_metadata_conflicts(repo.get(), head_oid, source_oid, merged.get()));
        if (!reconciled) return GitPreparedMerge{GitPreparedMerge::Conflict{}};
        tree = *reconciled;
    }
    return GitPreparedMerge{QOV_TRY(frozen_commit(repo.get(), tree, attribution))};
}

Result<void> Git2Repository::validate_prepared_merge_upstream_state(const Path& path, const std::string& branch,
                                                                    const std::string& expected_head,
                                                                    const std::string& source,
                                                                    const GitPreparedMerge& plan) const {
    QOV_TRY(require_id_form(expected_head));
    QOV_TRY(require_id_form(source));
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid head_oid = QOV_TRY(object_id_in_repo(repo.get(), expected_head));
    const git_oid source_oid = QOV_TRY(object_id_in_repo(repo.get(), source));
    QOV_TRY(merge_support::validate_prepared_merge_upstream_in_repo(path, repo.get(), branch, head_oid, source_oid, plan));
    return {};
}

// ------------------------------------------------------------------ execution

Result<GitIntegrateResult> Git2Repository::execute_prepared_merge_upstream_checked(
    const Path& path, const std::string& branch, const std::string& expected_head, const std::string& source,
    const std::string& message, const GitPreparedMerge& plan) const {
    QOV_TRY(require_id_form(expected_head));
    QOV_TRY(require_id_form(source));
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "merge commit message contains a NUL byte");
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid head_oid = QOV_TRY(object_id_in_repo(repo.get(), expected_head));
    const git_oid source_oid = QOV_TRY(object_id_in_repo(repo.get(), source));
    const EffectDone effect = [this](std::string_view label) { effect_done(label); };

    // The branch stays locked from before the re-validation until it moved or was left alone,
    // so nothing can slip in between the check and the change; dropping the transaction
    // releases the lock on every other path.
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    const std::string reference = branch_reference(branch);
    QOV_TRY(settle_locks_of_a_killed_run(path, repo.get(), branch, head_oid, source_oid, message, plan));
    if (git_transaction_lock_ref(transaction.get(), reference.c_str()) < 0) return libgit2_failure();

    // The re-validation may take its status from the check the caller ran just before, with
    // nothing written in between; from here on the worktree is written, and every later status
    // scans it.
    const merge_support::ValidatedUpstream found = QOV_TRY(
        merge_support::validate_prepared_merge_upstream_in_repo(path, repo.get(), branch, head_oid, source_oid, plan));
    StatusReuse::stop();
    CommitPtr source_commit = QOV_TRY(lookup_commit(repo.get(), source_oid));

    if (found.found == GitMergeClass::UpToDate) {
        transaction.reset();
        const std::string head_hex = oid_hex(head_oid);
        QOV_TRY(verify_merge_result(path, branch, head_hex));
        return GitIntegrateResult{head_hex, false, {}};
    }
    if (std::holds_alternative<GitPreparedMerge::FastForward>(plan.plan)) {
        if (found.checkout_part_way) {
            TreePtr tree = QOV_TRY(commit_tree(repo.get(), source_oid));
            QOV_TRY(finish_checkout(repo.get(), tree.get(), file_steps("git checkout file")));
        } else {
            QOV_TRY(checkout_safely(repo.get(), reinterpret_cast<const git_object*>(source_commit.get()),
                                    file_steps("git checkout file")));
        }
        effect_done("git checkout");
        if (git_transaction_set_target(transaction.get(), reference.c_str(), &source_oid, nullptr, "qov fast-forward") <
                0 ||
            git_transaction_commit(transaction.get()) < 0) {
            return libgit2_failure();
        }
        effect_done("git branch write");
        transaction.reset();
        const std::string source_hex = oid_hex(source_oid);
        QOV_TRY(verify_merge_result(path, branch, source_hex));
        return GitIntegrateResult{source_hex, true, {}};
    }
    if (std::holds_alternative<GitPreparedMerge::Conflict>(plan.plan)) {
        return execute_conflict(*fs_, path, repo.get(), head_oid, source_oid, effect, file_steps("git checkout file"),
                                found.checkout_part_way);
    }
    return execute_commit(path, repo.get(), transaction.get(), branch, head_oid, source_oid, message,
                          std::get<GitPreparedCommit>(plan.plan), effect, file_steps("git checkout file"),
                          found.checkout_part_way);
}

Result<GitIntegrateResult> Git2Repository::merge_upstream_checked(const Path& path, const std::string& branch,
                                                                  const std::string& expected_head,
                                                                  const std::string& source, const std::string& message,
                                                                  const OptionalAttribution& attribution) const {
    const GitPreparedMerge plan =
        QOV_TRY(prepare_merge_upstream_mode_checked(path, branch, expected_head, source, false, attribution));
    return execute_prepared_merge_upstream_checked(path, branch, expected_head, source, message, plan);
}

Result<GitIntegrateResult> Git2Repository::merge_upstream(const Path& path, const std::string& branch,
                                                          const std::string& upstream) const {
    QOV_TRY(merge_support::require_clean_worktree(path));
    const GitMergeAnalysis analysis = QOV_TRY(merge_analysis(path, branch, upstream));
    return merge_upstream_checked(path, branch, analysis.target_commit, analysis.source_commit,
                                  fmt::format("Merge {} into {}", upstream, branch), std::nullopt);
}

// ------------------------------------------------------------------ recognising a written merge

Result<bool> Git2Repository::commit_matches_merge(const Path& path, const std::string& commit,
                                                  const std::string& first_parent, const std::string& second_parent,
                                                  const std::string& message) const {
    // Ids that cannot name a commit answer false without a look at the repository.
    for (const std::string* id : {&commit, &first_parent, &second_parent}) {
        if (!looks_like_full_object_id(*id)) return false;
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    const auto found = QOV_TRY(matching_merge_commit(repo.get(), commit, first_parent, second_parent, message));
    return found.has_value();
}

Result<bool> Git2Repository::commit_matches_prepared_merge(const Path& path, const std::string& commit,
                                                           const std::string& first_parent,
                                                           const std::string& second_parent, const std::string& message,
                                                           const GitPreparedCommit& prepared) const {
    for (const std::string* id : {&commit, &first_parent, &second_parent, &prepared.tree_oid}) {
        if (!looks_like_full_object_id(*id)) return false;
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    const std::optional<git_oid> tree = try_oid(repo.get(), prepared.tree_oid);
    if (!tree) return false;
    const auto found = QOV_TRY(matching_merge_commit(repo.get(), commit, first_parent, second_parent, message));
    if (!found) return false;
    const git_commit* c = found->get();
    return git_oid_equal(git_commit_tree_id(c), &*tree) &&
           merge_support::signature_matches_prepared(git_commit_author(c), prepared.author) &&
           merge_support::signature_matches_prepared(git_commit_committer(c), prepared.committer);
}

}  // namespace qov_core::git
