#pragma once

// The bytes a Git-style diff prints for one changed file of one repository, as a patch or in raw
// form. The repository's diff is run again limited to the file's own paths (matched exactly,
// never as patterns), printed by the library, and each line is rewritten so that paths read as
// workspace paths and every line can carry the caller's line prefix. No partial bytes are given
// on failure.

#include <git2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff/render/options.hpp"
#include "git/diff_service_records.hpp"
#include "git/diff_witness.hpp"
#include "git/git2_handles.hpp"
#include "model/result.hpp"

namespace qov_core::diff::render::patch {

using options::RenderOptions;

Result<std::string> render_entry(git_repository* repo, const model::RepoDiffComparison& comparison,
                                 const model::RepoDiffOptions& diff_options, const model::RepoDiffEntry& entry,
                                 const RenderOptions& render);

Result<std::string> render_raw_entry(git_repository* repo, const model::RepoDiffComparison& comparison,
                                     const model::RepoDiffOptions& diff_options, const model::RepoDiffEntry& entry,
                                     const RenderOptions& render);

// Many planned files of one repository rendered from one diff of all their exact paths, so that the
// repository is read once, not once per file; each file is first checked against the diff as it
// is now. Bytes are those `render_entry` or `render_raw_entry` gives for the file.
class PlannedRendering {
public:
    static Result<PlannedRendering> open(git_repository* repo, const model::RepoDiffComparison& comparison,
                                         const model::RepoDiffOptions& diff_options,
                                         const std::vector<model::RepoDiffEntry>& entries, const RenderOptions& render,
                                         bool raw);

    // The file's bytes, or, when the diff no longer shows the planned change, why not: "no longer
    // differs" or "no longer matches the planned diff".
    struct Outcome {
        std::string bytes;
        std::optional<std::string_view> stale;
    };
    Result<Outcome> render(const model::RepoDiffEntry& planned) const;

private:
    PlannedRendering() = default;

    git::DiffPtr diff_;
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::size_t> deltas_;
    RenderOptions render_;
    bool raw_ = false;
    std::vector<std::string> raw_lines_;  // the raw text of each delta, when raw
};

// A repository's changed files planned from one diff, and, where that same diff can also give
// the bytes `PlannedRendering` would give for each file, those bytes with the witness of what the
// diff read: while the witness holds, a second diff would show the same files, so the producer
// has no need to make one.
struct PlannedBytes {
    std::vector<std::string> bytes;  // one per manifest entry, in its order
    git_diff::ReadWitness witness;
};
struct PlannedDiff {
    model::RepoDiffManifest manifest;  // exactly what `git_diff::diff_repo` gives
    std::optional<PlannedBytes> rendered;
};

// What `git_diff::diff_repo` gives, with a large diff's line counts made side by side.
Result<model::RepoDiffManifest> plan_without_bytes(git_repository* repo, const model::RepoDiffComparison& comparison,
                                                   const model::RepoDiffOptions& diff_options);

Result<PlannedDiff> plan_and_render(git_repository* repo, const model::RepoDiffComparison& comparison,
                                    const model::RepoDiffOptions& diff_options, const RenderOptions& render,
                                    bool raw);

// Makes a diff limited to entry paths match them as exact paths, never as patterns, so that a file
// named "*.txt" or "a[1].txt" never pulls in the files its name would match.
void match_exact_paths(git_diff_options& options);

// The old path, then the new path when it differs.
std::vector<std::string> entry_pathspecs(const model::RepoDiffEntry& entry);

// Appends one printed patch line (`origin` as the library gives it).
void emit_line(std::string& out, char origin, std::string_view content, std::string_view scope_path,
               const std::optional<std::string>& line_prefix);

// Appends one raw-format line: the status part and its path fields, each path under the scope.
void emit_raw_fields(std::string& out, std::string_view status, const std::vector<std::string_view>& fields,
                     bool had_newline, std::string_view scope_path, const std::optional<std::string>& line_prefix,
                     bool nul_terminated);

// Appends one raw-format line as printed text: the status part, a tab and tab-separated paths.
void emit_raw_line(std::string& out, std::string_view line, std::string_view scope_path,
                   const std::optional<std::string>& line_prefix, bool nul_terminated);

// The lines of a text, each keeping its "\n"; a last piece without one is a line too.
std::vector<std::string_view> split_inclusive_nl(std::string_view text);

}  // namespace qov_core::diff::render::patch
