#pragma once

// What an observation found in the catalog's private parent: one row per reserved role entry
// (the scratch record, the active record, the staging directory and catalog-final), each with
// exactly what the entry was when it was read, and the tallies of the bounded scan. Names that
// are no role get no row but were charged to the scan.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "checked_artifact/catalog/scratch.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::roles {

using durable_identity::DurableObjectIdentityV1;
using filesystem::Bytes;

enum class CatalogRoleV1 : std::uint8_t { Scratch = 0, Active = 1, Staging = 2, Final = 3 };

struct RawCatalogEntryFactV1 {
    struct RegularFile {
        Bytes encoded_identity;
        std::optional<Bytes> bytes;  // none: longer than the record bound
        friend bool operator==(const RegularFile&, const RegularFile&) = default;
    };
    struct Directory {
        Bytes encoded_identity;
        DurableObjectIdentityV1 identity;
        interior::RawCatalogInteriorObservationV1 interior;
        friend bool operator==(const Directory&, const Directory&) = default;
    };
    // A link or any other kind of entry, never opened.
    struct Other {
        interior::OpaqueEntryFact fact{};
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<RegularFile, Directory, Other> value;
    friend bool operator==(const RawCatalogEntryFactV1&, const RawCatalogEntryFactV1&) = default;
};

struct RawCatalogRoleRowV1 {
    CatalogRoleV1 role{};
    std::optional<catalog::scratch::CatalogScratchNameV1> scratch_name;  // the scratch role only
    Bytes relative_name;  // ".qov/<name>" or "qov/<name>"
    RawCatalogEntryFactV1 entry;
    friend bool operator==(const RawCatalogRoleRowV1&, const RawCatalogRoleRowV1&) = default;
};

struct RawCatalogRoleObservationV1 {
    std::vector<RawCatalogRoleRowV1> rows;  // by relative name, bytewise
    std::uint64_t entries_charged = 0;
    std::uint64_t native_bytes_charged = 0;
    std::uint64_t role_entries = 0;
    std::uint64_t scratch_entries = 0;
    friend bool operator==(const RawCatalogRoleObservationV1&, const RawCatalogRoleObservationV1&) = default;
};

}  // namespace qov_core::checked_artifact::pre_catalog::provider::roles
