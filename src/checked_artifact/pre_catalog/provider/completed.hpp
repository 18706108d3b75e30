#pragma once

// A completed catalog, retained after its last edge: catalog-final open as the directory that was
// observed, its infrastructure files and retired-actions directory open as the objects observed
// with the bytes observed, and a copy of the catalog's bootstrap record. Every later catalog step
// revalidates it first and gives up on any refusal: catalog-final must still be that directory
// under its name, holding those objects at their slots in the exact retired layout.
//
// Nothing here changes anything on disk. The catalog-anchor B slot is not part of a completed
// catalog and is not retained.

#include <array>
#include <span>

#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/observation.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::completed {

using durable_identity::ObjectIdentityFact;
using protocol::slots::InfrastructureSlotV1;

// An open, read-only infrastructure file of catalog-final.
struct RetainedCatalogFileV1 {
    InfrastructureSlotV1 slot{};
    filesystem::FsFile file;
    ObjectIdentityFact fact;
};

struct RetainedCatalogDirectoryV1 {
    filesystem::FsDirectory directory;
    ObjectIdentityFact fact;
};

class RetainedCompletedCatalogV1 {
public:
    const RetainedCatalogDirectoryV1& catalog() const { return catalog_; }
    const RetainedCatalogDirectoryV1& retired_actions() const { return retired_actions_; }
    // Slots 0, 1, 3, 5 and 6, in this order.
    const std::array<RetainedCatalogFileV1, 5>& files() const { return files_; }
    const records::CatalogBootstrapRecordV1& record() const { return record_; }

    // What was retained is still exactly there, under the observation's private parent.
    CheckedResult<void> revalidate(const observation::Observed& observation) const;

private:
    friend CheckedResult<RetainedCompletedCatalogV1> retain_completed_catalog(
        const observation::Observed&, std::span<const roles::RawCatalogRoleRowV1>,
        const records::CatalogBootstrapRecordV1&);
    RetainedCompletedCatalogV1(RetainedCatalogDirectoryV1 catalog, std::array<RetainedCatalogFileV1, 5> files,
                               RetainedCatalogDirectoryV1 retired_actions, records::CatalogBootstrapRecordV1 record)
        : catalog_(std::move(catalog)),
          files_(std::move(files)),
          retired_actions_(std::move(retired_actions)),
          record_(std::move(record)) {}

    RetainedCatalogDirectoryV1 catalog_;
    std::array<RetainedCatalogFileV1, 5> files_;
    RetainedCatalogDirectoryV1 retired_actions_;
    records::CatalogBootstrapRecordV1 record_;
};

// Retains catalog-final as the observation's role rows found it, for the expected record.
CheckedResult<RetainedCompletedCatalogV1> retain_completed_catalog(const observation::Observed& observation,
                                                                   std::span<const roles::RawCatalogRoleRowV1> rows,
                                                                   const records::CatalogBootstrapRecordV1& expected);

// One infrastructure file of the opened catalog-final, proved against its interior row.
CheckedResult<RetainedCatalogFileV1> retain_file(const filesystem::FsDirectory& catalog_final,
                                                 const std::vector<interior::RawCatalogInteriorRowV1>& rows,
                                                 InfrastructureSlotV1 slot);
// The retired-actions directory (slot 4) of the opened catalog-final.
CheckedResult<RetainedCatalogDirectoryV1> retain_directory(const filesystem::FsDirectory& catalog_final,
                                                           const std::vector<interior::RawCatalogInteriorRowV1>& rows);
// Slot 4 is a directory row carrying exactly `fact`.
CheckedResult<void> require_named_directory_identity(const std::vector<interior::RawCatalogInteriorRowV1>& rows,
                                                     const ObjectIdentityFact& fact);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::completed
