#pragma once

// One libgit2 diff of one repository: a planned comparison resolved to trees, the changed files
// with their line counts, and the raw libgit2 diff that the patch printer walks. The repository
// is only read, never changed; every library failure becomes `GitCommandFailed` carrying the
// library's message, and a failure gives no partial result.

#include <git2.h>

#include <functional>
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

// The changed file of the diff's delta `index` with its line counts, and the patch it was counted
// from; none for a delta kind that stands for no change.
struct DeltaEntry {
    model::RepoDiffEntry entry;
    git::PatchPtr patch;
};
Result<std::optional<DeltaEntry>> delta_entry(::git_diff* diff, std::size_t index);

// The changed files of a built diff in the library's delta order with their line totals; `each`
// sees every entry, with the index of its delta, before the next patch is made.
using EachEntry = std::function<Result<void>(std::size_t delta, const DeltaEntry& found)>;
Result<model::RepoDiffManifest> manifest_of(::git_diff* diff, const EachEntry& each = {});

// The changed files in the library's delta order with their line totals.
Result<model::RepoDiffManifest> diff_repo(git_repository* repo, const model::RepoDiffComparison& comparison,
                                          const model::RepoDiffOptions& options, const ConfigureDiff& configure = {});

// The number on a patch's first usable "similarity index " line, at most 100; 100 without one.
std::uint16_t similarity_from_patch_text(std::string_view patch_text);

}  // namespace qov_core::diff::git_diff
