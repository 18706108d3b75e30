#pragma once

// The read-only guards every recovery step on one repository checks before it touches the
// repository and again afterwards: aborting a conflicted merge, rolling a branch back, taking a
// conflict snapshot, and preparing and committing a merge resolution. A guard proves that the
// repository is exactly in the state the merge record expects and refuses otherwise; guards
// never write to the repository, its index or its worktree, and keep nothing between calls.
//
// "Ours" is the target branch's head before the merge; "theirs" is the merged-in commit
// (MERGE_HEAD). Guards that need a status listing read it from the repository at the path,
// opened afresh, with ignored files left out.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/git2_handles.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git::recovery_support {

// The paths of the recomputed merge's conflicts, one per conflict, as bytes in byte order.
using ConflictPathSet = std::set<std::string>;

// An index entry as the guards compare it; lists of them are sorted by these fields in order.
struct ComparableIndexEntry {
    std::string path;
    std::uint32_t mode = 0;
    std::vector<unsigned char> id;
    int stage = 0;

    friend auto operator<=>(const ComparableIndexEntry&, const ComparableIndexEntry&) = default;
};

// A persisted resolution plan rebuilt against the repository.
struct ValidatedPreparedMergeResolution {
    SignaturePtr author;
    SignaturePtr committer;
    TreePtr tree;
    git_oid head{};
    git_oid merge_head{};
};

// `MergeDrift` with the message.
ModelError recovery_drift(std::string message);

// HEAD's full reference name; `MergeDrift` when HEAD is not a local branch.
Result<std::string> attached_head_ref(git_repository* repo);

// Before a checked branch rollback: no operation in progress, HEAD attached to the branch, and
// nothing staged, unstaged, conflicted or untracked outside the checked catalog's private paths.
Result<void> ensure_clean_recovery_state(const std::filesystem::path& path, git_repository* repo,
                                         const std::string& branch);

// After an abort restored the pre-merge state (or found it restored).
Result<void> verify_restored_merge_state(const std::filesystem::path& path, const git_oid& pre_merge_commit);

// The merge recomputed with the native merge's options: its conflict path set and its index.
Result<std::pair<ConflictPathSet, IndexPtr>> expected_conflicts_and_index(git_repository* repo, const git_oid& ours,
                                                                          const git_oid& theirs);

// Every entry outside the conflict paths, sorted.
std::vector<ComparableIndexEntry> comparable_index_entries(git_index* index, const ConflictPathSet& conflicts);

// The live index must equal the recomputed merge outside the conflict paths.
Result<ConflictPathSet> validate_recovery_index(git_repository* repo, const git_oid& ours, const git_oid& theirs);

// Before an abort or a conflict snapshot: worktree changes only inside the conflict paths, and
// no untracked file anywhere.
Result<void> validate_abort_index_and_worktree(const std::filesystem::path& path, git_repository* repo,
                                               const git_oid& ours, const git_oid& theirs);

// A native merge of `theirs` into `ours` whose conflicts were expected, cut short before it wrote
// its index (a merge writes its state first, then the files, then the index): the merge state is
// in place, the index still holds `ours`' tree, and every path the worktree changed holds what the
// merge writes there or the start of it (a file it was killed while writing), or is a conflict
// path, into which it writes its markers, or is the lock file beside a conflict path that the
// merge writes those markers through, holding the start of them. Nothing in such a state is
// anyone's but the merge's.
Result<bool> conflict_merge_cut_short(const std::filesystem::path& path, git_repository* repo, const git_oid& ours,
                                      const git_oid& theirs);

// Puts a merge that conflict_merge_cut_short judged back where it began: `ours`' files and index,
// the files it added removed, and its merge state gone, so that it can run again.
Result<void> put_back_cut_short_merge(git_repository* repo, const git_oid& ours);

// Before a resolution commit: every conflict resolved and staged, nothing unstaged or untracked.
Result<void> validate_resolution_index_and_worktree(const std::filesystem::path& path, git_repository* repo,
                                                    const git_oid& ours, const git_oid& theirs);

// A native merge in progress on a local branch at the expected head, whose MERGE_HEAD holds
// exactly the expected id (read in the repository's object format).
Result<void> validate_expected_native_merge(git_repository* repo, const git_oid& expected_head,
                                            const git_oid& expected_merge_head);

// The whole state a resolution commit starts from; answers the head and MERGE_HEAD ids.
Result<std::pair<git_oid, git_oid>> validate_expected_resolution_repository_state(
    const std::filesystem::path& path, git_repository* repo, const std::string& branch,
    const std::string& expected_head, const std::string& expected_merge_head);

// The same, then the plan's signatures rebuilt and its tree equal to the staged index.
Result<ValidatedPreparedMergeResolution> validate_prepared_merge_resolution_in_repo(
    const std::filesystem::path& path, git_repository* repo, const std::string& branch,
    const std::string& expected_head, const std::string& expected_merge_head, const GitPreparedCommit& plan);

// The id of the merge commit these make, computed from its bytes without writing it: what a
// killed step that was writing exactly this commit onto a branch left in the branch's lock file.
Result<git_oid> unwritten_merge_commit_id(git_repository* repo, const git_signature* author,
                                          const git_signature* committer, const std::string& message,
                                          const git_tree* tree, const git_commit* first, const git_commit* second);

// The entries that differ between two trees, as a checkout from one to the other meets them.
Result<DiffPtr> tree_changes(git_repository* repo, const git_tree* before, const git_tree* after);

// Refuses a checkout whose `changes` (from `tree_changes`) would pass a changed path through a
// content filter the repository configures (other than "lfs"); deletions are never checked.
Result<void> refuse_foreign_filtered_rewrites(git_repository* repo, const git_diff* changes);
// The same over the changes between the two trees.
Result<void> refuse_foreign_filtered_rewrites(git_repository* repo, const git_tree* before, const git_tree* after);

}  // namespace qov_core::git::recovery_support
