/*
 * Drives one reserved action to admission in a loop: read the durable state, derive a single step
 * from it, carry that step out, then read again. decide classifies the active and scratch
 * admission records, looks the pair up in the decision table, and hands the open cases to admit or
 * reserve, which weigh the census and the two directories. AdmissionContextV1 stands between this
 * logic and the disk, so the choice of a step can be followed from an observation alone. Refusals
 * made here are all of the ambiguous kind and carry the same fact.
 */
#include "checked_artifact/admission/driver.hpp"

namespace qov_core::checked_artifact::admission::driver {

namespace {

namespace mutation = pre_catalog::provider::admission_mutation;
namespace observation = pre_catalog::provider::observation;
using protocol::slots::CatalogRootRowClassV1;
using records::ObservedActionDirectoryV1;
using Edge = AdmissionEdgeV1;
using Interior = records::ActionInteriorObservationV1;

constexpr std::string_view fact = "action admission";

std::unexpected<CheckedFsError> refuse(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

// The number of a row class is also the index of its counter, so the numbering and the counter
// layout have to agree.
std::uint64_t count_of(const protocol::slots::CatalogRootRowCensusV1& census, CatalogRootRowClassV1 row_class) {
    return census.counters[row_class.number()];
}

// The record is passed for WriteAdmissionScratch alone; for the other edges it stays empty and
// resume_or_admit supplies the idle record in its place.
AdmissionStepV1 edge(Edge edge, std::optional<ActionDirectoryAdmissionV1> record = std::nullopt) {
    return {AdmissionStepV1::Edge{edge, std::move(record)}};
}

CheckedResult<AdmissionStepV1> admit(const ActionAdmissionObservationV1& seen, const AdmissionRecordsV1& records) {
    // The proof of admission comes before the budget tests, so an action that is already in place
    // is still returned when the root holds 64 actions.
    if (auto admitted = records::CatalogAdmissionOwnerV1::admit(records.idle, records.reservation, seen.staging,
                                                                seen.action_directory)) {
        return AdmissionStepV1{AdmissionStepV1::Admitted{std::move(*admitted)}};
    }
    // Admission was not proved, so whatever occupies the final name cannot be taken for this
    // action's directory. Starting anyway would publish a preparing record for a name that is
    // already taken.
    if (!seen.action_directory.absent()) {
        return refuse("a conflicting or ambiguous action occupies the derived final action name");
    }
    const std::uint64_t active = count_of(seen.census, {CatalogRootRowClassV1::Action{}});
    const std::uint64_t retired = seen.retired_count;
    // The sum is taken only once both counts are within the bound (the census saturates), so it cannot wrap.
    if (active > frozen_occupancy_bound || retired > frozen_occupancy_bound ||
        active + retired > frozen_occupancy_bound) {
        return refuse("the catalog root is outside its frozen occupancy bounds");
    }
    // At most 64 actions in all get this far, and exactly 64 leaves no room for another. 60 active
    // and 4 retired make 64 and stop here; 59 and 4 make 63 and go on; 60 and 5 were refused by
    // the test before.
    if (active >= frozen_occupancy_bound || active + retired >= frozen_occupancy_bound) {
        return refuse("the catalog root already holds the frozen active-action budget");
    }
    // Puts the preparing record in the scratch slot. Over an idle active record the next pass sees
    // (Idle, Ours) and retires it, and the one after sees (Absent, Ours) and publishes; without an
    // active record the retiring pass falls away.
    return edge(Edge::WriteAdmissionScratch, records.preparing);
}

// The staging directory may be built on further: read, nothing but the reservation row in it, and
// that row not written yet or cut short by a crash.
bool staging_awaits_reservation(const ObservedActionDirectoryV1& staging) {
    const auto* present = staging.present();
    if (!present || present->interior.other_entries != 0) return false;
    const auto& row = present->interior.reservation;
    return std::holds_alternative<Interior::Absent>(row) || std::holds_alternative<Interior::Prefix>(row);
}

// Reads the progress off the two directories: neither there means create staging, staging alone
// means write its row or publish it, and the action directory alone means close the record. When
// neither name is absent no branch applies and the result is stop().
CheckedResult<AdmissionStepV1> reserve(const ActionAdmissionObservationV1& seen, const AdmissionRecordsV1& records) {
    // decide takes the records from its caller, so the preparing record is held against the
    // reservation before any directory is judged by it.
    if (!records.preparing.matches_reservation(records.reservation)) return std::unexpected(stop());
    const auto& staging = seen.staging;
    const auto& action = seen.action_directory;
    if (staging.absent() && action.absent()) return edge(Edge::CreateStaging);
    if (staging.absent()) {
        // The action directory is published: the admission record goes back to idle.
        if (action.has_exact(records.reservation)) return edge(Edge::WriteAdmissionScratch, records.idle);
        return std::unexpected(stop());
    }
    if (action.absent()) {
        if (staging_awaits_reservation(staging)) return edge(Edge::WriteReservation);
        // Publishing needs the complete reservation row. A cut-short row was sent back to
        // WriteReservation just above, and a row with other content reaches stop().
        if (staging.has_exact(records.reservation)) return edge(Edge::PublishActionDirectory);
    }
    return std::unexpected(stop());
}

}  // namespace

SlotStateV1 slot_state(const AdmissionRecordRowV1& row, const ActionCapacityReservationV1& reservation) {
    if (std::holds_alternative<AdmissionRecordRowV1::Absent>(row.value)) return SlotStateV1::Absent;
    const auto* record = row.present();
    if (!record) return SlotStateV1::Conflicting;
    if (*record == ActionDirectoryAdmissionV1::idle()) return SlotStateV1::Idle;
    if (record->matches_reservation(reservation)) return SlotStateV1::Ours;
    return SlotStateV1::Conflicting;
}

// Each pair stands in the table once, so the order of its rows has no meaning; a second row for
// the same pair would never be reached.
TableActionV1 table_action(SlotStateV1 active, SlotStateV1 scratch) {
    for (const auto& row : decision_table) {
        if (row.active == active && row.scratch == scratch) return row.action;
    }
    return TableActionV1::Ambiguous;
}

AdmissionRecordsV1 AdmissionRecordsV1::for_reservation(const ActionCapacityReservationV1& reservation) {
    return {reservation, ActionDirectoryAdmissionV1::idle(), ActionDirectoryAdmissionV1::preparing(reservation)};
}

CheckedFsError stop() {
    return CheckedFsError::ambiguous(fact, "the staging and final action directories are ambiguous for this reservation");
}

CheckedResult<AdmissionStepV1> decide(const ActionAdmissionObservationV1& seen, const AdmissionRecordsV1& records) {
    // This gate comes before the table, so one malformed or foreign row also holds back an action
    // that is already admitted.
    if (count_of(seen.census, {CatalogRootRowClassV1::Malformed{}}) != 0 ||
        count_of(seen.census, {CatalogRootRowClassV1::Foreign{}}) != 0) {
        return refuse("bounded global classification found a malformed or foreign catalog row");
    }
    const auto active = slot_state(seen.active_record, records.reservation);
    const auto scratch = slot_state(seen.scratch_record, records.reservation);
    switch (table_action(active, scratch)) {
        case TableActionV1::Admit: return admit(seen, records);
        case TableActionV1::Reserve: return reserve(seen, records);
        case TableActionV1::RetireActive: return edge(Edge::RetireActiveAdmission);
        case TableActionV1::PublishActive: return edge(Edge::PublishActiveAdmission);
        case TableActionV1::Ambiguous: break;
    }
    return refuse("the durable admission record and its scratch are ambiguous");
}

CheckedResult<void> AdmissionContextV1::revalidate() const {
    QOV_TRY(observation::bound::revalidate_lease_root_binding(catalog_.target(), catalog_.observed()));
    return catalog_.catalog().revalidate(catalog_.observed());
}

CheckedResult<ActionAdmissionObservationV1> AdmissionContextV1::observe(
    const ActionCapacityReservationV1& requested) const {
    return mutation::observe(catalog_.catalog().catalog().directory, requested);
}

CheckedResult<void> AdmissionContextV1::execute(AdmissionEdgeV1 edge, const ActionDirectoryAdmissionV1& record,
                                                const ActionCapacityReservationV1& requested) const {
    const auto& retained = catalog_.catalog();
    return mutation::execute(retained.catalog().directory, retained.catalog().fact.identity, retained.record(), edge,
                             record, requested);
}

CheckedResult<AdmittedActionV1> resume_or_admit(const AdmissionContextV1& context,
                                                const ActionCapacityReservationV1& requested) {
    const auto records = AdmissionRecordsV1::for_reservation(requested);
    for (int pass = 0; pass < max_admission_passes; ++pass) {
        QOV_TRY(context.revalidate());
        const auto seen = QOV_TRY(context.observe(requested));
        auto step = QOV_TRY(decide(seen, records));
        if (auto* admitted = std::get_if<AdmissionStepV1::Admitted>(&step.value)) return std::move(admitted->action);
        const auto& next = std::get<AdmissionStepV1::Edge>(step.value);
        // The first proof is older than the observation, so the binding and catalog are proved
        // once more right before the change. A refusal here leaves the edge undone.
        QOV_TRY(context.revalidate());
        QOV_TRY(context.execute(next.edge, next.record.value_or(records.idle), requested));
    }
    return refuse("the durable admission sequence did not converge");
}

CheckedResult<AdmittedActionV1> resume_or_admit(const CompletedCatalogPermitV1& catalog,
                                                const ActionCapacityReservationV1& requested) {
    // The context keeps a reference to the permit, not a copy; the temporary lives until the call
    // returns, and the caller's permit outlives it.
    return resume_or_admit(AdmissionContextV1(catalog), requested);
}

}  // namespace qov_core::checked_artifact::admission::driver
