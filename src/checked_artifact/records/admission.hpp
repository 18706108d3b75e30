#pragma once

// The two records by which the catalog admits a checked action: the capacity reservation written
// into the action's own directory, and the catalog's admission record, idle at rest and preparing
// while one action's directory is being built. Both carry a digest of their own: the SHA-256 of
// their canonical encoding with that field empty. The reservation is never decoded (a resident
// row must be exactly the bytes the reader expects); the admission record is read within 16 KiB.
// The decisions on them here are pure: a mismatch is a negative answer, never an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "checked_artifact/protocol/codec.hpp"
#include "checked_artifact/protocol/schedule.hpp"
#include "checked_artifact/records/admission_state.hpp"
#include "checked_artifact/records/infrastructure_record.hpp"

namespace qov_core::checked_artifact::records {

using protocol::schedule::ActionDigestV1;
using protocol::schedule::ActionScheduleV1;

struct ActionCapacityReservationV1 {
    ActionScheduleV1 schedule;
    Digest32 action_digest{};
    Digest32 owner_binding{};
    Digest32 reservation_digest{};

    static ActionCapacityReservationV1 make(const ActionDigestV1& action_digest, const Digest32& owner_binding,
                                            ActionScheduleV1 schedule);

    // Keys 1 to 3 from the reservation (the schedule with its own digest), key 4 the given bytes.
    messages::CheckedActionCapacityReservationV1 to_message_with_digest(std::span<const std::uint8_t> digest) const;
    messages::Bytes encode_canonical() const;

    friend bool operator==(const ActionCapacityReservationV1&, const ActionCapacityReservationV1&) = default;
};

struct ActionDirectoryAdmissionV1 {
    ActionDirectoryAdmissionStateV1 state;
    Digest32 admission_digest{};

    static constexpr std::uint64_t bound = 16384;

    static ActionDirectoryAdmissionV1 from_state(ActionDirectoryAdmissionStateV1 state);
    static ActionDirectoryAdmissionV1 idle() { return from_state({}); }
    // Preparing the admission of the reservation's action under the fixed staging name.
    static ActionDirectoryAdmissionV1 preparing(const ActionCapacityReservationV1& reservation);

    messages::CheckedActionDirectoryAdmissionV1 to_message_with_digest(std::span<const std::uint8_t> digest) const;
    messages::Bytes encode_canonical() const;
    static protocol::codec::CodecResult<ActionDirectoryAdmissionV1> decode_record(std::span<const std::uint8_t> bytes);

    // Whether this is exactly the preparing record of the reservation; an idle record never is.
    bool matches_reservation(const ActionCapacityReservationV1& reservation) const;

    friend bool operator==(const ActionDirectoryAdmissionV1&, const ActionDirectoryAdmissionV1&) = default;
};

// 1 to 255 bytes, none with the high bit set, taken as they are.
protocol::codec::CodecResult<std::string> decode_ascii_name(std::span<const std::uint8_t> bytes);

// An action directory read against the reservation it should hold: the reservation row (absent,
// byte-exact with the fields it carries, a proper prefix of the expected bytes, or anything else)
// and how many other entries the directory holds.
struct ActionInteriorObservationV1 {
    struct Absent {
        friend bool operator==(Absent, Absent) = default;
    };
    struct Exact {
        ActionCapacityReservationV1 reservation;  // the fields the exact bytes carry
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    struct Prefix {
        friend bool operator==(Prefix, Prefix) = default;
    };
    struct NotExact {
        friend bool operator==(NotExact, NotExact) = default;
    };
    std::variant<Absent, Exact, Prefix, NotExact> reservation;
    std::uint64_t other_entries = 0;

    // The reservation is byte-exact and carries the expected fields.
    bool is_reservation_exact(const ActionCapacityReservationV1& expected) const;
    // The same, and the directory holds nothing else.
    bool is_exact(const ActionCapacityReservationV1& expected) const;
    friend bool operator==(const ActionInteriorObservationV1&, const ActionInteriorObservationV1&) = default;
};

// One directory name of the catalog root as the catalog observation reports it: no entry, an
// entry that is not a directory (never read, and never taken for an absent one), or a directory
// with its identity and its interior.
struct ObservedActionDirectoryV1 {
    struct Absent {
        friend bool operator==(Absent, Absent) = default;
    };
    struct NotDirectory {
        friend bool operator==(NotDirectory, NotDirectory) = default;
    };
    struct Present {
        capability::durable_identity::DurableObjectIdentityV1 identity;
        ActionInteriorObservationV1 interior;
        friend bool operator==(const Present&, const Present&) = default;
    };
    std::variant<Absent, NotDirectory, Present> value;

    bool absent() const { return std::holds_alternative<Absent>(value); }
    const Present* present() const { return std::get_if<Present>(&value); }
    // A directory holding nothing but exactly this reservation.
    bool has_exact(const ActionCapacityReservationV1& reservation) const;

    friend bool operator==(const ObservedActionDirectoryV1&, const ObservedActionDirectoryV1&) = default;
};

struct AdmittedActionV1 {
    ActionCapacityReservationV1 reservation;
    capability::durable_identity::DurableObjectIdentityV1 directory_identity;
    friend bool operator==(const AdmittedActionV1&, const AdmittedActionV1&) = default;
};

struct CatalogAdmissionOwnerV1 {
    // The admitted action, only once the record is idle, no staging entry is left and the action's
    // directory holds exactly its reservation; nothing otherwise (not admitted yet). A staging
    // name that holds something other than a directory is not absent, so it never admits.
    static std::optional<AdmittedActionV1> admit(const ActionDirectoryAdmissionV1& record,
                                                 const ActionCapacityReservationV1& reservation,
                                                 const ObservedActionDirectoryV1& staging,
                                                 const ObservedActionDirectoryV1& action_directory);
};

}  // namespace qov_core::checked_artifact::records
