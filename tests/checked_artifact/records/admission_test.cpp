// The capacity reservation and the catalog's admission record: their digests, the strict reader
// of the admission record, and the pure admission decisions.

#include <gtest/gtest.h>

#include "catalog_records_fixture.hpp"
#include "cbor/cbor.hpp"
#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/records/admission.hpp"
#include "model/sha256.hpp"

namespace {

using namespace catalog_records_fixture;
namespace msg = qov_core::checked_artifact::messages;
namespace bounded = qov_core::checked_artifact::protocol::bounded;
using namespace qov_core::checked_artifact::records;
using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapInputV1;

// Builds a schedule around a single managed input whose key bytes are all the given value. The
// remaining arguments are fixed, so repeated calls with the same values give equal schedules, and
// value() throws if the schedule is refused.
ActionScheduleV1 schedule(std::uint8_t key = 3, std::uint8_t bits = 0) {
    return ActionScheduleV1::try_new_inner(64, {ManagedBootstrapInputV1{filled(key), 2}}, bits, std::nullopt, true).value();
}

// Varies the action digest alone; the owner binding and the schedule stay the same. Two
// reservations from this helper therefore differ in that digest and in the reservation digest
// computed over it.
ActionCapacityReservationV1 reservation(std::uint8_t action = 0xa1) {
    return ActionCapacityReservationV1::make({filled(action)}, filled(0xb2), schedule());
}

std::string admission_decoded(const Bytes& bytes) { return outcome(ActionDirectoryAdmissionV1::decode_record(bytes)); }

// Encodes the message and hands it to the byte overload, so an edited message passes through the
// same decoding layers as stored bytes do.
std::string admission_decoded(const msg::CheckedActionDirectoryAdmissionV1& message) { return admission_decoded(msg::encode_canonical(message)); }

TEST(CapacityReservation, DigestsItselfWithKey4EmptyAndCarriesTheScheduleDigest) {
    const auto r = reservation();
    // Reads the encoding back at message level, where fields are plain byte strings that can be
    // emptied and encoded again.
    auto message = msg::CheckedActionCapacityReservationV1::from_cbor(qov_core::cbor::try_decode(r.encode_canonical()).value()).value();
    EXPECT_EQ(message.action_digest, Bytes(32, 0xa1));
    EXPECT_EQ(message.owner_binding, Bytes(32, 0xb2));
    EXPECT_EQ(message.schedule.digest, Bytes(r.schedule.digest.begin(), r.schedule.digest.end()));
    EXPECT_EQ(message.reservation_digest, Bytes(r.reservation_digest.begin(), r.reservation_digest.end()));
    // A digest cannot cover its own value, so it is taken over the record with this field as an
    // empty byte string. The key itself stays in the map; leaving it out would give other bytes
    // and another hash.
    message.reservation_digest.clear();
    EXPECT_EQ(r.reservation_digest, qov_core::model::sha256(msg::encode_canonical(message)));
    EXPECT_NE(reservation(0xa2).reservation_digest, r.reservation_digest);
}

TEST(AdmissionRecord, IdleRecordIsEmptyButForItsDigest) {
    const auto idle = ActionDirectoryAdmissionV1::idle();
    const auto stored = idle.encode_canonical();
    // In CBOR 0xa8 opens a map of eight pairs. Key 1 holds state 0, keys 2 to 7 hold null (0xf6),
    // and key 8 starts a byte string of 32 bytes (0x58 0x20). The digest follows, which makes 18 +
    // 32 = 50 bytes.
    Bytes expected{0xa8, 0x01, 0x00, 0x02, 0xf6, 0x03, 0xf6, 0x04, 0xf6, 0x05, 0xf6, 0x06, 0xf6, 0x07, 0xf6, 0x08, 0x58, 0x20};
    expected.insert(expected.end(), idle.admission_digest.begin(), idle.admission_digest.end());
    EXPECT_EQ(stored, expected);
    // Cuts the 32 digest bytes and their two-byte head but leaves key 8 in place. The 0x40 added
    // next is an empty byte string, so these are the bytes the digest was computed over.
    Bytes emptied(expected.begin(), expected.end() - 34);
    emptied.push_back(0x40);
    EXPECT_EQ(idle.admission_digest, qov_core::model::sha256(emptied));

    bounded::CursorSource source(stored);
    const auto read = bounded::read_bounded_record<ActionDirectoryAdmissionV1>(source);
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_EQ(*read, idle);
    // An idle record names no reservation and so matches none.
    EXPECT_FALSE(idle.matches_reservation(reservation()));

    const auto base = idle.to_message_with_digest(idle.admission_digest);
    for (int key = 2; key <= 7; ++key) {
        auto message = base;
        // The pointers refer to this round's copy of the message, so the array has to be built
        // anew after each copy. Key 2 sits at index 0, hence key - 2 below.
        std::optional<Bytes>* fields[] = {&message.action_digest, &message.owner_binding, &message.schedule_digest,
                                          &message.staging_name, &message.action_directory_name, &message.reservation_digest};
        *fields[key - 2] = Bytes(32, 1);
        // One filled field is enough to refuse the record. The admission digest is stale by now
        // too, yet the text names the fields, so this check comes before the digest comparison.
        EXPECT_EQ(admission_decoded(message), "idle admission has preparing fields") << key;
    }
}

TEST(AdmissionRecord, PreparingRecordNamesTheReservationsAction) {
    const auto r = reservation();
    const auto preparing = ActionDirectoryAdmissionV1::preparing(r);
    ASSERT_TRUE(preparing.state.preparing);
    const auto& p = *preparing.state.preparing;
    EXPECT_EQ(p.staging_name, "action-admission-staging-v1");
    std::string digits;
    // The action digest is 0xa1 repeated 32 times, so the directory name holds "a1" 32 times.
    for (int k = 0; k < 32; ++k) digits += "a1";
    EXPECT_EQ(p.action_directory_name, "action-" + digits + "-v1");
    EXPECT_EQ(p.schedule_digest, r.schedule.digest);
    EXPECT_EQ(p.reservation_digest, r.reservation_digest);
    EXPECT_EQ(admission_decoded(preparing.encode_canonical()), "accepted");

    EXPECT_TRUE(preparing.matches_reservation(r));
    EXPECT_FALSE(preparing.matches_reservation(reservation(0xa2)));
    // The action and the schedule are the same but the owner binding differs, which must be enough
    // to stop the match.
    EXPECT_FALSE(preparing.matches_reservation(ActionCapacityReservationV1::make({filled(0xa1)}, filled(0xb3), schedule())));
    auto renamed = *preparing.state.preparing;
    // Every digest in the state still agrees with the reservation. The match fails on the staging
    // name, so names are compared along with the digests.
    renamed.staging_name = "action-admission-staging-v2";
    EXPECT_FALSE(ActionDirectoryAdmissionV1::from_state({renamed}).matches_reservation(r));
}

TEST(AdmissionRecord, RefusesMalformedPreparingFields) {
    const auto preparing = ActionDirectoryAdmissionV1::preparing(reservation());
    const auto base = preparing.to_message_with_digest(preparing.admission_digest);
    // Changes one field in a copy of a valid message and leaves the stored admission digest alone.
    // A text about the field itself therefore shows that its form was checked before the digest
    // was compared.
    const auto with = [&](auto change) {
        auto message = base;
        change(message);
        return admission_decoded(message);
    };
    EXPECT_EQ(with([](auto& m) { m.staging_name.reset(); }), "preparing admission is missing a required field");
    EXPECT_EQ(with([](auto& m) { m.reservation_digest.reset(); }), "preparing admission is missing a required field");
    // 0x80 lies just outside ASCII. The next two cases are a name of 256 bytes and an empty one,
    // and all three get the same text.
    EXPECT_EQ(with([](auto& m) { m.staging_name = Bytes{0x80}; }), "invalid protocol name");
    EXPECT_EQ(with([](auto& m) { m.action_directory_name = Bytes(256, 'a'); }), "invalid protocol name");
    EXPECT_EQ(with([](auto& m) { m.staging_name = Bytes{}; }), "invalid protocol name");
    EXPECT_EQ(with([](auto& m) { m.schedule_digest = Bytes(31, 1); }), "invalid fixed-size byte field");
    // A digest of the wrong size is an error of form and is reported as such, not as a digest that
    // disagrees.
    EXPECT_EQ(with([](auto& m) { m.admission_digest = Bytes(33, 1); }), "invalid fixed-size byte field");
    // Names are not compared by the reader, only their form: the digest then disagrees.
    EXPECT_EQ(with([](auto& m) { m.staging_name = Bytes{'x'}; }), "noncanonical admission record");
}

TEST(AdmissionRecord, ACorruptedByteIsRefusedAtTheLayerItBreaks) {
    const auto stored = ActionDirectoryAdmissionV1::preparing(reservation()).encode_canonical();
    ASSERT_EQ(stored[0], 0xa8);
    ASSERT_EQ(stored[2], 0x01);  // key 1: Preparing
    // Overwrites one byte in a copy of the stored record. The length stays the same, so offsets
    // worked out from the original remain valid.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes out = stored;
        out[at] = value;
        return admission_decoded(out);
    };
    EXPECT_EQ(changed(0, 0xa9), "invalid admission velk encoding") << "a ninth key that is not there";
    EXPECT_EQ(changed(1, 0x09), "invalid admission velk encoding") << "keys out of order";
    // The record ends with the 32 digest bytes, before them the two-byte head, and before that key
    // 8, which puts the key 35 bytes from the end. Turning it into 9 keeps the keys in rising
    // order, so the encoding is still good and the shape check has to refuse it.
    ASSERT_EQ(stored[stored.size() - 35], 0x08);
    EXPECT_EQ(changed(stored.size() - 35, 0x09), "invalid admission record shape") << "key 8 missing";
    EXPECT_EQ(changed(2, 0x02), "invalid admission record shape") << "an unknown state";
    // State 0 is idle and is a known value, so the record gets past the shape check and fails on
    // the fields it still carries.
    EXPECT_EQ(changed(2, 0x00), "idle admission has preparing fields");
    Bytes trailing = stored;
    // 0xf6 is a complete CBOR null by itself. Bytes after the first item are refused even when
    // they are well formed.
    trailing.push_back(0xf6);
    EXPECT_EQ(admission_decoded(trailing), "invalid admission velk encoding");
    EXPECT_EQ(admission_decoded(Bytes{}), "invalid admission velk encoding");

