/*
 * Carries out Git operations through libgit2 behind the GitRepository interface. A backend comes
 * from make or make_over and may then be narrowed by with_transport or
 * with_root_preservation_files, which return another object and leave the first as it was. No
 * field holds an open repository: a backend keeps its identity choices, its filesystem, and shared
 * pointers through which its copies reach the same log and decoded stashes. Several operations run
 * as a sequence, in which a prepare call returns a plan and a later call takes that plan back.
 */
#pragma once

// The Git backend over libgit2: the one implementation of `GitRepository`.

#include <functional>
#include <memory>

#include "filesystem/file_system.hpp"
#include "git/crash_points.hpp"
#include "git/identity_selection.hpp"
#include "git/preservation_root_files.hpp"
#include "git/repository.hpp"
#include "git/transport_observations.hpp"

namespace qov_core::git {

namespace preservation_image {
// A declaration is enough here, because the class below holds it through a shared_ptr, which takes
// its deleter where the object is made. Users of this header therefore need not include the image
// code.
class DecodedStashes;
}

// The overrides are const, so a backend can be used through a const reference. What changes during
// calls, such as the transport log, sits behind shared pointers, and constness of the backend does
// not protect it from change.
class Git2Repository final : public GitRepository {
public:
    // A backend with ambient identity selection, an empty transport log and credential helpers
    // allowed. The first backend of the process fixes libgit2's transport time-outs.
    static Git2Repository make();

    // The same over another filesystem, with crash points after the effects that bypass it: the
    // form under which tests run a whole command over a fault-injecting filesystem.
    static Git2Repository make_over(std::shared_ptr<const filesystem::FileSystem> fs,
                                    std::shared_ptr<const git::CrashPoints> crash_points);

    // A new backend bound to one request's SSH identity choices (identity texts resolved against
    // `base`, every chosen key file checked), with this backend's filesystem and credential-helper
    // flag and a fresh transport log.
    Result<Git2Repository> with_transport(const Path& base,
                                          const std::optional<protocol::messages::TransportOptions>& options) const;

    // The same backend with the checked file steps root preservation needs; without them the
    // three root preservation operations refuse.
    Git2Repository with_root_preservation_files(std::shared_ptr<const RootPreservationFiles> files) const;

    // Copies share the identity resolution cache and the transport log.
    Git2Repository(const Git2Repository&) = default;
    Git2Repository& operator=(const Git2Repository&) = default;

    // The filesystem this backend works over, and its crash points (none outside a test).
    const std::shared_ptr<const filesystem::FileSystem>& file_system() const { return fs_; }
    const std::shared_ptr<const CrashPoints>& crash_points() const { return crash_points_; }

    // Whether user-and-password credentials may be asked of the Git credential helpers.
    bool credential_helpers_allowed() const { return credential_helpers_allowed_; }

    // Returns a reference into this backend, valid no longer than the backend itself. Copy the
    // selection if it has to outlive a temporary returned by with_transport.
    const Selection& identity_selection() const { return selection_; }

