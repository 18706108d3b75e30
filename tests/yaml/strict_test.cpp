/*
 * Feeds whole documents to the strict reader and compares either the complete error (kind, line,
 * column and detail) or the complete value tree. Small builders make the long and deep inputs, and
 * two tables carry the refused and the accepted documents. Several limits are pinned from both
 * sides, such as 127 nested sequences accepted and 128 refused. A last test sends a tree through
 * the writer and back to show that quoting survives.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "yaml/emit.hpp"
#include "yaml/strict.hpp"

namespace {

using qov_core::yaml::emit;
using qov_core::yaml::Mapping;
using qov_core::yaml::Null;
using qov_core::yaml::parse_strict_yaml;
using qov_core::yaml::Sequence;
using qov_core::yaml::StrictYamlError;
using qov_core::yaml::StrictYamlErrorKind;
using qov_core::yaml::Value;
using StrictKind = StrictYamlErrorKind;

// Builds an expected root mapping, with entries pushed in the order given. Elements of an
// initializer list are const, so each key and value is copied rather than moved.
Value strict_map(std::initializer_list<std::pair<Value, Value>> entries) {
    Mapping m;
    for (const auto& [k, v] : entries) m.push_back(k, v);
    return Value(std::move(m));
}

// "a: " followed by `levels` nested flow sequences: the root mapping and `levels` more.
std::string nested(std::size_t levels) {
    return "a: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

// A mapping of `keys` text keys k00, k01, ... (one a line, each with the value 1), then `tail`:
// long enough that its keys are looked up by text rather than one by one.
std::string long_map(int keys, const std::string& tail) {
    std::string text;
    // Padding keeps names at three characters up to 99 keys, so 7 gives `k07` and 12 gives `k12`.
    // That fixes the column where a value starts at 5, which the error rows rely on.
    for (int i = 0; i < keys; ++i) text += (i < 10 ? "k0" : "k") + std::to_string(i) + ": 1\n";
    return text + tail;
}

// The name becomes the test's parameter name, so it must be unique in its table and hold only
// letters, digits and underscores. The text is a std::string because some rows compute it.
struct ErrorCase {
    const char* name;
    std::string text;
    StrictYamlError expected;
};

}  // namespace

namespace qov_core::yaml {
// GoogleTest finds a printer by argument-dependent lookup, so this has to stand in the namespace
// of the error type and not in the unnamed one. An absent line or column prints as "none", which
// keeps it distinct from column 0.
void PrintTo(const StrictYamlError& e, std::ostream* os) {
    *os << "kind " << static_cast<int>(e.kind) << " line " << (e.line ? std::to_string(*e.line) : "none") << " column "
        << (e.column ? std::to_string(*e.column) : "none") << " \"" << e.detail << "\"";
}
}  // namespace qov_core::yaml

namespace {

// Prints just the name; without it a failure would show the case as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Shorthand for an error that has a position. Lines count from 1 and columns from 0, so the value
// in `a: 3` on the third line is at (3, 3).
StrictYamlError at(StrictKind kind, std::uint64_t line, std::uint64_t column, std::string detail) {
    return StrictYamlError{kind, line, column, std::move(detail)};
}

class StrictYamlErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(StrictYamlErrors, RefusesWithKindDetailAndPosition) {
    const auto& c = GetParam();
    const auto got = parse_strict_yaml(c.text);
    // The error may be asked for only when there is no value, so an accepted document must end the
    // test here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
}

// Rows fix which fault wins and where it is placed. Encoding faults beat earlier ones and carry a
// byte index instead of a position: index 14 comes after two lines of 5 bytes and the 4 bytes `b:
// x`. A repeated key is reported where its value is completed, so `a: {b: 2}` gives column 8, the
// closing brace. Keys collide as typed values, hence 0x10 meets 16. In nested(128) the opening
// brackets fill columns 3 to 130, and the last one breaks the bound.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictYamlErrors,
    testing::Values(
        ErrorCase{"bad_utf8_has_no_position", "a: \xff\n",
                  StrictYamlError{StrictKind::InvalidEncoding, std::nullopt, std::nullopt,
                                  "invalid utf-8 sequence of 1 bytes from index 3"}},
        ErrorCase{"truncated_utf8", "a: \xc3",
                  StrictYamlError{StrictKind::InvalidEncoding, std::nullopt, std::nullopt,
                                  "incomplete utf-8 byte sequence from index 3"}},
        // The reader stops at its first fault, yet an encoding fault further on is the one given.
        ErrorCase{"bad_utf8_after_a_syntax_error", "a: [1, 2\nb: \xed\xa0\x80\n",
                  StrictYamlError{StrictKind::InvalidEncoding, std::nullopt, std::nullopt,
                                  "invalid utf-8 sequence of 1 bytes from index 12"}},
        ErrorCase{"bad_utf8_after_a_repeated_key", "a: 1\na: 2\nb: x\xc0\x80\n",
                  StrictYamlError{StrictKind::InvalidEncoding, std::nullopt, std::nullopt,
                                  "invalid utf-8 sequence of 1 bytes from index 14"}},
        ErrorCase{"bad_utf8_after_an_alias", "a: 1\nb: *x\nc: \xf4\x90\x80\x80\n",
                  StrictYamlError{StrictKind::InvalidEncoding, std::nullopt, std::nullopt,
                                  "invalid utf-8 sequence of 1 bytes from index 14"}},
        ErrorCase{"truncated_utf8_after_a_control_character", "a: \x01\nb: \xf0\x9f\x98",
                  StrictYamlError{StrictKind::InvalidEncoding, std::nullopt, std::nullopt,
                                  "incomplete utf-8 byte sequence from index 8"}},
        ErrorCase{"control_character_in_valid_utf8", "a: \x01\n",
                  StrictYamlError{StrictKind::InvalidSyntax, std::nullopt, std::nullopt,
                                  "control characters are not allowed: #1 at position 3"}},
        ErrorCase{"parser_failure", "a: [1, 2\n",
                  at(StrictKind::InvalidSyntax, 2, 0, "did not find expected ',' or ']'")},
        ErrorCase{"tagged_integer_that_is_not_one", "a: 1\nb: !!int 012\n",
                  at(StrictKind::InvalidSyntax, 2, 3, "invalid explicitly tagged integer")},
        ErrorCase{"tagged_null_on_empty", "a: !!null\n", at(StrictKind::InvalidSyntax, 1, 3, "invalid explicitly tagged null")},
        ErrorCase{"one_level_beyond_the_bound", nested(128),
                  at(StrictKind::InvalidSyntax, 1, 130, "recursion limit exceeded")},
        ErrorCase{"second_document", "a: 1\n---\nb: 2\n",
                  at(StrictKind::MultipleDocuments, 2, 0, "multiple YAML documents are forbidden")},
        ErrorCase{"second_document_after_end_marker", "a: 1\n...\n---\nb: 2\n",
                  at(StrictKind::MultipleDocuments, 3, 0, "multiple YAML documents are forbidden")},
        ErrorCase{"empty_file", "", at(StrictKind::RootNotMapping, 1, 0, "document root is not a mapping")},
        ErrorCase{"comment_only", "# nothing here\n", at(StrictKind::RootNotMapping, 2, 0, "document root is not a mapping")},
        ErrorCase{"document_start_only", "\n---\n", at(StrictKind::RootNotMapping, 2, 0, "document root is not a mapping")},
        ErrorCase{"scalar_root", "x\n", at(StrictKind::RootNotMapping, 1, 0, "document root is not a mapping")},
        ErrorCase{"sequence_root", "- a\n", at(StrictKind::RootNotMapping, 1, 0, "document root is not a mapping")},
        ErrorCase{"locally_tagged_root", "!t\na: 1\n", at(StrictKind::RootNotMapping, 1, 0, "document root is not a mapping")},
        ErrorCase{"core_map_tagged_root", "--- !!map\na: 1\n",
                  at(StrictKind::RootNotMapping, 1, 0, "document root is not a mapping")},
        ErrorCase{"repeated_key_completed_by_scalar", "a: 1\nb: 2\na: 3\n",
                  at(StrictKind::DuplicateKey, 3, 3, "duplicate mapping key")},
        ErrorCase{"repeated_key_completed_by_collection_end", "a: 1\na: {b: 2}\n",
                  at(StrictKind::DuplicateKey, 2, 8, "duplicate mapping key")},
        ErrorCase{"true_and_True_collide", "true: 1\nTrue: 2\n", at(StrictKind::DuplicateKey, 2, 6, "duplicate mapping key")},
        ErrorCase{"null_and_tilde_collide", "null: 1\n~: 2\n", at(StrictKind::DuplicateKey, 2, 3, "duplicate mapping key")},
        ErrorCase{"hex_and_decimal_collide", "0x10: 1\n16: 2\n", at(StrictKind::DuplicateKey, 2, 4, "duplicate mapping key")},
        ErrorCase{"repeated_key_in_nested_map", "a:\n  b: 1\n  b: 2\n", at(StrictKind::DuplicateKey, 3, 5, "duplicate mapping key")},
        ErrorCase{"long_map_repeats_its_first_key", long_map(20, "k00: x\n"),
                  at(StrictKind::DuplicateKey, 21, 5, "duplicate mapping key")},
        ErrorCase{"long_map_repeats_a_key_given_after_the_first_sixteen", long_map(20, "k18: x\n"),
                  at(StrictKind::DuplicateKey, 21, 5, "duplicate mapping key")},
        ErrorCase{"seventeenth_key_repeats_the_sixteenth", long_map(16, "k15: x\n"),
                  at(StrictKind::DuplicateKey, 17, 5, "duplicate mapping key")},
        ErrorCase{"long_map_repeats_an_integer_key", "1: a\n" + long_map(20, "0x1: b\n"),
                  at(StrictKind::DuplicateKey, 22, 5, "duplicate mapping key")},
        ErrorCase{"anchor_before_later_syntax_error", "a: &x 1\nb: [\n",
                  at(StrictKind::Anchor, 1, 3, "YAML anchors are forbidden")},
        ErrorCase{"anchored_collection", "a: &x [1]\n", at(StrictKind::Anchor, 1, 3, "YAML anchors are forbidden")},
        ErrorCase{"alias", "a: 1\nb: *x\n", at(StrictKind::Alias, 2, 3, "YAML aliases are forbidden")},
        ErrorCase{"plain_merge_key", "a: 1\n<<: {b: 2}\n", at(StrictKind::MergeKey, 2, 0, "YAML merge keys are forbidden")},
        ErrorCase{"core_merge_tagged_key", "!!merge x: 1\n", at(StrictKind::MergeKey, 1, 0, "YAML merge keys are forbidden")}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of ErrorCase for documents that must be accepted. The name follows the same rules,
// as it also becomes the test's parameter name.
struct StrictReadCase {
    const char* name;
    std::string text;
    Value expected;
};

void PrintTo(const StrictReadCase& c, std::ostream* os) { *os << c.name; }

class StrictYamlReads : public testing::TestWithParam<StrictReadCase> {};

TEST_P(StrictYamlReads, BuildsTheTypedTree) {
    const auto& c = GetParam();
    const auto got = parse_strict_yaml(c.text);
    // The streamed detail is evaluated only if the assertion fails, so error() is not touched on a
    // good result.
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(*got, c.expected);
}

// Rows cover what must not be refused or merged. The keys 1, 1.0 and '1' differ in kind and stay
// three entries. `<<` is a merge key only when plain and in key position; quoted, or as a value or
// item, it is ordinary text. Core scalar tags are used up by the typing, so `!!int '12'` leaves a
// bare 12, while `!!map` on a collection and the local `!n` stay as wrappers.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictYamlReads,
    testing::Values(
        StrictReadCase{"entries_in_document_order", "b: 1\na: [x, 'true', ~]\n",
                       strict_map({{"b", 1}, {"a", Value(Sequence{"x", "true", Null{}})}})},
        StrictReadCase{"integer_float_and_text_keys_differ", "1: a\n1.0: b\n'1': c\n", strict_map({{1, "a"}, {1.0, "b"}, {"1", "c"}})},
        StrictReadCase{"quoted_merge_key_is_a_key", "'<<': x\n", strict_map({{"<<", "x"}})},
        StrictReadCase{"merge_word_as_value_and_item", "a: <<\nb: [<<]\n", strict_map({{"a", "<<"}, {"b", Value(Sequence{"<<"})}})},
        StrictReadCase{"local_tag_kept", "a: !n 12\n", strict_map({{"a", Value::tagged("!n", 12)}})},
        StrictReadCase{"tagged_collection_kept", "a: !!map {b: 1}\n",
                       strict_map({{"a", Value::tagged("tag:yaml.org,2002:map", strict_map({{"b", 1}}))}})},
        StrictReadCase{"core_tags_typed", "a: !!int '12'\nb: !!str 12\nc: !!binary aGk=\n",
                       strict_map({{"a", 12}, {"b", "12"}, {"c", "aGk="}})},
        StrictReadCase{"underflow_is_a_float", "a: 1e-400\n", strict_map({{"a", 0.0}})},
        StrictReadCase{"the_bound_itself", nested(127), [] {
                           // Builds the tree from the inside out: the empty sequence is the
                           // innermost level, and the loop wraps it for i = 1 to 126, giving 127
                           // sequences. The root mapping adds one level more, the deepest input
                           // that is accepted.
                           Value v = Sequence{};
                           for (int i = 1; i < 127; ++i) v = Value(Sequence{std::move(v)});
                           return strict_map({{"a", std::move(v)}});
                       }()},
        StrictReadCase{"explicit_document_markers", "---\na: 1\n...\n", strict_map({{"a", 1}})},
        StrictReadCase{"long_map_keeps_text_and_integer_keys_apart", long_map(20, "'1': a\n1: b\n"), [] {
                           // Rebuilds the entries of long_map(20, ...) with the same padding rule,
                           // so a change to the key names there has to be repeated here.
                           Mapping m;
                           for (int i = 0; i < 20; ++i) m.push_back((i < 10 ? "k0" : "k") + std::to_string(i), 1);
                           // The text key "1" and the integer key 1 must both survive in a map
                           // long enough for lookup by text.
                           m.push_back("1", "a");
                           m.push_back(1, "b");
                           return Value(std::move(m));
                       }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads, writes and reads again, expecting the same text and the same tree.
TEST(StrictYamlRoundTrip, QuotedMergeKeyAndQuotedNullRewriteToEqualText) {
    // Dropping the quotes would change the first two scalars: `<<` would be refused as a merge key
    // and `null` would become a null. Plain `012` would still read as text, yet the writer is
    // expected to quote it too.
    const std::string text = "'<<': 'null'\na: '012'\n";
    const auto read = parse_strict_yaml(text);
    ASSERT_TRUE(read.has_value()) << read.error().detail;
    EXPECT_EQ(*read, strict_map({{"<<", "null"}, {"a", "012"}}));
    const auto written = emit(*read);
    // Writing can fail as well, so the result is checked before the dereferences below.
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, text);
    // Compares the two results whole, so a failed second read would count as a difference.
    EXPECT_EQ(parse_strict_yaml(*written), read);
}

}  // namespace
