#pragma once

// The one door from the system's logic to Git. Repositories are named by path, never held:
// every operation opens the repository afresh, works and closes it before it returns, so two
// operations on one repository see each other's effects. Implementations are used from several
// threads at once and keep no state about a repository between operations.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/diff_service_records.hpp"
#include "git/merge_support_records.hpp"
#include "git/transport_observations.hpp"
#include "git/types.hpp"
#include "model/attribution.hpp"
#include "model/result.hpp"

namespace qov_core::git {

using Path = std::filesystem::path;
using Strings = std::vector<std::string>;
using OptionalAttribution = std::optional<model::OperationAttribution>;

// InvalidRequest naming the text unless Git would take it as the name of a new branch: a valid
// "refs/heads/" reference name that does not begin with "-", and not "HEAD" or "@", which Git
// reads as HEAD itself.
Result<void> check_branch_name(std::string_view name);

class GitRepository {
public:
    virtual ~GitRepository() = default;

    // The operations, in their fixed order.
    /*  0 */ virtual Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const Path& repo, const std::string& merge_id) const = 0;
    /*  1 */ virtual std::shared_ptr<TransportObservations> transport_observations() const = 0;
    /*  2 */ virtual Result<void> validate_transport_remotes(const Strings& remote_names) const = 0;
    /*  3 */ virtual Result<std::optional<std::string>> remote_identity(const Path& repo,
                                                                       const std::string& remote) const = 0;
    /*  4 */ virtual Result<void> set_remote_identity(const Path& repo, const std::string& remote,
                                                      const std::optional<std::string>& identity) const = 0;
    /*  5 */ virtual Result<void> validate_remote_identity(const Path& repo, const std::string& remote,
                                                           bool push) const = 0;
    /*  6 */ virtual Result<void> validate_url_identity(const std::optional<Path>& repo,
                                                        const std::optional<std::string>& remote,
                                                        const std::string& url) const = 0;
    /*  7 */ virtual Result<std::optional<Bytes>> read_remote_file(const std::string& url, const std::string& remote,
                                                                  const std::string& file_path) const = 0;
    /*  8 */ virtual Result<GitIndexSnapshot> repository_index(const Path& repo) const = 0;
    /*  9 */ virtual Result<GitRepositoryPaths> repository_paths(const Path& repo) const = 0;
    /* 10 */ virtual Result<bool> is_repository(const Path& path) const = 0;
    /* 11 */ virtual Result<bool> commit_exists(const Path& repo, const std::string& id) const = 0;
    /* 12 */ virtual Result<std::optional<Bytes>> read_file_at_commit(const Path& repo, const std::string& commit,
                                                                     const std::string& file_path) const = 0;
    /* 13 */ virtual Result<bool> commit_matches_merge(const Path& repo, const std::string& commit,
                                                       const std::string& first_parent,
                                                       const std::string& second_parent,
                                                       const std::string& message) const = 0;
    /* 14 */ virtual Result<bool> commit_matches_prepared_merge(const Path& repo, const std::string& commit,
                                                                const std::string& first_parent,
                                                                const std::string& second_parent,
                                                                const std::string& message,
                                                                const GitPreparedCommit& prepared) const = 0;
    /* 15 */ virtual Result<Path> create_repo(const Path& path) const = 0;
    /* 16 */ virtual Result<GitCloneResult> clone_repo(const std::string& url, const Path& destination) const = 0;
    /* 17 */ virtual Result<GitCloneResult> clone_repo_with_progress(const std::string& url, const Path& destination,
                                                                     const GitProgressSink& progress) const = 0;
    /* 18 */ virtual Result<GitCloneResult> clone_repo_named(const std::string& url, const Path& destination,
                                                             const std::string& remote,
                                                             const GitProgressSink& progress) const = 0;
    /* 19 */ virtual Result<std::string> fetch(const Path& repo, const std::string& remote) const = 0;
    /* 20 */ virtual Result<std::vector<GitRemoteRef>> ls_remote(const Path& repo, const std::string& remote) const = 0;
    /* 21 */ virtual Result<std::vector<GitRemoteRef>> ls_remote_url(const Path& repo, const std::string& url,
                                                                     const std::string& remote,
                                                                     const std::optional<Path>& identity_repo) const = 0;
    /* 22 */ virtual Result<GitIntegrateResult> fast_forward(const Path& repo, const std::string& branch,
                                                             const std::string& upstream) const = 0;
    /* 23 */ virtual Result<GitIntegrateResult> merge_upstream(const Path& repo, const std::string& branch,
                                                               const std::string& upstream) const = 0;
    /* 24 */ virtual Result<GitIntegrateResult> merge_upstream_checked(const Path& repo, const std::string& branch,
                                                                       const std::string& expected_head,
                                                                       const std::string& source,
                                                                       const std::string& message,
                                                                       const OptionalAttribution& attribution) const = 0;
    /* 25 */ virtual Result<GitPreparedMerge> prepare_merge_upstream_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head, const std::string& source,
        const OptionalAttribution& attribution) const = 0;
    /* 26 */ virtual Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head, const std::string& source,
        bool force_merge_commit, const OptionalAttribution& attribution) const = 0;
    /* 27 */ virtual Result<void> validate_prepared_merge_upstream_state(const Path& repo, const std::string& branch,
                                                                         const std::string& expected_head,
                                                                         const std::string& source,
                                                                         const GitPreparedMerge& plan) const = 0;
    /* 28 */ virtual Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head, const std::string& source,
        const std::string& message, const GitPreparedMerge& plan) const = 0;
    /* 29 */ virtual Result<GitMergeAnalysis> merge_analysis(const Path& repo, const std::string& branch,
                                                             const std::string& source) const = 0;
    /* 30 */ virtual Result<std::optional<Strings>> merge_simulate(const Path& repo, const std::string& target,
                                                                   const std::string& source) const = 0;
    /* 31 */ virtual Result<std::optional<GitNativeMergeState>> merge_state(const Path& repo) const = 0;
    /* 32 */ virtual Result<GitRepositoryState> repository_state(const Path& repo) const = 0;
    /* 33 */ virtual Result<void> validate_merge_recovery_state(const Path& repo, const std::string& expected_head,
                                                                const std::string& expected_merge_head,
                                                                bool resolution_form) const = 0;
    /* 34 */ virtual Result<std::vector<GitConflictFileSnapshot>> merge_conflict_snapshot(
        const Path& repo, const std::string& expected_head, const std::string& expected_merge_head) const = 0;
    /* 35 */ virtual Result<void> validate_prepared_merge_resolution_state(const Path& repo,
                                                                           const std::string& branch,
                                                                           const std::string& expected_head,
                                                                           const std::string& expected_merge_head,
                                                                           const GitPreparedCommit& prepared) const = 0;
    /* 36 */ virtual Result<void> abort_merge(const Path& repo, const std::string& expected_head,
                                              const std::string& expected_merge_head) const = 0;
    /* 37 */ virtual Result<GitIntegrateResult> set_branch_target_checked(const Path& repo, const std::string& branch,
                                                                          const std::string& expected,
                                                                          const std::string& target) const = 0;
    /* 38 */ virtual Result<void> delete_branch_target_checked(const Path& repo, const std::string& branch,
                                                               const std::string& expected) const = 0;
    /* 39 */ virtual Result<void> create_backup_ref(const Path& repo, const std::string& reference,
                                                    const std::string& commit) const = 0;
    /* 40 */ virtual Result<void> create_backup_ref_checked(const Path& repo, const std::string& branch,
                                                            const std::string& expected_head,
                                                            const std::string& reference,
                                                            const std::string& commit) const = 0;
    /* 41 */ virtual Result<void> delete_backup_ref_checked(const Path& repo, const std::string& reference,
                                                            const std::string& recorded_commit) const = 0;
    /* 42 */ virtual Result<GitStashEntry> stash_for_merge_preservation(const Path& repo,
                                                                        const std::string& preservation_id,
                                                                        bool include_untracked) const = 0;
    /* 43 */ virtual Result<GitStashEntry> stash_for_merge_preservation_checked(
        const Path& repo, const std::string& preservation_id, const std::string& branch,
        const std::string& expected_head, const std::string& preimage_digest, bool include_untracked) const = 0;
    /* 44 */ virtual Result<GitPreimageDigest> preservation_image(const Path& repo, bool include_untracked) const = 0;
    /* 45 */ virtual Result<GitDirectRefObservation> observe_direct_ref(const Path& repo,
                                                                          const std::string& reference) const = 0;
    /* 46 */ virtual Result<bool> checkout_matches_commit(const Path& repo, const std::string& branch,
                                                          const std::string& commit) const = 0;
    /* 47 */ virtual Result<bool> checkout_matches_commit_except(const Path& repo, const std::string& commit,
                                                                 const Strings& excepted_paths) const = 0;
    /* 48 */ virtual Result<bool> checkout_matches_commit_with_overlay(const Path& repo, const std::string& commit,
                                                                       const GitCheckoutOverlay& overlay) const = 0;
    /* 49 */ virtual Result<GitPreimageDigest> root_preservation_image(const Path& repo,
                                                                       const GitRootManagedForm& form,
                                                                       const Strings& excluded_paths) const = 0;
    /* 50 */ virtual Result<void> validate_root_preservation_spec(const Path& repo,
                                                                  const GitRootPreservationSpec& spec) const = 0;
    /* 51 */ virtual Result<bool> root_managed_index_matches(const Path& repo,
                                                             const GitRootManagedIndexFact& marker_fact,
                                                             const GitRootManagedIndexFact& lock_fact,
                                                             const GitRootManagedIndexFact& integrity_fact) const = 0;
    /* 52 */ virtual Result<void> rewrite_root_managed_index_checked(
        const Path& repo, const GitRootManagedIndexFact& marker_fact, const GitRootManagedIndexFact& lock_fact,
        const GitRootManagedIndexFact& integrity_fact) const = 0;
    /* 53 */ virtual Result<GitPreimageDigest> prepare_root_preservation_stash(
        const Path& repo, const GitRootPreservationSpec& spec) const = 0;
    /* 54 */ virtual Result<GitStepObservation> observe_root_preservation_step(
        const Path& repo, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
        const std::optional<std::string>& guard) const = 0;
    /* 55 */ virtual Result<GitCheckedPreservationMutation> execute_root_preservation_step_checked(
        const Path& repo, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
        const std::optional<std::string>& guard) const = 0;
    /* 56 */ virtual Result<bool> index_matches_candidate_files(const Path& repo,
                                                                const std::vector<GitCandidateFile>& candidates,
                                                                const Strings& absent_paths) const = 0;
    /* 57 */ virtual Result<bool> index_entries_match_candidate_files(
        const Path& repo, const std::vector<GitCandidateFile>& candidates,
        const Strings& absent_paths) const = 0;
    /* 58 */ virtual Result<GitScopedCommitResult> commit_qov_paths_checked(
        const Path& repo, const std::optional<std::string>& expected_head,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    /* 59 */ virtual Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const Path& repo, const std::optional<std::string>& expected_head, const Strings& paths,
        const std::string& message) const = 0;
    /* 60 */ virtual Result<GitScopedCommitResult> verify_qov_paths_commit(
        const Path& repo, const std::string& commit, const std::optional<std::string>& base,
        const std::vector<GitCandidateFile>& candidates, const std::string& message) const = 0;
    /* 61 */ virtual Result<void> rollback_qov_paths_commit_checked(const Path& repo, const std::string& branch,
                                                                    const std::string& commit,
                                                                    const std::optional<std::string>& base,
                                                                    const std::vector<GitCandidateFile>& candidates,
                                                                    const std::string& message) const = 0;
    /* 62 */ virtual Result<GitIntegrateResult> rebase_onto(const Path& repo, const std::string& branch,
                                                            const std::string& upstream) const = 0;
    /* 63 */ virtual Result<GitIntegrateResult> reset_hard(const Path& repo, const std::string& branch,
                                                           const std::string& revision) const = 0;
    /* 64 */ virtual Result<GitIntegrateResult> checkout_commit(const Path& repo, const std::string& commit) const = 0;
    /* 65 */ virtual Result<GitIntegrateResult> checkout_branch(const Path& repo, const std::string& branch,
                                                                const std::string& commit) const = 0;
    /* 66 */ virtual Result<std::vector<GitBranch>> branch_list(const Path& repo) const = 0;
    /* 67 */ virtual Result<GitBranchCreation> branch_create(const Path& repo, const std::string& name,
                                                             const std::string& start) const = 0;
    /* 68 */ virtual Result<void> branch_delete(const Path& repo, const std::string& name) const = 0;
    /* 69 */ virtual Result<GitIntegrateResult> switch_branch(const Path& repo, const std::string& name) const = 0;
    /* 70 */ virtual Result<GitStashPushResult> stash_push(const Path& repo, const std::string& message,
                                                           const GitStashPushOptions& options) const = 0;
    /* 71 */ virtual Result<std::vector<GitStashEntry>> stash_list(const Path& repo) const = 0;
    /* 72 */ virtual Result<void> stash_apply(const Path& repo, const GitStashTarget& target,
                                              bool reinstate_index) const = 0;
    /* 73 */ virtual Result<void> stash_pop(const Path& repo, const GitStashTarget& target,
                                            bool reinstate_index) const = 0;
    /* 74 */ virtual Result<void> stash_drop(const Path& repo, const GitStashTarget& target) const = 0;
    /* 75 */ virtual Result<GitStatus> status(const Path& repo) const = 0;
    /* 76 */ virtual Result<GitStatus> status_with_options(const Path& repo, bool include_ignored) const = 0;
    /* 77 */ virtual Result<GitHeadState> head(const Path& repo) const = 0;
    /* 78 */ virtual Result<std::vector<GitRemote>> remotes(const Path& repo) const = 0;
    /* 79 */ virtual Result<GitRemote> add_remote(const Path& repo, const std::string& name,
                                                  const std::string& url) const = 0;
    /* 80 */ virtual Result<GitPushResult> push(const Path& repo, const std::string& remote,
                                                const std::string& refspec) const = 0;
    /* 81 */ virtual Result<GitPreparedPush> prepare_push(const Path& repo, const std::string& remote,
                                                          const std::string& refspec) const = 0;
    /* 82 */ virtual Result<GitPushResult> push_prepared(const Path& repo, const GitPreparedPush& plan) const = 0;
    /* 83 */ virtual Result<std::string> fetch_anonymous(const Path& repo, const std::string& peer,
                                                         const Strings& refspecs) const = 0;
    /* 84 */ virtual Result<GitPushResult> push_anonymous(const Path& repo, const std::string& peer,
                                                          const std::string& refspec) const = 0;
    /* 85 */ virtual Result<std::optional<std::string>> read_ref(const Path& repo,
                                                                 const std::string& revision) const = 0;
    /* 86 */ virtual Result<bool> is_ancestor(const Path& repo, const std::string& ancestor,
                                              const std::string& descendant) const = 0;
    /* 87 */ virtual Result<std::optional<std::string>> merge_base(const Path& repo, const std::string& first,
                                                                   const std::string& second) const = 0;
    /* 88 */ virtual Result<Strings> changed_paths_between(const Path& repo, const std::string& from,
                                                           const std::string& to) const = 0;
    /* 89 */ virtual Result<diff::model::RepoDiffManifest> diff_manifest(
        const Path& repo, const diff::model::RepoDiffComparison& comparison,
        const diff::model::RepoDiffOptions& options) const = 0;
    /* 90 */ virtual Result<diff::model::RepoDiffComparison> resolve_comparison(
        const Path& repo, const diff::git_diff::ComparisonSpec& comparison) const = 0;
    /* 91 */ virtual Result<std::size_t> stage_paths(const Path& repo, const Strings& paths) const = 0;
    /* 92 */ virtual Result<std::size_t> stage_paths_allowing_other_conflicts(const Path& repo,
                                                                              const Strings& paths) const = 0;
    /* 93 */ virtual Result<std::string> commit(const Path& repo, const std::string& message, bool all) const = 0;
    /* 94 */ virtual Result<std::string> commit_merge_resolution(const Path& repo, const std::string& message) const = 0;
    /* 95 */ virtual Result<std::string> commit_merge_resolution_checked(const Path& repo, const std::string& branch,
                                                                         const std::string& expected_head,
                                                                         const std::string& expected_merge_head,
                                                                         const std::string& message,
                                                                         const OptionalAttribution& attribution) const = 0;
    /* 96 */ virtual Result<GitPreparedCommit> prepare_merge_resolution_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head,
        const std::string& expected_merge_head, const OptionalAttribution& attribution) const = 0;
    /* 97 */ virtual Result<std::string> commit_prepared_merge_resolution_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head,
        const std::string& expected_merge_head, const std::string& message, const GitPreparedCommit& prepared) const = 0;
    /* 98 */ virtual Result<GitTagCreation> tag_create(const Path& repo, const std::string& name,
                                                       const std::optional<std::string>& message, bool sign) const = 0;
    /* 99 */ virtual Result<Strings> tag_list(const Path& repo) const = 0;
    /* 100 */ virtual Result<void> tag_delete(const Path& repo, const std::string& name) const = 0;
    /* 101 */ virtual Result<std::string> tag_fetch(const Path& repo, const std::string& remote) const = 0;
    // The paths the pathspecs match in the repository, by the rules `stage_paths` reads them with:
    // every index entry, conflicted ones included, and every untracked file that is not ignored;
    // each once, in byte order. An untracked directory that holds its own repository is none of
    // them. A pathspec that matches nothing adds nothing.
    /* 102 */ virtual Result<Strings> paths_matching_pathspecs(const Path& repo, const Strings& pathspecs) const = 0;
    // `commit` of each repository with one message, in the order given, stopping at the first
    // failure, which is returned: the repositories before it stay committed, the ones after it get
    // no commit. The new HEAD ids in order.
    /* 103 */ virtual Result<Strings> commit_in_order(const std::vector<Path>& repos, const std::string& message,
                                                      bool all) const = 0;
    // `tag_create` of one tag in each repository, in the order given, stopping at the first
    // failure, which is returned: the repositories before it keep their tags, the ones after it get
    // none. The tags made, in order.
    /* 104 */ virtual Result<std::vector<GitTagCreation>> tag_create_in_order(
        const std::vector<Path>& repos, const std::string& name, const std::optional<std::string>& message,
        bool sign) const = 0;
    // `repository_index` as one listing: the same entries, field for field, with their paths and
    // ids in one storage rather than two allocations per entry, for a caller that reads a large
    // index often.
    /* 105 */ virtual Result<GitIndexListing> repository_index_listing(const Path& repo) const = 0;
    // `stage_paths` of each repository with its own paths, in the order given, stopping at the
    // first failure, which is returned: the repositories before it stay staged, the ones after it
    // have their indexes as they were. The counts in order.
    /* 106 */ virtual Result<std::vector<std::size_t>> stage_paths_in_order(const std::vector<Path>& repos,
                                                                          const std::vector<Strings>& paths) const = 0;
    // Whether a checkout from commit `from` to commit `to` on the attached `branch` was stopped
    // before the branch moved: no operation in progress, HEAD attached to the branch at `from`, and
    // the index and the worktree part way from `from`'s tree to `to`'s (every changed path holding
    // either entry, or in the worktree the start of `to`'s content), or all the way to `to`'s.
    /* 107 */ virtual Result<bool> checkout_stopped_between(const Path& repo, const std::string& branch,
                                                            const std::string& from, const std::string& to) const = 0;
    // Whether an abort of the native merge of `expected_merge_head` into `branch` at `expected_head`
    // was stopped part way: the merge still in progress with that MERGE_HEAD, HEAD attached to the
    // branch at `expected_head`, and the index and the worktree part way from the merge's state back
    // to `expected_head`'s tree (every changed path holding the merge's entries, conflict stages
    // included, or the pre-merge entry; a conflicted file as `conflict_files` recorded it).
    /* 108 */ virtual Result<bool> merge_abort_stopped_between(
        const Path& repo, const std::string& branch, const std::string& expected_head,
        const std::string& expected_merge_head, const std::vector<GitConflictFileSnapshot>& conflict_files) const = 0;
    // `abort_merge` as the journalled step of a rollback: it also finishes an abort of that merge
    // stopped part way (`merge_abort_stopped_between`), and settles the branch lock such an abort
    // left.
    /* 109 */ virtual Result<void> finish_merge_abort(const Path& repo, const std::string& expected_head,
                                                      const std::string& expected_merge_head,
                                                      const std::vector<GitConflictFileSnapshot>& conflict_files) const = 0;
    // Whether the checkout stands part way from the stash `stash` (a commit id) back to its base,
    // which is HEAD, with no operation in progress: as a stash killed inside its own reset leaves
    // it, every changed path holding the stash's entry or the base's (or the start of the base's
    // content). The checked preservation stash finishes such a reset of its own stash.
    /* 110 */ virtual Result<bool> stash_stopped_part_way(const Path& repo, const std::string& stash) const = 0;
    // Whether a local branch or a tag (peeled to its commit) is the given commit or has it in its
    // history; a tag that names no commit and a dangling ref hold nothing.
    /* 108 */ virtual Result<bool> commit_held_by_branch_or_tag(const Path& repo, const std::string& commit) const = 0;
    // Removes HEAD's lock file that a fast-forward killed inside its HEAD move left over `branch`
    // already at `upstream` (a revision): HEAD attached to the branch, the lock empty or holding what
    // HEAD holds, so that its rename would change nothing, and no process holding it open. No
    // fast-forward runs again there to take it away, and every later change of HEAD would fail on
    // it. True when a lock was removed; a lock holding anything else is left alone.
    /* 111 */ virtual Result<bool> settle_head_lock_at_upstream(const Path& repo, const std::string& branch,
                                                              const std::string& upstream) const = 0;
    // HEAD and, when HEAD is attached to `branch` with a commit, the branch's target: what `head`
    // answers and then `read_ref` for "refs/heads/<branch>", in one look at the repository. The
    // library backend takes the target from the resolution that read HEAD instead of reading the
    // branch again; a backend that forwards leaves it to the two operations it forwards, so that
    // a backend changing either one is asked.
    /* 112 */ virtual Result<GitAttachedHead> attached_head(const Path& repo, const std::string& branch) const {
        GitAttachedHead attached{QOV_TRY(head(repo)), std::nullopt};
        if (attached.head.detached || !attached.head.oid || attached.head.branch != branch) return attached;
        attached.branch_target = QOV_TRY(read_ref(repo, "refs/heads/" + branch));
        return attached;
    }
};

}  // namespace qov_core::git
