#pragma once

// The building blocks that the backend's merges, resolutions and rebases share: how a target
// commit relates to a source commit, the in-memory merge, the conflict path list with Git's
// quoting of paths, the reconciliation of conflicts in the workspace's generated metadata, the
// check of a branch against its expected head, the re-validation of a frozen merge plan, and the
// signatures merge commits are made with, also in their frozen form.
//
// Every function works on a repository its caller opened. None writes a reference, the
// repository's index or the worktree; the reconciliation and the tree writes of a plan add
// objects to the object database only.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git2_handles.hpp"
#include "git/merge_support_records.hpp"
#include "git/types.hpp"
#include "model/attribution.hpp"
#include "model/result.hpp"

namespace qov_core::git::merge_support {

// The identity used when the repository has none configured.
inline constexpr std::string_view fallback_name = "qov";
inline constexpr std::string_view fallback_email = "qov@localhost";

// The workspace files every merge regenerates, and the manifest that decides whether their
// conflicts may be settled for the target side.
inline constexpr std::string_view generated_lock_path = "qov.conf/qov.lock.yml";
inline constexpr std::string_view generated_markers_path = "qov.conf/markers";
inline constexpr std::string_view workspace_manifest_path = "qov.conf/qov.yml";

// ------------------------------------------------------------------ repository preconditions

// `GitCommandFailed` "repository has an integration operation in progress: {}" unless the
// repository's native operation state is clean.
Result<void> require_no_integration_operation(git_repository* repo);

// `DirtyMember` "merge requires a clean index and worktree" unless the status of the repository
// at the path (ignored files left out) has no staged, unstaged, untracked or conflicted entry.
Result<void> require_clean_worktree(const std::filesystem::path& path);

// The same, through a repository the caller opened in this step and has not written since.
Result<void> require_clean_worktree(git_repository* repo);

// ------------------------------------------------------------------ classification and conflicts

Result<GitMergeClass> classify_merge(git_repository* repo, const git_oid& target, const git_oid& source);

// The merge of target and source over their merge base, as an index held in memory.
Result<IndexPtr> in_memory_merge_index(git_repository* repo, const git_oid& target, const git_oid& source);

// A path as Git quotes it in its listings: unchanged when it needs no quoting, else in double
// quotes with C-style escapes and "\xHH" for bytes that are not valid UTF-8.
std::string render_git_path(std::string_view path);

// Every path of every side of every conflict, rendered, sorted by bytes, without duplicates.
Result<std::vector<std::string>> conflict_paths(git_index* index);

// The tree a true merge resolves to when its only conflicts are in the generated root metadata
// and both sides carry the same manifest: those files as the target has them. Absent when the
// conflicts cannot be settled that way.
Result<std::optional<git_oid>> reconcile_generated_root_metadata_conflicts(git_repository* repo, const git_oid& target,
                                                                            const git_oid& source, git_index* merged);

// Replaces every stage of the path with the target tree's version, or drops the path when the
// target tree has none.
Result<void> reset_generated_conflict_to_target(git_repository* repo, git_index* index, const git_tree* target_tree,
                                                const std::string& path);

Result<bool> same_workspace_manifest(const git_tree* target_tree, const git_tree* source_tree);

// `MergeDrift` unless the branch and HEAD are both at the expected head with HEAD attached to
// that branch.
Result<void> validate_checked_merge_head(git_repository* repo, const std::string& branch, const git_oid& expected_head);

// ------------------------------------------------------------------ frozen plans

// `MergeRecoveryRequired` "prepared merge intent no longer matches the repository: {detail}".
ModelError prepared_merge_mismatch(std::string_view detail);

// What the re-validation of a plan found: the class of the merge now, and whether the index and
// the worktree stand part way to the tree the plan checks out (its own checkout, stopped).
struct ValidatedUpstream {
    GitMergeClass found = GitMergeClass::UpToDate;
    bool checkout_part_way = false;
};

// Whether the plan is a conflicting merge that stands cut short before it wrote its index
// (recovery_support::conflict_merge_cut_short): where that plan starts again.
Result<bool> conflict_plan_cut_short(const std::filesystem::path& path, git_repository* repo,
                                     const git_oid& expected_head, const git_oid& source,
                                     const GitPreparedMerge& plan);

// Proves that the plan still describes exactly what executing it would do, and answers the class
// found now. Execution calls it again while it holds the branch's reference lock. Index and
// worktree must be clean (`require_clean_worktree`), except that a plan that checks out a tree (a
// fast-forward, a merge commit) also finds them part way from the expected head's tree to that
// tree (`checkout_part_way`): a process killed inside that checkout leaves them so, with the
// branch not yet moved, and running the plan again finishes it.
Result<ValidatedUpstream> validate_prepared_merge_upstream_in_repo(const std::filesystem::path& path,
                                                                  git_repository* repo, const std::string& branch,
                                                                  const git_oid& expected_head, const git_oid& source,
                                                                  const GitPreparedMerge& plan);

// ------------------------------------------------------------------ signatures

// The repository's configured identity at the current time, else the fallback identity at the
// current time and local offset.
Result<SignaturePtr> merge_signature(git_repository* repo);

// Author and committer: each side from the attribution's identity when it has one, else
// `merge_signature`; a given author never stands in for a missing committer.
Result<std::pair<SignaturePtr, SignaturePtr>> merge_signatures(git_repository* repo,
                                                               const std::optional<model::OperationAttribution>& attribution);

// An identity's signature; its time in milliseconds is floored to seconds.
Result<SignaturePtr> signature_from_identity(const model::GitObjectIdentity& identity);

Result<GitPreparedSignature> prepared_signature(const git_signature* signature);

// Rebuilds a frozen signature; a refusal means the plan cannot be carried out as frozen.
Result<SignaturePtr> signature_from_prepared(const GitPreparedSignature& prepared);

// Both frozen signatures of the plan can be rebuilt.
Result<void> validate_prepared_commit(const GitPreparedCommit& prepared);

// Equal name, e-mail, seconds and offset; the sign character of a zero offset does not count.
bool same_signature(const git_signature* a, const git_signature* b);

bool signature_matches_prepared(const git_signature* signature, const GitPreparedSignature& prepared);

}  // namespace qov_core::git::merge_support
