/*
 * Turns relative paths into byte identities under macOS and Linux naming rules and compares the
 * bytes, so both rule sets are tested without a volume of either kind. The encoder splits the path
 * and applies a component rule passed to it as a callback; macos and linux_rules differ in that
 * rule alone. Two spellings name the same path exactly when their identities are equal.
 */
#include <gtest/gtest.h>

#include "filesystem/native/legacy_identity.hpp"
#include "filesystem/path_identity.hpp"
#include "support/hex.hpp"

namespace {

using namespace std::string_literals;
using qov_core::filesystem::Bytes;
using qov_core::filesystem::IoErrorKind;
using qov_core::filesystem::IoResult;
using qov_core::filesystem::retained::encode_path_identity;
namespace platform = qov_core::filesystem::native::legacy_identity::platform;

IoResult<Bytes> macos(std::string_view path, bool case_sensitive) {
    // The lambda takes case_sensitive by value and is applied to one component at a time, not to
    // the whole path.
    return encode_path_identity(path, [=](std::string_view c) { return platform::component_identity(c, case_sensitive); });
}

IoResult<Bytes> linux_rules(std::string_view path, bool case_sensitive) {
    return encode_path_identity(path,
                                [=](std::string_view c) { return platform::linux_component_identity(c, case_sensitive); });
}

const std::string e_precomposed = "\xc3\xa9";  // U+00E9
const std::string e_decomposed = "e\xcc\x81";  // "e" U+0301

TEST(PathIdentityTest, EncodesLengthPrefixedDecomposedComponents) {
    const auto identity = macos("a/" + e_precomposed, true);
    ASSERT_TRUE(identity);
    // "a" gives 01 00 61. The accented letter is decomposed before it is measured, so its two
    // bytes C3 A9 become the three bytes 65 CC 81 with the length 03 00.
    EXPECT_EQ(qov_test::to_hex(*identity), "01 00 61 03 00 65 CC 81");
    const auto empty = macos("", true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(PathIdentityTest, MacOsRulesFoldCaseOnlyOnCaseInsensitiveVolumes) {
    EXPECT_EQ(macos("Docs/Readme", false).value(), macos("docs/README", false).value());
    EXPECT_NE(macos("Docs/Readme", true).value(), macos("docs/README", true).value());
    for (const bool case_sensitive : {true, false}) {
        EXPECT_EQ(macos(e_precomposed, case_sensitive).value(), macos(e_decomposed, case_sensitive).value());
    }
    // The full lower-case mapping: U+0130 becomes "i" with a combining dot, and lower-casing
    // (unlike case folding) leaves U+00DF alone.
    EXPECT_EQ(qov_test::to_hex(macos("\xc4\xb0", false).value()), "03 00 69 CC 87");
    // The literal is split because "\x9fe" would be read as a single hex escape.
    EXPECT_NE(macos("STRASSE", false).value(), macos("stra\xc3\x9f" "e", false).value());
}

TEST(PathIdentityTest, LinuxRulesKeepBytesUnlessTheDirectoryFoldsCase) {
    EXPECT_NE(linux_rules(e_precomposed, true).value(), linux_rules(e_decomposed, true).value());
    // FF is not valid UTF-8, yet it is kept as it is, since without folding there is no need to
    // decode the name.
    EXPECT_EQ(qov_test::to_hex(linux_rules("A\xff", true).value()), "02 00 41 FF");
    EXPECT_EQ(linux_rules("Docs/" + e_precomposed, false).value(), linux_rules("dOCS/E\xcc\x81", false).value());
    // Folding maps U+00DF to "ss", so these agree here, while under the macOS rules above they
    // differ.
    EXPECT_EQ(linux_rules("STRASSE", false).value(), linux_rules("stra\xc3\x9f" "e", false).value());
}

TEST(PathIdentityTest, EquivalentSpellingsOfOnePathAgree) {
    const Bytes plain = macos("a/b", true).value();
    // Inner "." components, doubled slashes and a trailing slash add nothing to the identity. A
    // leading "./" is refused, as the next test shows.
    EXPECT_EQ(macos("a/./b", true).value(), plain);
    EXPECT_EQ(macos("a//b/", true).value(), plain);
}

TEST(PathIdentityTest, RefusesWhatHasNoCanonicalForm) {
    // C0 AF is an overlong form of "/", which strict UTF-8 decoding rejects. The length prefix has
    // two bytes and ends at 65535, so a component of 65536 is one too long and is refused with its
    // own message, not the one for the 4 KiB bound.
    const struct {
        std::string path;
        IoErrorKind kind;
        const char* message;
    } cases[] = {
        {"./a", IoErrorKind::InvalidInput, "path identity contains a noncanonical component"},
        {"a/../b", IoErrorKind::InvalidInput, "path identity contains a noncanonical component"},
        {"/a", IoErrorKind::InvalidInput, "path identity contains a noncanonical component"},
        {"a/\xff", IoErrorKind::Unsupported, "non-UTF-8 macOS path identity is unsupported"},
        {"a/\xc0\xaf", IoErrorKind::Unsupported, "non-UTF-8 macOS path identity is unsupported"},
        {std::string(65536, 'x'), IoErrorKind::InvalidInput, "path identity component is too long"},
    };
    for (const auto& c : cases) {
        const auto identity = macos(c.path, false);
        ASSERT_FALSE(identity) << c.path.substr(0, 20);
        EXPECT_EQ(identity.error().kind, c.kind);
        EXPECT_EQ(identity.error().message, c.message);
    }
    // Folding needs valid UTF-8, so the FF byte that is kept on an exact Linux volume is refused
    // here.
    const auto linux_non_utf8 = linux_rules("\xff", false);
    ASSERT_FALSE(linux_non_utf8);
    EXPECT_EQ(linux_non_utf8.error().message, "non-UTF-8 Linux path identity is unsupported");
}

TEST(PathIdentityTest, IsBoundedToFourKibibytes) {
    // 16 components of 254 bytes take 16 * 256 = 4096 bytes; one more byte goes over.
    std::string at_bound;
    // The slashes between components are not counted, as a two-byte length takes their place.
    for (int k = 0; k < 16; ++k) at_bound += (k ? "/" : "") + std::string(254, static_cast<char>('a' + k));
    const auto fits = macos(at_bound, true);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 4096u);

    // The "q" lengthens the last component to 255 bytes, for a total of 4097.
    const auto over = macos(at_bound + "q", true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(over.error().message, "canonical path identity exceeds 4 KiB");
}

}  // namespace
