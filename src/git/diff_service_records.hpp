/*
 * Plain value records for a repository diff: what to compare, the same comparison as tree ids, the
 * options, and the resulting list of changed files with totals. They hold no behaviour beyond
 * memberwise equality, and optional fields keep "not given" apart from zero or empty text.
 */
#pragma once

// The records of the diff service that the Git interface forwards to it unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qov_core::diff::git_diff {

// The comparison of one planned diff target.
struct ComparisonSpec {
    std::optional<std::string> old_revision;
    std::optional<std::string> new_revision;
    bool merge_base = false;
    std::uint8_t mode = 0;  // 0 index-worktree, 1 tree-index, 2 tree-worktree, 3 tree-tree

    // Defaulted, so a field added later takes part in the comparison without further change here.
    friend bool operator==(const ComparisonSpec&, const ComparisonSpec&) = default;
};

}  // namespace qov_core::diff::git_diff

namespace qov_core::diff::model {

// A comparison resolved to tree ids.
struct RepoDiffComparison {
    std::optional<std::string> old_tree;
    std::optional<std::string> new_tree;
    std::optional<std::string> old_revision_tree;
    std::optional<std::string> new_revision_tree;
    std::optional<std::string> merge_base_tree;
    std::uint8_t mode = 0;

    friend bool operator==(const RepoDiffComparison&, const RepoDiffComparison&) = default;
};

struct RepoDiffOptions {
    // An empty optional and a held 0 are different values and compare unequal, so code that fills
    // or forwards these options must not turn one into the other.
    std::optional<std::uint64_t> rename_limit;
    std::vector<std::string> pathspecs;
    std::optional<std::uint32_t> context_lines;
    std::optional<std::uint32_t> interhunk_lines;
    std::optional<std::uint16_t> rename_threshold;
    bool find_renames = false;
    bool force_text = false;
    bool include_typechange = false;
    bool reverse = false;
    std::uint8_t algorithm = 0;
    std::uint8_t whitespace = 0;

    friend bool operator==(const RepoDiffOptions&, const RepoDiffOptions&) = default;
};

struct RepoDiffEntry {
    std::uint8_t status = 0;  // 0 added, 1 modified, 2 deleted, 3 renamed, 4 type changed, 5 conflicted
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    std::optional<std::uint32_t> old_mode;
    std::optional<std::uint32_t> new_mode;
    // None is not the same as 0: an entry without line counts differs from one whose counts are
    // zero, even if both add nothing to a total.
    std::optional<std::uint64_t> additions;
    std::optional<std::uint64_t> deletions;
    std::optional<std::uint16_t> similarity;
    bool binary = false;

    friend bool operator==(const RepoDiffEntry&, const RepoDiffEntry&) = default;
};

struct RepoDiffManifest {
    std::vector<RepoDiffEntry> entries;
    std::uint64_t total_additions = 0;
    std::uint64_t total_deletions = 0;

    // Entries are compared in order, so two manifests with the same files listed differently are
    // unequal.
    friend bool operator==(const RepoDiffManifest&, const RepoDiffManifest&) = default;
};

}  // namespace qov_core::diff::model
