#pragma once

// One libgit2 diff of one repository: a planned comparison resolved to trees, the changed files
// with their line counts, and the raw libgit2 diff that the patch printer walks. The repository
// is only read, never changed; every library failure becomes `GitCommandFailed` carrying the
// library's message, and a failure gives no partial result.

#include <git2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/diff_service_records.hpp"
#include "git/git2_handles.hpp"
#include "model/result.hpp"

namespace qov_core::diff::git_diff {

// The libgit2 options of one repository diff. It owns the pathspec texts that the library
// borrows, so it stays where it was made.
class Git2DiffOptions {
public:
    explicit Git2DiffOptions(const model::RepoDiffOptions& options);
    Git2DiffOptions(const Git2DiffOptions&) = delete;
    Git2DiffOptions& operator=(const Git2DiffOptions&) = delete;

    git_diff_options& get() { return options_; }

private:
    std::vector<std::string> pathspecs_;
    std::vector<char*> pointers_;
    git_diff_options options_{};
};

// Adjusts the library's options just before the diff is made.
using ConfigureDiff = std::function<void(git_diff_options&)>;

Result<model::RepoDiffComparison> resolve_comparison(git_repository* repo, const ComparisonSpec& spec);

// The diff of the comparison, rename detection applied.
Result<git::DiffPtr> build_repo_diff(git_repository* repo, const model::RepoDiffComparison& comparison,
                                     const model::RepoDiffOptions& options, const ConfigureDiff& configure = {});

// A patch made from the bytes of its file's two sides, with those bytes: the patch points into them.
struct PlainPatch {
    std::shared_ptr<const void> sides;
    git::PatchPtr patch;
};

// Patches of a diff's files made from the bytes of their two sides, read here, instead of by the
// library from the diff: for each file the library looks the attributes up once per side and once
// more for the conversions it might apply, each time resolving and walking the file's
// directories. Where no attribute can apply to a file and nothing converts its worktree bytes,
// the library diffs it with its automatic driver and reads the worktree file as it stands, which
// is what it does for two buffers, so the bytes printed are the same. Only a file modified in
// place, added or deleted, an ordinary file on each side it has, is made so; any other, or one
// whose bytes are not the ones the diff saw, is left to the library.
class PlainPatches {
public:
    // None unless, for every file of the diff that could be made so, no attributes file stands in
    // the worktree, the index or a compared tree in any of its directories, none of those
    // directories nor the file is a link in the worktree, none stands outside the worktree, no
    // line-ending conversion or abbreviation length is configured, and the diff is neither reversed
    // nor asked for binary patches.
    // `configure` is applied as it was to the diff.
    static std::optional<PlainPatches> prove(git_repository* repo, ::git_diff* diff,
                                             const model::RepoDiffComparison& comparison,
                                             const model::RepoDiffOptions& options, const ConfigureDiff& configure);

    // The same proof for another diff of the same comparison and paths, read through `repo`.
    PlainPatches on(git_repository* repo) const;

    // The patch of the diff's delta `index`, or none when the library must make it from the diff.
    std::optional<PlainPatch> make(::git_diff* diff, std::size_t index) const;

private:
    PlainPatches() = default;

    git_repository* repo_ = nullptr;
    bool reads_worktree_ = false;
    git_diff_options options_{};
    std::optional<std::string> old_prefix_;
    std::optional<std::string> new_prefix_;
};

// The changed file of the diff's delta `index` with its line counts, and the patch it was counted
// from (made by `plain` where it can); none for a delta kind that stands for no change.
struct DeltaEntry {
    model::RepoDiffEntry entry;
    std::shared_ptr<const void> sides;  // what a plain patch points into
    git::PatchPtr patch;
};
Result<std::optional<DeltaEntry>> delta_entry(::git_diff* diff, std::size_t index,
                                              const PlainPatches* plain = nullptr);

// The changed files of a built diff in the library's delta order with their line totals; `each`
// sees every entry, with the index of its delta, before the next patch is made.
using EachEntry = std::function<Result<void>(std::size_t delta, const DeltaEntry& found)>;
Result<model::RepoDiffManifest> manifest_of(::git_diff* diff, const EachEntry& each = {},
                                            const PlainPatches* plain = nullptr);

// The changed files in the library's delta order with their line totals.
Result<model::RepoDiffManifest> diff_repo(git_repository* repo, const model::RepoDiffComparison& comparison,
                                          const model::RepoDiffOptions& options, const ConfigureDiff& configure = {});

// The number on a patch's first usable "similarity index " line, at most 100; 100 without one.
std::uint16_t similarity_from_patch_text(std::string_view patch_text);

}  // namespace qov_core::diff::git_diff
