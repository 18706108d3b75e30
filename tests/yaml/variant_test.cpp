/*
 * Checks how buffered YAML values are read as enums, both internally tagged ones and plain word
 * ones, and pins the exact wording of refusals. Most inputs start as a one-key record text that
 * value_of parses, handing the value under `v` to the reader being tested. Three tables drive
 * parameterized tests for tagged refusals, positional lengths and unit enums, while single tests
 * cover the accepted tagged forms and a repeated tag. In the length and unit tables an empty
 * message marks a row that must be accepted.
 */
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "yaml/strict.hpp"
#include "yaml/variant.hpp"
#include "yaml/word_enum.hpp"

#include "value_fixture.hpp"

namespace {

namespace yaml = qov_core::yaml;
using yaml::Value;

// Each row gives the enumerator, its YAML word and its index. Both spellings of input depend on
// this: `very_dark` and the integer key 2 must each read as VeryDark.
#define QOV_WORDS_Shade(V) V(Light, light, 0) V(Dark, dark, 1) V(VeryDark, very_dark, 2)
QOV_YAML_WORD_ENUM(Shade)

constexpr std::array<std::string_view, 2> two_words{"operation_baseline", "selected_root_result"};
// Order matters, because the reader reports a match as an index into this list: born_detached
// gives 1. The length matters too, since a refusal lists three words after "expected one of" but
// joins two with "or".
constexpr std::array<std::string_view, 3> three_words{"born_attached", "born_detached", "unborn_attached"};

using qov_yaml_test::value_of;

struct VariantRefusal {
    const char* name;
    // Must parse to a mapping that has the key `v`, as value_of dereferences the result of its
    // lookup.
    std::string text;  // a record whose key `v` holds the block
    bool three;        // read against the three words, else the two
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. A failing case is then printed by its name.
void PrintTo(const VariantRefusal& c, std::ostream* os) { *os << c.name; }

class InternallyTaggedRefusals : public testing::TestWithParam<VariantRefusal> {};

TEST_P(InternallyTaggedRefusals, NameTheFault) {
    const auto& c = GetParam();
    // The type name and the word list are chosen together, so a row's message must fit its flag:
    // wrong-type refusals quote the name, unknown-word refusals quote the list.
    const auto got = c.three ? yaml::read_internally_tagged(value_of(c.text), "AcceptedRootBaseV1", three_words)
                             : yaml::read_internally_tagged(value_of(c.text), "AcceptedMetadataSourceV1", two_words);
    // Fatal on purpose: reading error() from a result that holds a value would be undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
}

// Some rows fix which fault wins. In tagged_content_before_the_tag both the `!x` content and the
// word `nope` are wrong, and the tagged content is reported. An empty sequence counts as a missing
// `kind`, not as a wrong type. Row names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, InternallyTaggedRefusals,
    testing::Values(
        VariantRefusal{"unknown_of_two", "v: {kind: other}\n", false,
                       "unknown variant `other`, expected `operation_baseline` or `selected_root_result`"},
        VariantRefusal{"unknown_of_three", "v: {commit: c, kind: born}\n", true,
                       "unknown variant `born`, expected one of `born_attached`, `born_detached`, `unborn_attached`"},
        VariantRefusal{"tag_not_a_text", "v: {kind: 1}\n", false, "invalid type: integer `1`, expected variant identifier"},
        VariantRefusal{"no_tag", "v: {commit: c}\n", true, "missing field `kind`"},
        VariantRefusal{"tagged_content_deep_inside", "v: {kind: born_attached, commit: [a, !x b]}\n", true,
                       "untagged and internally tagged enums do not support enum input"},
        VariantRefusal{"tagged_content_before_the_tag", "v: {commit: !x c, kind: nope}\n", true,
                       "untagged and internally tagged enums do not support enum input"},
        VariantRefusal{"text_block", "v: born_attached\n", true,
                       "invalid type: string \"born_attached\", expected internally tagged enum AcceptedRootBaseV1"},
        VariantRefusal{"null_block", "v:\n", false,
                       "invalid type: unit value, expected internally tagged enum AcceptedMetadataSourceV1"},
        VariantRefusal{"tagged_block", "v: !t {kind: born_attached}\n", true,
                       "invalid type: enum, expected internally tagged enum AcceptedRootBaseV1"},
        VariantRefusal{"empty_sequence", "v: []\n", true, "missing field `kind`"},
        VariantRefusal{"sequence_of_unknown_word", "v: [nope, c]\n", true,
                       "unknown variant `nope`, expected one of `born_attached`, `born_detached`, `unborn_attached`"},
        VariantRefusal{"tagged_positional_field", "v: [born_attached, !x c]\n", true,
                       "untagged and internally tagged enums do not support enum input"}),
    [](const auto& info) { return std::string(info.param.name); });

// The `kind` entry sits between the two others, so the test shows that it is taken out without
// disturbing their order. The key written as `!!str x` comes back as plain `x`.
TEST(InternallyTagged, MappingFormKeepsEveryOtherEntryInOrder) {
    const auto got = yaml::read_internally_tagged(value_of("v: {commit: c, kind: born_detached, !!str x: 1}\n"),
                                                  "AcceptedRootBaseV1", three_words);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->index, 1u);
    EXPECT_FALSE(got->positional);
    yaml::Mapping expected;
    expected.push_back("commit", "c");
    expected.push_back("x", 1);
    EXPECT_EQ(got->entries, expected);
}

