#pragma once

// Saving a stash without hashing every tracked file.
//
// The library's own save builds the untracked tree by diffing the index's tree against the
// worktree, a diff that has no stat data to trust, so it reads and filters every tracked file. This
// save writes the same commits, trees, blobs, `refs/stash` entry and reflog message, and resets the
// checkout the same way, but learns which tracked files changed from one status read, which trusts
// an index entry whose stat data matches and is not racy against the index file (as git does), and
// reads every other one through the same filters.
//
// Where the library's answer depends on a case this save does not reproduce (no commit yet,
// nothing to stash, unresolved entries, intent-to-add or skip-worktree entries, a gitlink that is
// not as HEAD has it, core.filemode, core.symlinks or core.ignorecase away from their defaults,
// ignored files asked for without the untracked ones, a path that is neither a file nor a link), it
// leaves the save to the library, before writing any reference.
//
// One answer differs on purpose: a file edited in the same instant as the index was written,
// keeping its size, is saved with its new content. The library's save compares the worktree with a
// copy of the index that has lost the index file's time, misses the edit, and its reset then
// throws the edit away.

#include <git2.h>

#include <cstdint>
#include <optional>

namespace qov_core::git {

// The save from the status read alone: its result as `stash_save` gives it, or nothing when the
// case is left to the library (no reference was written then).
std::optional<int> stash_save_from_status(git_oid* out, git_repository* repo, const git_signature* stasher,
                                          const char* message, std::uint32_t flags);

// As `git_stash_save`, by the status read where it can: 0 with the stash commit in `out`, or the
// library's negative error code with its error set on this thread.
int stash_save(git_oid* out, git_repository* repo, const git_signature* stasher, const char* message,
               std::uint32_t flags);

}  // namespace qov_core::git
