#pragma once

// Preserving an owner repository before an aborted merge rolls it back: a backup reference pins
// the current commit, and a native stash named after the preservation takes the uncommitted
// work. Beside the two steps sit the observations the merge lifecycle makes around them: a
// reference's direct target, whether a checkout equals a commit, and whether the index (and the
// worktree) hold exactly a set of files.
//
// Every operation opens the repository afresh and re-observes what it wrote before it answers.
// The checked forms compare the live repository with what the merge record persisted before the
// step and refuse when it drifted; a step that finds its own effect already in place answers as
// if it had just made it and writes nothing, so a step interrupted after its write completes on
// its next run.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/git2_handles.hpp"
#include "git/merge_support_records.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git::preservation_image {
class DecodedStashes;
}

namespace qov_core::git::preservation {

inline constexpr std::string_view backup_ref_prefix = "refs/qov/merge/";
inline constexpr std::string_view backup_ref_suffix = "/head";
inline constexpr std::string_view reflog_message = "qov merge preservation";

// "refs/qov/merge/<merge>/<owner>/head" by shape: the prefix, the suffix and a valid reference
// name. The merge start checks its future names with this before it writes anything.
bool valid_backup_ref_name(std::string_view name);

// "qov:stash_<id>: merge preservation".
std::string stash_message(std::string_view preservation_id);

Result<void> create_backup_ref(const std::filesystem::path& path, const std::string& name, const std::string& target);

// `written`, and the stash steps' `saved`, run right after the reference or stash was written,
// never when an earlier run's effect was found in place; `locked` right after the reference's lock
// was taken, before it is written: the crash harness stops there.
using Written = std::function<void()>;

// Both are journalled steps of their lanes, run under the workspace's lease: the lock files a
// killed run of the same step left on the references it locks are settled first
// (`settle_own_ref_lock`).
Result<void> create_backup_ref_checked(const std::filesystem::path& path, const std::string& branch,
                                       const std::string& persisted_head, const std::string& name,
                                       const std::string& target, const Written& written = {},
                                       const Written& locked = {});

Result<void> delete_backup_ref_checked(const std::filesystem::path& path, const std::string& name,
                                       const std::string& recorded, const Written& deleted = {},
                                       const Written& locked = {});

// Whether the checkout stands part way from the stash `stash` back to its base, which is HEAD, as
// a stash killed inside its own reset leaves it (`stash_reset_part_way`); with `finish`, the reset
// is then finished: the untracked files the stash holds are removed and the base checked out.
Result<bool> stash_reset_stopped(git_repository* repo, const std::string& stash, bool finish);

Result<GitDirectRefObservation> observe_direct_ref(const std::filesystem::path& path, const std::string& name);

Result<GitStashEntry> stash_for_merge_preservation(const std::filesystem::path& path,
                                                   const std::string& preservation_id, bool include_untracked,
                                                   const Written& saved = {});

// With `decoded_stashes`, a stash decoded there before is taken from it and the new one kept in it
// (which stashes the repository lists is read afresh at every step).
Result<GitStashEntry> stash_for_merge_preservation_checked(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& path,
                                                           const std::string& preservation_id,
                                                           const std::string& branch,
                                                           const std::string& persisted_head,
                                                           const std::string& persisted_digest,
                                                           bool include_untracked, const Written& saved = {},
                                                           preservation_image::DecodedStashes* decoded_stashes = nullptr);

Result<bool> checkout_matches_commit(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                     const std::string& branch, const std::string& commit);

// Index and worktree: each candidate the only entry at its path, stage 0, mode 100644, its
// content's blob, and a regular non-executable worktree file of that content; nothing at an
// absent path.
Result<bool> index_matches_candidate_files(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                           const std::vector<GitCandidateFile>& candidates,
                                           const std::vector<std::string>& absent);

// The index alone, and no entry flags at all (assume-valid, skip-worktree, intent-to-add).
Result<bool> index_entries_match_candidate_files(const std::filesystem::path& path,
                                                 const std::vector<GitCandidateFile>& candidates,
                                                 const std::vector<std::string>& absent);

}  // namespace qov_core::git::preservation
