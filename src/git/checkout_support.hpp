#pragma once

// Status reading and the re-observation that every operation moving HEAD, a branch or the
// working tree makes before it reports success.

#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "git/git2_handles.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git {

// The status of an open repository: untracked files listed file by file, renames detected
// between HEAD and the index and between the index and the worktree, ignored files only when
// asked for. The index is the one on disk: a handle whose index holds unsaved changes must write
// them first.
Result<GitStatus> read_status(git_repository* repo, bool include_ignored);

// Dirtiness that leaves out untracked entries at or below the checked catalog's private
// directories (".qov/checked-artifacts" and ".qov/catalog-final").
bool status_dirty_outside_checked_artifact_private(const GitStatus& status);

// Re-opens the repository and requires HEAD at the expected commit with index and worktree
// equal to its tree; untracked, ignored and conflict-only entries do not count.
Result<void> verify_checkout_state(const std::filesystem::path& repo, const git_oid& expected);

// Re-opens the repository after a merge step and requires HEAD attached to the branch at the
// expected commit, a clean status apart from the checked catalog's private directories and no
// operation in progress.
Result<void> verify_merge_result(const std::filesystem::path& repo, const std::string& branch,
                                 const std::string& expected_head);

// Creates the branch at the commit when it is missing (true); accepts it when it is already
// there (false); never moves an existing branch.
Result<bool> ensure_branch_at_commit(git_repository* repo, const std::string& name, const git_oid& commit);

// Runs after each file a checkout wrote or removed, inside the checkout: where a test stops the
// process half way through one. Empty in production.
using CheckoutStep = std::function<void()>;

// Checks a commit's or tree's content out with the library's safe strategy.
Result<void> checkout_safely(git_repository* repo, const git_object* treeish, const CheckoutStep& step = {});

// Whether the index and the worktree stand part way from the tree `from` to the tree `to`: every
// path the status lists (untracked files included, ignored ones not) holds, in the index and in
// the worktree each, exactly `from`'s entry or exactly `to`'s (absence counting as one), or in the
// worktree a regular file holding the start of `to`'s content (one the checkout was killed while
// writing), and nothing is conflicted. A checkout from `from` to `to` that was stopped leaves such
// a state; a change of anyone else's almost never does, and one that happens to be the checkout's
// own content, or the start of it, loses nothing when the checkout is finished.
Result<bool> checkout_part_way(git_repository* repo, const git_tree* from, const git_tree* to);

// Whether the index and the worktree stand part way from a conflicted merge's state back to the
// tree `head`, as an abort of the merge killed inside its checkout or before its index write leaves
// them: every path the status lists holds, in the index, either all of `merged`'s entries at that
// path (conflict stages included) or exactly `head`'s entry, and in the worktree `head`'s entry,
// the start of `head`'s content, or, where the index still holds the merge's entries, the merge's
// stage 0 entry or a conflicted file with the SHA-256 the merge recorded (`conflict_files`: path to
// lower-case hex digest). Anything else is someone's change.
Result<bool> merge_abort_part_way(git_repository* repo, const git_tree* head, git_index* merged,
                                  const std::map<std::string, std::string>& conflict_files);

// Whether the index and the worktree stand part way from a stash's content back to the tree `to`,
// as a stash killed inside its own reset leaves them: every path the status lists (untracked
// files included, ignored ones not) holds in the index `to`'s entry or the entry of one of
// `index_from`, and in the worktree `to`'s entry, the start of `to`'s content, or the entry of one
// of `worktree_from` (absence counting as an entry of `to`), and nothing is conflicted. The paths
// whose worktree file `to` and the index lack (untracked ones the stash holds) go to `untracked`.
Result<bool> stash_reset_part_way(git_repository* repo, const git_tree* to, const std::vector<const git_tree*>& index_from,
                                  const std::vector<const git_tree*>& worktree_from, std::vector<std::string>* untracked);

// Finishes a checkout of `to` that `checkout_part_way` proved stopped part way: every path is
// made `to`'s, including the files the stopped checkout already wrote, which the safe strategy
// would take for the user's changes.
Result<void> finish_checkout(git_repository* repo, const git_tree* to, const CheckoutStep& step = {});

// Makes the checkout run `step` after each file it wrote or removed; nothing when it is empty.
void report_checkout_steps(git_checkout_options& options, const CheckoutStep& step);

}  // namespace qov_core::git
