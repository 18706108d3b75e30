#pragma once

// The in-memory catalog bootstrap record: the record with which one attempt to create the checked
// catalog claims its target. Records compare field by field, the identity by kind and fields and
// the path component by component. The stored form is the canonical encoding of its message
// with the record id under key 11; the id is the SHA-256 of that encoding with key 11 empty.

#include <array>
#include <cstdint>
#include <string_view>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "checked_artifact/protocol/codec.hpp"
#include "checked_artifact/protocol/slots.hpp"

namespace qov_core::checked_artifact::records {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view anchor_a_name =
    protocol::slots::infrastructure_name(protocol::slots::InfrastructureSlotV1::CatalogAnchorA);
inline constexpr std::string_view anchor_b_name =
    protocol::slots::infrastructure_name(protocol::slots::InfrastructureSlotV1::CatalogAnchorB);

// A reserved name of the private parent as a checked component (each is one by construction).
capability::path::AsciiComponent catalog_component(catalog_names::CatalogPrivateNameV1 name);

struct CatalogBootstrapRecordV1 {
    messages::CheckedCatalogRootKind root_kind{};
    messages::CheckedFilesystemProfile profile{};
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

    static constexpr std::uint64_t bound = 16384;

    // The record with its id computed from the other fields.
    static CatalogBootstrapRecordV1 from_fields(messages::CheckedCatalogRootKind root_kind,
                                                messages::CheckedFilesystemProfile profile,
                                                const Digest32& target_digest, const Digest32& recovery_digest,
                                                capability::durable_identity::DurableObjectIdentityV1 identity,
                                                capability::path::durable::DurablePathV1 path,
                                                capability::path::AsciiComponent staging_name,
                                                capability::path::AsciiComponent final_name,
                                                capability::path::AsciiComponent anchor_a_name,
                                                capability::path::AsciiComponent anchor_b_name,
                                                const Digest32& ownership_token);

    // The record a new attempt issues: the four fixed names filled in.
    static CatalogBootstrapRecordV1 owner_issue(messages::CheckedCatalogRootKind root_kind,
                                                messages::CheckedFilesystemProfile profile,
                                                const Digest32& target_digest, const Digest32& recovery_digest,
                                                capability::durable_identity::DurableObjectIdentityV1 identity,
                                                capability::path::durable::DurablePathV1 path,
                                                const Digest32& ownership_token);

    messages::CheckedCatalogBootstrapV1 to_message_with_id(std::span<const std::uint8_t> id) const;
    messages::Bytes encode_canonical() const;
    static protocol::codec::CodecResult<CatalogBootstrapRecordV1> decode_record(std::span<const std::uint8_t> bytes);

    // Whether the record claims this attempt of this target. The recovery digest, the names and
    // the ownership token vary between attempts of one binding and are not compared.
    bool matches_attempt(messages::CheckedCatalogRootKind root_kind,
                         messages::CheckedFilesystemProfile profile, const Digest32& target_digest,
                         const capability::durable_identity::DurableObjectIdentityV1& identity,
                         const capability::path::durable::DurablePathV1& path) const;

    friend bool operator==(const CatalogBootstrapRecordV1&, const CatalogBootstrapRecordV1&) = default;
};

}  // namespace qov_core::checked_artifact::records
