#pragma once

// The one grammar of revision operands, shared by the diff and the commit log. An operand is an
// endpoint ("+" and a snapshot id, or any other text as a Git revision) or a range of two
// endpoints joined by ".." or "...". The workspace's snapshot ids are known to the parser so that
// a snapshot id spelled with dots is not cut as a range, and an operand that an old dotted id
// would make ambiguous is refused rather than guessed. Pure: nothing here reads a file or a
// repository. Every refusal is InvalidRequest.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/result.hpp"

namespace qov_core::diff::operands {

// One side of a comparison: a revision text as written, or a snapshot id. Either may be empty.
struct Endpoint {
    enum class Kind : std::uint8_t { Revision, Snapshot };
    Kind kind = Kind::Revision;
    std::string text;

    static Endpoint revision(std::string text) { return {Kind::Revision, std::move(text)}; }
    static Endpoint snapshot(std::string id) { return {Kind::Snapshot, std::move(id)}; }
    // "+id" is a snapshot endpoint of "id" (possibly empty); any other text a revision.
    static Endpoint parse(std::string_view text);

    bool is_snapshot() const { return kind == Kind::Snapshot; }

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Range {
    Endpoint left;
    Endpoint right;
    bool merge_base = false;  // joined by "..."

    friend bool operator==(const Range&, const Range&) = default;
};

// A single endpoint, or a range.
struct ParsedRevisionArg {
    std::optional<Endpoint> single;
    std::optional<Range> range;

    friend bool operator==(const ParsedRevisionArg&, const ParsedRevisionArg&) = default;
};

// What one diff compares. Kind 0: index with working tree; 1: a tree with the index; 2: a tree
// with the working tree and index; 3: two trees.
struct ParsedComparison {
    std::optional<Endpoint> from;
    std::optional<Endpoint> to;
    bool merge_base = false;
    std::uint8_t kind = 0;

    friend bool operator==(const ParsedComparison&, const ParsedComparison&) = default;
};

// The two sides of a range operand as written, before endpoint parsing.
struct RangeSplit {
    std::string left;
    std::string right;
    bool merge_base = false;

    friend bool operator==(const RangeSplit&, const RangeSplit&) = default;
};

// The range split of an operand, or nothing when it is no range: the first "..." not followed
// by another "." splits with the merge base; else the first ".." that is neither followed by
// "." nor preceded by a left side ending in "." splits without it. So a....b is no range.
std::optional<RangeSplit> split_range(std::string_view text);

// A range's empty side becomes the revision "HEAD".
ParsedRevisionArg parse_revision_arg(std::string_view text);

// The snapshot endpoint when the text is "+" and exactly one of the ids.
std::optional<Endpoint> exact_snapshot_endpoint(std::string_view text, std::span<const std::string> snapshot_ids);

// Whether the operand uses the id as one side of a ".." or "..." range.
bool legacy_id_participates_in_range(std::string_view text, std::string_view id);

// Refuses an operand in which a legacy snapshot id (a slug with adjacent, leading or trailing
// dots) stands at a range boundary, naming the longest such id.
Result<void> reject_ambiguous_legacy_snapshot_range(std::string_view text, std::span<const std::string> snapshot_ids);

Result<ParsedRevisionArg> parse_revision_arg_with_snapshot_ids(std::string_view text,
                                                               std::span<const std::string> snapshot_ids);

// The comparison of a diff from its revision operands (at most two; a range only alone).
Result<ParsedComparison> parse_comparison_with_snapshot_ids(std::span<const std::string> operands, bool cached,
                                                            bool merge_base,
                                                            std::span<const std::string> snapshot_ids);

Result<ParsedComparison> lower_two_endpoints(Endpoint from, Endpoint to, bool cached, bool merge_base);

// Turns a revision endpoint into "refs/tags/<text>" and notes the tag once; refuses a snapshot.
Result<void> qualify_tag(Endpoint& endpoint, std::vector<std::string>& tags);

struct TaggedComparison {
    ParsedComparison comparison;
    std::vector<std::string> tags;  // each once, in the order first met
};

Result<TaggedComparison> parse_tagged_comparison(std::span<const std::string> operands, bool cached,
                                                 bool merge_base);

struct TaggedRevisionArgs {
    std::vector<ParsedRevisionArg> args;
    std::vector<std::string> tags;
};

Result<TaggedRevisionArgs> parse_tagged_revision_args(std::span<const std::string> operands);

}  // namespace qov_core::diff::operands
