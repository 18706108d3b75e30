// Reading typed records from a value tree: the strict kinds, integer ranges, byte strings, and
// records that keep the keys they do not declare.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/decode.hpp"

namespace {

namespace yaml = qov_core::yaml;

// Goes through the composed node to a plain value, so what is decoded from it carries no line or
// column. Repeated keys survive this step, which later tests rely on. On a failure it records the
// fault and returns a null value so the caller can go on.
yaml::Value tree(std::string_view text) {
    auto node = yaml::compose_document(text);
    EXPECT_TRUE(node.has_value()) << text;
    if (!node) return {};
    auto value = yaml::to_value(*node);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : yaml::Value();
}

// The value of one key of a written record.
yaml::Value key_of(const yaml::Value& record, const char* key) {
    // A record that is not a mapping is treated like one that lacks the key.
    const yaml::Mapping* map = record.get_if<yaml::Mapping>();
    const yaml::Value* value = map != nullptr ? map->find(key) : nullptr;
    EXPECT_NE(value, nullptr) << key;
    return value != nullptr ? *value : yaml::Value("<missing>");
}

// Gives the bare message without its path. If the text is accepted it returns "read", so a
// comparison with an expected message fails and shows why.
template <class T>
std::string refusal(std::string_view text) {
    auto read = yaml::decode<T>(tree(text));
    return read ? std::string("read") : read.error().message;
}

// Every field may be missing, so a test can give just the key it is about. The bytes differ from
// the integers in being written as null when absent.
struct Numbers {
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::optional<std::vector<std::uint8_t>> bytes;

    static constexpr std::string_view yaml_name = "struct Numbers";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field_or_default("u32", &Numbers::u32), yaml::field_or_default("i32", &Numbers::i32),
                          yaml::field_or_default("i64", &Numbers::i64), yaml::field_or_null("bytes", &Numbers::bytes));
    }
    friend bool operator==(const Numbers&, const Numbers&) = default;
};

