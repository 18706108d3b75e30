/*
 * Checks how plain text is typed, how quoting style and tags change that reading, how floats turn
 * back into text, and how values are described and compared. One table of texts and expected
 * values feeds two parameterised tests, so each row is held against the typing function, the
 * parser's road and the quoting question together. The comparisons rest on the equality rules
 * pinned by the last test: integer and float kinds stay apart, the sign of a zero counts, and NaNs
 * are equal.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "yaml/messages.hpp"
#include "yaml/scalar.hpp"

namespace {

using qov_core::yaml::describe;
using qov_core::yaml::float_text;
using qov_core::yaml::Null;
using qov_core::yaml::plain_scalar_is_typed;
using qov_core::yaml::ScalarStyle;
using qov_core::yaml::scalar_value;
using qov_core::yaml::take_scalar_value;
using qov_core::yaml::type_plain_scalar;
using qov_core::yaml::Value;

// The text is held as a bare pointer, so a row must use a literal or other storage that outlives
// the run. The expected value carries its kind: Value(5) and Value(5.0) are different
// expectations.
struct PlainCase {
    const char* text;
    Value expected;
};

class PlainTyping : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainTyping, TypesAsTheReaderDoes) {
    const auto& c = GetParam();
    const Value got = type_plain_scalar(c.text);
    EXPECT_EQ(got, c.expected) << c.text << " read as " << describe(got);
}

// The reader's own road takes the parser's text, and the writer asks the same rules whether a
// text needs quoting: all three must agree with the typing.
TEST_P(PlainTyping, TakingTheTextAndAskingAgree) {
    const auto& c = GetParam();
    const auto taken = take_scalar_value(std::string(c.text), ScalarStyle::Plain, "");
    // Stops the test on a failed read, because the next line dereferences the result.
    ASSERT_TRUE(taken.has_value()) << c.text;
    EXPECT_EQ(*taken, c.expected) << c.text << " read as " << describe(*taken);
    // The answer is derived from the row, so no second column is needed: `0x1f` expects an integer
    // and must be called typed, while `012` expects text and must not.
    EXPECT_EQ(plain_scalar_is_typed(c.text), c.expected.kind() != Value::Kind::String) << c.text;
}

const double inf = std::numeric_limits<double>::infinity();

// Rows sit at the edges of the rules. One above the largest uint64 or one below the smallest int64
// turns decimal text into a float, while hex past 64 bits stays text. Overflowing a double also
// leaves text: `1000e306` is 1e309, but `0.001e311` is 1e308 and fits. Going down, 2.4e-324 is
// less than half the smallest subnormal (about 4.94e-324) and rounds to zero. Leading zeros block
// only the integer reading, so `012` is text and `01.5` is 1.5.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainTyping,
    testing::Values(
        // null and booleans: only these spellings
        PlainCase{"", Value(Null{})}, PlainCase{"~", Value(Null{})}, PlainCase{"null", Value(Null{})},
        PlainCase{"Null", Value(Null{})}, PlainCase{"NULL", Value(Null{})}, PlainCase{"nULL", Value("nULL")},
        PlainCase{"true", Value(true)}, PlainCase{"True", Value(true)}, PlainCase{"TRUE", Value(true)},
        PlainCase{"false", Value(false)}, PlainCase{"FALSE", Value(false)}, PlainCase{"tRUE", Value("tRUE")},
        PlainCase{"yes", Value("yes")}, PlainCase{"on", Value("on")}, PlainCase{"n", Value("n")},
        // integers
        PlainCase{"0", Value(0)}, PlainCase{"-0", Value(0)}, PlainCase{"+7", Value(7)}, PlainCase{"-5", Value(-5)},
        PlainCase{"0x1f", Value(31)}, PlainCase{"+0x1F", Value(31)}, PlainCase{"0X1F", Value("0X1F")},
        PlainCase{"0o17", Value(15)}, PlainCase{"0b101", Value(5)}, PlainCase{"-0b101", Value(-5)},
        PlainCase{"-0x0", Value(0)}, PlainCase{"0x", Value("0x")}, PlainCase{"-0x", Value("-0x")},
        PlainCase{"0b102", Value("0b102")},
        PlainCase{"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
        PlainCase{"18446744073709551616", Value(18446744073709551616.0)},
        PlainCase{"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        PlainCase{"-9223372036854775809", Value(-9223372036854775809.0)},
        PlainCase{"0x10000000000000000", Value("0x10000000000000000")},
        // leading zeros keep the text
        PlainCase{"012", Value("012")}, PlainCase{"00", Value("00")}, PlainCase{"+007", Value("+007")},
        PlainCase{"-09", Value("-09")},
        // floats
        PlainCase{"01.5", Value(1.5)}, PlainCase{"1.5", Value(1.5)}, PlainCase{".5", Value(0.5)},
        PlainCase{"5.", Value(5.0)}, PlainCase{"-2.5e3", Value(-2500.0)}, PlainCase{"1E-2", Value(0.01)},
        PlainCase{"1e400", Value("1e400")}, PlainCase{"0.001e311", Value(1e308)}, PlainCase{"1000e306", Value("1000e306")},
        // an underflow is a finite float: zero of its sign, or a subnormal
        PlainCase{"1e-400", Value(0.0)}, PlainCase{"-1e-400", Value(-0.0)}, PlainCase{"2.4e-324", Value(0.0)},
        PlainCase{"0.0000001e-320", Value(0.0)}, PlainCase{"1000000e-330", Value(0.0)},
        PlainCase{"4.9e-324", Value(std::numeric_limits<double>::denorm_min())},
        PlainCase{".inf", Value(inf)}, PlainCase{"+.Inf", Value(inf)},
        PlainCase{"-.INF", Value(-inf)}, PlainCase{".NaN", Value(std::nan(""))}, PlainCase{"inf", Value("inf")},
        PlainCase{"nan", Value("nan")}, PlainCase{"infinity", Value("infinity")}, PlainCase{"1e", Value("1e")},
        PlainCase{".", Value(".")}, PlainCase{"1_000", Value("1_000")}, PlainCase{"0x1p3", Value("0x1p3")},
        // doubled signs are not numbers
        PlainCase{"++5", Value("++5")}, PlainCase{"+-5", Value("+-5")}, PlainCase{"0x+1f", Value("0x+1f")},
        PlainCase{"-", Value("-")}, PlainCase{"+", Value("+")},
        // everything else is text
        PlainCase{"<<", Value("<<")}, PlainCase{"mem_a", Value("mem_a")}),
    qov_test::names_from_text([](const PlainCase& c) { return c.text; }));

TEST(ScalarValue, QuotedAndBlockScalarsAreAlwaysText) {
    for (auto style : {ScalarStyle::SingleQuoted, ScalarStyle::DoubleQuoted, ScalarStyle::Literal, ScalarStyle::Folded}) {
        EXPECT_EQ(*scalar_value("012", style, ""), Value("012"));
        EXPECT_EQ(*scalar_value("true", style, ""), Value("true"));
        // The same empty text is null when plain, so here the style alone makes it a string.
        EXPECT_EQ(*scalar_value("", style, ""), Value(""));
        EXPECT_EQ(*take_scalar_value("true", style, ""), Value("true"));
    }
}

// An explicit core tag overrides the quoting style and has no fallback: text that does not fit the
// tag is an error, where the untagged reading would settle for a string.
TEST(ScalarValue, CoreTagsDecideByTheirSuffix) {
    const std::string core = "tag:yaml.org,2002:";
    EXPECT_EQ(*scalar_value("12", ScalarStyle::DoubleQuoted, core + "int"), Value(12));
    // Untagged `5` is an integer; the tag makes it a float, and the comparison would fail on an
    // integer 5.
    EXPECT_EQ(*scalar_value("5", ScalarStyle::Plain, core + "float"), Value(5.0));
    EXPECT_EQ(*scalar_value("True", ScalarStyle::SingleQuoted, core + "bool"), Value(true));
    EXPECT_EQ(*scalar_value("~", ScalarStyle::Plain, core + "null"), Value(Null{}));
    EXPECT_EQ(*scalar_value("12", ScalarStyle::Plain, core + "str"), Value("12"));
    // The binary tag leaves the encoded text as it is; nothing is decoded.
    EXPECT_EQ(*scalar_value("aGk=", ScalarStyle::Plain, core + "binary"), Value("aGk="));

    EXPECT_EQ(scalar_value("012", ScalarStyle::Plain, core + "int").error().message, "invalid explicitly tagged integer");
    EXPECT_EQ(scalar_value("x", ScalarStyle::Plain, core + "float").error().message, "invalid explicitly tagged float");
    EXPECT_EQ(scalar_value("yes", ScalarStyle::Plain, core + "bool").error().message,
              "invalid explicitly tagged boolean");
    // Empty plain text reads as null without a tag, yet the explicit null tag refuses it and wants
    // one of the spellings.
    EXPECT_EQ(scalar_value("", ScalarStyle::Plain, core + "null").error().message, "invalid explicitly tagged null");
}

TEST(ScalarValue, OtherTagsWrapTheUntaggedReading) {
    EXPECT_EQ(*scalar_value("12", ScalarStyle::Plain, "!n"), Value::tagged("!n", Value(12)));
    // Quoting still decides inside the wrapper: the same tag holds the integer 12 above and the
    // text "12" here.
    EXPECT_EQ(*scalar_value("12", ScalarStyle::SingleQuoted, "!n"), Value::tagged("!n", Value("12")));
    EXPECT_EQ(*scalar_value("<<", ScalarStyle::Plain, "!"), Value::tagged("!", Value("<<")));
    EXPECT_EQ(*take_scalar_value("12", ScalarStyle::Plain, "!n"), Value::tagged("!n", Value(12)));
}

TEST(FloatText, AlwaysReadsBackAsTheSameFloat) {
    // The list mixes whole floats, which could be mistaken for integers, with a negative zero, a
    // subnormal, large and small exponents and both infinities.
    for (double d : {1.0, -0.0, 0.1, 1e300, 1e-7, 123456789.0, 2.5e-320, -1.5, 1e16, inf, -inf}) {
        const std::string text = float_text(d);
        const Value back = type_plain_scalar(text);
        // Guards the kind: if 1.0 were written as `1`, it would come back as an integer and this
        // pointer would be null.
        ASSERT_NE(back.get_if<double>(), nullptr) << text;
        EXPECT_EQ(back, Value(d)) << text;
    }
    EXPECT_EQ(float_text(1.0), "1.0");
    EXPECT_EQ(float_text(-0.0), "-0.0");
    EXPECT_EQ(float_text(std::nan("")), ".nan");
    EXPECT_EQ(float_text(-inf), "-.inf");
}

TEST(Describe, NamesWhatWasFound) {
    EXPECT_EQ(describe(Value(Null{})), "unit value");
    EXPECT_EQ(describe(Value(true)), "boolean `true`");
    EXPECT_EQ(describe(Value(5)), "integer `5`");
    EXPECT_EQ(describe(Value(-5)), "integer `-5`");
    EXPECT_EQ(describe(Value(1.5)), "floating point `1.5`");
    // The quote inside the text must come out escaped, so the description keeps clear ends.
    EXPECT_EQ(describe(Value("a\"b")), "string \"a\\\"b\"");
    EXPECT_EQ(describe(Value(qov_core::yaml::Sequence{})), "sequence");
    EXPECT_EQ(describe(Value(qov_core::yaml::Mapping{})), "map");
    // A tagged value is described by its wrapper alone; the integer inside does not show.
    EXPECT_EQ(describe(Value::tagged("!x", Value(1))), "enum");
}

TEST(ValueEquality, NaNsMeetAndSignedZerosStayApart) {
    // Sign and payload of a NaN are ignored, unlike in built-in comparison. The `.NaN` row of the
    // table could not match otherwise.
    EXPECT_EQ(Value(std::nan("1")), Value(-std::nan("2")));
    // Built-in comparison calls these equal. Keeping them apart lets the `-1e-400` row and the
    // float round trip notice a lost sign.
    EXPECT_NE(Value(0.0), Value(-0.0));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value("1"));
}

}  // namespace
