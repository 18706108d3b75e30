/*
 * Wraps one Git backend behind the same interface, so that a subclass can replace chosen
 * operations and leave the rest to the wrapped backend. A call enters through a virtual method,
 * goes to the method of the same name on the shared backend with its arguments in the same order,
 * and the Result comes back untouched, failures included. The pointer set at construction is the
 * only state here, so no order of calls is imposed. Control runs one way: calls the wrapped
 * backend makes on itself stay inside it and do not come back to a subclass override.
 */
#pragma once

// A Git backend that hands every operation to another one. A derived backend overrides the few
// operations it changes: the merge engine remembers read-only answers for the length of one
// observation, tests change what a command meets between two of its Git calls (a branch that moves
// during a preflight, an operation the backend does not support).

#include <memory>
#include <utility>

#include "git/repository.hpp"

// Declared beside the interface, so that its types read as the interface writes them.
namespace qov_core::git::forwarding {

// Each forward is marked override, so a signature that drifts from the interface fails to compile.
// An operation added to the interface needs a forward here too. If the interface gives it a
// default body, leaving the forward out still compiles, and the default then runs on the wrapper
// without reaching the wrapped backend. If it is pure virtual, this class becomes abstract and can
// no longer be created directly.
class ForwardingGit : public GitRepository {
  public:
    // The pointer must hold a backend: inner() and the forwards dereference it without a test, so
    // an empty one is undefined behaviour at the first call, not a failed Result. It is taken by
    // value and moved, which spares a second reference count change. Being explicit, the
    // constructor does not let a bare backend pointer turn into a wrapper by implicit conversion.
    explicit ForwardingGit(std::shared_ptr<const GitRepository> inner) : inner_(std::move(inner)) {}

    // Gives subclasses a way to the wrapped backend, as the pointer itself is private. Inside an
    // override of status, call inner().status(repo) or ForwardingGit::status(repo); a plain
    // status(repo) dispatches back to the same override and recurses. Wrappers can be stacked:
    // with A over B over C, A.inner() is B, not C. The reference is only good while something
    // still owns that backend.
    const GitRepository& inner() const { return *inner_; }

