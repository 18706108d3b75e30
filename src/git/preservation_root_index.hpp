#pragma once

// The workspace root's managed index: the index entries of the lock "qov.conf/qov.lock.yml", of
// the one merge marker below "qov.conf/markers" and of the integrity marker
// "qov.conf/markers/conf-integrity.yml", which every write of the lock rewrites. Root preservation
// moves these between managed forms; this module proves a preservation request against the
// repository (each clean form must be exactly what its commit's tree holds) and reads and rewrites
// the three entries.
//
// Reads go through our own index reader, never libgit2's index, so that a check sees the bytes
// on disk. The rewrite goes through libgit2 and is then proven with that reader: the managed
// entries are exactly as asked, every other entry is unchanged, and the cache tree is invalidated
// along every managed path. Other files in "qov.conf/markers" (earlier commit markers) are
// ordinary tracked files: they are allowed and must come through a rewrite unchanged. A refusal before the index is written leaves it untouched; a failed
// post-verification leaves the written index in place. Every operation opens the repository
// afresh.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/index_format.hpp"
#include "git/merge_support_records.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git::preservation_root_index {

inline constexpr std::string_view lock_path = "qov.conf/qov.lock.yml";
inline constexpr std::string_view markers_directory = "qov.conf/markers";

// The index facts of a form's managed paths; the marker's path is the managed marker path.
struct ManagedIndexFacts {
    const GitRootManagedIndexFact& marker;
    const GitRootManagedIndexFact& lock;
    const GitRootManagedIndexFact& integrity;
};

// An object id text that must be exactly the repository's full lower-case form. Refusals are
// `PreservationEvidenceMismatch` "{label} id is not complete lowercase {sha1|sha256}", "invalid
// {label} id" and "{label} id is not canonical".
Result<git_oid> parse_exact_oid(git_repository* repo, std::string_view text, std::string_view label);

// The text half of `parse_exact_oid`, for an id of `hex_length` digits.
Result<void> check_exact_oid_text(std::string_view text, std::size_t hex_length, std::string_view label);

// The preservation request's marker path, branch and forms are well made, and forms 0 and 1 are exactly the
// clean forms of the head and restore commits.
Result<void> validate_spec(git_repository* repo, const GitRootPreservationSpec& spec);

// Whether the index on disk holds exactly the managed facts.
Result<bool> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root, ManagedIndexFacts facts);

// Makes the index hold exactly the managed facts, leaving every other entry as it was; `written`
// runs right after the index file was written, before it is proven.
Result<void> rewrite(const filesystem::FileSystem& fs, const std::filesystem::path& root, ManagedIndexFacts facts,
                     const std::function<void()>& written = {});

// The managed form the commit's tree holds: its lock, and its marker and integrity marker when it
// has them.
Result<GitRootManagedForm> derive_clean_form(git_repository* repo, std::string_view commit,
                                             const std::string& marker_path);

Result<void> validate_marker_tree(git_repository* repo, const git_tree* tree, std::string_view marker_path);

// Refuses an index entry exactly at "qov.conf/markers" or below the marker path.
Result<void> validate_marker_namespace(const std::vector<index_format::RawEntry>& entries,
                                       std::string_view marker_path);

// The path's regular, non-executable blob in the tree; absent when not required and missing.
Result<std::optional<GitCandidateFile>> tree_file(git_repository* repo, const git_tree* tree, const std::string& path,
                                                  bool required);

// The canonical stage-zero fact of the file's bytes.
Result<GitRootManagedIndexFact> present_fact(git_repository* repo, const GitCandidateFile& file);

// Whether the entries of the fact's path hold the fact.
bool observe_fact(const std::vector<index_format::RawEntry>& entries_of_path, const GitRootManagedIndexFact& fact);

Result<void> validate_fact(git_repository* repo, const GitRootManagedIndexFact& fact, std::string_view expected_path);

const std::string& fact_path(const GitRootManagedIndexFact& fact);

}  // namespace qov_core::git::preservation_root_index
