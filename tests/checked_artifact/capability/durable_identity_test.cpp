// Durable identities: the checked constructors' bounds, the canonical bytes of each variant and
// the reader that accepts exactly those bytes.

#include <gtest/gtest.h>

#include "checked_artifact/capability/durable_identity.hpp"
#include "support/hex.hpp"

namespace {

using namespace qov_core::checked_artifact::capability;
using durable_identity::DurableObjectIdentityV1;
using durable_identity::Uuid;
using Bytes = qov_core::filesystem::Bytes;
namespace msg = qov_core::checked_artifact::messages;

// All bytes are zero except the last, so any nonzero argument gives a UUID the constructors accept
// and a value easy to find at the end of the 16 bytes in a hex dump.
Uuid uuid_with(std::uint8_t last) {
    Uuid out{};
    out[15] = last;
    return out;
}

// Turns success and failure into one comparable string, so a table can hold the expected outcome
// as text.
std::string identity_outcome(const CheckedResult<DurableObjectIdentityV1>& built) {
    return built ? "accepted" : built.error().debug();
}

// A single message covers every ext4 bound, so it does not tell which field was at fault; the rows
// using it therefore break one rule at a time.
const std::string linux_refusal =
    "Unsupported { capability: DurableObjectIdentity, detail: \"ext4 identity needs a nonzero external UUID, positive "
    "handle type, and 1..=128 handle bytes\" }";
const std::string mac_refusal =
    "Unsupported { capability: DurableObjectIdentity, detail: \"macOS identity needs nonzero volume and persistent "
    "object identifiers\" }";
const std::string windows_refusal =
    "Unsupported { capability: DurableObjectIdentity, detail: \"Windows identity needs a volume GUID and nonzero "
    "128-bit file ID\" }";
// The decoder's answer to bytes that do not form a valid stored record, as opposed to a
// well-formed record whose values a constructor refuses.
const std::string invalid_record = "Ambiguous { fact: \"durable identity\", detail: \"invalid velk record\" }";

TEST(DurableIdentityConstructors, RefuseValuesOutsideTheirVariantsBounds) {
    // Holds results that are already built: the constructors run while the table is being filled,
    // and the loop merely compares.
    struct Case {
        const char* name;
        CheckedResult<DurableObjectIdentityV1> built;
        std::string expected;
    };
    // Each refused row differs from an accepted one in one field. The handle length is tried at 0,
    // 1, 128 and 129 and the handle type at -1, 0 and 1. Bytes(1, 7) with parentheses is one byte
    // of value 7; braces would make two bytes.
    const Case cases[] = {
        {"linux handle type 1", DurableObjectIdentityV1::linux_ext4(uuid_with(1), 1, Bytes(1, 7)), "accepted"},
        {"linux 128 handle bytes", DurableObjectIdentityV1::linux_ext4(uuid_with(1), 1, Bytes(128, 7)), "accepted"},
        {"linux handle type 0", DurableObjectIdentityV1::linux_ext4(uuid_with(1), 0, Bytes(1, 7)), linux_refusal},
        {"linux negative handle type", DurableObjectIdentityV1::linux_ext4(uuid_with(1), -1, Bytes(1, 7)), linux_refusal},
        {"linux zero uuid", DurableObjectIdentityV1::linux_ext4(Uuid{}, 1, Bytes(1, 7)), linux_refusal},
        {"linux empty handle", DurableObjectIdentityV1::linux_ext4(uuid_with(1), 1, Bytes{}), linux_refusal},
        {"linux 129 handle bytes", DurableObjectIdentityV1::linux_ext4(uuid_with(1), 1, Bytes(129, 7)), linux_refusal},
        {"mac", DurableObjectIdentityV1::mac(uuid_with(1), 1), "accepted"},
        {"mac zero object", DurableObjectIdentityV1::mac(uuid_with(1), 0), mac_refusal},
        {"mac zero volume", DurableObjectIdentityV1::mac(Uuid{}, 1), mac_refusal},
        {"windows", DurableObjectIdentityV1::windows_ntfs(u"g", {1}), "accepted"},
        {"windows empty guid", DurableObjectIdentityV1::windows_ntfs(u"", {1}), windows_refusal},
        {"windows zero file id", DurableObjectIdentityV1::windows_ntfs(u"g", {}), windows_refusal},
    };
    for (const Case& c : cases) EXPECT_EQ(identity_outcome(c.built), c.expected) << c.name;
}

TEST(DurableIdentityCanonical, EachVariantRoundTripsThroughItsExactBytes) {
    // In the expected CBOR, A8 opens a map of eight pairs. Key 1 holds the kind, 0 for Linux; 50
    // and 42 introduce byte strings of 16 and 2 bytes for the UUID and handle; and F6 is null.
    // Fields of the other variants are written as null, not left out, so every variant has the
    // same eight keys.
    const auto linux = DurableObjectIdentityV1::linux_ext4(uuid_with(0xaa), 1, {0xde, 0xad}).value();
    EXPECT_EQ(qov_test::to_hex(linux.encode_canonical()),
              "A8 01 00 02 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AA 03 01 04 42 DE AD "
              "05 F6 06 F6 07 F6 08 F6");
    // The object id is 8 little-endian bytes under key 6.
    const auto mac = DurableObjectIdentityV1::mac(uuid_with(2), 0x0102030405060708ull).value();
    EXPECT_EQ(qov_test::to_hex(mac.encode_canonical()),
              "A8 01 01 02 F6 03 F6 04 F6 05 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 "
              "06 48 08 07 06 05 04 03 02 01 07 F6 08 F6");
    std::array<std::uint8_t, 16> file_id{};
    file_id[0] = 5;
    // The GUID is stored as UTF-16 code units, low byte first: A becomes 41 00 and U+0101 becomes
    // 01 01, four bytes in all, hence the 44 before them.
    const auto windows = DurableObjectIdentityV1::windows_ntfs(u"A\u0101", file_id).value();
    EXPECT_EQ(qov_test::to_hex(windows.encode_canonical()),
              "A8 01 02 02 F6 03 F6 04 F6 05 F6 06 F6 07 44 41 00 01 01 "
              "08 50 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

    // Decoding must give back an equal value for all three variants, including the kind, which is
    // what selects the variant.
    for (const auto& identity : {linux, mac, windows}) {
        EXPECT_EQ(DurableObjectIdentityV1::decode_canonical(identity.encode_canonical()).value(), identity);
    }
    EXPECT_FALSE(linux.same_profile(mac));
    // The profile depends on the variant alone: UUID, handle type and handle bytes all differ
    // here, yet the two still match.
    EXPECT_TRUE(linux.same_profile(DurableObjectIdentityV1::linux_ext4(uuid_with(3), 9, {1}).value()));

    // 01 00 00 00 00 00 00 00 under key 6 is object id 1.
    msg::CheckedDurableObjectIdentityV1 one{.kind = msg::CheckedDurableIdentityKind::Mac,
                                            .volume_id = Bytes(16, 1),
                                            .object_id = Bytes{1, 0, 0, 0, 0, 0, 0, 0}};
    const auto decoded = DurableObjectIdentityV1::decode_canonical(msg::encode_canonical(one)).value();
    // Reading the eight bytes in the opposite order would give 1 shifted left by 56 instead of 1.
    // std::get throws if the decoded value is not the Mac variant.
    EXPECT_EQ(std::get<DurableObjectIdentityV1::Mac>(decoded.form()).object_id, 1u);
}

TEST(DurableIdentityCanonical, StoredBytesThatDoNotProveThemselvesAreRefused) {
    const auto linux = DurableObjectIdentityV1::linux_ext4(uuid_with(0xaa), 1, {0xde, 0xad}).value();
    const auto message = linux.to_message();
    // Copies the valid message, applies one edit and encodes the result. This bypasses the checked
    // constructor, which would refuse some of these values before they could be stored, and leaves
    // every record with a single defect.
    const auto with = [&](auto edit) {
        auto m = message;
        edit(m);
        return msg::encode_canonical(m);
    };
    // The record in front of the extra zero byte is valid by itself, so a reader that stopped
    // after the first item would wrongly accept it.
    Bytes trailing = linux.encode_canonical();
    trailing.push_back(0);

    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // The rows cover several layers: bytes that are no record, fields of another variant, wrong
    // lengths and values out of range. A handle type of 1 << 31 is one more than a signed 32-bit
    // integer holds, and kind 3 follows the last variant, 2. A GUID of three bytes cannot be split
    // into 16-bit units. The zero UUID has the right length, so it gets as far as the constructor.
    const Case cases[] = {
        {"one trailing byte", trailing, invalid_record},
        {"not cbor", Bytes{0xff}, invalid_record},
        {"foreign non-null key", with([](auto& m) { m.volume_id = Bytes(16, 1); }), invalid_record},
        {"short uuid", with([](auto& m) { m.external_uuid = Bytes(15, 1); }), invalid_record},
        {"handle type beyond 32 bits", with([](auto& m) { m.handle_type = std::int64_t{1} << 31; }), invalid_record},
        {"no handle", with([](auto& m) { m.handle_bytes.reset(); }), invalid_record},
        {"kind out of range", with([](auto& m) { m.kind = static_cast<msg::CheckedDurableIdentityKind>(3); }),
         invalid_record},
        // The constructor's own refusal passes through unchanged.
        {"zero uuid", with([](auto& m) { m.external_uuid = Bytes(16, 0); }), linux_refusal},
        {"odd windows guid",
         msg::encode_canonical(msg::CheckedDurableObjectIdentityV1{.kind = msg::CheckedDurableIdentityKind::WindowsNtfs,
                                                                   .volume_guid = Bytes{0x41, 0, 0x42},
                                                                   .file_id = Bytes(16, 1)}),
         invalid_record},
        {"mac object id of 7 bytes",
         msg::encode_canonical(msg::CheckedDurableObjectIdentityV1{
             .kind = msg::CheckedDurableIdentityKind::Mac, .volume_id = Bytes(16, 1), .object_id = Bytes(7, 1)}),
         invalid_record},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(identity_outcome(DurableObjectIdentityV1::decode_canonical(c.bytes)), c.expected) << c.name;
    }

    // A map with its keys not in canonical order decodes, but does not re-encode to itself.
    const Bytes unordered = qov_test::from_hex("A8 02 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AA 01 00 03 01 04 42 DE AD "
                                               "05 F6 06 F6 07 F6 08 F6");
    // The pairs are those of the valid Linux record with keys 1 and 2 swapped. Refusing it keeps
    // one stored form per identity, so equal identities have equal bytes.
    EXPECT_EQ(identity_outcome(DurableObjectIdentityV1::decode_canonical(unordered)), invalid_record);
}

}  // namespace
