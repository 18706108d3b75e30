/*
 * Pins the exact debug text of strings, numbers, optional values, lists, tuples and structs. A
 * table of inputs and expected forms drives debug_quote, while a second test passes finished
 * debug_string results into debug_struct as field texts. Whole strings are compared, so spacing
 * and the spelling of each escape count.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/wire.hpp"

namespace {

namespace protocol = qov_core::protocol;

struct QuoteCase {
    const char* name;
    std::string text;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class DebugQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(protocol::debug_quote(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuote,
    testing::Values(QuoteCase{"plain", "abc", "\"abc\""}, QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"line_breaks_and_tab", "\n\r\t", "\"\\n\\r\\t\""},
                    QuoteCase{"nul", std::string("a\0b", 3), "\"a\\0b\""},
                    QuoteCase{"other_c0_and_del", "\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
                    QuoteCase{"c1_controls", "\xc2\x80\xc2\x9f", "\"\\u{80}\\u{9f}\""},
                    QuoteCase{"non_controls_as_is", "\xc2\xa0\xc3\xa9\xe2\x80\xa8", "\"\xc2\xa0\xc3\xa9\xe2\x80\xa8\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DebugForm, UnitTupleAndStructShapes) {
    // The inner text is inserted as it is, without quotes.
    EXPECT_EQ(protocol::debug_tuple("Malformed", "MissingSchema"), "Malformed(MissingSchema)");
    EXPECT_EQ(protocol::debug_struct("Empty", {}), "Empty {}");
    EXPECT_EQ(protocol::debug_struct("Pair", {{"a", protocol::debug_string(std::uint32_t{4294967295u})},
                                              {"b", protocol::debug_string(std::optional<std::uint64_t>{})}}),
              "Pair { a: 4294967295, b: None }");
    EXPECT_EQ(protocol::debug_string(std::vector<std::string>{"x", "y"}), "[\"x\", \"y\"]");
    EXPECT_EQ(protocol::debug_string(std::optional<std::uint64_t>{18446744073709551615u}), "Some(18446744073709551615)");
}

}  // namespace