// Takes each width at its exact limits first, then one step beyond. A number that does not fit is
// an "invalid value"; something of another kind, such as a float or a quoted digit, is an "invalid
// type".
TEST(Decode, IntegersWithinTheirWidthAndSign) {
    auto edges = yaml::decode<Numbers>(
        tree("{u32: 4294967295, i32: -2147483648, i64: -9223372036854775808, bytes: ~}"));
    ASSERT_TRUE(edges.has_value()) << edges.error().message;
    EXPECT_EQ(edges->u32, 4294967295u);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int.
    EXPECT_EQ(edges->i32, -2147483647 - 1);
    EXPECT_EQ(edges->i64, INT64_MIN);
    EXPECT_EQ(yaml::decode<Numbers>(tree("{i32: 2147483647, i64: 9223372036854775807}"))->i64, INT64_MAX);
    // A tag on a number is looked through.
    EXPECT_EQ(yaml::decode<Numbers>(tree("{i32: !n -60}"))->i32, -60);

    EXPECT_EQ(refusal<Numbers>("{u32: -1}"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(refusal<Numbers>("{u32: 4294967296}"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(refusal<Numbers>("{i32: 2147483648}"), "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(refusal<Numbers>("{i32: -2147483649}"), "invalid value: integer `-2147483649`, expected i32");
    // One above the largest signed 64-bit value. The tree can still hold it as an unsigned number,
    // so the message prints it in full.
    EXPECT_EQ(refusal<Numbers>("{i64: 9223372036854775808}"),
              "invalid value: integer `9223372036854775808`, expected i64");
    // A float is refused even when it has no fraction.
    EXPECT_EQ(refusal<Numbers>("{i32: 1.0}"), "invalid type: floating point `1.0`, expected i32");
    EXPECT_EQ(refusal<Numbers>("{u32: '5'}"), "invalid type: string \"5\", expected u32");
    EXPECT_EQ(refusal<Numbers>("{i64: true}"), "invalid type: boolean `true`, expected i64");
    EXPECT_EQ(refusal<Numbers>("{i64: ~}"), "invalid type: unit value, expected i64");
}

// Bytes travel as a list of numbers and not as text: 'a' and ':' become [97, 58]. Each element is
// checked against 0 to 255, and one bad element refuses the whole field.
TEST(Decode, ByteStringsAreSequencesOfByteNumbers) {
    Numbers two;
    two.bytes = std::vector<std::uint8_t>{'a', ':'};
    const yaml::Value written = yaml::encode(two);
    EXPECT_EQ(key_of(written, "bytes"), tree("[97, 58]"));
    EXPECT_EQ(yaml::decode<Numbers>(written), two);

    // Absent is null; empty is present, and stays an empty sequence.
    EXPECT_EQ(key_of(yaml::encode(Numbers{}), "bytes"), yaml::Value());
    auto empty = yaml::decode<Numbers>(tree("{bytes: []}"));
    ASSERT_TRUE(empty.has_value());
    // Presence is checked apart from emptiness, since the two states are written differently.
    ASSERT_TRUE(empty->bytes.has_value());
    EXPECT_TRUE(empty->bytes->empty());
    EXPECT_EQ(key_of(yaml::encode(*empty), "bytes"), tree("[]"));
    EXPECT_EQ(yaml::decode<Numbers>(tree("{}"))->bytes, std::nullopt);
    EXPECT_EQ(yaml::decode<Numbers>(tree("{bytes: [0, 255]}"))->bytes, (std::vector<std::uint8_t>{0, 255}));

    EXPECT_EQ(refusal<Numbers>("{bytes: [1, 256]}"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(refusal<Numbers>("{bytes: [-1]}"), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(refusal<Numbers>("{bytes: 'a:'}"), "invalid type: string \"a:\", expected a sequence");
    EXPECT_EQ(refusal<Numbers>("{bytes: [a]}"), "invalid type: string \"a\", expected u8");
}

// Has one field for each kind that is not a number. Just text is required, so "{text: a}" is the
// shortest input that reads.
struct Texts {
    std::string text;
    std::optional<std::string> maybe;
    bool flag = false;
    std::vector<std::string> list;
    std::map<std::string, std::string> map;

    static constexpr std::string_view yaml_name = "struct Texts";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("text", &Texts::text), yaml::field("maybe", &Texts::maybe),
                          yaml::field_or_default("flag", &Texts::flag), yaml::field_or_default("list", &Texts::list),
                          yaml::field_or_default("map", &Texts::map));
    }
    friend bool operator==(const Texts&, const Texts&) = default;
};

// Builds the expected record for inputs that leave flag, list and map at their defaults.
Texts texts(std::string text, std::optional<std::string> maybe = std::nullopt) {
    Texts t;
    t.text = std::move(text);
    t.maybe = std::move(maybe);
    return t;
}

// Decoding from a tree is stricter than reading a document: here the number 12 is refused for a
// text field, while from_text takes it by its spelling.
TEST(Decode, ScalarsAreNotTurnedIntoOtherKinds) {
    EXPECT_EQ(refusal<Texts>("{text: 12}"), "invalid type: integer `12`, expected a string");
    EXPECT_EQ(refusal<Texts>("{text: true}"), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(refusal<Texts>("{text: ~}"), "invalid type: unit value, expected a string");
    EXPECT_EQ(refusal<Texts>("{text: 1.5}"), "invalid type: floating point `1.5`, expected a string");
    EXPECT_EQ(refusal<Texts>("{text: a, flag: 'true'}"), "invalid type: string \"true\", expected a boolean");
    // Null is refused for a defaulted boolean, though lists and maps accept it as empty.
    EXPECT_EQ(refusal<Texts>("{text: a, flag: ~}"), "invalid type: unit value, expected a boolean");
    EXPECT_EQ(refusal<Texts>("{text: a, list: a}"), "invalid type: string \"a\", expected a sequence");
    EXPECT_EQ(refusal<Texts>("{text: a, map: [a]}"), "invalid type: sequence, expected a map");
    // Map keys are held to the same rule as values, so the number 1 is no text key.
    EXPECT_EQ(refusal<Texts>("{text: a, map: {1: a}}"), "invalid type: integer `1`, expected a string");
    // The tree holds both entries; it is the decoding into a map that refuses the second.
    EXPECT_EQ(refusal<Texts>("{text: a, map: {k: a, k: b}}"), "duplicate entry with key `k`");

    // Tags are looked through for a value, but a tagged null is not an absent optional.
    auto tagged = yaml::decode<Texts>(tree("{text: !t a, maybe: !t b, flag: !f true, list: !l [x], map: !m {k: v}}"));
    ASSERT_TRUE(tagged.has_value()) << tagged.error().message;
    Texts expected = texts("a", "b");
    expected.flag = true;
    expected.list = {"x"};
    expected.map = {{"k", "v"}};
    EXPECT_EQ(*tagged, expected);
    // The tag keeps the null from counting as absent, so it is read as a string and refused as
    // one.
    EXPECT_EQ(refusal<Texts>("{text: a, maybe: !t ~}"), "invalid type: unit value, expected a string");
    // Null lists and maps are empty.
    EXPECT_EQ(yaml::decode<Texts>(tree("{text: a, maybe: ~, list: ~, map: ~}")), texts("a"));
}

// The message stays free of the path, and display() joins the two. The fault is in the second
// entry of the outer map, at the second list element, hence "b.list[1]" with indexes counted from
// 0.
TEST(Decode, FaultsCarryTheirPathApart) {
    auto read = yaml::decode<std::map<std::string, Texts>>(tree("{a: {text: x}, b: {text: y, list: [z, 1]}}"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read.error().path, "b.list[1]");
    EXPECT_EQ(read.error().display(), "b.list[1]: invalid type: integer `1`, expected a string");
}

// Collects keys it does not declare in unknown_fields. The equality covers them too, so two
// records that differ in a kept value are unequal.
struct Kept {
    std::string name;
    std::optional<std::string> note;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct Kept";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("name", &Kept::name), yaml::field("note", &Kept::note));
    }
    // Returning a pointer to the member is what tells the reader and writer where kept keys live;
    // the member is not listed among the fields.
    static constexpr auto yaml_unknown_fields() { return &Kept::unknown_fields; }
    friend bool operator==(const Kept&, const Kept&) = default;
};

// The opposite choice to Kept: an undeclared key is a fault. It declares a single field, so the
// refusal names one expected key.
struct DecodeStrict {
    std::string name;
    static constexpr std::string_view yaml_name = "struct Strict";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("name", &DecodeStrict::name)); }
};

// Follows undeclared keys through reading and writing. "Name" is kept because keys match by exact
// case, and the null note reads as absent and so is not written.
TEST(Decode, KeptKeysAreWrittenBackAscendingAfterTheDeclaredOnesWithTheirValuesUnchanged) {
    const yaml::Value input = tree(
        "zeta: {b: 1, a: [x, -2]}\n"
        "name: n\n"
        "Name: other case\n"
        "mid: 1.5\n"
        "alpha: -7\n"
        "note: ~\n"
        "beta: 18446744073709551615\n");
    auto kept = yaml::decode<Kept>(input);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    // Sorting applies to the kept keys themselves and not to what is inside them: zeta comes last,
    // yet its own keys stay in the order b, a.
    EXPECT_EQ(yaml::emit(yaml::encode(*kept)).value(),
              "name: n\n"
              "Name: other case\n"
              "alpha: -7\n"
              "beta: 18446744073709551615\n"
              "mid: 1.5\n"
              "zeta:\n"
              "  b: 1\n"
              "  a:\n"
              "  - x\n"
              "  - -2\n");
    EXPECT_EQ(kept->unknown_fields.at("alpha").kind(), yaml::Value::Kind::Negative);
    EXPECT_EQ(kept->unknown_fields.at("mid").kind(), yaml::Value::Kind::Float);
    // 18446744073709551615 is the largest unsigned 64-bit value and would not fit a signed one, so
    // its kind has to survive.
    EXPECT_EQ(kept->unknown_fields.at("beta").kind(), yaml::Value::Kind::Unsigned);
    // The document reader keeps them the same way.
    auto from_text = yaml::from_text<Kept>("zeta: {b: 1, a: [x, -2]}\nname: n\nName: other case\nmid: 1.5\n"
                                           "alpha: -7\nnote: ~\nbeta: 18446744073709551615\n");
    ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
    // Both readers must yield the same record, kept values included.
    EXPECT_EQ(*from_text, *kept);
}

// The keys sort as text by byte, not as numbers or by language: "10" comes before "9" since '1' is
// below '9', and capitals come before small letters. The escaped é becomes two UTF-8 bytes above
// 0x7F, so its key sorts after "z", which would fail if bytes were compared as signed.
TEST(Decode, KeptKeysAreOrderedByTheirBytes) {
    auto kept = yaml::decode<Kept>(tree("{\"\\xE9t\\xE9\": 1, z: 2, Z: 3, \"10\": 4, \"9\": 5, name: n}"));
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    const yaml::Value written = yaml::encode(*kept);
    std::vector<std::string> keys;
    // The declared key is expected first, ahead of the sorted ones. Each key is dereferenced as a
    // string without a check, which holds as the record's keys are texts.
    for (const auto& [k, v] : *written.get_if<yaml::Mapping>()) keys.push_back(*k.get_if<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "10", "9", "Z", "z", "\u00e9t\u00e9"}));
}

// A kept value must be writable again unchanged, so a tag is refused at any depth: on the value,
// inside a list, on a mapping or on a nested key. The message names the outermost undeclared key,
// here "extra", not the place of the tag.
TEST(Decode, KeptValuesRefuseTaggedInputAnywhereInside) {
    for (const char* text : {"{name: n, extra: !t x}", "{name: n, extra: {a: [1, !t ~]}}", "{name: n, extra: !t {a: 1}}",
                             "{name: n, extra: {!t k: 1}}"}) {
        auto read = yaml::decode<Kept>(tree(text));
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().message, "tagged (enum) input is not supported in the unrecognised field `extra`")
            << text;
        // The same texts go through the document reader, which must refuse them in the same words.
        auto from_text = yaml::from_text<Kept>(text);
        ASSERT_FALSE(from_text.has_value()) << text;
        EXPECT_EQ(from_text.error().message, "tagged (enum) input is not supported in the unrecognised field `extra`")
            << text;
    }
    // A tag on the key itself is looked through; the later of two equal keys is kept.
    auto keyed = yaml::decode<Kept>(tree("{name: n, extra: 1, !t extra: 2}"));
    ASSERT_TRUE(keyed.has_value()) << keyed.error().message;
    // Unlike a std::map field, which refuses a repeated key, kept keys let the second value
    // replace the first.
    EXPECT_EQ(keyed->unknown_fields.at("extra"), yaml::Value(2));
}

// Keeps undeclared keys as Kept does, but selects another message for tagged ones. That message
// names no field.
struct KeptEnumWords {
    std::string name;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct KeptEnumWords";
    static constexpr auto yaml_tagged_unknown = yaml::TaggedUnknown::EnumInput;
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("name", &KeptEnumWords::name)); }
    static constexpr auto yaml_unknown_fields() { return &KeptEnumWords::unknown_fields; }
};

