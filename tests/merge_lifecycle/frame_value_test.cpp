/*
 * Pins down, byte for byte, how authority::frame_value serialises a YAML value and how the payload
 * digests depend on that framing. A value is framed into a string, turned into hex and compared
 * with a hand-written frame; the later tests compare related values and their digests. A kind byte
 * opens each frame, and counts and lengths take eight bytes, high byte first. A changed
 * expectation here means changed digests as well, since the unit payload's digest is taken over a
 * label followed by its frame.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checked_artifact/labels.hpp"
#include "model/sha256.hpp"
#include "support/hex.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "yaml/value.hpp"

namespace {

namespace authority = qov_core::workspace_ops::merge::v1_lifecycle::authority;
using qov_core::yaml::Mapping;
using qov_core::yaml::Null;
using qov_core::yaml::Sequence;
using qov_core::yaml::Value;

// A frame is binary and holds zero bytes, so the whole range of the string is copied; reading it
// as a C string would stop at the first length field.
std::string frame_hex(const Value& value) {
    std::string out;
    authority::frame_value(value, out);
    return qov_test::to_hex(std::vector<std::uint8_t>(out.begin(), out.end()));
}

// The hex of the test's expectations, written with spaces anywhere, in the helper's own form.
std::string hex(std::string_view spaced) { return qov_test::to_hex(qov_test::from_hex(spaced)); }

// Keeps the entries in the order given and keeps a repeated key as a second entry. The nested and
// equal_keys rows need both, as they check what the framing itself does with order and duplicates.
Value mapping(std::vector<std::pair<Value, Value>> entries) {
    Mapping map;
    for (auto& [k, v] : entries) map.push_back(std::move(k), std::move(v));
    return Value(std::move(map));
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct FrameCase {
    const char* name;
    Value value;
    const char* frame;
};

class FrameValue : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameValue, GoldenFrame) { EXPECT_EQ(frame_hex(GetParam().value), hex(GetParam().frame)); }

// Each child is written as a 00 byte, an eight-byte length and its own frame. In "nested" the
// sequence under "b" has length 1C, or 28: one kind byte, eight for the count, one 00 byte, eight
// for the child's length and ten for the framed integer.
INSTANTIATE_TEST_SUITE_P(
    Rows, FrameValue,
    ::testing::Values(
        FrameCase{"null", Value(Null{}), "00"},
        FrameCase{"true", Value(true), "01 01"},
        FrameCase{"false", Value(false), "01 00"},
        FrameCase{"unsigned", Value(std::uint64_t{1}), "02 0000000000000001 31"},
        FrameCase{"negative", Value(std::int64_t{-5}), "02 0000000000000002 2D35"},
        // The writer's text keeps a float a float: 1.0, not 1.
        FrameCase{"float", Value(1.0), "02 0000000000000003 312E30"},
        FrameCase{"string_abc", Value("abc"), "03 0000000000000003 616263"},
        FrameCase{"empty_string", Value(""), "03 0000000000000000"},
        FrameCase{"empty_sequence", Value(Sequence{}), "04 0000000000000000"},
        FrameCase{"empty_mapping", Value(Mapping{}), "05 0000000000000000"},
        FrameCase{"sequence", Value(Sequence{Value(Null{}), Value("a")}),
                  "04 0000000000000002 00 0000000000000001 00 00 000000000000000A 03 0000000000000001 61"},
        FrameCase{"single_entry_mapping", mapping({{Value("a"), Value(true)}}),
                  "05 0000000000000001 00 000000000000000A 03 0000000000000001 61 00 0000000000000002 0101"},
        // Entries ordered by their key frames, nested frames sized in place.
        FrameCase{"nested", mapping({{Value("b"), Value(Sequence{Value(1)})}, {Value("a"), Value(Mapping{})}}),
                  "05 0000000000000002"
                  " 00 000000000000000A 03 0000000000000001 61 00 0000000000000009 05 0000000000000000"
                  " 00 000000000000000A 03 0000000000000001 62"
                  " 00 000000000000001C 04 0000000000000001 00 000000000000000A 02 0000000000000001 31"},
        // Equal keys fall back to the value frames.
        FrameCase{"equal_keys", mapping({{Value("k"), Value(2)}, {Value("k"), Value(1)}}),
                  "05 0000000000000002"
                  " 00 000000000000000A 03 0000000000000001 6B 00 000000000000000A 02 0000000000000001 31"
                  " 00 000000000000000A 03 0000000000000001 6B 00 000000000000000A 02 0000000000000001 32"},
        // The tag as the writer prints it, then the inner frame without a length.
        FrameCase{"tagged", Value::tagged("!Name", Value("x")),
                  "06 0000000000000005 214E616D65 03 0000000000000001 78"},
        FrameCase{"tagged_mapping", Value::tagged("!Failed", mapping({{Value("a"), Value(Null{})}})),
                  "06 0000000000000007 214661696C6564"
                  " 05 0000000000000001 00 000000000000000A 03 0000000000000001 61 00 0000000000000001 00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameValueOrder, KeyOrderDoesNotMatter) {
    const Value forward = mapping({{Value("x"), Value(1)}, {Value("y"), Value(Sequence{Value("z")})}});
    const Value backward = mapping({{Value("y"), Value(Sequence{Value("z")})}, {Value("x"), Value(1)}});
    EXPECT_EQ(frame_hex(forward), frame_hex(backward));
    EXPECT_EQ(authority::payload_hash_of_tree(forward).value(), authority::payload_hash_of_tree(backward).value());
}

// The digits are the same in both frames, so the kind byte, 02 against 03, is what keeps number
// and text apart.
TEST(FrameValueOrder, IntegerAndTextDiffer) {
    EXPECT_EQ(frame_hex(Value(1)), hex("02 0000000000000001 31"));
    EXPECT_EQ(frame_hex(Value("1")), hex("03 0000000000000001 31"));
    EXPECT_NE(authority::payload_hash(std::string("1")).value(), authority::payload_hash(1).value());
    // A flag and a text never share a digest either.
    EXPECT_NE(authority::payload_hash(true).value(), authority::payload_hash(std::string("true")).value());
}

TEST(FrameValueDigest, UnitPayloadIsLabelAndNullFrame) {
    // The null frame is one zero byte, appended as a char because the literal "\0" would count as
    // an empty C string and add nothing.
    std::string buffer(qov_core::checked_artifact::labels::lifecycle_payload_v1);
    buffer += '\0';
    EXPECT_EQ(authority::payload_hash(authority::EmptyPayload{}).value(), qov_core::model::sha256(buffer));
}

TEST(FrameValueDigest, LabelLength) {
    EXPECT_EQ(qov_core::checked_artifact::labels::lifecycle_payload_v1.size(), 24u + 1);
}

// C3 opens a two-byte sequence that the string never finishes, and FF occurs nowhere in UTF-8. The
// first goes in as a payload, the second as a key inside a tree.
TEST(FrameValueDigest, TextThatIsNotUtf8IsRefused) {
    const auto refused = authority::payload_hash(std::string("caf\xC3"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, qov_core::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message, "cannot canonically bind v1 transition payload: text is not valid UTF-8");
    // Anywhere in the tree, a mapping key included.
    EXPECT_FALSE(authority::payload_hash_of_tree(mapping({{Value("k\xFF"), Value(1)}})));
}

}  // namespace
