/*
 * Checks the byte-level text helpers against UTF-8 edge cases: strict validation, decoding that
 * substitutes U+FFFD, trimming, and the message for an OS error number. Each test passes literal
 * bytes to free functions and shares no state.
 */
#include <gtest/gtest.h>

#include "git/text_support.hpp"

namespace {

using namespace qov_core::git;

TEST(TextSupport, StrictUtf8) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain/a.txt"));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf")) << "overlong";
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")) << "surrogate";
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")) << "above U+10FFFF";
    EXPECT_FALSE(is_valid_utf8("\xe2\x82")) << "truncated";
}

TEST(TextSupport, LossyDecodingReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
    // A truncated three-byte sequence is one replacement; the next byte starts afresh.
    EXPECT_EQ(lossy_utf8("\xe2\x82" "A"), "\xef\xbf\xbd" "A");
    EXPECT_EQ(lossy_utf8("\xc3\xa9\x80"), "\xc3\xa9\xef\xbf\xbd");
    // ED accepts only 80 to 9F as its second byte, so A0 cannot join it and the three bytes are
    // replaced separately.
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TextSupport, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("  a b\n"), "a b");
    EXPECT_EQ(trim_white_space("\xe2\x80\x83x\xc2\xa0"), "x");
    EXPECT_EQ(trim_white_space(" \t\n"), "");
    EXPECT_EQ(trim_white_space(""), "");
    // Trimming keeps the invalid byte FF and removes just the space.
    EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(TextSupport, OsErrorText) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
