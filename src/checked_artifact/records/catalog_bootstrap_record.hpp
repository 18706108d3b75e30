#pragma once

// The in-memory catalog bootstrap record: the record with which one attempt to create the checked
// catalog claims its target. Records compare field by field, the identity by kind and fields and
// the path component by component.

#include <array>
#include <cstdint>

#include "checked_artifact/capability/path/durable.hpp"

namespace qov_core::checked_artifact::records {

using Digest32 = std::array<std::uint8_t, 32>;

struct CatalogBootstrapRecordV1 {
    protocol::generated::CheckedCatalogRootKind root_kind{};
    protocol::generated::CheckedFilesystemProfile profile{};
    Digest32 target_digest{};
    Digest32 recovery_digest{};
    capability::durable_identity::DurableObjectIdentityV1 private_parent_identity;
    capability::path::durable::DurablePathV1 private_parent_path;
    capability::path::AsciiComponent staging_name;
    capability::path::AsciiComponent final_name;
    capability::path::AsciiComponent anchor_a_name;
    capability::path::AsciiComponent anchor_b_name;
    Digest32 record_id{};
    Digest32 ownership_token{};

    friend bool operator==(const CatalogBootstrapRecordV1&, const CatalogBootstrapRecordV1&) = default;
};

}  // namespace qov_core::checked_artifact::records
