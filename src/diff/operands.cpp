/*
 * Turns revision operands into endpoints, ranges and, for a diff, one comparison with its kind.
 * Where snapshot ids are given, an exact id is tried first and a legacy id at a range boundary is
 * refused before split_range may cut the text. The tagged forms parse without snapshot ids and
 * then rewrite the revisions as tag refs, so they check for an empty range side before parsing
 * fills it with HEAD.
 */
#include "diff/operands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/record_rules.hpp"
#include "artifact/snapshot.hpp"

namespace qov_core::diff::operands {

namespace {

constexpr std::string_view head = "HEAD";
constexpr std::string_view tag_prefix = "refs/tags/";

// Typed for the functions that return a ParsedComparison; the others call fail directly.
Result<ParsedComparison> invalid(std::string message) { return fail(ErrorCode::InvalidRequest, std::move(message)); }

// A slug that a new snapshot could no longer take: it holds adjacent dots or starts or ends with
// one, so it can be read as a range.
bool is_legacy_id(std::string_view id) {
    return artifact::require_slug(id).has_value() && !artifact::validate_snapshot_id_for_creation(id).has_value();
}

// Only an empty text becomes HEAD. A side that is just "+" is not empty and parses to a snapshot
// endpoint with an empty id.
Endpoint side_or_head(const std::string& text) {
    return text.empty() ? Endpoint::revision(std::string(head)) : Endpoint::parse(text);
}

// The endpoint of one operand that is not split: the exact snapshot, else its plain parse.
Endpoint whole_operand(std::string_view text, std::span<const std::string> snapshot_ids) {
    if (auto exact = exact_snapshot_endpoint(text, snapshot_ids)) return std::move(*exact);
    return Endpoint::parse(text);
}

// The first operand of a diff: an exact snapshot is never split; anything else is checked for
// legacy ambiguity first, then parsed.
Result<ParsedRevisionArg> first_operand(std::string_view text, std::span<const std::string> snapshot_ids) {
    if (auto exact = exact_snapshot_endpoint(text, snapshot_ids)) return ParsedRevisionArg{std::move(*exact), {}};
    QOV_TRY(reject_ambiguous_legacy_snapshot_range(text, snapshot_ids));
    return parse_revision_arg(text);
}

constexpr std::string_view tagged_needs_tag = "--tagged requires at least one tag operand";
constexpr std::string_view tagged_needs_both_sides = "--tagged requires both sides of a range to name a tag";

// Works on the sides as written, because parse_revision_arg would already have put HEAD in place
// of an empty one. "v1.." is caught here, while a plain "v1" is no range and passes.
bool range_with_empty_side(std::string_view text) {
    const auto split = split_range(text);
    return split && (split->left.empty() || split->right.empty());
}

}  // namespace

Endpoint Endpoint::parse(std::string_view text) {
    // Only a leading "+" marks a snapshot; in "a+b" it stays part of the revision text.
    if (text.starts_with('+')) return snapshot(std::string(text.substr(1)));
    return revision(std::string(text));
}

std::optional<RangeSplit> split_range(std::string_view text) {
    // Three dots are looked for before two, wherever they stand: "a...b" splits at index 1 into
    // "a" and "b", and "a..b...c" splits at the later "..." into "a..b" and "c".
    if (const auto at = text.find("..."); at != std::string_view::npos) {
        // The size test comes first so that "a...", which ends right after the dots, is split with
        // an empty right side and no character past the end is read.
        if (at + 3 == text.size() || text[at + 3] != '.') {
            return RangeSplit{std::string(text.substr(0, at)), std::string(text.substr(at + 3)), true};
        }
    }
    const auto at = text.find("..");
    if (at == std::string_view::npos) return std::nullopt;
    // A third dot here means the "..." branch has already turned this run down, as in "a....b".
    // Otherwise the first ".." cuts and later dots stay in the right side: "a..b..c" gives "a" and
    // "b..c".
    if (at + 2 < text.size() && text[at + 2] == '.') return std::nullopt;
    const auto left = text.substr(0, at);
    if (!left.empty() && left.back() == '.') return std::nullopt;
    return RangeSplit{std::string(left), std::string(text.substr(at + 2)), false};
}

ParsedRevisionArg parse_revision_arg(std::string_view text) {
    auto split = split_range(text);
    // Exactly one of single and range is set in the result. Callers test one and then dereference
    // the other, so this must stay true.
    if (!split) return ParsedRevisionArg{Endpoint::parse(text), {}};
    return ParsedRevisionArg{{}, Range{side_or_head(split->left), side_or_head(split->right), split->merge_base}};
}

// With "a..b" among the ids, "+a..b" is that snapshot; without it the same text would be cut into
// snapshot "a" and revision "b". A text without the "+" does not match, even if it equals an id.
std::optional<Endpoint> exact_snapshot_endpoint(std::string_view text, std::span<const std::string> snapshot_ids) {
    if (!text.starts_with('+')) return std::nullopt;
    const auto id = text.substr(1);
    if (std::ranges::find(snapshot_ids, id) == snapshot_ids.end()) return std::nullopt;
    return Endpoint::snapshot(std::string(id));
}

// For the id "v1." the operand "+v1...main" counts, as it starts with "+v1." and "..". split_range
// would cut the same text into "+v1" and "main" with a merge base, and that double reading is what
// the caller refuses.
bool legacy_id_participates_in_range(std::string_view text, std::string_view id) {
    for (const std::string_view dots : {std::string_view(".."), std::string_view("...")}) {
        if (text.starts_with(fmt::format("+{}{}", id, dots))) return true;
        if (text.ends_with(fmt::format("{}+{}", dots, id))) return true;
    }
    return false;
}

Result<void> reject_ambiguous_legacy_snapshot_range(std::string_view text, std::span<const std::string> snapshot_ids) {
    const std::string* chosen = nullptr;
    for (const std::string& id : snapshot_ids) {
        // Ids that could still be created today are skipped, so a snapshot "v1" does not keep
        // "+v1...main" from being read as a range.
        if (!is_legacy_id(id) || !legacy_id_participates_in_range(text, id)) continue;
        // Among the participating ids the longest names the operand best; the later one wins a tie.
        if (chosen == nullptr || id.size() >= chosen->size()) chosen = &id;
    }
    if (chosen == nullptr) return {};
    return fail(ErrorCode::InvalidRequest,
                fmt::format("snapshot id '{0}' is ambiguous as a revision-range endpoint; use '+{0}' standalone or "
                            "create a range-safe snapshot id without adjacent, leading, or trailing dots",
                            *chosen));
}

Result<ParsedRevisionArg> parse_revision_arg_with_snapshot_ids(std::string_view text,
                                                               std::span<const std::string> snapshot_ids) {
    return first_operand(text, snapshot_ids);
}

Result<ParsedComparison> lower_two_endpoints(Endpoint from, Endpoint to, bool cached, bool merge_base) {
    // A cached comparison has the index as one side, which leaves room for a single tree.
    if (cached) return invalid("--cached accepts at most one revision operand");
    return ParsedComparison{std::move(from), std::move(to), merge_base, 3};
}

Result<ParsedComparison> parse_comparison_with_snapshot_ids(std::span<const std::string> operands, bool cached,
                                                            bool merge_base,
                                                            std::span<const std::string> snapshot_ids) {
    if (operands.size() > 2) return invalid("diff accepts at most two revision operands");
    // Without operands both endpoints stay absent, even for kind 1, so that kind does not imply
    // that from is set. The merge base flag is kept only with cached, since kind 0 compares no
    // tree.
    if (operands.empty()) return ParsedComparison{{}, {}, cached && merge_base, static_cast<std::uint8_t>(cached ? 1 : 0)};

    auto first = QOV_TRY(first_operand(operands[0], snapshot_ids));
    if (operands.size() == 1) {
        if (first.range) {
            if (cached) return invalid("--cached does not accept a range operand");
            auto& range = *first.range;
            // Either source of the merge base is enough: "a...b" alone and "a..b" with the flag
            // give the same comparison.
            return ParsedComparison{std::move(range.left), std::move(range.right), merge_base || range.merge_base, 3};
        }
        return ParsedComparison{std::move(*first.single), {}, merge_base, static_cast<std::uint8_t>(cached ? 1 : 2)};
    }

    if (first.range) return invalid("a range operand cannot be combined with another revision");
    // first_operand has already run this check on the first operand, so only the second still
    // needs it.
    QOV_TRY(reject_ambiguous_legacy_snapshot_range(operands[1], snapshot_ids));
    return lower_two_endpoints(whole_operand(operands[0], snapshot_ids), whole_operand(operands[1], snapshot_ids),
                               cached, merge_base);
}

// Changes the endpoint in place and must run once for each: a second call would note
// "refs/tags/v1" as a tag and prefix it again. The tag is noted before the prefix is added, so
// tags holds the names as written.
Result<void> qualify_tag(Endpoint& endpoint, std::vector<std::string>& tags) {
    if (endpoint.is_snapshot()) {
        return fail(ErrorCode::InvalidRequest, "--tagged does not accept QOV '+'-prefixed operands");
    }
    if (std::ranges::find(tags, endpoint.text) == tags.end()) tags.push_back(endpoint.text);
    endpoint.text = fmt::format("{}{}", tag_prefix, endpoint.text);
    return {};
}

Result<TaggedComparison> parse_tagged_comparison(std::span<const std::string> operands, bool cached,
                                                 bool merge_base) {
    if (operands.empty()) return fail(ErrorCode::InvalidRequest, std::string(tagged_needs_tag));
    if (range_with_empty_side(operands[0])) return fail(ErrorCode::InvalidRequest, std::string(tagged_needs_both_sides));
    // With no ids given, a "+v1" still parses to a snapshot endpoint, which qualify_tag then
    // refuses.
    TaggedComparison out{QOV_TRY(parse_comparison_with_snapshot_ids(operands, cached, merge_base, {})), {}};
    // From goes before to, which sets the order of the tags: "v1..v2" notes v1, then v2, while
    // "v1..v1" notes v1 once.
    if (out.comparison.from) QOV_TRY(qualify_tag(*out.comparison.from, out.tags));
    if (out.comparison.to) QOV_TRY(qualify_tag(*out.comparison.to, out.tags));
    if (out.tags.empty()) return fail(ErrorCode::InvalidRequest, std::string(tagged_needs_tag));
    return out;
}

Result<TaggedRevisionArgs> parse_tagged_revision_args(std::span<const std::string> operands) {
    if (operands.empty()) return fail(ErrorCode::InvalidRequest, std::string(tagged_needs_tag));
    TaggedRevisionArgs out;
    // The operands share one tags list, so "v1..v2" followed by "v2" gives two args but only the
    // tags v1 and v2. The first operand refused ends the call, and nothing parsed before it is
    // returned.
    for (const std::string& operand : operands) {
        if (range_with_empty_side(operand)) {
            return fail(ErrorCode::InvalidRequest, std::string(tagged_needs_both_sides));
        }
        auto arg = parse_revision_arg(operand);
        if (arg.single) {
            QOV_TRY(qualify_tag(*arg.single, out.tags));
        } else {
            QOV_TRY(qualify_tag(arg.range->left, out.tags));
            QOV_TRY(qualify_tag(arg.range->right, out.tags));
        }
        out.args.push_back(std::move(arg));
    }
    return out;
}

}  // namespace qov_core::diff::operands