    // The answer is a list, so a caller has to be ready for no stash, or more than one, under a
    // single merge id.
    Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(const Path& repo,
                                                                           const std::string& merge_id) const override;
    // Hands out the log itself and not a snapshot: a caller holding the pointer also sees what is
    // recorded later, by this backend or by a plain copy of it. To keep the observations of two
    // requests apart, bind each with with_transport.
    std::shared_ptr<TransportObservations> transport_observations() const override;
    // Takes names alone, with no repository, so it can run before one is chosen or opened.
    Result<void> validate_transport_remotes(const Strings& remote_names) const override;
    // Two layers of absence: the Result carries a failure to find out, the inner optional the
    // plain answer that there is no identity. Test the Result first.
    Result<std::optional<std::string>> remote_identity(const Path& repo, const std::string& remote) const override;
    // The optional mirrors the one remote_identity returns, so a value read there can be written
    // back here, including an absent one.
    Result<void> set_remote_identity(const Path& repo, const std::string& remote,
                                     const std::optional<std::string>& identity) const override;
    // Git lets a remote have a separate URL for pushing, so the direction is part of the question:
    // a remote checked for fetching is not thereby checked for a push.
    Result<void> validate_remote_identity(const Path& repo, const std::string& remote, bool push) const override;
    // Both the repository and the remote may be absent, which suits a URL about to be cloned, when
    // there is no local repository to look into.
    Result<void> validate_url_identity(const std::optional<Path>& repo, const std::optional<std::string>& remote,
                                       const std::string& url) const override;
    // Works from a URL, without a local repository path. The optional keeps a file that is not
    // there apart from a file that is there with zero bytes.
    Result<std::optional<Bytes>> read_remote_file(const std::string& url, const std::string& remote,
                                                  const std::string& file_path) const override;
    Result<GitIndexSnapshot> repository_index(const Path& repo) const override;
    Result<GitIndexListing> repository_index_listing(const Path& repo) const override;
    Result<GitRepositoryPaths> repository_paths(const Path& repo) const override;
    // A false is an answer and not an error. Callers must not treat a failed Result as "no", since
    // a failure says nothing about the path.
    Result<bool> is_repository(const Path& path) const override;
    Result<bool> commit_exists(const Path& repo, const std::string& id) const override;
    // Reads from the commit's tree as named by `commit`, which may differ from the file in the
    // working directory. As with read_remote_file, absent and empty are different results.
    Result<std::optional<Bytes>> read_file_at_commit(const Path& repo, const std::string& commit,
                                                     const std::string& file_path) const override;
    // The order of the parents counts: in Git, a merge with parents A, B is another commit than
    // one with parents B, A. The first parent is by convention the side that was merged into.
    Result<bool> commit_matches_merge(const Path& repo, const std::string& commit, const std::string& first_parent,
                                      const std::string& second_parent, const std::string& message) const override;
    // Takes the prepared commit on top of the parents and message, so a commit can be held against
    // what was planned and not just against its shape.
    Result<bool> commit_matches_prepared_merge(const Path& repo, const std::string& commit,
                                               const std::string& first_parent, const std::string& second_parent,
                                               const std::string& message,
                                               const GitPreparedCommit& prepared) const override;
    // Gives back the path that create_repository reports, not the argument, so go on with the
    // returned one. A crash point follows the creation because that effect does not go through
    // fs_.
    Result<Path> create_repo(const Path& path) const override;
    Result<GitCloneResult> clone_repo(const std::string& url, const Path& destination) const override;
    Result<GitCloneResult> clone_repo_with_progress(const std::string& url, const Path& destination,
                                                    const GitProgressSink& progress) const override;
    // The one clone form in which the caller chooses the remote's name; the other two have no
    // parameter for it.
    Result<GitCloneResult> clone_repo_named(const std::string& url, const Path& destination, const std::string& remote,
                                            const GitProgressSink& progress) const override;
    Result<std::string> fetch(const Path& repo, const std::string& remote) const override;
    Result<std::vector<GitRemoteRef>> ls_remote(const Path& repo, const std::string& remote) const override;
    // For a URL that need not be configured as a remote. `identity_repo` is optional because the
    // listing may be wanted where no local repository exists.
    Result<std::vector<GitRemoteRef>> ls_remote_url(const Path& repo, const std::string& url, const std::string& remote,
                                                    const std::optional<Path>& identity_repo) const override;
    // A fast-forward moves a branch along existing history and makes no commit: with A-B-C-D, a
    // branch at B can go to D. If both sides have commits of their own, no such move exists and a
    // merge or rebase is needed.
    Result<GitIntegrateResult> fast_forward(const Path& repo, const std::string& branch,
                                            const std::string& upstream) const override;
    Result<GitIntegrateResult> merge_upstream(const Path& repo, const std::string& branch,
                                              const std::string& upstream) const override;
    // Unlike merge_upstream, this takes the commit the caller last saw at the branch, as well as
    // the message and attribution. Pass the id that the decision to merge was based on, not one
    // read again just before the call, or a move in between goes unnoticed.
    Result<GitIntegrateResult> merge_upstream_checked(const Path& repo, const std::string& branch,
                                                      const std::string& expected_head, const std::string& source,
                                                      const std::string& message,
                                                      const OptionalAttribution& attribution) const override;
    // First step of the prepared merge. It takes no message: that is given to
    // execute_prepared_merge_upstream_checked together with the returned plan.
    Result<GitPreparedMerge> prepare_merge_upstream_checked(const Path& repo, const std::string& branch,
                                                            const std::string& expected_head, const std::string& source,
                                                            const OptionalAttribution& attribution) const override;
    // Adds `force_merge_commit` to the plain prepare call. In Git terms this matters when a
    // fast-forward is possible: the branch could simply move, or a merge commit could record the
    // join anyway.
    Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(const Path& repo, const std::string& branch,
                                                                 const std::string& expected_head,
                                                                 const std::string& source, bool force_merge_commit,
                                                                 const OptionalAttribution& attribution) const override;
    // Takes the plan with the same branch, head and source it was prepared for. It returns no
    // value besides success, so the reason for a mismatch is in the error.
    Result<void> validate_prepared_merge_upstream_state(const Path& repo, const std::string& branch,
                                                        const std::string& expected_head, const std::string& source,
                                                        const GitPreparedMerge& plan) const override;
    // Last step of the prepared merge. There is no attribution parameter here, so anything about
    // it has to come with the plan. Branch, expected head and source must be those given to the
    // prepare call, as the plan was worked out for them.
    Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(const Path& repo, const std::string& branch,
                                                                       const std::string& expected_head,
                                                                       const std::string& source,
                                                                       const std::string& message,
                                                                       const GitPreparedMerge& plan) const override;
    Result<GitMergeAnalysis> merge_analysis(const Path& repo, const std::string& branch,
                                            const std::string& source) const override;
    // An absent list and an empty list are distinct results; do not fold them into one with a
    // default value.
    Result<std::optional<Strings>> merge_simulate(const Path& repo, const std::string& target,
                                                  const std::string& source) const override;
    // Absent when there is no merge state to report, which is a normal answer and leaves the
    // Result successful.
    Result<std::optional<GitNativeMergeState>> merge_state(const Path& repo) const override;
    Result<GitRepositoryState> repository_state(const Path& repo) const override;
    Result<void> validate_merge_recovery_state(const Path& repo, const std::string& expected_head,
                                               const std::string& expected_merge_head,
                                               bool resolution_form) const override;
    // The snapshots are the input of merge_abort_stopped_between and finish_merge_abort. Take them
    // while the merge is still in conflict: an abort clears the conflict entries from the index,
    // and they could not be read again afterwards.
    Result<std::vector<GitConflictFileSnapshot>> merge_conflict_snapshot(
        const Path& repo, const std::string& expected_head, const std::string& expected_merge_head) const override;
    // `prepared` is the kind of value prepare_merge_resolution_checked returns. Both expected
    // heads belong to that preparation, so pass the same pair.
    Result<void> validate_prepared_merge_resolution_state(const Path& repo, const std::string& branch,
                                                          const std::string& expected_head,
                                                          const std::string& expected_merge_head,
                                                          const GitPreparedCommit& prepared) const override;
    // Both sides of the merge are named, so that the abort concerns one particular merge and not
    // whichever one is now open. The snapshots from merge_conflict_snapshot are not passed here;
    // finish_merge_abort takes them.
    Result<void> abort_merge(const Path& repo, const std::string& expected_head,
                             const std::string& expected_merge_head) const override;
    // `expected` is where the caller believes the branch is, `target` where it should go. Both are
    // ids of type string, so a swap of the two compiles without a warning.
    Result<GitIntegrateResult> set_branch_target_checked(const Path& repo, const std::string& branch,
                                                         const std::string& expected,
                                                         const std::string& target) const override;
    Result<void> delete_branch_target_checked(const Path& repo, const std::string& branch,
                                              const std::string& expected) const override;
    Result<void> create_backup_ref(const Path& repo, const std::string& reference,
                                   const std::string& commit) const override;
    // Names the branch and its expected head beside the reference, where create_backup_ref takes
    // just the reference and the commit.
    Result<void> create_backup_ref_checked(const Path& repo, const std::string& branch,
                                           const std::string& expected_head, const std::string& reference,
                                           const std::string& commit) const override;
    // Needs the commit recorded when the backup was made, so keep that id for as long as the
    // reference exists.
    Result<void> delete_backup_ref_checked(const Path& repo, const std::string& reference,
                                           const std::string& recorded_commit) const override;
    Result<GitStashEntry> stash_for_merge_preservation(const Path& repo, const std::string& preservation_id,
                                                       bool include_untracked) const override;
    // `preimage_digest` describes the state the caller saw, as preservation_image reports it. Use
    // the same `include_untracked` in both calls: with one untracked file present, the images with
    // and without it cover different content.
    Result<GitStashEntry> stash_for_merge_preservation_checked(const Path& repo, const std::string& preservation_id,
                                                               const std::string& branch,
                                                               const std::string& expected_head,
                                                               const std::string& preimage_digest,
                                                               bool include_untracked) const override;
    Result<GitPreimageDigest> preservation_image(const Path& repo, bool include_untracked) const override;
    // A direct ref holds an object id, while a symbolic ref such as an attached HEAD holds the
    // name of another ref.
    Result<GitDirectRefObservation> observe_direct_ref(const Path& repo,
                                                          const std::string& reference) const override;
    Result<bool> checkout_matches_commit(const Path& repo, const std::string& branch,
                                         const std::string& commit) const override;
    // Leaves out the branch that checkout_matches_commit takes and adds paths that are excepted
    // from the comparison. The caller has to judge those paths by other means, since a true says
    // nothing about them.
    Result<bool> checkout_matches_commit_except(const Path& repo, const std::string& commit,
                                                const Strings& excepted_paths) const override;
    Result<bool> checkout_matches_commit_with_overlay(const Path& repo, const std::string& commit,
                                                      const GitCheckoutOverlay& overlay) const override;
    // The managed form and the excluded paths are inputs of the image. Digests are comparable only
    // when both were the same.
    Result<GitPreimageDigest> root_preservation_image(const Path& repo, const GitRootManagedForm& form,
                                                      const Strings& excluded_paths) const override;
    Result<void> validate_root_preservation_spec(const Path& repo, const GitRootPreservationSpec& spec) const override;
    // The three facts share one type, so the compiler does not notice a changed order: marker,
    // lock, integrity, here and in rewrite_root_managed_index_checked.
    Result<bool> root_managed_index_matches(const Path& repo, const GitRootManagedIndexFact& marker_fact,
                                            const GitRootManagedIndexFact& lock_fact,
                                            const GitRootManagedIndexFact& integrity_fact) const override;
    Result<void> rewrite_root_managed_index_checked(const Path& repo, const GitRootManagedIndexFact& marker_fact,
                                                    const GitRootManagedIndexFact& lock_fact,
                                                    const GitRootManagedIndexFact& integrity_fact) const override;
    // Comes before the single steps and returns a digest. The same spec then goes to the observe
    // and execute calls, so keep it unchanged for the whole sequence.
    Result<GitPreimageDigest> prepare_root_preservation_stash(const Path& repo,
                                                              const GitRootPreservationSpec& spec) const override;
    // Looks at one step without carrying it out, with the same arguments as the execute call.
    // After an interruption this lets a caller find out how far a step got before deciding to run
    // it.
    Result<GitStepObservation> observe_root_preservation_step(const Path& repo, const GitRootPreservationSpec& spec,
                                                              const GitRootPreservationStep& step,
                                                              const std::optional<std::string>& guard) const override;
    // Runs one step, not the whole spec, so the caller keeps the order and can record progress
    // between steps.
    Result<GitCheckedPreservationMutation> execute_root_preservation_step_checked(
        const Path& repo, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
        const std::optional<std::string>& guard) const override;
    Result<bool> index_matches_candidate_files(const Path& repo, const std::vector<GitCandidateFile>& candidates,
                                               const Strings& absent_paths) const override;
    Result<bool> index_entries_match_candidate_files(const Path& repo, const std::vector<GitCandidateFile>& candidates,
                                                     const Strings& absent_paths) const override;
    // The expected head is optional because a new Git repository has a branch without any commit.
    // Absent means there is no head to expect, which differs from not caring where the head is.
    Result<GitScopedCommitResult> commit_qov_paths_checked(const Path& repo,
                                                           const std::optional<std::string>& expected_head,
                                                           const std::vector<GitCandidateFile>& candidates,
                                                           const std::string& message) const override;
    // Takes paths where commit_qov_paths_checked takes candidate files, and its result can be
    // absent without an error. Check the optional before using the commit.
    Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const Path& repo, const std::optional<std::string>& expected_head, const Strings& paths,
        const std::string& message) const override;
    // Takes the candidates and message that the commit was made from, so a caller must keep them
    // after committing. `base` is absent for a first commit, which has no parent.
    Result<GitScopedCommitResult> verify_qov_paths_commit(const Path& repo, const std::string& commit,
                                                          const std::optional<std::string>& base,
                                                          const std::vector<GitCandidateFile>& candidates,
                                                          const std::string& message) const override;
    // Needs all that verify_qov_paths_commit needs, plus the branch, so the commit to undo is
    // described by its content and not by its id alone.
    Result<void> rollback_qov_paths_commit_checked(const Path& repo, const std::string& branch,
                                                   const std::string& commit, const std::optional<std::string>& base,
                                                   const std::vector<GitCandidateFile>& candidates,
                                                   const std::string& message) const override;
    // A rebase writes new commits: if C sits on B and is replayed onto D, the result C' has
    // another id. Ids noted before the call no longer name the branch's commits.
    Result<GitIntegrateResult> rebase_onto(const Path& repo, const std::string& branch,
                                           const std::string& upstream) const override;
    // In Git, a hard reset also overwrites the index and tracked files, so uncommitted edits to
    // them are lost. Stash or preserve them first if they matter.
    Result<GitIntegrateResult> reset_hard(const Path& repo, const std::string& branch,
                                          const std::string& revision) const override;
    Result<GitIntegrateResult> checkout_commit(const Path& repo, const std::string& commit) const override;
    Result<GitIntegrateResult> checkout_branch(const Path& repo, const std::string& branch,
                                               const std::string& commit) const override;
    Result<std::vector<GitBranch>> branch_list(const Path& repo) const override;
    Result<GitBranchCreation> branch_create(const Path& repo, const std::string& name,
                                            const std::string& start) const override;
    Result<void> branch_delete(const Path& repo, const std::string& name) const override;
    Result<GitIntegrateResult> switch_branch(const Path& repo, const std::string& name) const override;
    Result<GitStashPushResult> stash_push(const Path& repo, const std::string& message,
                                          const GitStashPushOptions& options) const override;
    Result<std::vector<GitStashEntry>> stash_list(const Path& repo) const override;
    // Applying leaves the stash in the list, popping removes it after it was applied, and dropping
    // removes it without applying. Git numbers stashes from the newest, so once number 0 is gone,
    // the former number 1 is number 0; do not reuse old positions.
    Result<void> stash_apply(const Path& repo, const GitStashTarget& target, bool reinstate_index) const override;
    Result<void> stash_pop(const Path& repo, const GitStashTarget& target, bool reinstate_index) const override;
    Result<void> stash_drop(const Path& repo, const GitStashTarget& target) const override;
    Result<GitStatus> status(const Path& repo) const override;
    Result<GitStatus> status_with_options(const Path& repo, bool include_ignored) const override;
    Result<GitHeadState> head(const Path& repo) const override;
    Result<GitAttachedHead> attached_head(const Path& repo, const std::string& branch) const override;
    Result<std::vector<GitRemote>> remotes(const Path& repo) const override;
    Result<GitRemote> add_remote(const Path& repo, const std::string& name, const std::string& url) const override;
    Result<GitPushResult> push(const Path& repo, const std::string& remote, const std::string& refspec) const override;
    // Returns the plan for push_prepared, which takes no remote or refspec of its own: both are
    // settled here, and changing either means preparing again.
    Result<GitPreparedPush> prepare_push(const Path& repo, const std::string& remote,
                                         const std::string& refspec) const override;
    Result<GitPushResult> push_prepared(const Path& repo, const GitPreparedPush& plan) const override;
    // `peer` stands where fetch takes a remote's name, and the refspecs are given by the caller,
    // since there is no configured remote to take them from.
    Result<std::string> fetch_anonymous(const Path& repo, const std::string& peer,
                                        const Strings& refspecs) const override;
    Result<GitPushResult> push_anonymous(const Path& repo, const std::string& peer,
                                         const std::string& refspec) const override;
    Result<std::optional<std::string>> read_ref(const Path& repo, const std::string& revision) const override;
    // The two ids are not interchangeable: in the history A-B-C, A is an ancestor of C but C is
    // not an ancestor of A.
    Result<bool> is_ancestor(const Path& repo, const std::string& ancestor,
                             const std::string& descendant) const override;
    Result<bool> commit_held_by_branch_or_tag(const Path& repo, const std::string& commit) const override;
    Result<bool> settle_head_lock_at_upstream(const Path& repo, const std::string& branch,
                                              const std::string& upstream) const override;
    // Absent for two histories with no common commit, for example two repositories begun apart and
    // fetched into one.
    Result<std::optional<std::string>> merge_base(const Path& repo, const std::string& first,
                                                  const std::string& second) const override;
    Result<Strings> changed_paths_between(const Path& repo, const std::string& from,
                                          const std::string& to) const override;
    Result<diff::model::RepoDiffManifest> diff_manifest(const Path& repo,
                                                        const diff::model::RepoDiffComparison& comparison,
                                                        const diff::model::RepoDiffOptions& options) const override;
    // Comes before diff_manifest: it turns a comparison spec into the resolved comparison which
    // that call takes.
    Result<diff::model::RepoDiffComparison> resolve_comparison(
        const Path& repo, const diff::git_diff::ComparisonSpec& comparison) const override;
    Result<std::size_t> stage_paths(const Path& repo, const Strings& paths) const override;
    Result<std::size_t> stage_paths_allowing_other_conflicts(const Path& repo, const Strings& paths) const override;
    // Two parallel lists: the paths at index i belong to the repository at index i, so both need
    // the same length. The counts come back as a list too.
    Result<std::vector<std::size_t>> stage_paths_in_order(const std::vector<Path>& repos,
                                                          const std::vector<Strings>& paths) const override;
    Result<bool> checkout_stopped_between(const Path& repo, const std::string& branch, const std::string& from,
                                          const std::string& to) const override;
    Result<bool> merge_abort_stopped_between(const Path& repo, const std::string& branch,
                                             const std::string& expected_head, const std::string& expected_merge_head,
                                             const std::vector<GitConflictFileSnapshot>& conflict_files) const override;
    Result<bool> stash_stopped_part_way(const Path& repo, const std::string& stash) const override;
    // The counterpart of merge_abort_stopped_between, with the same heads and snapshots but no
    // branch. Ask that one first, as this call changes the repository.
    Result<void> finish_merge_abort(const Path& repo, const std::string& expected_head,
                                    const std::string& expected_merge_head,
                                    const std::vector<GitConflictFileSnapshot>& conflict_files) const override;
    Result<Strings> paths_matching_pathspecs(const Path& repo, const Strings& pathspecs) const override;
    Result<std::string> commit(const Path& repo, const std::string& message, bool all) const override;
    // One message serves all the repositories given, and the result is a list of strings where
    // commit returns one.
    Result<Strings> commit_in_order(const std::vector<Path>& repos, const std::string& message,
                                    bool all) const override;
    Result<std::string> commit_merge_resolution(const Path& repo, const std::string& message) const override;
    Result<std::string> commit_merge_resolution_checked(const Path& repo, const std::string& branch,
                                                        const std::string& expected_head,
                                                        const std::string& expected_merge_head,
                                                        const std::string& message,
                                                        const OptionalAttribution& attribution) const override;
    // Takes the attribution but no message; commit_prepared_merge_resolution_checked takes the
    // message but no attribution. The prepared commit joins the two calls, so both need the same
    // branch and heads.
    Result<GitPreparedCommit> prepare_merge_resolution_checked(const Path& repo, const std::string& branch,
                                                               const std::string& expected_head,
                                                               const std::string& expected_merge_head,
                                                               const OptionalAttribution& attribution) const override;
    Result<std::string> commit_prepared_merge_resolution_checked(const Path& repo, const std::string& branch,
                                                                 const std::string& expected_head,
                                                                 const std::string& expected_merge_head,
                                                                 const std::string& message,
                                                                 const GitPreparedCommit& prepared) const override;
    // In Git, a tag with a message is an object of its own, while one without is just a ref to the
    // commit. An empty message is therefore not the same argument as an absent one.
    Result<GitTagCreation> tag_create(const Path& repo, const std::string& name,
                                      const std::optional<std::string>& message, bool sign) const override;
    Result<std::vector<GitTagCreation>> tag_create_in_order(const std::vector<Path>& repos, const std::string& name,
                                                            const std::optional<std::string>& message,
                                                            bool sign) const override;
    Result<Strings> tag_list(const Path& repo) const override;
    Result<void> tag_delete(const Path& repo, const std::string& name) const override;
    Result<std::string> tag_fetch(const Path& repo, const std::string& remote) const override;

private:
    // Private, so new backends come from the factories. It does not set root_files_ or
    // decoded_stashes_: code that calls it must fill or copy them afterwards, as make and
    // with_transport do.
    Git2Repository(Selection selection, std::shared_ptr<const filesystem::FileSystem> fs,
                   std::shared_ptr<TransportObservations> log, bool credential_helpers_allowed,
                   std::shared_ptr<const git::CrashPoints> crash_points = {})
        : selection_(std::move(selection)),
          fs_(std::move(fs)),
          crash_points_(std::move(crash_points)),
          transport_log_(std::move(log)),
          credential_helpers_allowed_(credential_helpers_allowed) {}

