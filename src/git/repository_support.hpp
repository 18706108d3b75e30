#pragma once

// The small repository routines every operation stands on: opening and creating repositories,
// mapping library and I/O failures, reading HEAD, finding remotes, checking a clone
// destination and parsing commit ids.

#include <expected>
#include <filesystem>
#include <string>

#include "git/git2_handles.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git {

// `GitCommandFailed` with the library's message of the failure that just happened on this
// thread, unchanged.
ModelError libgit2_error();
inline std::unexpected<ModelError> libgit2_failure() { return std::unexpected(libgit2_error()); }

// `IoError` with the error's text.
ModelError io_error(std::string text);

// Opens the repository at exactly this path (a working directory or a Git directory); parent
// directories are never searched.
Result<RepoPtr> open_repo(const std::filesystem::path& path);

// Creates a repository whose HEAD is the unborn branch "main", refusing to reinitialise one.
Result<std::filesystem::path> create_repository(const std::filesystem::path& path);

// Pins line endings to be left alone in the repository's own configuration.
Result<void> pin_creation_time_filter_neutralization(git_repository* repo);

Result<GitHeadState> repo_head(git_repository* repo);

// `MissingRemote` "missing remote '{}'" when the remote is not configured.
Result<RemotePtr> find_remote(git_repository* repo, const std::string& name);

// Accepts a missing path and an empty directory; refuses anything else with `PathCollision`.
Result<void> ensure_clone_target_is_empty(const std::filesystem::path& path);

// The commit a revision names.
Result<git_oid> resolve_commit_oid(git_repository* repo, const std::string& revision);

// The full, lower-case id of an existing commit, in the repository's object format.
Result<git_oid> parse_existing_commit(git_repository* repo, const std::string& id);

// A short branch name's reference.
std::string branch_reference(const std::string& name);

}  // namespace qov_core::git
