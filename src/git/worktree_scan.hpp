#pragma once

// The worktree side of a status, read without the library's worktree walk when nothing is
// staged. The library stats every path by its full name and allocates per entry; on members of
// a few hundred files that walk costs about three times the bare system calls. This scan opens
// each directory once, stats names relative to it, and on large indexes reads directories on
// several threads, the way Git's own status does.
//
// It answers only where its answer is exactly the library's: tracked regular files and symbolic
// links that are unchanged or modified in place. Anything else the library would report or
// treat specially (an untracked path that is not ignored, a deleted or type-changed entry,
// submodules, conflicted or flagged entries, case-folding or stat-ignoring configurations, a
// symbolic link whose stat data no longer matches, any failure) answers "not mine", and the
// caller runs the library's full status instead.

#include <git2.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "git/spare_threads.hpp"
#include "git/thread_scope.hpp"
#include "git/types.hpp"

namespace qov_core::git::worktree_scan {

// While it lives, the scans this thread runs read their directories on `threads` as well as on
// this one (none changes nothing): a merge scans each member's worktree at several of its steps,
// and a member of a few hundred files is too small to be worth starting threads for, but not to
// wake kept ones. Only the directory listings and the stat calls move; what a scan answers, and
// when it runs, stay the same.
using KeptScanThreads = ThreadScope<ReadThreads, struct ScanTag>;

// When the index holds exactly HEAD's tree (nothing staged), the paths of tracked files whose
// worktree content differs from the index, in index order; nullopt when the library's own status
// must decide. The index is read from disk here, not through the library.
std::optional<std::vector<std::string>> changes_when_nothing_staged(git_repository* repo);

// Whether the checkout holds exactly `tree`, byte for byte: the index is that tree (by its tree
// cache, or entry by entry) in the plain shape above, every tracked file is in place with the index's stat data
// (or, racy, hashes unfiltered to its blob), no untracked path escapes the ignore rules, and no
// line-ending conversion or attributes file could make a file's bytes differ from its blob's
// while its stat data stays clean. False means only "not shown here": the caller then compares
// the contents itself.
bool checkout_is_tree(git_repository* repo, const git_oid& tree);

// The index file as one reading found it: which file, its stat data and its trailing checksum.
struct IndexStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::vector<std::uint8_t> checksum;

    friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};

// What a `checkout_is_tree` answer rests on: the index it read, every worktree directory it lists
// ("" is the worktree itself), and whether an untracked path was left to the ignore rules.
struct TreeCheckoutBasis {
    IndexStamp index;
    std::vector<std::string> directories;
    bool untracked = false;
};

// `checkout_is_tree`, calling `before_scan` with the index and the directories once the index is
// read and before any directory is listed, and again, before it is listed, for each untracked
// directory that the ignore rules do not hide as a whole but whose entries they all hide (a
// status shows nothing of it), with `directories` holding that one alone; leaves the basis of
// the first call in `basis`.
bool checkout_is_tree(git_repository* repo, const git_oid& tree,
                      const std::function<void(const TreeCheckoutBasis&)>& before_scan, TreeCheckoutBasis& basis);

// The stamp of the index file whose stat data is `st` and whose trailing checksum is `checksum`.
IndexStamp stamp_of(const struct stat& st, std::span<const std::uint8_t> checksum);

// The index file's stamp as it stands; nullopt when it cannot be read.
std::optional<IndexStamp> index_stamp(git_repository* repo);

// What the ignore rules outside the worktree were read from: the repository's exclude file and
// every place the library looks for the user's ignore file, each with its stat data and bytes
// (or its absence).
struct IgnoreFile {
    std::string path;
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::string bytes;

    friend bool operator==(const IgnoreFile&, const IgnoreFile&) = default;
};
using IgnoreStamp = std::vector<IgnoreFile>;

// The ignore files outside the worktree as they stand; nullopt when one cannot be read or the
// configuration names an ignore file of its own.
std::optional<IgnoreStamp> ignore_stamp(git_repository* repo);

// No attributes file in the repository's info directory, none named by `core.attributesFile` and
// none in the library's search paths; anything unreadable counts as present. The second form reads
// the setting from a configuration the caller already holds.
bool no_attributes_outside_worktree(git_repository* repo);
bool no_attributes_outside_worktree(git_repository* repo, git_config* config);

// The part of that which belongs to no repository: no attributes file in the library's search
// paths (the user's and the system's); anything unreadable counts as present.
bool no_attributes_in_search_paths();

// Nothing that can make a checked-out file's bytes differ from its blob's outside the worktree:
// no line-ending conversion configured and no attributes file there (those inside it are the
// caller's to find). Anything unreadable counts as present.
bool no_conversion_outside_worktree(git_repository* repo);

// No attributes file can give a path of `diff` that is written any attribute: none outside the
// worktree (the repository's info directory, a configured attributes file, the searched global
// and system files) and, for each directory such a path lies in and every one above it, no
// attributes file in the worktree nor an entry for one in the index, which is where the lookup
// reads them. The lookup of each path would then find nothing; anything else, or anything that
// cannot be told, is left to it.
bool no_attributes_for_written_paths(git_repository* repo, const git_diff* diff);

// The worktree-and-index half of the above, for a caller that has already asked about the places
// outside the worktree (no_conversion_outside_worktree does).
bool no_attributes_file_above_written_paths(git_repository* repo, const git_diff* diff);

// The repository's index as the library would list it, read the same way, as one listing whose
// storage holds the index file's bytes; nullopt when the index is not in the plain shape (gitlinks
// are taken too) or a path is not one the library plainly accepts, and the library must read it.
std::optional<GitIndexListing> plain_index_listing(git_repository* repo);

}  // namespace qov_core::git::worktree_scan
