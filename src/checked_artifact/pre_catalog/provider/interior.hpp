#pragma once

// Readings of the catalog's own directories, and the exactness predicates decided from a reading
// alone. The catalog never trusts what it wrote: before and after each edge it reads the interior
// again. Every reading opens entries relative to an open directory without following links,
// charges each name to a bounded budget, reads file contents within a fixed bound (reading one
// byte more to tell, never truncating) and refuses duplicates and strangers.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/catalog/classifier.hpp"
#include "checked_artifact/catalog/enumeration.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/protocol/codec.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/admission.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"
#include "checked_artifact/records/infrastructure_record.hpp"
#include "checked_artifact/records/ownership_marker.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::interior {

using durable_identity::DurableObjectIdentityV1;
using filesystem::Bytes;
using protocol::slots::ActionDigestV1;
using protocol::slots::InfrastructureSlotV1;

inline constexpr std::size_t max_infrastructure_rows = protocol::slots::infrastructure_slot_count;  // 10
inline constexpr std::size_t max_action_rows = 64;
inline constexpr std::size_t max_catalog_entries = max_infrastructure_rows + max_action_rows;  // 74
inline constexpr std::size_t max_retired_root_entries = 64;
inline constexpr std::uint64_t catalog_file_bound = 16384;

inline constexpr std::string_view catalog_anchor_text = "QOV-CATALOG-ANCHOR-V1\n";
inline constexpr std::string_view roaming_anchor_text = "QOV-ROAMING-ANCHOR-V1\n";

// An entry that is neither a readable file nor the retired-actions directory: a kind byte (3 a
// symbolic link, 4 anything else) and the entry's device and inode, each 8 bytes big-endian.
using OpaqueEntryFact = std::array<std::uint8_t, 17>;
OpaqueEntryFact opaque_fact(const filesystem::FsMetadata& metadata);

