#pragma once

// The one way the checked catalog gives an object a new name. The source entry is opened first;
// from then until the rename (the acquisition window) the opened object is proved to be exactly
// what the caller observed: its identity, its bytes for a file, its whole interior read afresh for
// a directory. The destination directory is proved to be in the state the move presumes, and only
// then is the source renamed with the rename that never replaces an entry.
//
// A refusal changes nothing on disk: drift is reported, never repaired. A success is exactly one
// rename and nothing else; in particular nothing is flushed here. The caller re-verifies the new
// name and flushes the directories that changed, so its own edge decides what must be durable.
//
// Every Ambiguous refusal carries the caller's fact label, which names the edge. No lock is taken:
// the caller holds the catalog's runtime lease.

#include <functional>
#include <string_view>
#include <variant>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/admission.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"
#include "checked_artifact/records/ownership_marker.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::publication {

using durable_identity::DurableObjectIdentityV1;
using filesystem::Bytes;

// What the caller expects the source to be. `identity` is always the encoded identity fact of the
// source object (retained::encode_identity).
struct PublicationSource {
    struct RegularFile {
        Bytes identity;
        Bytes content;
    };
    // A staging directory that must be complete for the record.
    struct CatalogStaging {
        Bytes identity;
        DurableObjectIdentityV1 staging_identity;
        records::CatalogBootstrapRecordV1 record;
    };
    // An action directory holding exactly its reservation and nothing else.
    struct ExactActionDirectory {
        Bytes identity;
        records::ActionCapacityReservationV1 reservation;
    };
    // A managed component holding exactly its ownership marker.
    struct ManagedComponent {
        Bytes identity;
        records::OwnershipMarkerV1 marker;
    };
    // An action directory whose reservation is exact; other rows may be there.
    struct ReservedActionDirectory {
        Bytes identity;
        records::ActionCapacityReservationV1 reservation;
    };
    std::variant<RegularFile, CatalogStaging, ExactActionDirectory, ManagedComponent, ReservedActionDirectory> value;
};

// The new entry of a sealed catalog or of the retired-actions root.
struct PublicationTarget {
    std::variant<protocol::slots::ActionDigestV1, protocol::slots::InfrastructureSlotV1> value;

    static PublicationTarget action_row(const protocol::slots::ActionDigestV1& digest) { return {digest}; }
    static PublicationTarget infrastructure_slot(protocol::slots::InfrastructureSlotV1 slot) { return {slot}; }
};

// What the destination directory must look like right before the rename.
struct PublicationDestination {
    struct Unchecked {};
    // catalog-final, complete for the record, without the retired bootstrap record yet.
    struct PreRetirementCatalog {
        DurableObjectIdentityV1 catalog_identity;
        records::CatalogBootstrapRecordV1 record;
    };
    // catalog-final, complete and holding the retired bootstrap record equal to the record.
    struct SealedCatalog {
        DurableObjectIdentityV1 catalog_identity;
        records::CatalogBootstrapRecordV1 record;
        PublicationTarget target;
    };
    // The retired-actions directory, a bounded free destination, inside a sealed catalog-final
    // that is open as `catalog_final`.
    struct RetiredActionRoot {
        std::reference_wrapper<const filesystem::FsDirectory> catalog_final;
        DurableObjectIdentityV1 catalog_identity;
        records::CatalogBootstrapRecordV1 record;
        PublicationTarget target;
    };
    std::variant<Unchecked, PreRetirementCatalog, SealedCatalog, RetiredActionRoot> value;
};

// Renames `source_name` of `source_directory` to `destination_name` of `destination_directory`
// (possibly the same open directory) once the source and the destination are proved as above.
CheckedResult<void> publish_verified_no_replace(const filesystem::FsDirectory& source_directory,
                                                std::string_view source_name,
                                                const filesystem::FsDirectory& destination_directory,
                                                std::string_view destination_name, const PublicationSource& source,
                                                const PublicationDestination& destination, std::string_view fact);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::publication
