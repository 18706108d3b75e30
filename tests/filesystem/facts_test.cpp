/*
 * Pins the byte forms and equality rules of the filesystem identity types, and the conversion of
 * UTF-16 text to little-endian pairs. Three builders supply one legacy durable identity per
 * platform form, and the tests share them. The identities are encoded and compared with
 * written-out bytes, decoded back, cut short and lengthened, then placed inside object identities
 * to see what the name digest covers. The tests work on values in memory, so the macOS and Windows
 * forms are checked on whichever host runs them.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "filesystem/facts.hpp"
#include "filesystem/utf16.hpp"
#include "support/hex.hpp"

namespace {

using qov_core::filesystem::Bytes;
using qov_core::filesystem::utf16_to_le_bytes;
using namespace qov_core::filesystem::facts;
using qov_test::from_hex;
using qov_test::to_hex;

FsLegacyDurableIdentity macos_identity() {
    FsLegacyDurableIdentity::MacOs form;
    for (std::uint8_t k = 0; k < 16; ++k) form.volume_uuid[k] = k;
    form.object_id = 0x0102030405060708;
    return {form};
}

FsLegacyDurableIdentity linux_identity() {
    return {FsLegacyDurableIdentity::Linux{from_hex("A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0"), 1,
                                           from_hex("11 22 33 44 55 66 77 88")}};
}

FsLegacyDurableIdentity windows_identity() {
    return {FsLegacyDurableIdentity::Windows{u"{Ab}", {0x0102030405060708, 0x1112131415161718}}};
}

// Integers are little-endian. Linux is tag 01, a two-byte length with the filesystem id, a
// four-byte signed handle type, and a two-byte length with the handle. macOS is tag 02, the 16
// UUID bytes as they stand and an eight-byte object id. Windows is tag 03, a two-byte length
// counted in bytes with the UTF-16 GUID, then two eight-byte numbers. The handle type -2 becomes
// FE FF FF FF.
TEST(DurableIdentityTest, EachFormEncodesToItsExactBytes) {
    const struct {
        const char* label;
        FsLegacyDurableIdentity identity;
        std::string hex;
    } cases[] = {
        {"macOS", macos_identity(), "02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 08 07 06 05 04 03 02 01"},
        {"Linux", linux_identity(),
         "01 10 00 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 01 00 00 00 08 00 11 22 33 44 55 66 77 88"},
        {"Linux empty", {FsLegacyDurableIdentity::Linux{{}, -2, {}}}, "01 00 00 FE FF FF FF 00 00"},
        {"Windows", windows_identity(),
         "03 08 00 7B 00 41 00 62 00 7D 00 08 07 06 05 04 03 02 01 18 17 16 15 14 13 12 11"},
    };
    for (const auto& c : cases) {
        const Bytes encoded = c.identity.encode();
        EXPECT_EQ(to_hex(encoded), c.hex) << c.label;
        const auto decoded = FsLegacyDurableIdentity::decode(encoded);
        ASSERT_TRUE(decoded) << c.label;
        EXPECT_EQ(*decoded, c.identity) << c.label;
    }
    // The fixed parts are 1 + 16 + 8 = 25 for macOS, 1 + 2 + 4 + 2 = 9 around the two Linux
    // strings, and 1 + 2 + 16 = 19 beside the Windows GUID, whose four UTF-16 units take 8 bytes.
    EXPECT_EQ(macos_identity().encode().size(), 25u);
    EXPECT_EQ(linux_identity().encode().size(), 9u + 16 + 8);
    EXPECT_EQ(windows_identity().encode().size(), 19u + 8);
}

TEST(DurableIdentityTest, DecodingRefusesEveryCutAndEveryExtraByte) {
    for (const auto& identity : {macos_identity(), linux_identity(), windows_identity(),
                                 FsLegacyDurableIdentity{FsLegacyDurableIdentity::Linux{}}}) {
        const Bytes full = identity.encode();
        for (std::size_t len = 0; len < full.size(); ++len) {
            EXPECT_FALSE(FsLegacyDurableIdentity::decode(std::span(full).first(len))) << to_hex(full) << " cut at " << len;
        }
        // Decoding has to consume the whole input, so even a trailing zero is refused rather than
        // passed over as padding.
        Bytes longer = full;
        longer.push_back(0);
        EXPECT_FALSE(FsLegacyDurableIdentity::decode(longer)) << to_hex(full);
    }
}

TEST(DurableIdentityTest, DecodingRefusesMalformedLengthsAndTags) {
    for (const char* hex : {
             "00",                                   // no such form
             "04 00",                                // no such form
             "01 05 00 AA BB",                       // filesystem id longer than the input
             "01 00 00 01 00 00 00 02 00 AA",        // handle longer than the input
             "03 03 00 41 00 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // odd GUID byte length
             "03 02 00 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",        // file id one byte short
         }) {
        EXPECT_FALSE(FsLegacyDurableIdentity::decode(from_hex(hex))) << hex;
    }
}

TEST(DurableIdentityTest, FieldsBeyondTheirLengthPrefixAreRefusedNotTruncated) {
    // The length prefix has two bytes, so 65535 is the longest string it can state; 65536 would
    // wrap to 0 and describe a different identity, hence the throw.
    const FsLegacyDurableIdentity too_long{FsLegacyDurableIdentity::Linux{Bytes(65536, 0xAB), 1, {}}};
    EXPECT_THROW((void)too_long.encode(), std::length_error);
    const FsLegacyDurableIdentity longest{FsLegacyDurableIdentity::Linux{Bytes(65535, 0xAB), 1, {}}};
    const auto round_trip = FsLegacyDurableIdentity::decode(longest.encode());
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(*round_trip, longest);
}

TEST(ObjectIdentityTest, NameDigestDependsOnTheDurablePartOnly) {
    const FsLegacyObjectIdentity first{{FsLegacyInvocationIdentity::Unix{1, 2}}, macos_identity()};
    const FsLegacyObjectIdentity remounted{{FsLegacyInvocationIdentity::Unix{7, 2}}, macos_identity()};
    const FsLegacyObjectIdentity other{{FsLegacyInvocationIdentity::Unix{1, 2}}, linux_identity()};

    // Equality takes in the invocation part, where 1 became 7, but the digest leaves it out and
    // stays the same.
    EXPECT_NE(first, remounted);
    EXPECT_EQ(first, (FsLegacyObjectIdentity{{FsLegacyInvocationIdentity::Unix{1, 2}}, macos_identity()}));
    EXPECT_EQ(first.name_digest(), remounted.name_digest());
    EXPECT_NE(first.name_digest(), other.name_digest());
    // SHA-256 of the 25-byte encoding above, first 16 bytes.
    const Bytes expected = from_hex("D4 5A 9C 6D 6D 42 90 47 D5 C3 4C EE BA AE B5 2B");
    const auto digest = first.name_digest();
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), expected);
}

TEST(IdentityEqualityTest, FormsNeverEqualEachOther) {
    EXPECT_NE(FsLegacyRenameDomain{FsLegacyRenameDomain::Linux{5}}, FsLegacyRenameDomain{FsLegacyRenameDomain::MacOs{5}});
    EXPECT_EQ(FsLegacyRenameDomain{FsLegacyRenameDomain::Windows{u"C:"}},
              FsLegacyRenameDomain{FsLegacyRenameDomain::Windows{u"C:"}});
    EXPECT_NE((FsLegacyInvocationIdentity{FsLegacyInvocationIdentity::Unix{1, 2}}),
              (FsLegacyInvocationIdentity{FsLegacyInvocationIdentity::Windows{u"", {1, 2}}}));
    FsPersistentIdentity::Linux linux_form{{}, 1, from_hex("01")};
    FsPersistentIdentity::MacOs macos_form{{}, 1};
    EXPECT_NE(FsPersistentIdentity{linux_form}, FsPersistentIdentity{macos_form});
    FsPersistentIdentity::Linux other_handle = linux_form;
    other_handle.handle = from_hex("02");
    EXPECT_NE(FsPersistentIdentity{linux_form}, FsPersistentIdentity{other_handle});
}

TEST(Utf16Test, CodeUnitsBecomeLittleEndianPairs) {
    // U+1F600 does not fit in 16 bits and is held as the surrogates D83D DE00, each written low
    // byte first: 3D D8, then 00 DE.
    EXPECT_EQ(to_hex(utf16_to_le_bytes(u"A\u00e9\U0001F600")), "41 00 E9 00 3D D8 00 DE");
    EXPECT_TRUE(utf16_to_le_bytes(u"").empty());
}

}  // namespace
