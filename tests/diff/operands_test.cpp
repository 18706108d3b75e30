/*
 * Checks how the revision operands of a diff are parsed, from splitting one text at its dots up to
 * whole comparisons of one or two endpoints. Texts starting with "+" name snapshots and others
 * name revisions; lists of known snapshot ids decide when a dotted "+" text is too ambiguous to
 * split. The tagged parsers at the end follow stricter rules: they turn names into full tag refs
 * and also return the tags used. Refusals are compared by their exact text, so a changed message
 * has to be changed here too.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diff/operands.hpp"
#include "support/model_error_print.hpp"

namespace {

using namespace qov_core::diff::operands;
using qov_core::ErrorCode;
using Strings = std::vector<std::string>;

Endpoint rev(std::string text) { return Endpoint::revision(std::move(text)); }
Endpoint snap(std::string id) { return Endpoint::snapshot(std::move(id)); }

// Builds the full refusal, which names the id without its "+" and then suggests the "+" form.
std::string ambiguous(const std::string& id) {
    return "snapshot id '" + id + "' is ambiguous as a revision-range endpoint; use '+" + id +
           "' standalone or create a range-safe snapshot id without adjacent, leading, or trailing dots";
}

// Three dots are tried before two, and the flag in the result is true for three. The first ".."
// wins, so "a..b..c" splits into "a" and "b..c", while a run of four dots is no range at all.
TEST(SplitRange, FindsRangesTheWayGitReadsThem) {
    struct Case {
        const char* text;
        std::optional<RangeSplit> split;
    };
    const Case cases[] = {
        {"a...b", RangeSplit{"a", "b", true}},
        {"a..b", RangeSplit{"a", "b", false}},
        {"a..b..c", RangeSplit{"a", "b..c", false}},
        {"...b", RangeSplit{"", "b", true}},
        {"a..", RangeSplit{"a", "", false}},
        {"a...", RangeSplit{"a", "", true}},
        {"a....b", std::nullopt},
        {"a.b", std::nullopt},
        {"main", std::nullopt},
        {"", std::nullopt},
        // A "..." followed by "." is no merge-base split; the ".." search then meets the same run.
        {"a....", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_range(c.text), c.split) << c.text;
}

TEST(ParseRevisionArg, EmptySidesMeanHeadAndPlusMeansSnapshot) {
    EXPECT_EQ(parse_revision_arg("...b"), (ParsedRevisionArg{{}, Range{rev("HEAD"), rev("b"), true}}));
    EXPECT_EQ(parse_revision_arg("a.."), (ParsedRevisionArg{{}, Range{rev("a"), rev("HEAD"), false}}));
    EXPECT_EQ(parse_revision_arg("+s1..+s2"), (ParsedRevisionArg{{}, Range{snap("s1"), snap("s2"), false}}));
    // A lone "+" is a snapshot with an empty id, and empty text stays a revision with an empty
    // name. HEAD stands in just for the empty side of a range.
    EXPECT_EQ(parse_revision_arg("+"), (ParsedRevisionArg{snap(""), {}}));
    EXPECT_EQ(parse_revision_arg(""), (ParsedRevisionArg{rev(""), {}}));
}

// One row of the table. When expected is set the parse must succeed and error is ignored;
// otherwise error is the exact refusal.
struct ComparisonCase {
    const char* name;
    Strings operands;
    bool cached;
    bool merge_base;
    Strings ids;
    std::optional<ParsedComparison> expected;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of dumping
// the bytes of the struct.
void PrintTo(const ComparisonCase& c, std::ostream* os) { *os << c.name; }

// Snapshot ids whose dots can be mistaken for a range. "a..b" is also the start of "a..b..c",
// which is what tests that the longest match is named.
const Strings legacy = {"a..b", "a..b..c", "rel..2", "v1"};

// The defaults let a row name just the flags it changes, as in {.ids = legacy}.
struct Flags {
    bool cached = false;
    bool merge_base = false;
    Strings ids = {};
};

ComparisonCase parses(const char* name, Strings operands, ParsedComparison expected, Flags flags = {}) {
    return {name, std::move(operands), flags.cached, flags.merge_base, std::move(flags.ids), std::move(expected), ""};
}

ComparisonCase refuses(const char* name, Strings operands, std::string error, Flags flags = {}) {
    return {name, std::move(operands), flags.cached, flags.merge_base, std::move(flags.ids), std::nullopt,
            std::move(error)};
}

class ParseComparison : public testing::TestWithParam<ComparisonCase> {};

// The ids are passed in as data, so the same operand can parse in one row and be refused in
// another.
TEST_P(ParseComparison, Table) {
    const auto& c = GetParam();
    const auto got = parse_comparison_with_snapshot_ids(c.operands, c.cached, c.merge_base, c.ids);
    if (c.expected) {
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        EXPECT_EQ(*got, *c.expected);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), qov_core::ModelError(ErrorCode::InvalidRequest, c.error));
    }
}

// The last number in an expected result follows the shape of the comparison: 0 for no operand, 1
// whenever cached is set, 2 for one endpoint, 3 for two. The merge-base flag turns "a..b" into a
// merge-base comparison but has no effect on cached without a revision. "+rel..2..main" splits at
// its first ".." while no ids are known, giving snapshot "rel" and revision "2..main"; once
// "rel..2" is a known id the same text is refused. With two operands the second is not split, so
// "a..b" stays one revision there, whereas a range in first place is refused.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseComparison,
    testing::Values(
        parses("nothing", {}, {{}, {}, false, 0}),
        parses("cached_alone", {}, {{}, {}, true, 1}, {.cached = true, .merge_base = true}),
        parses("one_revision", {"main"}, {rev("main"), {}, false, 2}),
        parses("one_revision_cached", {"main"}, {rev("main"), {}, false, 1}, {.cached = true}),
        parses("merge_base_range", {"a...b"}, {rev("a"), rev("b"), true, 3}),
        parses("plain_range_request_merge_base", {"a..b"}, {rev("a"), rev("b"), true, 3}, {.merge_base = true}),
        parses("range_right_keeps_dots", {"a..b..c"}, {rev("a"), rev("b..c"), false, 3}),
        parses("four_dots_is_a_revision", {"a....b"}, {rev("a....b"), {}, false, 2}),
        parses("empty_left_is_head", {"...b"}, {rev("HEAD"), rev("b"), true, 3}),
        parses("empty_right_is_head", {"a.."}, {rev("a"), rev("HEAD"), false, 3}),
        parses("plus_alone", {"+"}, {snap(""), {}, false, 2}),
        parses("two_operands", {"c", "a..b"}, {rev("c"), rev("a..b"), false, 3}),
        parses("legacy_id_alone", {"+rel..2"}, {snap("rel..2"), {}, false, 2}, {.ids = legacy}),
        parses("legacy_id_second_alone", {"main", "+rel..2"}, {rev("main"), snap("rel..2"), false, 3},
               {.ids = legacy}),
        parses("snapshot_range", {"+v1..+v1"}, {snap("v1"), snap("v1"), false, 3}, {.ids = legacy}),
        parses("unknown_legacy_spelling_is_parsed", {"+rel..2..main"}, {snap("rel"), rev("2..main"), false, 3}),
        refuses("legacy_id_as_left_side", {"+rel..2..main"}, ambiguous("rel..2"), {.ids = legacy}),
        refuses("legacy_id_as_right_side", {"main..+rel..2"}, ambiguous("rel..2"), {.ids = legacy}),
        refuses("longest_legacy_id_named", {"+a..b..c..HEAD"}, ambiguous("a..b..c"), {.ids = legacy}),
        refuses("legacy_second_operand_checked", {"main", "+rel..2...x"}, ambiguous("rel..2"), {.ids = legacy}),
        refuses("three_operands", {"a", "b", "c"}, "diff accepts at most two revision operands"),
        refuses("cached_range", {"a..b"}, "--cached does not accept a range operand", {.cached = true}),
        refuses("cached_two", {"a", "b"}, "--cached accepts at most one revision operand", {.cached = true}),
        refuses("range_then_revision", {"a..b", "c"}, "a range operand cannot be combined with another revision")));

// The whole text after "+" is compared with the ids before any split, so "+a..b" is that snapshot.
// With "...main" behind it the id could also be read as a range, and the call is refused.
TEST(ParseRevisionArgWithSnapshotIds, ExactIdIsNeverSplit) {
    const auto exact = parse_revision_arg_with_snapshot_ids("+a..b", legacy);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, (ParsedRevisionArg{snap("a..b"), {}}));
    const auto refused = parse_revision_arg_with_snapshot_ids("+a..b...main", legacy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, ambiguous("a..b"));
    // An id that fails the slug rules takes no part in the ambiguity check.
    const Strings odd = {"bad id.."};
    // If this id counted, the text would read as the id followed by "..x" and be refused.
    EXPECT_TRUE(parse_revision_arg_with_snapshot_ids("+bad id....x", odd).has_value());
}

TEST(ParseTaggedComparison, QualifiesTagsAndRefusesWhatIsNoTag) {
    // Names become full refs such as refs/tags/beta, so a branch with the same name cannot be
    // picked instead.
    const auto one = parse_tagged_comparison(Strings{"beta"}, false, false);
    ASSERT_TRUE(one.has_value()) << one.error().debug();
    EXPECT_EQ(one->comparison, (ParsedComparison{rev("refs/tags/beta"), {}, false, 2}));
    EXPECT_EQ(one->tags, Strings{"beta"});

    const auto same = parse_tagged_comparison(Strings{"beta..beta"}, false, false);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->comparison, (ParsedComparison{rev("refs/tags/beta"), rev("refs/tags/beta"), false, 3}));
    // Both endpoints are kept, but a tag used twice is listed once.
    EXPECT_EQ(same->tags, Strings{"beta"});

    const auto two = parse_tagged_comparison(Strings{"v2", "v1"}, false, true);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->comparison, (ParsedComparison{rev("refs/tags/v2"), rev("refs/tags/v1"), true, 3}));
    EXPECT_EQ(two->tags, (Strings{"v2", "v1"}));

    // Unlike the plain parser, an empty side does not mean HEAD here: "beta.." and "...beta" are
    // refused because each side must name a tag. The limits on the number of operands and on
    // cached keep their usual messages.
    const struct {
        Strings operands;
        bool cached;
        const char* error;
    } refusals[] = {
        {{}, false, "--tagged requires at least one tag operand"},
        {{"+snap"}, false, "--tagged does not accept QOV '+'-prefixed operands"},
        {{"+"}, false, "--tagged does not accept QOV '+'-prefixed operands"},
        {{"beta.."}, false, "--tagged requires both sides of a range to name a tag"},
        {{"...beta"}, false, "--tagged requires both sides of a range to name a tag"},
        {{"a", "b"}, true, "--cached accepts at most one revision operand"},
        {{"a", "b", "c"}, false, "diff accepts at most two revision operands"},
    };
    for (const auto& r : refusals) {
        const auto got = parse_tagged_comparison(r.operands, r.cached, false);
        ASSERT_FALSE(got.has_value()) << r.error;
        EXPECT_EQ(got.error(), qov_core::ModelError(ErrorCode::InvalidRequest, r.error));
    }
}

TEST(ParseTaggedRevisionArgs, QualifiesEverySideInOrder) {
    // This parser returns one entry per operand and sets no limit of two, so a range may stand
    // beside single tags.
    const auto got = parse_tagged_revision_args(Strings{"v2..v1", "v3", "v1"});
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->args, (std::vector<ParsedRevisionArg>{
                             {{}, Range{rev("refs/tags/v2"), rev("refs/tags/v1"), false}},
                             {rev("refs/tags/v3"), {}},
                             {rev("refs/tags/v1"), {}},
                         }));
    // Tags are listed in order of first use, left side before right; the final "v1" was already
    // seen in the range and is not repeated.
    EXPECT_EQ(got->tags, (Strings{"v2", "v1", "v3"}));

    // A valid first operand does not save the call: one bad operand refuses the whole list, and
    // the "+" check covers the right side of a range as well.
    for (const auto& [operands, error] : std::vector<std::pair<Strings, std::string>>{
             {{}, "--tagged requires at least one tag operand"},
             {{"v1", "v2..."}, "--tagged requires both sides of a range to name a tag"},
             {{"v1", "v2..+s"}, "--tagged does not accept QOV '+'-prefixed operands"},
         }) {
        const auto refused = parse_tagged_revision_args(operands);
        ASSERT_FALSE(refused.has_value()) << error;
        EXPECT_EQ(refused.error().message, error);
    }
}

}  // namespace
