#pragma once

// Admitting an action into a sealed catalog-final is a chain of single edges: write the next
// admission record to its scratch row, retire the active record it supersedes, publish the
// scratch as the active record, create the staging directory, write the action's capacity
// reservation into it, publish it as the action's directory. Each edge is one durable namespace
// change followed by a flush of the directory holding the changed entry, so after a crash a fresh
// observation sees the state before or after the edge and the caller resumes from there. Writes
// create or truncate, so they also repair a half-written file; creations and publications never
// replace an entry; only the retirement removes one.
//
// Nothing is kept between calls. The caller re-proves its lease and the retained catalog before
// every edge; names are opened relative to the retained catalog-final handle, never through a link.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/admission.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::admission_mutation {

using durable_identity::DurableObjectIdentityV1;
using records::ActionCapacityReservationV1;
using records::ActionDirectoryAdmissionV1;

enum class AdmissionEdgeV1 : std::uint8_t {
    WriteAdmissionScratch = 0,   // the given record into the scratch row, created or truncated
    RetireActiveAdmission = 1,   // removes the active record
    PublishActiveAdmission = 2,  // the scratch row becomes the active record
    CreateStaging = 3,           // the empty staging directory
    WriteReservation = 4,        // the action's capacity reservation into the staging directory
    PublishActionDirectory = 5,  // the staging directory becomes the action's directory
};

// An admission record row: no such row; a bounded regular file holding one canonical record; or
// anything else (the decoding error is not kept).
struct AdmissionRecordRowV1 {
    struct Absent {
        friend bool operator==(Absent, Absent) = default;
    };
    struct Present {
        ActionDirectoryAdmissionV1 record;
        friend bool operator==(const Present&, const Present&) = default;
    };
    struct Invalid {
        friend bool operator==(Invalid, Invalid) = default;
    };
    std::variant<Absent, Present, Invalid> value;

    const ActionDirectoryAdmissionV1* present() const {
        const auto* row = std::get_if<Present>(&value);
        return row ? &row->record : nullptr;
    }
    friend bool operator==(const AdmissionRecordRowV1&, const AdmissionRecordRowV1&) = default;
};

struct ActionAdmissionObservationV1 {
    AdmissionRecordRowV1 active_record;
    AdmissionRecordRowV1 scratch_record;
    records::ObservedActionDirectoryV1 staging;           // read against the requested reservation
    records::ObservedActionDirectoryV1 action_directory;  // the requested action's own directory
    std::uint64_t retired_count = 0;                      // 0 to 64
    protocol::slots::CatalogRootRowCensusV1 census;       // of catalog-final's entry names
    friend bool operator==(const ActionAdmissionObservationV1&, const ActionAdmissionObservationV1&) = default;
};

// Which fact label a durable record write reports its proofs under.
enum class DurableRecordRole : std::uint8_t { AdmissionScratch, ResidentReservation };

// Everything the next edge is decided on, for the action `requested` reserves.
CheckedResult<ActionAdmissionObservationV1> observe(const filesystem::FsDirectory& catalog_final,
                                                    const ActionCapacityReservationV1& requested);

// Performs exactly one edge in catalog-final, whose durable identity and bootstrap record describe
// the sealed catalog edges 2 and 5 publish into. `record` is used by edge 0 only, `requested` by
// edges 4 and 5.
CheckedResult<void> execute(const filesystem::FsDirectory& catalog_final,
                            const DurableObjectIdentityV1& catalog_identity,
                            const records::CatalogBootstrapRecordV1& expected_catalog, AdmissionEdgeV1 edge,
                            const ActionDirectoryAdmissionV1& record, const ActionCapacityReservationV1& requested);

// Makes `bytes` the whole content of the regular file `name` of `directory` (created when absent,
// never through a link), proves the handle and the name hold exactly them, and flushes the file and
// then the directory.
CheckedResult<void> write_durable_record(const filesystem::FsDirectory& directory, std::string_view name,
                                         std::span<const std::uint8_t> bytes, DurableRecordRole role);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::admission_mutation
