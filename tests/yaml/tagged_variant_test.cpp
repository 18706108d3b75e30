// Variant blocks held as std::variant records, positional records, and the word forms of
// enumeration fields read from a value tree.

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <gtest/gtest.h>

#include "yaml/decode.hpp"
#include "yaml/emit.hpp"
#include "yaml/strict.hpp"
#include "yaml/tagged_variant.hpp"
#include "yaml/word_enum.hpp"

#include "value_fixture.hpp"

namespace {

namespace yaml = qov_core::yaml;
using yaml::Value;

// Each row gives the enumerator, the word used in YAML and a number. The tests read both the word
// `high` and the buffered form `{1: {}}` as Tone::High, so renumbering rows changes what is
// accepted. Words match by exact case: `Low` is refused.
#define QOV_WORDS_Tone(V) V(Low, low, 0) V(High, high, 1) V(Shrill, shrill, 2)
QOV_YAML_WORD_ENUM(Tone)

struct Pair {
    // Members are filled by position in the tests, as in Pair{Tone::High, "c"}, so their order
    // matters to the expectations.
    Tone tone;
    std::string note;

    // This text appears word for word in messages, for example "expected struct Pair with 2
    // elements".
    static constexpr std::string_view yaml_name = "struct Pair";
    // Lets the record be given as a sequence, with items matched to yaml_fields() in order: `[low,
    // n]` sets tone, then note. Reordering the fields changes the meaning of such input.
    static constexpr bool yaml_positional = true;
    static constexpr auto yaml_fields() {
        // The buffered form takes a word or a map with a single key, so `shrill` may also be given
        // as `{shrill: ~}`.
        return std::tuple(yaml::word_form(yaml::WordForm::Buffered, yaml::field("tone", &Pair::tone)),
                          yaml::field("note", &Pair::note));
    }
    friend bool operator==(const Pair&, const Pair&) = default;
};

struct Bell {
    std::string name;
    std::optional<Pair> pair;

    // The value of the `kind` key that selects this alternative, or the first item when the block
    // is a sequence.
    static constexpr std::string_view yaml_kind = "bell";
    static constexpr std::string_view yaml_name = "struct variant Sound::Bell";
    static constexpr bool yaml_positional = true;
    static constexpr auto yaml_fields() {
        // An empty pair is written as `pair: null` rather than left out, and a null reads back as
        // empty. In the positional form its place must still be filled: `[bell, b, ~]` is
        // accepted, `[bell, b]` is not.
        return std::tuple(yaml::field("name", &Bell::name), yaml::field_or_null("pair", &Bell::pair));
    }
    friend bool operator==(const Bell&, const Bell&) = default;
};

struct Silence {
    static constexpr std::string_view yaml_kind = "silence";
    static constexpr std::string_view yaml_name = "struct variant Sound::Silence";
    static constexpr bool yaml_positional = true;
    // With no fields, the mapping form skips an extra key such as `name`, but the sequence form
    // refuses any item after the tag.
    static constexpr auto yaml_fields() { return std::tuple<>(); }
    friend bool operator==(const Silence&, const Silence&) = default;
};

// Wraps the variant and supplies its own to_yaml and from_yaml, so a record such as Holder can
// hold it as an ordinary field.
struct Sound {
    std::variant<Bell, Silence> value;

    Value to_yaml() const { return yaml::encode_tagged_variant(value); }
    static yaml::YamlResult<Sound> from_yaml(const Value& node) {
        auto read = yaml::decode_tagged_variant<decltype(value)>(node, "Sound");
        // Passes the reader's error on unchanged, so its message reaches the caller as the table
        // expects it.
        if (!read) return std::unexpected(std::move(read).error());
        return Sound{std::move(*read)};
    }
    friend bool operator==(const Sound&, const Sound&) = default;
};

// A record holding a block, read through the self-reading hook; and a word read as a top-level
// enumeration of a value tree.
struct Holder {
    Sound sound;
    Tone tone;

    static constexpr std::string_view yaml_name = "struct Holder";
    static constexpr auto yaml_fields() {
        // Holder uses the value-tagged form for the same enumeration that Pair reads as buffered,
        // so the word arrives as a tag, `!shrill ~`.
        return std::tuple(yaml::field("sound", &Holder::sound),
                          yaml::word_form(yaml::WordForm::ValueTagged, yaml::field("tone", &Holder::tone)));
    }
};

using qov_yaml_test::value_of;

// Turns a write failure into text, so a comparison fails and shows the reason instead of
// dereferencing an empty result.
std::string text_of(const Value& v) {
    auto text = yaml::emit(v);
    return text ? *text : "unwritable: " + text.error().message;
}

TEST(TaggedVariant, WritesTheTagFirstThenTheAlternativesOwnFields) {
    const Sound bell{Bell{"b", Pair{Tone::High, "c"}}};
    EXPECT_EQ(text_of(bell.to_yaml()), "kind: bell\nname: b\npair:\n  tone: high\n  note: c\n");
    EXPECT_EQ(text_of(Sound{Bell{"b", std::nullopt}}.to_yaml()), "kind: bell\nname: b\npair: null\n");
    EXPECT_EQ(text_of(Sound{Silence{}}.to_yaml()), "kind: silence\n");
    // One alternative with a nested record and one without fields both have to survive the round
    // trip.
    for (const Sound& s : {bell, Sound{Silence{}}}) {
        auto back = Sound::from_yaml(s.to_yaml());
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, s);
    }
}

struct TaggedReadCase {
    const char* name;
    std::string text;      // a record whose key `v` holds the block
    std::string message;   // empty: reads as `expected`
    // Defaults to Silence so that rows expecting an error can leave it out; it is compared only
    // when the message is empty.
    Sound expected{Silence{}};
};

