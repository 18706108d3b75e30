#pragma once

// Admits one checked action into a completed catalog: gives it its own action directory in
// catalog-final, holding its capacity reservation, through the single edges of the admission
// mutation. Each pass proves the lease root and the retained catalog again, observes catalog-final
// afresh, lets the observation choose the one next edge, proves again and performs it. A crash at
// any edge leaves a state the next call resumes from; a state none of these edges produces is
// refused, never repaired by guessing. Nothing is kept between passes but the idle record and the
// preparing record of the reservation, built once per call.
//
// From an empty catalog the edges run 0 (preparing record), 2, 3, 4, 5, 0 (idle record), 1, 2,
// and the ninth observation finds the action admitted.
//
// The caller holds the catalog lease for the whole call; the driver takes no lock of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "checked_artifact/pre_catalog/permits.hpp"
#include "checked_artifact/pre_catalog/provider/admission_mutation.hpp"

namespace qov_core::checked_artifact::admission::driver {

using capability::CheckedFsError;
using capability::CheckedResult;
using pre_catalog::CompletedCatalogPermitV1;
using pre_catalog::provider::admission_mutation::ActionAdmissionObservationV1;
using pre_catalog::provider::admission_mutation::AdmissionEdgeV1;
using pre_catalog::provider::admission_mutation::AdmissionRecordRowV1;
using records::ActionCapacityReservationV1;
using records::ActionDirectoryAdmissionV1;
using records::AdmittedActionV1;

// A run that changes nothing (a file system that drops writes) would otherwise never end; every
// admission needs at most 9 observations.
inline constexpr int max_admission_passes = 24;
// Active actions, and active plus retired actions, a catalog root holds at most.
inline constexpr std::uint64_t frozen_occupancy_bound = 64;

// An observed admission record row against the requested reservation.
enum class SlotStateV1 : std::uint8_t {
    Absent = 0,       // no row
    Idle = 1,         // the idle record
    Ours = 2,         // the preparing record of this reservation
    Conflicting = 3,  // invalid bytes, or the preparing record of another action
};

SlotStateV1 slot_state(const AdmissionRecordRowV1& row, const ActionCapacityReservationV1& reservation);

// What one pair of slot states (active record, scratch record) leads to.
enum class TableActionV1 : std::uint8_t {
    Admit = 0,          // the action is admitted, or its admission starts (edge 0, preparing)
    Reserve = 1,        // the preparing record is active: build and publish the action directory
    RetireActive = 2,   // edge 1
    PublishActive = 3,  // edge 2
    Ambiguous = 4,      // "the durable admission record and its scratch are ambiguous"
};

struct DecisionRowV1 {
    SlotStateV1 active{};
    SlotStateV1 scratch{};
    TableActionV1 action{};
};

// Every pair the admission's own edges leave behind. A pair not listed is ambiguous: both
// records idle, both ours, or a conflicting active record.
inline constexpr std::array<DecisionRowV1, 10> decision_table = {{
    {SlotStateV1::Absent, SlotStateV1::Absent, TableActionV1::Admit},
    {SlotStateV1::Absent, SlotStateV1::Idle, TableActionV1::PublishActive},
    {SlotStateV1::Absent, SlotStateV1::Ours, TableActionV1::PublishActive},
    {SlotStateV1::Absent, SlotStateV1::Conflicting, TableActionV1::Admit},
    {SlotStateV1::Idle, SlotStateV1::Absent, TableActionV1::Admit},
    {SlotStateV1::Idle, SlotStateV1::Ours, TableActionV1::RetireActive},
    {SlotStateV1::Idle, SlotStateV1::Conflicting, TableActionV1::Admit},
    {SlotStateV1::Ours, SlotStateV1::Absent, TableActionV1::Reserve},
    {SlotStateV1::Ours, SlotStateV1::Idle, TableActionV1::RetireActive},
    {SlotStateV1::Ours, SlotStateV1::Conflicting, TableActionV1::Reserve},
}};

// The listed action of the pair, else Ambiguous.
TableActionV1 table_action(SlotStateV1 active, SlotStateV1 scratch);

// The two records one admission writes, built once from the requested reservation.
struct AdmissionRecordsV1 {
    ActionCapacityReservationV1 reservation;
    ActionDirectoryAdmissionV1 idle;
    ActionDirectoryAdmissionV1 preparing;

    static AdmissionRecordsV1 for_reservation(const ActionCapacityReservationV1& reservation);
};

// The next step one observation leads to: the proof that the action is admitted, or one edge
// (with the record edge 0 writes; the other edges take none).
struct AdmissionStepV1 {
    struct Admitted {
        AdmittedActionV1 action;
        friend bool operator==(const Admitted&, const Admitted&) = default;
    };
    struct Edge {
        AdmissionEdgeV1 edge{};
        std::optional<ActionDirectoryAdmissionV1> record;  // edge 0 only
        friend bool operator==(const Edge&, const Edge&) = default;
    };
    std::variant<Admitted, Edge> value;
    friend bool operator==(const AdmissionStepV1&, const AdmissionStepV1&) = default;
};

// Decides from one observation alone; a state no edge leads to is refused (`Ambiguous`, fact
// "action admission").
CheckedResult<AdmissionStepV1> decide(const ActionAdmissionObservationV1& seen, const AdmissionRecordsV1& records);

// "the staging and final action directories are ambiguous for this reservation"
CheckedFsError stop();

// What the driver works on: the completed catalog of the caller's lease target, proved, observed
// and changed one edge at a time. Tests derive from it to watch or disturb the passes.
class AdmissionContextV1 {
public:
    explicit AdmissionContextV1(const CompletedCatalogPermitV1& catalog) : catalog_(catalog) {}
    virtual ~AdmissionContextV1() = default;
    AdmissionContextV1(const AdmissionContextV1&) = delete;
    AdmissionContextV1& operator=(const AdmissionContextV1&) = delete;

    // The lease root binding, then the retained completed catalog.
    virtual CheckedResult<void> revalidate() const;
    virtual CheckedResult<ActionAdmissionObservationV1> observe(const ActionCapacityReservationV1& requested) const;
    virtual CheckedResult<void> execute(AdmissionEdgeV1 edge, const ActionDirectoryAdmissionV1& record,
                                        const ActionCapacityReservationV1& requested) const;

    const CompletedCatalogPermitV1& catalog() const { return catalog_; }

private:
    const CompletedCatalogPermitV1& catalog_;
};

// Resumes or performs the admission of `requested` and returns the admitted action (its
// reservation and the identity of its action directory). Refusals of revalidation, observation
// and the edges are returned unchanged; after 24 passes without a result: "the durable admission
// sequence did not converge".
CheckedResult<AdmittedActionV1> resume_or_admit(const AdmissionContextV1& context,
                                                const ActionCapacityReservationV1& requested);
CheckedResult<AdmittedActionV1> resume_or_admit(const CompletedCatalogPermitV1& catalog,
                                                const ActionCapacityReservationV1& requested);

}  // namespace qov_core::checked_artifact::admission::driver
