/*
 * Pins the observable contract of the repo contract types: which object ids are accepted, how keys
 * and ids sort, and the exact wording of errors and diagnostics. Refused hex inputs run through
 * one parameterised test, while the other rules have plain tests that build values directly and
 * compare whole strings. Expected texts are matched character for character, so a change of
 * spacing, quoting or field order in display or diagnostic fails here. The tests share only
 * constant data and small id builders, so they can run in any order.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "repo_contract.hpp"
#include "repo_contract_diagnostic.hpp"

namespace {

using namespace qov_repo_contract;

// Dereferences the result without a check, which holds because the fill makes exactly the 20 bytes
// that Sha1 requires; the Sha256 builder below does the same with 32.
ObjectId sha1(char fill) { return *ObjectId::from_bytes(ObjectFormat::Sha1, std::string(20, fill)); }
ObjectId sha256(char fill) { return *ObjectId::from_bytes(ObjectFormat::Sha256, std::string(32, fill)); }

struct HexCase {
    // Becomes the suffix of the generated test name, so it must be unique and use only letters,
    // digits and underscores.
    std::string name;
    ObjectFormat format;
    std::string text;
    std::string error;  // the display text of the refusal
};

// Empty on purpose: the base class supplies GetParam, and the separate name ties the test body to
// its list of cases.
class RepoContractParseHexRefusal : public ::testing::TestWithParam<HexCase> {};

TEST_P(RepoContractParseHexRefusal, RefusesWithItsText) {
    const HexCase& c = GetParam();
    const auto parsed = ObjectId::parse_hex(c.format, c.text);
    // Must be an ASSERT: if parsing succeeded there would be no error to read in the next
    // statement.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(display(parsed.error()), c.error);
}

// The right length for Sha1 but not for Sha256, so its refusal depends on the requested format and
// not on the digits.
const std::string forty(40, 'a');

// Lengths are reported in bytes, two digits each and rounded down, so 39 digits give 19. The other
// malformed texts are exactly 40 bytes long, which gets them past the length rule and makes the
// digits the reason for refusal. A sign or a space counts as an invalid digit, even where a
// lenient number parser would accept "+f" or " 1".
INSTANTIATE_TEST_SUITE_P(
    Cases, RepoContractParseHexRefusal,
    ::testing::Values(
        HexCase{"sha1_39_digits", ObjectFormat::Sha1, std::string(39, 'a'),
                "object id length 19 does not match Sha1 (20 bytes)"},
        HexCase{"sha1_64_digits", ObjectFormat::Sha1, std::string(64, 'a'),
                "object id length 32 does not match Sha1 (20 bytes)"},
        HexCase{"sha256_40_digits", ObjectFormat::Sha256, forty,
                "object id length 20 does not match Sha256 (32 bytes)"},
        HexCase{"empty", ObjectFormat::Sha1, "", "object id length 0 does not match Sha1 (20 bytes)"},
        HexCase{"sign", ObjectFormat::Sha1, "+f" + std::string(38, '0'),
                "invalid hex object id: invalid digit found in string"},
        HexCase{"space_late", ObjectFormat::Sha1, std::string(38, '0') + " 1",
                "invalid hex object id: invalid digit found in string"},
        HexCase{"letter_g", ObjectFormat::Sha1, std::string(20, '0') + "0g" + std::string(18, '0'),
                "invalid hex object id: invalid digit found in string"},
        // "é" is two bytes: as a whole pair it is text, just not digits.
        HexCase{"whole_two_byte_character", ObjectFormat::Sha1, "\xC3\xA9" + std::string(38, '0'),
                "invalid hex object id: invalid digit found in string"},
        // Shifted by one byte, the pair boundary cuts it.
        HexCase{"cut_two_byte_character", ObjectFormat::Sha1, "0\xC3\xA9" + std::string(37, '0'),
                "invalid hex object id: non-ascii hex"}),
    [](const auto& info) { return info.param.name; });

TEST(RepoContract, ParseHexAcceptsEitherCaseAndWritesLowerCase) {
    const std::string upper = "0123456789ABCDEFabcdef0123456789ABCDEF01";
    const auto parsed = ObjectId::parse_hex(ObjectFormat::Sha1, upper);
    ASSERT_TRUE(parsed.has_value());
    // Each pair of digits gives one byte, first digit high: "01" becomes 0x01 and "23" becomes
    // 0x23.
    EXPECT_EQ(parsed->bytes().substr(0, 4), std::string("\x01\x23\x45\x67", 4));
    EXPECT_EQ(parsed->to_hex(), "0123456789abcdefabcdef0123456789abcdef01");
    EXPECT_EQ(parsed->qualified(), "Sha1:0123456789abcdefabcdef0123456789abcdef01");

    const auto wide = ObjectId::parse_hex(ObjectFormat::Sha256, std::string(64, 'F'));
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->to_hex(), std::string(64, 'f'));
    EXPECT_EQ(wide->bytes(), std::string(32, '\xff'));
}

TEST(RepoContract, FromBytesRefusesAnotherFormatsLength) {
    const auto wrong = ObjectId::from_bytes(ObjectFormat::Sha1, std::string(32, 'x'));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(display(wrong.error()), "object id length 32 does not match Sha1 (20 bytes)");
    // The fields are format, required length, then actual length, so the error can be compared as
    // a value as well as by its text.
    EXPECT_EQ(wrong.error(), ObjectIdError(object_id_error::Length{ObjectFormat::Sha1, 20, 32}));
    EXPECT_FALSE(ObjectId::from_bytes(ObjectFormat::Sha256, std::string(20, 'x')).has_value());
}

TEST(RepoContract, ObjectIdsOrderByFormatThenUnsignedBytes) {
    // The format decides before any byte is looked at: the highest Sha1 fill still sorts below the
    // lowest Sha256 fill.
    EXPECT_LT(sha1('\xff'), sha256('\x00'));
    // Bytes compare unsigned: 0x80 sorts after 0x7f.
    EXPECT_LT(sha1('\x7f'), sha1('\x80'));
    EXPECT_LT(sha256('\x01'), sha256('\xfe'));

    // 'a' is 0x61, so "61" twenty times is the 40-digit spelling of the same id, and both
    // construction routes must give equal values.
    std::string sixty_ones;
    for (int i = 0; i < 20; ++i) sixty_ones += "61";
    EXPECT_EQ(sha1('a'), *ObjectId::parse_hex(ObjectFormat::Sha1, sixty_ones));
}

TEST(RepoContract, RepoKeyRootSortsFirstAndNamesItself) {
    // Even the empty member name, the smallest possible text, sorts after the root.
    EXPECT_LT(RepoKey::root(), RepoKey::member(""));
    EXPECT_LT(RepoKey::member("a"), RepoKey::member("b"));
    // Names compare by byte without case folding: 'Z' is 0x5a and 'a' is 0x61.
    EXPECT_LT(RepoKey::member("Z"), RepoKey::member("a"));
    EXPECT_LT(RepoKey::member("a"), RepoKey::member("a\x80"));
    // A member may be called "@root" and is still a different key, so the root's text alone does
    // not identify it.
    EXPECT_NE(RepoKey::root(), RepoKey::member("@root"));
    EXPECT_EQ(RepoKey::root().text(), "@root");
    EXPECT_EQ(RepoKey::member("app").text(), "app");
}

TEST(RepoContract, UnsupportedListsItsHazardsInDiagnosticForm) {
    const LayoutError error = layout_error::Unsupported{
        "ws/app", {hazard::GitFile{"ws/app/.git"}, hazard::EscapingConfig{"core.hooksPath", "~/h"}}};
    // The leading path is printed bare, while the texts inside the hazard list are quoted and keep
    // the order in which they were given.
    EXPECT_EQ(display(error),
              "ws/app has an unsupported layout: [GitFile { path: \"ws/app/.git\" }, "
              "EscapingConfig { key: \"core.hooksPath\", value: \"~/h\" }]");
}

TEST(RepoContract, DiagnosticFormQuotesEveryTextAndQualifiesIds) {
    // The detail holds a NUL, so it is built with its length.
    const std::vector<LayoutHazard> hazards{
        hazard::EscapingMetadataLink{"/w/.git/objects", "/elsewhere \"x\"\\y"},
        hazard::UnresolvableConfig{"metadata", std::string("line\nbreak\ttab\r\0nul\x01", 20)},
        hazard::EnvironmentOverride{"GIT_DIR"},
    };
    EXPECT_EQ(diagnostic(hazards),
              "[EscapingMetadataLink { path: \"/w/.git/objects\", target: \"/elsewhere \\\"x\\\"\\\\y\" }, "
              "UnresolvableConfig { key: \"metadata\", detail: \"line\\nbreak\\ttab\\r\\0nul\\u{1}\" }, "
              "EnvironmentOverride { variable: \"GIT_DIR\" }]");
    EXPECT_EQ(diagnostic(std::vector<LayoutHazard>{}), "[]");

    // One reason has no path and one has, covering both forms of an optional field: None, and
    // Some(...) around the quoted text.
    const std::vector<UnknownReason> reasons{
        {UnknownKind::Unreadable, std::nullopt, "HEAD could not be read: x"},
        {UnknownKind::LimitExceeded, "src/a.txt", "too big"},
    };
    EXPECT_EQ(diagnostic(reasons),
              "[UnknownReason { kind: Unreadable, path: None, detail: \"HEAD could not be read: x\" }, "
              "UnknownReason { kind: LimitExceeded, path: Some(\"src/a.txt\"), detail: \"too big\" }]");

    std::string ones;
    for (int i = 0; i < 20; ++i) ones += "01";
    // The id is written unquoted with its format in front, and the index as a plain number; only
    // real texts get quotes.
    EXPECT_EQ(diagnostic(ProtectedRoot{sha1('\x01'), source::Reflog{"HEAD", 2}}),
              "ProtectedRoot { object: Sha1:" + ones + ", source: Reflog { reference: \"HEAD\", index: 2 } }");
    // A source without fields prints its bare name, with no braces.
    EXPECT_EQ(diagnostic(RootSource(source::Head{})), "Head");
    EXPECT_EQ(diagnostic(RootSource(source::CoordinationRecord{"merge m1", "base"})),
              "CoordinationRecord { record: \"merge m1\", object: \"base\" }");
}

TEST(RepoContract, ErrorTexts) {
    const ObjectId id = sha1('\xab');
    std::string hex;
    for (int i = 0; i < 20; ++i) hex += "ab";
    // Checks to_hex against a hand-built string first, because the expected texts below are
    // themselves made with to_hex.
    ASSERT_EQ(id.to_hex(), hex);
    struct Case {
        ReadError error;
        std::string text;
    };
    // TooLarge takes the actual size before the limit, here 1025 against 1024. Failed passes its
    // text through with nothing added.
    const std::vector<Case> cases{
        {read_error::Missing{id}, "object " + id.to_hex() + " is missing"},
        {read_error::TooLarge{id, 1025, 1024}, "object " + id.to_hex() + " (1025 bytes) exceeds the read limit 1024"},
        {read_error::Corrupt{id, "bad tree"}, "object " + id.to_hex() + " is corrupt: bad tree"},
        {read_error::Failed{"as it stands"}, "as it stands"},
        {read_error::Unimplemented{"read_object"}, "read_object is not implemented"},
    };
    for (const Case& c : cases) EXPECT_EQ(display(c.error), c.text);

    EXPECT_EQ(display(LayoutError(layout_error::NotRepository{"../x"})), "../x is not a repository");
    EXPECT_EQ(display(LayoutError(layout_error::ReadFailed{"x", "open: denied"})), "x: open: denied");
    EXPECT_EQ(display(LayoutError(layout_error::Unimplemented{"inspect_layout"})),
              "inspect_layout is not implemented");
}

TEST(RepoContract, ConsecutiveDuplicateHazardsCollapse) {
    // Only neighbours collapse: the second Alternates goes, but the last one stays because a
    // GitFile stands between them. That GitFile has the same path and survives too, since the kind
    // of hazard is part of equality.
    std::vector<LayoutHazard> hazards{hazard::Alternates{"/a"}, hazard::Alternates{"/a"}, hazard::GitFile{"/a"},
                                      hazard::Alternates{"/a"}};
    drop_consecutive_duplicates(hazards);
    // The extra parentheses keep the commas in the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(hazards, (std::vector<LayoutHazard>{hazard::Alternates{"/a"}, hazard::GitFile{"/a"},
                                                  hazard::Alternates{"/a"}}));
}

}  // namespace