    const auto r = reservation();
    for (const Digest32& value : {r.action_digest, r.schedule.digest, r.reservation_digest,
                                  ActionDirectoryAdmissionV1::preparing(r).admission_digest}) {
        // Finds where the digest lies in the encoding, so the test does not depend on fixed
        // offsets. The ASSERT that follows guards the indexing below it.
        const std::size_t at = find(stored, value);
        ASSERT_LT(at, stored.size());
        // Flipping one bit inside a digest keeps its length and the encoding intact, so the
        // recomputed admission digest is what gives the change away.
        EXPECT_EQ(changed(at + 5, stored[at + 5] ^ 0x40), "noncanonical admission record");
    }
    const std::string_view staging = "action-admission-staging-v1";
    const std::size_t name_at = find(stored, std::span(reinterpret_cast<const std::uint8_t*>(staging.data()), staging.size()));
    // Offset 3 is the 'i' of "action". The new letter is ASCII too, so the name still has a valid
    // form and the digest has to catch it.
    EXPECT_EQ(changed(name_at + 3, 'x'), "noncanonical admission record");

    // Tries the lowest bit of every byte in turn. Which layer refuses the change depends on the
    // byte, so the test asks only that none is accepted.
    for (std::size_t at = 0; at < stored.size(); ++at) {
        ASSERT_NE(changed(at, stored[at] ^ 0x01), "accepted") << at;
    }
}