    // Right after an effect on a repository that bypasses fs_.
    void effect_done(std::string_view label) const {
        // Without crash points this does nothing, so the effects can call it unconditionally.
        if (crash_points_) crash_points_->reached(label);
    }
    // Inside a checkout, after each file: empty unless a test installed crash points.
    std::function<void()> file_steps(std::string_view label) const {
        // Calling an empty std::function throws, so whoever receives this has to test it first.
        if (!crash_points_) return {};
        // The function keeps `this` and a view of the label, not copies. The backend and the
        // label's characters must both outlive it; a string literal always does.
        return [this, label] { effect_done(label); };
    }

    // The abort of a native merge; with the recorded conflict files, it also finishes one stopped
    // part way.
    Result<void> abort_native_merge(const Path& repo, const std::string& expected_head,
                                    const std::string& expected_merge_head,
                                    const std::vector<GitConflictFileSnapshot>* conflict_files) const;

    // The port the root preservation steps take their file steps through, or a refusal naming it.
    Result<const RootPreservationFiles*> root_preservation_files(std::string_view operation) const;

    // Held by value, so a copy of the backend has its own Selection object.
    Selection selection_;
    std::shared_ptr<const filesystem::FileSystem> fs_;
    // Null means no crash points, which is what make leaves; effect_done and file_steps test for
    // it.
    std::shared_ptr<const git::CrashPoints> crash_points_;
    // Null after make and make_over. with_root_preservation_files fills it, and with_transport
    // carries it over.
    std::shared_ptr<const RootPreservationFiles> root_files_;
    // Replaced by an empty log in with_transport, but shared by plain copies.
    std::shared_ptr<TransportObservations> transport_log_;
    // Shared by the copies of one backend, which serve one operation.
    std::shared_ptr<preservation_image::DecodedStashes> decoded_stashes_;
    // The constructor sets this from its argument, and with_transport passes the present value on,
    // so binding a request cannot widen what was allowed.
    bool credential_helpers_allowed_ = true;
};

}  // namespace qov_core::git