    // An empty vector is a successful answer and stays distinct from a failed Result. A subclass
    // that replaces this has to choose which of the two its caller meets.
    Result<std::vector<GitPreservationStashEvidence>> preservation_stashes(
        const Path& repo, const std::string& merge_id) const override {
        return inner_->preservation_stashes(repo, merge_id);
    }
    // Returns a plain shared pointer where the other forwards return a Result, so a replacement
    // has no error value to give back. The caller gets the very object the wrapped backend hands
    // out, and its share of the ownership can outlast this wrapper.
    std::shared_ptr<TransportObservations> transport_observations() const override {
        return inner_->transport_observations();
    }
    Result<void> validate_transport_remotes(const Strings& remote_names) const override {
        return inner_->validate_transport_remotes(remote_names);
    }
    // The answer has two layers: a failed Result, a successful one holding nullopt, and a
    // successful one holding a string. Success alone does not mean there is a string to read, so
    // callers test both layers.
    Result<std::optional<std::string>> remote_identity(const Path& repo,
                                                                 const std::string& remote) const override {
        return inner_->remote_identity(repo, remote);
    }
    // The method is const because that covers only the wrapper's own members, not the repository
    // on disk. A subclass that remembers remote_identity answers has to drop the entry for this
    // repo and remote here, or it goes on serving the value from before the write. A nullopt
    // identity is passed on as nullopt and is not turned into an empty string.
    Result<void> set_remote_identity(const Path& repo, const std::string& remote,
                                               const std::optional<std::string>& identity) const override {
        return inner_->set_remote_identity(repo, remote, identity);
    }
    Result<void> validate_remote_identity(const Path& repo, const std::string& remote,
                                                    bool push) const override {
        return inner_->validate_remote_identity(repo, remote, push);
    }
    // Either optional can be absent without the other. A caller may pass a plain Path or string,
    // which builds a temporary optional that dies at the end of the call expression, so an
    // override must copy what it wants to keep and not hold a reference.
    Result<void> validate_url_identity(const std::optional<Path>& repo,
                                                 const std::optional<std::string>& remote,
                                                 const std::string& url) const override {
        return inner_->validate_url_identity(repo, remote, url);
    }
    // The url comes before the remote name, and both are strings, so a swap compiles. In the
    // answer nullopt and an empty Bytes are different values, and the forward keeps them apart.
    Result<std::optional<Bytes>> read_remote_file(const std::string& url, const std::string& remote,
                                                            const std::string& file_path) const override {
        return inner_->read_remote_file(url, remote, file_path);
    }
    // The snapshot here and the listing below come from two separate calls. If the index changes
    // in between, the two answers describe different moments, and nothing in this class ties them
    // together.
    Result<GitIndexSnapshot> repository_index(const Path& repo) const override {
        return inner_->repository_index(repo);
    }
    Result<GitIndexListing> repository_index_listing(const Path& repo) const override {
        return inner_->repository_index_listing(repo);
    }
    // Hands over both lists whole and does not loop over stage_paths. A subclass that makes
    // stage_paths fail for repository b therefore has no effect on a call here with repos {a, b};
    // it has to override this method as well. The lengths of the two lists are not compared at
    // this level.
    Result<std::vector<std::size_t>> stage_paths_in_order(const std::vector<Path>& repos,
                                                          const std::vector<Strings>& paths) const override {
        return inner_->stage_paths_in_order(repos, paths);
    }
    // Result<bool> has three outcomes: true, false and an error. An override that turns an error
    // into false gives its caller an answer the backend did not give. The last two strings are
    // ordered from, then to, and the compiler does not notice if they are exchanged.
    Result<bool> checkout_stopped_between(const Path& repo, const std::string& branch, const std::string& from,
                                          const std::string& to) const override {
        return inner_->checkout_stopped_between(repo, branch, from, to);
    }
    Result<bool> merge_abort_stopped_between(const Path& repo, const std::string& branch,
                                             const std::string& expected_head, const std::string& expected_merge_head,
                                             const std::vector<GitConflictFileSnapshot>& files) const override {
        return inner_->merge_abort_stopped_between(repo, branch, expected_head, expected_merge_head, files);
    }
    // Takes the same two commits and file list as merge_abort_stopped_between, but no branch. This
    // class remembers nothing from that earlier question, so a caller that asks first and finishes
    // afterwards has to supply the same values again.
    Result<void> finish_merge_abort(const Path& repo, const std::string& expected_head,
                                    const std::string& expected_merge_head,
                                    const std::vector<GitConflictFileSnapshot>& files) const override {
        return inner_->finish_merge_abort(repo, expected_head, expected_merge_head, files);
    }
    Result<bool> stash_stopped_part_way(const Path& repo, const std::string& stash) const override {
        return inner_->stash_stopped_part_way(repo, stash);
    }
    Result<GitRepositoryPaths> repository_paths(const Path& repo) const override {
        return inner_->repository_paths(repo);
    }
    Result<bool> is_repository(const Path& path) const override { return inner_->is_repository(path); }
    Result<bool> commit_exists(const Path& repo, const std::string& id) const override {
        return inner_->commit_exists(repo, id);
    }
    // A subclass that remembers this answer needs all three arguments in its key. Keyed by file
    // path alone, the bytes read for a.txt at commit 1 would also be returned for a.txt at commit
    // 2.
    Result<std::optional<Bytes>> read_file_at_commit(const Path& repo, const std::string& commit,
                                                               const std::string& file_path) const override {
        return inner_->read_file_at_commit(repo, commit, file_path);
    }
    // Four strings follow the repository: the commit, its first parent, its second parent and the
    // message. For a merge C of B into A the order is C, A, B; writing C, B, A compiles and asks
    // about a different merge, since Git keeps the order of parents.
    Result<bool> commit_matches_merge(const Path& repo, const std::string& commit,
                                                const std::string& first_parent, const std::string& second_parent,
                                                const std::string& message) const override {
        return inner_->commit_matches_merge(repo, commit, first_parent, second_parent, message);
    }
    // Separate from commit_matches_merge although it shares the first five arguments. A subclass
    // that alters one of the two answers leaves the other as the wrapped backend gives it.
    Result<bool> commit_matches_prepared_merge(const Path& repo, const std::string& commit,
                                                         const std::string& first_parent,
                                                         const std::string& second_parent, const std::string& message,
                                                         const GitPreparedCommit& prepared) const override {
        return inner_->commit_matches_prepared_merge(repo, commit, first_parent, second_parent, message, prepared);
    }
    Result<Path> create_repo(const Path& path) const override { return inner_->create_repo(path); }
    // Does not supply an empty sink and go through clone_repo_with_progress, nor does that one go
    // through clone_repo_named. A subclass that counts clones by overriding only clone_repo_named
    // still reads 0 after clone_repo(url, destination), so it needs all three overrides.
    Result<GitCloneResult> clone_repo(const std::string& url, const Path& destination) const override {
        return inner_->clone_repo(url, destination);
    }
    // The sink is only passed along by reference; nothing here calls it. A replacement that does
    // its own work has to report to the sink itself if the caller is to see progress.
    Result<GitCloneResult> clone_repo_with_progress(const std::string& url, const Path& destination,
                                                              const GitProgressSink& progress) const override {
        return inner_->clone_repo_with_progress(url, destination, progress);
    }
    Result<GitCloneResult> clone_repo_named(const std::string& url, const Path& destination,
                                                      const std::string& remote,
                                                      const GitProgressSink& progress) const override {
        return inner_->clone_repo_named(url, destination, remote, progress);
    }
    Result<std::string> fetch(const Path& repo, const std::string& remote) const override {
        return inner_->fetch(repo, remote);
    }
    Result<std::vector<GitRemoteRef>> ls_remote(const Path& repo, const std::string& remote) const override {
        return inner_->ls_remote(repo, remote);
    }
    // The second argument is a url here but a remote name in ls_remote, and both are strings, so
    // moving a call from one to the other needs care. The trailing identity_repo is a second,
    // optional path, and it is not filled in from repo when absent.
    Result<std::vector<GitRemoteRef>> ls_remote_url(const Path& repo, const std::string& url,
                                                              const std::string& remote,
                                                              const std::optional<Path>& identity_repo) const override {
        return inner_->ls_remote_url(repo, url, remote, identity_repo);
    }
    Result<GitIntegrateResult> fast_forward(const Path& repo, const std::string& branch,
                                                      const std::string& upstream) const override {
        return inner_->fast_forward(repo, branch, upstream);
    }
    Result<GitIntegrateResult> merge_upstream(const Path& repo, const std::string& branch,
                                                        const std::string& upstream) const override {
        return inner_->merge_upstream(repo, branch, upstream);
    }
    // The expected head travels with the request and is not compared here first. A comparison in
    // the wrapper would leave a gap before the backend call in which the branch could move. The
    // four strings run branch, expected head, source, message, and only their order tells them
    // apart.
    Result<GitIntegrateResult> merge_upstream_checked(const Path& repo, const std::string& branch,
                                                                const std::string& expected_head,
                                                                const std::string& source, const std::string& message,
                                                                const OptionalAttribution& attribution) const override {
        return inner_->merge_upstream_checked(repo, branch, expected_head, source, message, attribution);
    }
    Result<GitPreparedMerge> prepare_merge_upstream_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head, const std::string& source,
        const OptionalAttribution& attribution) const override {
        return inner_->prepare_merge_upstream_checked(repo, branch, expected_head, source, attribution);
    }
    // Adds force_merge_commit before the attribution. The shorter prepare method above does not
    // call this one with a fixed flag, so a subclass that changes how plans are prepared has to
    // cover both.
    Result<GitPreparedMerge> prepare_merge_upstream_mode_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head, const std::string& source,
        bool force_merge_commit, const OptionalAttribution& attribution) const override {
        return inner_->prepare_merge_upstream_mode_checked(repo, branch, expected_head, source, force_merge_commit,
                                                           attribution);
    }
    // Nothing is kept between prepare, validate and execute. The caller holds the GitPreparedMerge
    // returned by the first and passes it to the other two, together with the same branch,
    // expected head and source.
    Result<void> validate_prepared_merge_upstream_state(const Path& repo, const std::string& branch,
                                                                  const std::string& expected_head,
                                                                  const std::string& source,
                                                                  const GitPreparedMerge& plan) const override {
        return inner_->validate_prepared_merge_upstream_state(repo, branch, expected_head, source, plan);
    }
    // The attribution went in when the plan was prepared and the message goes in only now: the
    // prepare methods take no message, and this one takes no attribution.
    Result<GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head, const std::string& source,
        const std::string& message, const GitPreparedMerge& plan) const override {
        return inner_->execute_prepared_merge_upstream_checked(repo, branch, expected_head, source, message, plan);
    }
    Result<GitMergeAnalysis> merge_analysis(const Path& repo, const std::string& branch,
                                                      const std::string& source) const override {
        return inner_->merge_analysis(repo, branch, source);
    }
    // Besides an error there are two kinds of success, nullopt and a list that may be empty. Code
    // that folds nullopt into an empty list loses a difference the interface keeps. The target
    // comes before the source.
    Result<std::optional<Strings>> merge_simulate(const Path& repo, const std::string& target,
                                                            const std::string& source) const override {
        return inner_->merge_simulate(repo, target, source);
    }
    // The only argument is the repository path, so nothing in a cache key would show that the
    // state has moved on. An answer remembered by a subclass holds only until something changes
    // the repository.
    Result<std::optional<GitNativeMergeState>> merge_state(const Path& repo) const override {
        return inner_->merge_state(repo);
    }
    Result<GitRepositoryState> repository_state(const Path& repo) const override {
        return inner_->repository_state(repo);
    }
    Result<void> validate_merge_recovery_state(const Path& repo, const std::string& expected_head,
                                                         const std::string& expected_merge_head,
                                                         bool resolution_form) const override {
        return inner_->validate_merge_recovery_state(repo, expected_head, expected_merge_head, resolution_form);
    }
    Result<std::vector<GitConflictFileSnapshot>> merge_conflict_snapshot(
        const Path& repo, const std::string& expected_head, const std::string& expected_merge_head) const override {
        return inner_->merge_conflict_snapshot(repo, expected_head, expected_merge_head);
    }
    Result<void> validate_prepared_merge_resolution_state(const Path& repo, const std::string& branch,
                                                                    const std::string& expected_head,
                                                                    const std::string& expected_merge_head,
                                                                    const GitPreparedCommit& prepared) const override {
        return inner_->validate_prepared_merge_resolution_state(repo, branch, expected_head, expected_merge_head,
                                                                prepared);
    }
    Result<void> abort_merge(const Path& repo, const std::string& expected_head,
                                       const std::string& expected_merge_head) const override {
        return inner_->abort_merge(repo, expected_head, expected_merge_head);
    }
    // The commit the branch is expected to be at comes before the one it is to move to. To move
    // main from A to B, pass main, A, B; the reverse compiles and asks for a move from B to A.
    Result<GitIntegrateResult> set_branch_target_checked(const Path& repo, const std::string& branch,
                                                                   const std::string& expected,
                                                                   const std::string& target) const override {
        return inner_->set_branch_target_checked(repo, branch, expected, target);
    }
    // Carries the expected commit, which branch_delete does not take. The two do not call each
    // other here, so a subclass that watches for deleted branches has to override both.
    Result<void> delete_branch_target_checked(const Path& repo, const std::string& branch,
                                                        const std::string& expected) const override {
        return inner_->delete_branch_target_checked(repo, branch, expected);
    }
    Result<void> create_backup_ref(const Path& repo, const std::string& reference,
                                             const std::string& commit) const override {
        return inner_->create_backup_ref(repo, reference, commit);
    }
    // The branch and its expected head are inserted before the reference and commit that
    // create_backup_ref takes. When a call is changed to this form, the new strings go in the
    // middle and not at the end.
    Result<void> create_backup_ref_checked(const Path& repo, const std::string& branch,
                                                     const std::string& expected_head, const std::string& reference,
                                                     const std::string& commit) const override {
        return inner_->create_backup_ref_checked(repo, branch, expected_head, reference, commit);
    }
    Result<void> delete_backup_ref_checked(const Path& repo, const std::string& reference,
                                                     const std::string& recorded_commit) const override {
        return inner_->delete_backup_ref_checked(repo, reference, recorded_commit);
    }
    Result<GitStashEntry> stash_for_merge_preservation(const Path& repo, const std::string& preservation_id,
                                                                 bool include_untracked) const override {
        return inner_->stash_for_merge_preservation(repo, preservation_id, include_untracked);
    }
    // The preimage digest is the caller's to supply; this method does not call preservation_image
    // to get or compare one. The branch, expected head and digest sit between the preservation id
    // and the flag of the unchecked form.
    Result<GitStashEntry> stash_for_merge_preservation_checked(
        const Path& repo, const std::string& preservation_id, const std::string& branch,
        const std::string& expected_head, const std::string& preimage_digest, bool include_untracked) const override {
        return inner_->stash_for_merge_preservation_checked(repo, preservation_id, branch, expected_head,
                                                            preimage_digest, include_untracked);
    }
    Result<GitPreimageDigest> preservation_image(const Path& repo, bool include_untracked) const override {
        return inner_->preservation_image(repo, include_untracked);
    }
    Result<GitDirectRefObservation> observe_direct_ref(const Path& repo,
                                                                 const std::string& reference) const override {
        return inner_->observe_direct_ref(repo, reference);
    }
    Result<bool> checkout_matches_commit(const Path& repo, const std::string& branch,
                                                   const std::string& commit) const override {
        return inner_->checkout_matches_commit(repo, branch, commit);
    }
    // Even an empty exception list is sent to this operation and is not shortened to
    // checkout_matches_commit. Unlike that one, it takes no branch. A subclass that forces a
    // mismatch has to override each variant its caller uses.
    Result<bool> checkout_matches_commit_except(const Path& repo, const std::string& commit,
                                                          const Strings& excepted_paths) const override {
        return inner_->checkout_matches_commit_except(repo, commit, excepted_paths);
    }
    Result<bool> checkout_matches_commit_with_overlay(const Path& repo, const std::string& commit,
                                                                const GitCheckoutOverlay& overlay) const override {
        return inner_->checkout_matches_commit_with_overlay(repo, commit, overlay);
    }
    Result<GitPreimageDigest> root_preservation_image(const Path& repo, const GitRootManagedForm& form,
                                                                const Strings& excluded_paths) const override {
        return inner_->root_preservation_image(repo, form, excluded_paths);
    }
    Result<void> validate_root_preservation_spec(const Path& repo,
                                                           const GitRootPreservationSpec& spec) const override {
        return inner_->validate_root_preservation_spec(repo, spec);
    }
    // The three facts have one type, so only their position says which is which: marker, lock,
    // integrity. rewrite_root_managed_index_checked uses the same order, which has to be kept in
    // both forwards.
    Result<bool> root_managed_index_matches(const Path& repo, const GitRootManagedIndexFact& marker_fact,
                                            const GitRootManagedIndexFact& lock_fact,
                                            const GitRootManagedIndexFact& integrity_fact) const override {
        return inner_->root_managed_index_matches(repo, marker_fact, lock_fact, integrity_fact);
    }
    // A remembered answer from root_managed_index_matches can be out of date after this call, so a
    // subclass that stores one has to discard it here, also when the call fails, since a failed
    // Result does not say that nothing was written.
    Result<void> rewrite_root_managed_index_checked(const Path& repo, const GitRootManagedIndexFact& marker_fact,
                                                    const GitRootManagedIndexFact& lock_fact,
                                                    const GitRootManagedIndexFact& integrity_fact) const override {
        return inner_->rewrite_root_managed_index_checked(repo, marker_fact, lock_fact, integrity_fact);
    }
    Result<GitPreimageDigest> prepare_root_preservation_stash(
        const Path& repo, const GitRootPreservationSpec& spec) const override {
        return inner_->prepare_root_preservation_stash(repo, spec);
    }
    Result<GitStepObservation> observe_root_preservation_step(
        const Path& repo, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
        const std::optional<std::string>& guard) const override {
        return inner_->observe_root_preservation_step(repo, spec, step, guard);
    }
    // Takes the same four arguments as observe_root_preservation_step. The wrapper keeps no
    // position in the sequence, so the caller names the step each time. A subclass that wants the
    // repository to change between observing and executing can make the change here before it
    // forwards. An absent guard is passed on as nullopt.
    Result<GitCheckedPreservationMutation> execute_root_preservation_step_checked(
        const Path& repo, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
        const std::optional<std::string>& guard) const override {
        return inner_->execute_root_preservation_step_checked(repo, spec, step, guard);
    }
    Result<bool> index_matches_candidate_files(const Path& repo,
                                                         const std::vector<GitCandidateFile>& candidates,
                                                         const Strings& absent_paths) const override {
        return inner_->index_matches_candidate_files(repo, candidates, absent_paths);
    }
    // Its parameter list is identical to that of index_matches_candidate_files, so forwarding to
    // the wrong one of the two would compile and return a plausible bool. The method name is the
    // only thing that keeps them apart.
    Result<bool> index_entries_match_candidate_files(const Path& repo,
                                                               const std::vector<GitCandidateFile>& candidates,
                                                               const Strings& absent_paths) const override {
        return inner_->index_entries_match_candidate_files(repo, candidates, absent_paths);
    }
    Result<GitScopedCommitResult> commit_qov_paths_checked(const Path& repo,
                                                                     const std::optional<std::string>& expected_head,
                                                                     const std::vector<GitCandidateFile>& candidates,
                                                                     const std::string& message) const override {
        return inner_->commit_qov_paths_checked(repo, expected_head, candidates, message);
    }
    // Differs from commit_qov_paths_checked in taking plain paths instead of candidate files, and
    // in that a successful Result can hold nullopt. The caller tests for that before it reads the
    // commit result.
    Result<std::optional<GitScopedCommitResult>> commit_bootstrap_paths_checked(
        const Path& repo, const std::optional<std::string>& expected_head, const Strings& paths,
        const std::string& message) const override {
        return inner_->commit_bootstrap_paths_checked(repo, expected_head, paths, message);
    }
    Result<GitScopedCommitResult> verify_qov_paths_commit(const Path& repo, const std::string& commit,
                                                                    const std::optional<std::string>& base,
                                                                    const std::vector<GitCandidateFile>& candidates,
                                                                    const std::string& message) const override {
        return inner_->verify_qov_paths_commit(repo, commit, base, candidates, message);
    }
    // Puts the branch before the commit, whereas verify_qov_paths_commit starts with the commit.
    // From there on both take the base, candidates and message in the same order. An absent base
    // is a value of its own and not an empty string.
    Result<void> rollback_qov_paths_commit_checked(const Path& repo, const std::string& branch,
                                                             const std::string& commit,
                                                             const std::optional<std::string>& base,
                                                             const std::vector<GitCandidateFile>& candidates,
                                                             const std::string& message) const override {
        return inner_->rollback_qov_paths_commit_checked(repo, branch, commit, base, candidates, message);
    }
    Result<GitIntegrateResult> rebase_onto(const Path& repo, const std::string& branch,
                                                     const std::string& upstream) const override {
        return inner_->rebase_onto(repo, branch, upstream);
    }
    // rebase_onto, checkout_branch and several merge operations accept the same types as this one:
    // a path and two strings. A forward copied from one of them and only half renamed would
    // compile and run the wrong operation, so check both the method name and the call inside it.
    Result<GitIntegrateResult> reset_hard(const Path& repo, const std::string& branch,
                                                    const std::string& revision) const override {
        return inner_->reset_hard(repo, branch, revision);
    }
    Result<GitIntegrateResult> checkout_commit(const Path& repo, const std::string& commit) const override {
        return inner_->checkout_commit(repo, commit);
    }
    Result<GitIntegrateResult> checkout_branch(const Path& repo, const std::string& branch,
                                                         const std::string& commit) const override {
        return inner_->checkout_branch(repo, branch, commit);
    }
    Result<std::vector<GitBranch>> branch_list(const Path& repo) const override {
        return inner_->branch_list(repo);
    }
    Result<GitBranchCreation> branch_create(const Path& repo, const std::string& name,
                                                      const std::string& start) const override {
        return inner_->branch_create(repo, name, start);
    }
    Result<void> branch_delete(const Path& repo, const std::string& name) const override {
        return inner_->branch_delete(repo, name);
    }
    Result<GitIntegrateResult> switch_branch(const Path& repo, const std::string& name) const override {
        return inner_->switch_branch(repo, name);
    }
    Result<GitStashPushResult> stash_push(const Path& repo, const std::string& message,
                                                    const GitStashPushOptions& options) const override {
        return inner_->stash_push(repo, message, options);
    }
    // A remembered list goes stale once a stash is pushed, popped or dropped. A subclass that
    // stores it has to discard it in those overrides, and in the merge preservation ones that
    // return a stash entry.
    Result<std::vector<GitStashEntry>> stash_list(const Path& repo) const override {
        return inner_->stash_list(repo);
    }
    Result<void> stash_apply(const Path& repo, const GitStashTarget& target,
                                       bool reinstate_index) const override {
        return inner_->stash_apply(repo, target, reinstate_index);
    }
    // Has the same parameters as stash_apply and is not built here from stash_apply followed by
    // stash_drop. Overriding those two does not change what a pop does.
    Result<void> stash_pop(const Path& repo, const GitStashTarget& target,
                                     bool reinstate_index) const override {
        return inner_->stash_pop(repo, target, reinstate_index);
    }
    Result<void> stash_drop(const Path& repo, const GitStashTarget& target) const override {
        return inner_->stash_drop(repo, target);
    }
    // Does not go through status_with_options with include_ignored set to false. A subclass that
    // fakes a status for one repository has to answer in both methods, or the result depends on
    // which one the caller picked.
    Result<GitStatus> status(const Path& repo) const override { return inner_->status(repo); }
    Result<GitStatus> status_with_options(const Path& repo, bool include_ignored) const override {
        return inner_->status_with_options(repo, include_ignored);
    }
    Result<GitHeadState> head(const Path& repo) const override { return inner_->head(repo); }
    Result<std::vector<GitRemote>> remotes(const Path& repo) const override { return inner_->remotes(repo); }
    Result<GitRemote> add_remote(const Path& repo, const std::string& name,
                                           const std::string& url) const override {
        return inner_->add_remote(repo, name, url);
    }
    Result<GitPushResult> push(const Path& repo, const std::string& remote,
                                         const std::string& refspec) const override {
        return inner_->push(repo, remote, refspec);
    }
    Result<GitPreparedPush> prepare_push(const Path& repo, const std::string& remote,
                                                   const std::string& refspec) const override {
        return inner_->prepare_push(repo, remote, refspec);
    }
    // Takes the plan from prepare_push and no remote or refspec of its own. A subclass that
    // refuses a certain remote in push is not consulted here or in push_anonymous, so the refusal
    // has to be repeated in those overrides.
    Result<GitPushResult> push_prepared(const Path& repo, const GitPreparedPush& plan) const override {
        return inner_->push_prepared(repo, plan);
    }
    Result<std::string> fetch_anonymous(const Path& repo, const std::string& peer,
                                                  const Strings& refspecs) const override {
        return inner_->fetch_anonymous(repo, peer, refspecs);
    }
    Result<GitPushResult> push_anonymous(const Path& repo, const std::string& peer,
                                                   const std::string& refspec) const override {
        return inner_->push_anonymous(repo, peer, refspec);
    }
    Result<std::optional<std::string>> read_ref(const Path& repo,
                                                          const std::string& revision) const override {
        return inner_->read_ref(repo, revision);
    }
    // With B built on top of A, the pair is A, then B. Exchanging the two strings compiles and
    // asks the opposite question, to which the answer is normally false.
    Result<bool> is_ancestor(const Path& repo, const std::string& ancestor,
                                       const std::string& descendant) const override {
        return inner_->is_ancestor(repo, ancestor, descendant);
    }
    Result<bool> commit_held_by_branch_or_tag(const Path& repo, const std::string& commit) const override {
        return inner_->commit_held_by_branch_or_tag(repo, commit);
    }
    Result<bool> settle_head_lock_at_upstream(const Path& repo, const std::string& branch,
                                              const std::string& upstream) const override {
        return inner_->settle_head_lock_at_upstream(repo, branch, upstream);
    }
    Result<std::optional<std::string>> merge_base(const Path& repo, const std::string& first,
                                                            const std::string& second) const override {
        return inner_->merge_base(repo, first, second);
    }
    Result<Strings> changed_paths_between(const Path& repo, const std::string& from,
                                                    const std::string& to) const override {
        return inner_->changed_paths_between(repo, from, to);
    }
    // Needs a RepoDiffComparison, which is what resolve_comparison below returns for a
    // ComparisonSpec. The caller makes both calls, in that order; the wrapper does not resolve
    // anything on the way.
    Result<diff::model::RepoDiffManifest> diff_manifest(
        const Path& repo, const diff::model::RepoDiffComparison& comparison,
        const diff::model::RepoDiffOptions& options) const override {
        return inner_->diff_manifest(repo, comparison, options);
    }
    Result<diff::model::RepoDiffComparison> resolve_comparison(
        const Path& repo, const diff::git_diff::ComparisonSpec& comparison) const override {
        return inner_->resolve_comparison(repo, comparison);
    }
    Result<std::size_t> stage_paths(const Path& repo, const Strings& paths) const override {
        return inner_->stage_paths(repo, paths);
    }
    Result<std::size_t> stage_paths_allowing_other_conflicts(const Path& repo,
                                                                       const Strings& paths) const override {
        return inner_->stage_paths_allowing_other_conflicts(repo, paths);
    }
    Result<std::string> commit(const Path& repo, const std::string& message, bool all) const override {
        return inner_->commit(repo, message, all);
    }
    // Sends the whole list in one call, without using commit for each repository, so an override
    // of commit does not see these commits. One Result covers the list, which leaves no separate
    // success or failure for each repository in it.
    Result<Strings> commit_in_order(const std::vector<Path>& repos, const std::string& message,
                                    bool all) const override {
        return inner_->commit_in_order(repos, message, all);
    }
    Result<std::string> commit_merge_resolution(const Path& repo, const std::string& message) const override {
        return inner_->commit_merge_resolution(repo, message);
    }
    Result<std::string> commit_merge_resolution_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head,
        const std::string& expected_merge_head, const std::string& message,
        const OptionalAttribution& attribution) const override {
        return inner_->commit_merge_resolution_checked(repo, branch, expected_head, expected_merge_head, message,
                                                       attribution);
    }
    Result<GitPreparedCommit> prepare_merge_resolution_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head,
        const std::string& expected_merge_head, const OptionalAttribution& attribution) const override {
        return inner_->prepare_merge_resolution_checked(repo, branch, expected_head, expected_merge_head, attribution);
    }
    // Like the upstream merge, the resolution splits its input: prepare_merge_resolution_checked
    // takes the attribution, and this call takes the message along with the prepared commit it
    // returned.
    Result<std::string> commit_prepared_merge_resolution_checked(
        const Path& repo, const std::string& branch, const std::string& expected_head,
        const std::string& expected_merge_head, const std::string& message,
        const GitPreparedCommit& prepared) const override {
        return inner_->commit_prepared_merge_resolution_checked(repo, branch, expected_head, expected_merge_head,
                                                                message, prepared);
    }
    Result<GitTagCreation> tag_create(const Path& repo, const std::string& name,
                                                const std::optional<std::string>& message, bool sign) const override {
        return inner_->tag_create(repo, name, message, sign);
    }
    // An absent message reaches the backend as nullopt, distinct from an empty one, and applies to
    // the whole list, as does the sign flag. Overriding tag_create does not affect the tags
    // requested here.
    Result<std::vector<GitTagCreation>> tag_create_in_order(const std::vector<Path>& repos, const std::string& name,
                                                            const std::optional<std::string>& message,
                                                            bool sign) const override {
        return inner_->tag_create_in_order(repos, name, message, sign);
    }
    Result<Strings> tag_list(const Path& repo) const override { return inner_->tag_list(repo); }
    Result<void> tag_delete(const Path& repo, const std::string& name) const override {
        return inner_->tag_delete(repo, name);
    }
    // Separate from fetch and fetch_anonymous. A subclass that makes fetching fail has to override
    // this one too.
    Result<std::string> tag_fetch(const Path& repo, const std::string& remote) const override {
        return inner_->tag_fetch(repo, remote);
    }
    // An empty list of pathspecs is not answered early; it goes on to the wrapped backend, which
    // decides what it matches.
    Result<Strings> paths_matching_pathspecs(const Path& repo, const Strings& pathspecs) const override {
        return inner_->paths_matching_pathspecs(repo, pathspecs);
    }

  private:
    // Shared ownership keeps the backend alive as long as this wrapper, and lets several wrappers
    // sit on one backend. The pointee is const, so only const operations can be forwarded. The
    // overrides are const as well, so a subclass that remembers answers needs mutable members and,
    // if it is used from several threads, its own locking.
    std::shared_ptr<const GitRepository> inner_;
};

}  // namespace qov_core::git::forwarding