TEST(AdmissionDecision, AdmitsOnlyAnIdleCatalogWithExactlyTheReservedDirectory) {
    using Interior = ActionInteriorObservationV1;
    const auto r = reservation();
    const auto idle = ActionDirectoryAdmissionV1::idle();
    const ObservedActionDirectoryV1 absent{ObservedActionDirectoryV1::Absent{}};
    const ObservedActionDirectoryV1 not_directory{ObservedActionDirectoryV1::NotDirectory{}};
    // Describes a directory that exists, with linux_identity(5), and holds the given view of its
    // reservation plus a number of further rows. The identity is fixed so that the admitted result
    // can be checked against it.
    const auto holding = [&](decltype(Interior::reservation) held, std::uint64_t further) {
        return ObservedActionDirectoryV1{ObservedActionDirectoryV1::Present{linux_identity(5), Interior{held, further}}};
    };
    const auto exact = [&](const ActionCapacityReservationV1& held, std::uint64_t further) {
        return holding(Interior::Exact{held}, further);
    };
    auto other_row = r;
    // The copy keeps its old schedule and reservation digests. Only a comparison of the schedule
    // rows themselves can tell it from r, and the next copy does the same with the alias bits.
    other_row.schedule.rows[0].end_ordinal += 1;
    auto other_mode = r;
    other_mode.schedule.cleanup_alias_bits = 1;

    // The exact column depends on the action directory alone: it must hold r itself and no further
    // row. Admission needs that and also an idle record and an absent staging directory, which is
    // why three rows are exact but not admitted.
    const struct {
        std::string name;
        ActionDirectoryAdmissionV1 record;
        ObservedActionDirectoryV1 staging;
        ObservedActionDirectoryV1 action;
        bool exact;
        bool admitted;
    } cases[] = {
        {"exact", idle, absent, exact(r, 0), true, true},
        {"still preparing", ActionDirectoryAdmissionV1::preparing(r), absent, exact(r, 0), true, false},
        {"staging left", idle, holding(Interior::Absent{}, 0), exact(r, 0), true, false},
        {"staging name is a file", idle, not_directory, exact(r, 0), true, false},
        {"directory absent", idle, absent, absent, false, false},
        {"directory name is a file", idle, absent, not_directory, false, false},
        {"one row more", idle, absent, exact(r, 1), false, false},
        {"no reservation read", idle, absent, holding(Interior::Absent{}, 0), false, false},
        {"reservation a prefix", idle, absent, holding(Interior::Prefix{}, 0), false, false},
        {"reservation not exact", idle, absent, holding(Interior::NotExact{}, 0), false, false},
        {"another generation end", idle, absent, exact(other_row, 0), false, false},
        {"another mode byte", idle, absent, exact(other_mode, 0), false, false},
    };
    for (const auto& c : cases) {
        const auto admitted = CatalogAdmissionOwnerV1::admit(c.record, r, c.staging, c.action);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.name;
        EXPECT_EQ(c.action.has_exact(r), c.exact) << c.name;
        // The result carries the reservation and the identity seen in the observation, so the
        // caller learns which directory was admitted.
        if (admitted) {
            EXPECT_EQ(admitted->reservation, r);
            EXPECT_EQ(admitted->directory_identity, linux_identity(5));
        }
    }
    // Confirms that schedule equality looks past the digest, which is the same in both, to the
    // alias bits.
    EXPECT_NE(other_mode.schedule, r.schedule);
    // A name held by something other than a directory is neither absent nor present. Code that
    // takes "not absent" to mean a directory would go on to use the null pointer from present().
    EXPECT_FALSE(not_directory.absent());
    EXPECT_EQ(not_directory.present(), nullptr);
}

}  // namespace
