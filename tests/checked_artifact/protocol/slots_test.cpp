// The names the catalog writes into catalog-final and into action directories, and the class of
// every name found there.

#include <gtest/gtest.h>

#include <limits>

#include "checked_artifact/protocol/slots.hpp"

namespace {

using namespace qov_core::checked_artifact::protocol::slots;
using Class = CatalogRootRowClassV1;
using Reason = MalformedReasonV1;
using Slot = InfrastructureSlotV1;

// Gives a digest that repeats one byte, so its hex form repeats one pair of digits: 0xa5 becomes
// "a5a5" and so on.
ActionDigestV1 digest_of(std::uint8_t value) {
    ActionDigestV1 out;
    out.bytes.fill(value);
    return out;
}

// A digest whose bytes are all different, so that the order of hex pairs is visible.
ActionDigestV1 counting_digest() {
    ActionDigestV1 out;
    // The bytes run 0x01, 0x09, 0x11 up to 31 * 8 + 1 = 249, or 0xf9, for the 32 bytes of a
    // digest. The last value still fits in a byte, so the cast loses nothing and no two bytes are
    // equal.
    for (std::size_t k = 0; k < out.bytes.size(); ++k) out.bytes[k] = static_cast<std::uint8_t>(k * 8 + 1);
    return out;
}

std::string counting_hex() { return counting_digest().hex(); }

TEST(CatalogRootRowClass, ClassifiesEveryRowOfTheTable) {
    const std::string hex = counting_hex();
    std::string upper = hex;
    // toupper needs a value in the range of unsigned char, hence the inner cast. Decimal digits
    // stay as they are, but bytes from 0xa1 up contribute letters, so the result does differ from
    // the lower-case form.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Malformed is kept for names that begin like one of the catalog's own; others are Foreign,
    // even when they are too long or not ASCII. "catalog-format" plus 242 characters makes 256 and
    // is TooLong, while 256 times 'z' is Foreign. Matching is case-sensitive. For an action name
    // the digest length is judged before its characters: 63 or 65 digits give DigestLength, and 63
    // digits plus 'g' give DigestCharacter. "action-x" lacks the suffix and is VersionSuffix,
    // whereas "catalog-format.bak" is NoVersion.
    const struct {
        std::string name;
        Class expected;
    } cases[] = {
        {"catalog-format-v1", {Class::Infrastructure{Slot::CatalogFormat}}},
        {"catalog-anchor-a-v1", {Class::Infrastructure{Slot::CatalogAnchorA}}},
        {"catalog-anchor-b-v1", {Class::Infrastructure{Slot::CatalogAnchorB}}},
        {"roaming-anchor-home-v1", {Class::Infrastructure{Slot::RoamingAnchorHome}}},
        {"retired-actions-v1", {Class::Retired{Slot::RetiredActions}}},
        {"retired-actions-descriptor-v1", {Class::Infrastructure{Slot::RetiredActionsDescriptor}}},
        {"catalog-bootstrap-retired-v1", {Class::Retired{Slot::CatalogBootstrapRetired}}},
        {"action-admission-active-v1", {Class::Infrastructure{Slot::ActionAdmissionActive}}},
        {"action-admission-scratch-v1", {Class::AdmissionWork{Slot::ActionAdmissionScratch}}},
        {"action-admission-staging-v1", {Class::AdmissionWork{Slot::ActionAdmissionStaging}}},
        {"action-" + hex + "-v1", {Class::Action{counting_digest()}}},

        // Near misses of the catalog's own names.
        {"catalog-format-v1\xff", {Class::Malformed{Reason::NonAscii}}},
        {"action-\xc3\xa9", {Class::Malformed{Reason::NonAscii}}},
        {"catalog-format" + std::string(242, 'x'), {Class::Malformed{Reason::TooLong}}},
        {"action-" + std::string(249, 'a'), {Class::Malformed{Reason::TooLong}}},
        {"catalog-format-v2", {Class::Malformed{Reason::VersionSuffix}}},
        {"catalog-format-v1.bak", {Class::Malformed{Reason::VersionSuffix}}},
        {"action-admission-active-v2", {Class::Malformed{Reason::VersionSuffix}}},
        {"action-x", {Class::Malformed{Reason::VersionSuffix}}},
        {"action-" + hex + "-v2", {Class::Malformed{Reason::VersionSuffix}}},
        {"action--v1", {Class::Malformed{Reason::DigestLength}}},
        {"action-" + hex.substr(1) + "-v1", {Class::Malformed{Reason::DigestLength}}},
        {"action-" + hex + "0-v1", {Class::Malformed{Reason::DigestLength}}},
        {"action-" + upper + "-v1", {Class::Malformed{Reason::DigestCharacter}}},
        {"action-" + hex.substr(1) + "g-v1", {Class::Malformed{Reason::DigestCharacter}}},
        {"catalog-format.bak", {Class::Malformed{Reason::NoVersion}}},
        {"retired-actions", {Class::Malformed{Reason::NoVersion}}},

        // Names the catalog never uses.
        {"", {Class::Foreign{}}},
        {"Catalog-Format-v1", {Class::Foreign{}}},
        {"caf\xc3\xa9", {Class::Foreign{}}},
        {"d\xc3\xa9j\xc3\xa0-vu-v1", {Class::Foreign{}}},
        {std::string(256, 'z'), {Class::Foreign{}}},
        {"action", {Class::Foreign{}}},
        {"merge", {Class::Foreign{}}},
        {"actions-v1", {Class::Foreign{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Class::classify(c.name), c.expected) << c.name;
        // The same name goes through the byte overload as well, since both must agree. Viewing
        // char data as unsigned bytes is allowed by the aliasing rules, and the explicit size
        // keeps the empty name an empty span.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.name.data());
        EXPECT_EQ(Class::classify(std::span(bytes, c.name.size())), c.expected) << c.name;
    }
}

TEST(CatalogRootRowClass, ClassNumbersAndReasonNumbersAreTheStoredOnes) {
    // One sample name for each of the six classes, in the order of their numbers 0 to 5. These
    // numbers also pick the counter in the census test further down.
    EXPECT_EQ(Class::classify("catalog-format-v1").number(), 0);
    EXPECT_EQ(Class::classify("action-admission-scratch-v1").number(), 1);
    EXPECT_EQ(Class::classify("retired-actions-v1").number(), 2);
    EXPECT_EQ(Class::classify("action-" + counting_hex() + "-v1").number(), 3);
    EXPECT_EQ(Class::classify("action-x").number(), 4);
    EXPECT_EQ(Class::classify("x").number(), 5);
    // The reason numbers are not contiguous: NoVersion is 10 and not 5. Deriving a number from the
    // position in a list would therefore go wrong.
    const std::pair<Reason, int> reasons[] = {{Reason::NonAscii, 0},      {Reason::TooLong, 1},
                                              {Reason::VersionSuffix, 2}, {Reason::DigestLength, 3},
                                              {Reason::DigestCharacter, 4}, {Reason::NoVersion, 10}};
    for (const auto& [reason, number] : reasons) EXPECT_EQ(static_cast<int>(reason), number);
}

TEST(CatalogRootRowClass, EveryRootEntryNameClassifiesBackToItsOwnRow) {
    // Casts each index to a slot, which relies on the enumerators running from 0 to
    // infrastructure_slot_count - 1 without a gap. A new slot is covered here as soon as the count
    // includes it.
    for (std::size_t slot = 0; slot < infrastructure_slot_count; ++slot) {
        const RootEntryNameV1 entry{static_cast<Slot>(slot)};
        // The expected class comes from infrastructure_class, because some slots are classed as
        // retired or as admission work and not as infrastructure.
        EXPECT_EQ(Class::classify(entry.name()), infrastructure_class(static_cast<Slot>(slot))) << entry.name();
    }
    // Zero bytes test that leading zeros survive in the hex text, 0xff and 0xa5 test the letters,
    // and the counting digest tests the order of the bytes.
    for (const ActionDigestV1& digest : {digest_of(0x00), digest_of(0xff), digest_of(0xa5), counting_digest()}) {
        const RootEntryNameV1 entry{digest};
        // "action-" has 7 characters, the digest 64 and "-v1" 3, which makes 74 whatever the
        // digest's value.
        EXPECT_EQ(entry.name().size(), 74u);
        EXPECT_EQ(Class::classify(entry.name()), Class{Class::Action{digest}}) << entry.name();
    }
    EXPECT_EQ(RootEntryNameV1{counting_digest()}.name(), "action-" + counting_hex() + "-v1");
    // The first five bytes are 1, 9, 17, 25 and 33. Each is written as two digits with the high
    // one first, in array order, which gives 01 09 11 19 21.
    EXPECT_TRUE(counting_hex().starts_with("0109111921"));
}

TEST(CatalogRootRowClass, ActionDigestsParseOnlyFromSixtyFourLowerCaseDigits) {
    const std::string hex = counting_hex();
    // The result is either a digest or a reason, so the comparison checks the alternative held as
    // well as its value. The outer parentheses keep the comma in the template arguments from
    // splitting the macro's arguments.
    EXPECT_EQ(parse_action_digest(hex), (std::variant<ActionDigestV1, Reason>(counting_digest())));
    // Dropping one whole pair leaves 62 valid digits, so an even count alone is not enough.
    EXPECT_EQ(parse_action_digest(hex.substr(2)), (std::variant<ActionDigestV1, Reason>(Reason::DigestLength)));
    EXPECT_EQ(parse_action_digest(""), (std::variant<ActionDigestV1, Reason>(Reason::DigestLength)));
    // The first digit is swapped for a capital, which keeps the length at 64 and leaves the
    // character check as the one that can fail.
    EXPECT_EQ(parse_action_digest("A" + hex.substr(1)), (std::variant<ActionDigestV1, Reason>(Reason::DigestCharacter)));
}

TEST(ActionSlotNames, FixedAndIndexedSlotsJoinTheActionDigest) {
    const std::string prefix = "action-" + counting_hex() + "-";
    // An index is padded to at least two digits but not cut to two: 0 gives "00", 9 gives "09", 23
    // stays "23", and 100 and 255 take three digits.
    const struct {
        ActionSlotV1 slot;
        std::string text;
    } cases[] = {
        {ActionSlotV1::fixed(FixedSlotV1::Reservation), "reservation"},
        {ActionSlotV1::fixed(FixedSlotV1::Authority), "authority"},
        {ActionSlotV1::fixed(FixedSlotV1::SourcePayload), "source-payload"},
        {ActionSlotV1::fixed(FixedSlotV1::GoalPayload), "goal-payload"},
        {ActionSlotV1::fixed(FixedSlotV1::AuthorityScratch), "authority-scratch"},
        {ActionSlotV1::fixed(FixedSlotV1::GoalScratch), "goal-scratch"},
        {ActionSlotV1::fixed(FixedSlotV1::RecordScratch), "record-scratch"},
        {ActionSlotV1::fixed(FixedSlotV1::BarrierIntentScratch), "barrier-intent-scratch"},
        {ActionSlotV1::fixed(FixedSlotV1::BootstrapIntentScratch), "bootstrap-intent-scratch"},
        {ActionSlotV1::fixed(FixedSlotV1::RetiredSourceAlias), "retired-source-alias"},
        {ActionSlotV1::fixed(FixedSlotV1::RetiredGoalAlias), "retired-goal-alias"},
        {ActionSlotV1::fixed(FixedSlotV1::RetiredAuthorityAlias), "retired-authority-alias"},
        {ActionSlotV1::fixed(FixedSlotV1::CleanupWorklist), "cleanup-worklist"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::BarrierIntentActive, 0), "barrier-intent-active-00"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::BarrierIntentRetired, 9), "barrier-intent-retired-09"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::RetiredRoamingAnchorAlias, 1), "retired-roaming-anchor-alias-01"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentActive, 3), "bootstrap-intent-active-03"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentRetired, 23), "bootstrap-intent-retired-23"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::RetiredBootstrapMarker, 12), "retired-bootstrap-marker-12"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::RetiredBootstrapMarker, 100), "retired-bootstrap-marker-100"},
        {ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentActive, 255), "bootstrap-intent-active-255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.slot.text(), c.text);
        // The full name is the action prefix, the slot text and the version suffix. It carries the
        // digest, so rows of different actions cannot share a name.
        EXPECT_EQ(c.slot.name(counting_digest()), prefix + c.text + "-v1");
    }
    // A slot row never passes for a root entry: its digest part is longer than a digest.
    const auto row = ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentActive, 3).name(counting_digest());
    // The row starts with "action-" and ends with "-v1", so what lies between is taken as the
    // digest: 64 digits plus "-bootstrap-intent-active-03", 91 characters in all. The length is
    // tested first, so the hyphens do not turn this into DigestCharacter.
    EXPECT_EQ(Class::classify(row), Class{Class::Malformed{Reason::DigestLength}});
}

TEST(CatalogRootRowCensus, CountsPerClassAndSaturates) {
    CatalogRootRowCensusV1 census;
    for (const char* name : {"catalog-format-v1", "catalog-anchor-a-v1", "action-admission-staging-v1",
                             "retired-actions-v1", "action-x", "catalog-format.bak", "", "z"}) {
        census.add(Class::classify(name));
    }
    census.add(Class::classify("action-" + counting_hex() + "-v1"));
    // The counters stand in the order of the class numbers. Two infrastructure names, one staging
    // name, one retired name, one action, two malformed names and the two foreign names "" and "z"
    // give 2, 1, 1, 1, 2, 2.
    EXPECT_EQ(census, (CatalogRootRowCensusV1{{2, 1, 1, 1, 2, 2}}));

    // The foreign counter starts at the largest 64-bit value. Adding one more must leave it there,
    // since wrapping to 0 would make a crowded directory look empty.
    CatalogRootRowCensusV1 full{{0, 0, 0, 0, 0, std::numeric_limits<std::uint64_t>::max()}};
    full.add(Class{Class::Foreign{}});
    EXPECT_EQ(full.counters[5], std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(full, (CatalogRootRowCensusV1{}));
}

}  // namespace