// The second text puts the tagged value before the declared key, so the refusal does not depend on
// the order of the keys.
TEST(Decode, ARecordChoosesTheWordsOfItsTaggedKeptValueRefusal) {
    for (const char* text : {"{name: n, extra: [1, !t x]}", "{extra: !t {a: 1}, name: n}"}) {
        auto read = yaml::decode<KeptEnumWords>(tree(text));
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().message, "untagged and internally tagged enums do not support enum input") << text;
        auto from_text = yaml::from_text<KeptEnumWords>(text);
        ASSERT_FALSE(from_text.has_value()) << text;
        EXPECT_EQ(from_text.error().message, "untagged and internally tagged enums do not support enum input")
            << text;
    }
    // Nested lists and mappings without tags are still kept, so the choice of words changes
    // nothing else.
    auto plain = yaml::decode<KeptEnumWords>(tree("{name: n, extra: [1, {a: x}]}"));
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(plain->unknown_fields.at("extra"), tree("[1, {a: x}]"));
}

// A record only ever read from inside a variant block's content, where null is a value of its own.
struct InsideContent {
    std::string name;
    static constexpr std::string_view yaml_name = "struct InsideContent";
    static constexpr bool yaml_null_is_empty = false;
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("name", &InsideContent::name)); }
};

// A record normally reads null as an empty mapping, so Kept reports its missing field. With
// yaml_null_is_empty set to false the null itself is the fault, while "{}" still gets as far as
// the missing field.
TEST(Decode, ARecordMayRefuseNullAsAMapping) {
    EXPECT_EQ(refusal<InsideContent>("~"), "invalid type: unit value, expected struct InsideContent");
    EXPECT_EQ(refusal<InsideContent>("{}"), "missing field `name`");
    EXPECT_EQ(refusal<Kept>("~"), "missing field `name`");
    // The keys come back in declared order and leave out the kept ones; their number is part of
    // the array's type.
    EXPECT_EQ(yaml::declared_keys<Kept>(), (std::array<std::string_view, 2>{"name", "note"}));
}

