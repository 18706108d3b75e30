/*
 * Feeds parse_event_delay_ms a table of texts and checks that digits with at most one leading plus
 * give a number, and that other texts or values above 64 bits give nullopt.
 */
#include <gtest/gtest.h>

#include "operation/event_delay.hpp"

namespace {

using qov_core::operation::operations::parse_event_delay_ms;

TEST(EventDelay, OnlyAnOptionalPlusAndDigitsThatFitPause) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> pause;
    } cases[] = {
        {"250", 250},
        {"+250", 250},
        {"0", 0},
        {"+0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"++5", std::nullopt},
        {" 250", std::nullopt},
        {"250 ", std::nullopt},
        {"250ms", std::nullopt},
        {"2.5", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
        {"\xff", std::nullopt},
    };
    // The largest accepted value is 2^64 - 1; one more overflows and gives nullopt, not a wrapped
    // 0. Quotes in the failure text make stray blanks visible.
    for (const auto& c : cases) EXPECT_EQ(parse_event_delay_ms(c.text), c.pause) << '"' << c.text << '"';
}

}  // namespace
