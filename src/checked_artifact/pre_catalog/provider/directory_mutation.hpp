#pragma once

// The edges that build the catalog directory once the bootstrap record is active: the staging
// directory grows by one infrastructure entry per call, in the fixed order the staging plan
// enforces (retired-actions root, roaming anchor, catalog anchor at B, the anchor's round trip
// B -> A -> B -> A with the descriptor, the format file); the complete staging directory is
// renamed whole to catalog-final, and the active record then moves into it, which seals it.
//
// Every edge acts on what the caller's fresh observation of the private parent found and proves
// it again on the open handles before touching anything. A file holding a proper prefix of its
// content is finished by truncating and rewriting it, never replaced; anything outside the plan's
// grammar is left for inspection. A refusal undoes nothing; each handle an edge opens is closed
// before it returns. The caller flushes nothing: each edge flushes what it changed.

#include <cstdint>
#include <span>
#include <string_view>

#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "checked_artifact/pre_catalog/provider/observation.hpp"
#include "checked_artifact/catalog_names.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::directory_mutation {

using filesystem::Bytes;
using mutation::ExpectedSource;
using protocol::slots::InfrastructureSlotV1;

// The name of a reserved entry of the private parent.
std::string_view private_name(catalog_names::CatalogPrivateNameV1 index);

// One staging edge: creates the staging directory, or advances it by one step of its plan.
CheckedResult<void> prepare_or_rewrite_staging(const observation::Observed& context,
                                               std::span<const roles::RawCatalogRoleRowV1> rows,
                                               const records::CatalogBootstrapRecordV1& expected);

// Renames the complete staging directory to catalog-final.
CheckedResult<void> publish_final_directory(const observation::Observed& context,
                                            std::span<const roles::RawCatalogRoleRowV1> rows,
                                            const records::CatalogBootstrapRecordV1& expected);

// Moves the active record into catalog-final as its retired record.
CheckedResult<void> retire_active_record(const observation::Observed& context,
                                         std::span<const roles::RawCatalogRoleRowV1> rows,
                                         const records::CatalogBootstrapRecordV1& expected);

// Writes one infrastructure file of the staging directory: `create` makes it, otherwise the
// observed partial file is proved and rewritten. The caller flushes the staging directory.
CheckedResult<void> write_slot(const filesystem::FsDirectory& staging,
                               const std::vector<interior::RawCatalogInteriorRowV1>& rows, InfrastructureSlotV1 slot,
                               std::span<const std::uint8_t> bytes, bool create);

// Creates the empty retired-actions directory and flushes the staging directory.
CheckedResult<void> create_empty_directory(const filesystem::FsDirectory& staging);

// Renames the catalog anchor through B -> A -> B -> A from wherever it stands, proving after each
// rename that the new name holds the same file with the same bytes.
CheckedResult<void> exercise_catalog_anchor(const filesystem::FsDirectory& staging,
                                            const std::vector<interior::RawCatalogInteriorRowV1>& rows);

// Opens the directory `name` without following links and proves it is the observed one.
CheckedResult<filesystem::FsDirectory> open_observed_directory(const filesystem::FsDirectory& parent,
                                                               std::string_view name,
                                                               std::span<const std::uint8_t> expected_identity,
                                                               std::string_view fact);
CheckedResult<void> verify_named_directory(const filesystem::FsDirectory& parent, std::string_view name,
                                           std::span<const std::uint8_t> expected_identity, std::string_view fact);
CheckedResult<void> verify_directory_identity(const filesystem::FsDirectory& directory,
                                              std::span<const std::uint8_t> expected_identity, std::string_view fact);

// The file helpers of the scratch edges, speaking of catalog files.
CheckedResult<void> verify_open_file(const filesystem::FsFile& file, const ExpectedSource& expected,
                                     std::string_view fact);
CheckedResult<void> verify_named_file(const filesystem::FsDirectory& directory, std::string_view name,
                                      const ExpectedSource& expected, std::string_view fact);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::directory_mutation