// Texts declares neither a place for unknown keys nor a refusal, so it drops them. The same tagged
// value would be refused by a record that keeps.
TEST(Decode, RecordsThatDoNotKeepSkipOrRefuse) {
    // Skipped without looking at the value, tags and all.
    auto plain = yaml::decode<Texts>(tree("{text: a, extra: !t {b: !u x}}"));
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(*plain, texts("a"));
    EXPECT_EQ(refusal<DecodeStrict>("{name: a, extra: 1}"), "unknown field `extra`, expected `name`");
}

// Code can put a declared key into unknown_fields by hand. The declared field wins on writing:
// "stray" is dropped and "n" is written once, while "other" goes out as usual.
TEST(Decode, DeclaredKeysPutAmongTheKeptOnesAreNotWrittenTwice) {
    Kept kept{"n", std::nullopt, {}};
    kept.unknown_fields["name"] = yaml::Value("stray");
    kept.unknown_fields["other"] = yaml::Value(1);
    const yaml::Value written = yaml::encode(kept);
    EXPECT_EQ(written, tree("{name: n, other: 1}"));
}

// Two records are equal when their kept mappings hold the same entries, in whatever order and at
// any depth. The pair here differs in order both at the top and inside the list's mapping.
TEST(Decode, KeptValuesCompareByContent) {
    auto a = yaml::decode<Kept>(tree("{name: n, x: {a: 1, b: [1, {c: 2, d: 3}]}}"));
    auto b = yaml::decode<Kept>(tree("{x: {b: [1, {d: 3, c: 2}], a: 1}, name: n}"));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    // Sequences keep their order; numbers keep their kind.
    EXPECT_NE(*a, *yaml::decode<Kept>(tree("{name: n, x: {a: 1, b: [{c: 2, d: 3}, 1]}}")));
    // 1 and 1.0 are an integer and a float, so they are unequal although their amounts match.
    EXPECT_NE(*yaml::decode<Kept>(tree("{name: n, x: 1}")), *yaml::decode<Kept>(tree("{name: n, x: 1.0}")));
    EXPECT_NE(*yaml::decode<Kept>(tree("{name: n, x: 1}")), *yaml::decode<Kept>(tree("{name: n, y: 1}")));
    // The second mapping has everything the first has and one entry more, so comparing in one
    // direction would not be enough.
    EXPECT_NE(*yaml::decode<Kept>(tree("{name: n, x: {a: 1}}")),
              *yaml::decode<Kept>(tree("{name: n, x: {a: 1, b: 1}}")));
    // Trees may repeat a key. Both sides have two entries, so their counts alone cannot tell them
    // apart, and looking up "a" by itself would find a match.
    EXPECT_FALSE(yaml::same_content(tree("{a: 1, a: 2}"), tree("{a: 1, b: 2}")));
    // With repeated keys the entries still match as pairs, whichever comes first.
    EXPECT_TRUE(yaml::same_content(tree("{a: 1, a: 2}"), tree("{a: 2, a: 1}")));
}

}  // namespace