struct RawCatalogInteriorFactV1 {
    struct RegularFile {
        Bytes encoded_identity;
        std::optional<Bytes> bytes;  // none: longer than the bound
        friend bool operator==(const RegularFile&, const RegularFile&) = default;
    };
    struct RetiredActions {
        Bytes encoded_identity;
        std::uint64_t retired_rows = 0;
        std::uint64_t other_entries = 0;
        bool empty() const { return retired_rows == 0 && other_entries == 0; }
        friend bool operator==(const RetiredActions&, const RetiredActions&) = default;
    };
    struct Other {
        OpaqueEntryFact fact{};
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<RegularFile, RetiredActions, Other> value;
    friend bool operator==(const RawCatalogInteriorFactV1&, const RawCatalogInteriorFactV1&) = default;
};

struct RawCatalogInteriorRowV1 {
    InfrastructureSlotV1 slot{};
    std::optional<DurableObjectIdentityV1> identity;
    RawCatalogInteriorFactV1 fact;
    friend bool operator==(const RawCatalogInteriorRowV1&, const RawCatalogInteriorRowV1&) = default;
};

struct RawCatalogInteriorObservationV1 {
    std::vector<RawCatalogInteriorRowV1> rows;   // by slot, at most one per slot
    std::vector<ActionDigestV1> action_digests;  // ascending, distinct
    std::uint64_t budget_entries = 0;
    std::uint64_t budget_native_bytes = 0;
    protocol::slots::CatalogRootRowCensusV1 census;
    friend bool operator==(const RawCatalogInteriorObservationV1&, const RawCatalogInteriorObservationV1&) = default;
};

// A file read within a bound: its bytes, or none when it holds more.
struct BoundedBytes {
    std::optional<Bytes> bytes;
};

// Reads a catalog directory (the staging directory or catalog-final).
CheckedResult<RawCatalogInteriorObservationV1> observe(const filesystem::FsDirectory& directory);

// An infrastructure slot or an action row for one entry name; anything else is refused.
CheckedResult<std::variant<InfrastructureSlotV1, ActionDigestV1>> exact_row(std::string_view name,
                                                                            CheckedPathComponentMode mode);

struct RetiredRootCounts {
    std::uint64_t retired_rows = 0;
    std::uint64_t other_entries = 0;
    friend bool operator==(const RetiredRootCounts&, const RetiredRootCounts&) = default;
};
CheckedResult<RetiredRootCounts> read_retired_root(const filesystem::FsDirectory& directory);

// Reads from offset 0 through a reader limited to bound + 1 bytes.
CheckedResult<BoundedBytes> read_bounded_with(const filesystem::FsFile& file, std::uint64_t bound);

// 0 absent, 1 proper prefix (an empty file included), 2 exact, 3 anything else.
std::uint8_t file_prefix(const std::vector<RawCatalogInteriorRowV1>& rows, InfrastructureSlotV1 slot,
                         std::span<const std::uint8_t> expected);

// The durable identity of the slot's file when it holds exactly the expected bytes.
std::optional<DurableObjectIdentityV1> exact_file_identity(const std::vector<RawCatalogInteriorRowV1>& rows,
                                                           InfrastructureSlotV1 slot,
                                                           std::span<const std::uint8_t> expected);

// The next edge of a staging directory:
// 0 create the retired-actions directory, 1 the roaming anchor, 2 catalog anchor A, 3 create the
// descriptor, 4 rewrite it, 5 the format file, 6 complete, 7 not a state any edge leads to.
struct StagingPlanV1 {
    std::uint8_t kind = 7;
    bool create = false;  // kinds 1, 2, 4 and 5: true creates an absent slot, false rewrites a prefix
    std::optional<records::InfrastructureRecordV1> record;  // kinds 3 to 6
};
StagingPlanV1 staging_plan(const DurableObjectIdentityV1& staging_identity,
                           const RawCatalogInteriorObservationV1& staging,
                           const records::CatalogBootstrapRecordV1& expected);

// The record of a complete catalog-final, else none.
std::optional<records::InfrastructureRecordV1> completed_record(const DurableObjectIdentityV1& catalog_identity,
                                                                const RawCatalogInteriorObservationV1& catalog,
                                                                const records::CatalogBootstrapRecordV1& expected);

// The retired bootstrap record of slot 6: absent, decoded, or unusable.
catalog::classifier::CatalogRecordFactV1 retired_record(const RawCatalogInteriorObservationV1& catalog);

inline constexpr std::size_t max_action_directory_entries = 261;
inline constexpr std::size_t max_managed_component_entries = 2;

using records::ActionInteriorObservationV1;

CheckedResult<ActionInteriorObservationV1> observe_action_interior(const filesystem::FsDirectory& directory,
                                                                   const records::ActionCapacityReservationV1& expected);

// The entry `name` of a catalog directory read as an action directory: absent, not a directory,
// or the directory's identity and its interior.
CheckedResult<records::ObservedActionDirectoryV1> observe_action_directory(
    const filesystem::FsDirectory& catalog_directory, std::string_view name,
    const records::ActionCapacityReservationV1& expected);

// 0 absent, 1 proper prefix, 2 exact, 3 anything else.
struct ManagedComponentInterior {
    std::uint64_t other_entries = 0;
    std::uint8_t marker = 0;
    bool is_exact() const { return other_entries == 0 && marker == 2; }
    friend bool operator==(const ManagedComponentInterior&, const ManagedComponentInterior&) = default;
};

CheckedResult<ManagedComponentInterior> observe_managed_component_interior(const filesystem::FsDirectory& directory,
                                                                           const records::OwnershipMarkerV1& expected);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::interior

namespace qov_core::checked_artifact::pre_catalog::provider::catalog_namespace {

// ".qov/<name>" for a workspace root's private parent, "qov/<name>" for a Git directory's.
CheckedResult<filesystem::Bytes> relative_bytes(bool in_git_directory, std::string_view name);

// A catalog record from the file's stream position, within the record bound.
CheckedResult<interior::BoundedBytes> read_record_bytes(filesystem::FsFile& file);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::catalog_namespace