TEST(InternallyTagged, TagTwiceIsRefused) {
    // Only a tree built in memory can hold it: the strict reader refuses repeated keys.
    yaml::Mapping block;
    // Both words are known and another entry separates them, so the repeat is the only fault and
    // need not be adjacent to be found.
    block.push_back("kind", "born_attached");
    block.push_back("x", 1);
    block.push_back("kind", "born_detached");
    const auto got = yaml::read_internally_tagged(Value(block), "AcceptedRootBaseV1", three_words);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "duplicate field `kind`");
}

// A YAML tag on the value of `kind` is looked through, unlike one on the other content, which the
// refusal table expects to fail.
TEST(InternallyTagged, TagValueIsReadThroughItsTag) {
    const auto got = yaml::read_internally_tagged(value_of("v: {kind: !w selected_root_result}\n"),
                                                  "AcceptedMetadataSourceV1", two_words);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->index, 1u);
}

// The first item selects the variant and is dropped from items: `[born_attached, main, c]` gives
// index 0 and leaves `main` and `c`.
TEST(InternallyTagged, SequenceFormGivesTheFieldsInOrder) {
    const auto got =
        yaml::read_internally_tagged(value_of("v: [born_attached, main, c]\n"), "AcceptedRootBaseV1", three_words);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->index, 0u);
    EXPECT_TRUE(got->positional);
    EXPECT_EQ(got->items, (yaml::Sequence{"main", "c"}));
}

struct LengthCase {
    const char* name;
    std::size_t given;
    std::size_t fields;
    // Quoted only when too few items are given; the refusal for too many states just the count.
    std::string what;
    std::string message;  // empty: accepted
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class PositionalLength : public testing::TestWithParam<LengthCase> {};

// The same field count goes into the check and into the expectation text, so the number in the
// message agrees with the limit.
TEST_P(PositionalLength, NamesTheWantedCount) {
    const auto& c = GetParam();
    const auto got = yaml::check_positional_length(c.given, c.fields, yaml::positional_expectation(c.what, c.fields));
    if (c.message.empty()) {
        EXPECT_TRUE(got.has_value());
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.message);
    }
}

// With 1 given of 2, the message names the variant "with 2 elements"; with 4 given of 3, it says
// "3 elements in sequence". One field takes the singular "element", zero takes the plural. A unit
// variant has no fields, so even one extra item is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PositionalLength,
    testing::Values(
        LengthCase{"too_few_of_two", 1, 2, "struct variant AcceptedRootBaseV1::BornAttached",
                   "invalid length 1, expected struct variant AcceptedRootBaseV1::BornAttached with 2 elements"},
        LengthCase{"too_few_of_one", 0, 1, "struct variant AcceptedRootBaseV1::BornDetached",
                   "invalid length 0, expected struct variant AcceptedRootBaseV1::BornDetached with 1 element"},
        LengthCase{"too_many_of_one", 2, 1, "struct AcceptedAttachedCheckoutV1",
                   "invalid length 2, expected 1 element in sequence"},
        LengthCase{"too_many_of_three", 4, 3, "struct AcceptedIntegrationRefV1",
                   "invalid length 4, expected 3 elements in sequence"},
        LengthCase{"any_for_a_unit_variant", 1, 0, "struct variant AcceptedMetadataSourceV1::OperationBaseline",
                   "invalid length 1, expected 0 elements in sequence"},
        LengthCase{"exact", 2, 2, "struct variant AcceptedRootBaseV1::BornAttached", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnitCase {
    const char* name;
    std::string text;
    std::string message;  // empty: reads as `expected`
    // Refusal rows leave this at its default, since it is compared only when message is empty.
    Shade expected = Shade::Light;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class UnitEnumFromBuffered : public testing::TestWithParam<UnitCase> {};

// The accepting branch asserts before dereferencing the result, and streams the error text so that
// an unexpected refusal explains itself.
TEST_P(UnitEnumFromBuffered, ReadsWordOrOneKeyMap) {
    const auto& c = GetParam();
    const auto got = yaml::unit_enum_from_buffered<Shade>(value_of(c.text));
    if (c.message.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.expected);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.message);
    }
}

// A one-key map may name the variant by word or by index, and its content must be null or an empty
// map. Shade has three variants, so 2 is the last valid index, while 3 and -1 are refused with the
// range in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, UnitEnumFromBuffered,
    testing::Values(
        UnitCase{"word", "v: dark\n", "", Shade::Dark},
        UnitCase{"map_by_word_to_null", "v: {very_dark: ~}\n", "", Shade::VeryDark},
        UnitCase{"map_by_word_to_empty_map", "v: {dark: {}}\n", "", Shade::Dark},
        UnitCase{"map_by_position", "v: {2: ~}\n", "", Shade::VeryDark},
        UnitCase{"position_out_of_range", "v: {3: ~}\n", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        UnitCase{"negative_position", "v: {-1: ~}\n", "invalid value: integer `-1`, expected variant index 0 <= i < 3"},
        UnitCase{"unknown_word", "v: pale\n", "unknown variant `pale`, expected one of `light`, `dark`, `very_dark`"},
        UnitCase{"two_keys", "v: {dark: ~, light: ~}\n", "invalid value: map, expected map with a single key"},
        UnitCase{"content_not_unit", "v: {dark: 1}\n", "invalid type: integer `1`, expected unit variant"},
        UnitCase{"key_not_identifier", "v: {true: ~}\n", "invalid type: boolean `true`, expected variant identifier"},
        UnitCase{"not_word_or_map", "v: [dark]\n", "invalid type: sequence, expected string or map"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
