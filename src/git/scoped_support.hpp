#pragma once

// The checks shared by the scoped evidence commits of the workspace root: which candidate files
// may be committed, which branch HEAD is attached to, where that branch must stand, and the exact
// verification of a written commit, its tree, its blobs and the moved branch. Every check reads
// only; none writes a reference, the index or the worktree.

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git/git2_handles.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git::scoped_support {

// The candidates ordered by path bytes, after refusing an empty list, a message with a NUL
// byte, a path that is not a plain file path below "qov.conf/" and a repeated path.
Result<std::vector<GitCandidateFile>> validate_scoped_candidates(const std::vector<GitCandidateFile>& candidates,
                                                                 const std::string& message);

// The full name of the local branch HEAD is attached to; the branch may be unborn.
Result<std::string> scoped_attached_head_ref(git_repository* repo);

// The branch must be at the expected commit, or unborn when none is expected.
Result<void> validate_scoped_expected_head(git_repository* repo, const std::string& reference,
                                           const std::optional<git_oid>& expected);

// The written commit has exactly the expected parent (or none), the tree, the message and the
// signature as author and committer.
Result<void> verify_scoped_commit_object(git_repository* repo, const git_oid& commit,
                                         const std::optional<git_oid>& expected_parent, const git_oid& tree,
                                         const std::string& message, const git_signature* signature);

// The tree holds every candidate exactly and differs from the parent tree (none: the empty
// tree) only at candidate paths.
Result<void> verify_scoped_candidate_tree(git_repository* repo, const git_tree* parent_tree, const git_tree* tree,
                                          const std::vector<GitCandidateFile>& candidates);

// Every candidate is a non-executable blob of the tree with exactly its bytes.
Result<void> verify_scoped_candidate_blobs(git_repository* repo, const git_tree* tree,
                                           const std::vector<GitCandidateFile>& candidates);

// HEAD is still attached to the branch, the branch is at the commit and the commit's tree is the
// tree with every candidate in it.
Result<void> verify_scoped_commit_publication(git_repository* repo, const std::string& reference,
                                              const git_oid& commit, const git_oid& tree,
                                              const std::vector<GitCandidateFile>& candidates);

// The candidates' paths with the SHA-256 of their contents, in candidate order.
std::vector<GitCandidateHash> candidate_hashes(const std::vector<GitCandidateFile>& candidates);

}  // namespace qov_core::git::scoped_support