void PrintTo(const TaggedReadCase& c, std::ostream* os) { *os << c.name; }

class TaggedVariantReads : public testing::TestWithParam<TaggedReadCase> {};

TEST_P(TaggedVariantReads, AsTheTableSays) {
    const TaggedReadCase& c = GetParam();
    const auto got = Sound::from_yaml(value_of(c.text));
    // The empty message picks the branch: a row either must read as its value or must fail with
    // exactly this text.
    if (c.message.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.expected);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.message);
    }
}

// The tag is not counted as an element: `[bell, b]` reports length 1 and `[bell, b, ~, x]` length
// 3, against 2 fields. Pair has no tag, so its `[low]` also reports length 1. In the mapping form
// the tag may stand anywhere, even last. Too few and too many items give different messages, and
// only the first names the type.
INSTANTIATE_TEST_SUITE_P(
    Table, TaggedVariantReads,
    testing::Values(
        TaggedReadCase{"tag_last", "v: {pair: ~, name: b, kind: bell}\n", "", Sound{Bell{"b", std::nullopt}}},
        TaggedReadCase{"unknown_key_skipped", "v: {kind: silence, name: b}\n", "", Sound{Silence{}}},
        TaggedReadCase{"buffered_word_as_one_key_map", "v: {kind: bell, name: b, pair: {tone: {shrill: ~}, note: n}}\n", "",
                       Sound{Bell{"b", Pair{Tone::Shrill, "n"}}}},
        TaggedReadCase{"buffered_word_by_position", "v: {kind: bell, name: b, pair: {tone: {1: {}}, note: n}}\n", "",
                       Sound{Bell{"b", Pair{Tone::High, "n"}}}},
        TaggedReadCase{"positional", "v: [bell, b, [low, n]]\n", "", Sound{Bell{"b", Pair{Tone::Low, "n"}}}},
        TaggedReadCase{"positional_optional_null", "v: [bell, b, ~]\n", "", Sound{Bell{"b", std::nullopt}}},
        TaggedReadCase{"missing_field", "v: {kind: bell}\n", "missing field `name`"},
        TaggedReadCase{"field_of_wrong_type", "v: {kind: bell, name: 5}\n", "invalid type: integer `5`, expected a string"},
        TaggedReadCase{"buffered_word_unknown", "v: {kind: bell, name: b, pair: {tone: Low, note: n}}\n",
                       "unknown variant `Low`, expected one of `low`, `high`, `shrill`"},
        TaggedReadCase{"buffered_word_two_keys", "v: {kind: bell, name: b, pair: {tone: {low: ~, high: ~}, note: n}}\n",
                       "invalid value: map, expected map with a single key"},
        TaggedReadCase{"buffered_word_not_text_or_map", "v: {kind: bell, name: b, pair: {tone: 1, note: n}}\n",
                       "invalid type: integer `1`, expected string or map"},
        TaggedReadCase{"positional_too_few", "v: [bell, b]\n",
                       "invalid length 1, expected struct variant Sound::Bell with 2 elements"},
        TaggedReadCase{"positional_too_many", "v: [bell, b, ~, x]\n", "invalid length 3, expected 2 elements in sequence"},
        TaggedReadCase{"positional_unit_with_item", "v: [silence, x]\n", "invalid length 1, expected 0 elements in sequence"},
        // Items are read in order: a bad item is named before the count.
        TaggedReadCase{"positional_bad_item_before_count", "v: [bell, 7]\n", "invalid type: integer `7`, expected a string"},
        TaggedReadCase{"nested_positional_too_few", "v: [bell, b, [low]]\n", "invalid length 1, expected struct Pair with 2 elements"},
        TaggedReadCase{"nested_not_a_record", "v: {kind: bell, name: b, pair: x}\n",
                       "invalid type: string \"x\", expected struct Pair"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaggedVariant, BlockInsideARecordReadsThroughItsOwnReaderAndKeepsThePath) {
    auto ok = yaml::decode<Holder>(value_of("v: {sound: {kind: silence}, tone: !shrill ~}\n"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->sound, Sound{Silence{}});
    EXPECT_EQ(ok->tone, Tone::Shrill);

    auto bad = yaml::decode<Holder>(value_of("v: {sound: {kind: bell, name: b, pair: [low, 5]}, tone: low}\n"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected a string");
    // The path joins field names with a zero-based index: 5 is the second item of `[low, 5]`,
    // hence `pair[1]`. It starts at Holder's own field, not at the fixture's key `v`.
    EXPECT_EQ(bad.error().path, "sound.pair[1]");
}

TEST(WordForms, TopLevelWordOfAValueTreeNamesTheTaggedForm) {
    // The default form names the enumeration; the value-tree form the tagged enum it could be.
    auto plain = yaml::decode<Pair>(value_of("v: {tone: 1, note: n}\n"));
    auto tagged = yaml::decode<Holder>(value_of("v: {sound: {kind: silence}, tone: 1}\n"));
    ASSERT_FALSE(tagged.has_value());
    // A plain integer is refused here because this form looks for a tagged value.
    EXPECT_EQ(tagged.error().message, "invalid type: integer `1`, expected a Value::Tagged enum");
    auto unknown = yaml::decode<Holder>(value_of("v: {sound: {kind: silence}, tone: !loud ~}\n"));
    ASSERT_FALSE(unknown.has_value());
    // The unknown word comes from the tag `!loud` and is named without its exclamation mark.
    EXPECT_EQ(unknown.error().message, "unknown variant `loud`, expected one of `low`, `high`, `shrill`");
    ASSERT_FALSE(plain.has_value());
    // The same integer fails differently in Pair, whose tone is buffered and could have been a
    // string or a map.
    EXPECT_EQ(plain.error().message, "invalid type: integer `1`, expected string or map");
}

}  // namespace
