#pragma once

// The record that binds a finished catalog's infrastructure objects (the catalog directory, its
// two anchors and the retired-actions directory) to the bootstrap attempt that made them. It is
// never decoded: a reader rebuilds the record it expects and compares bytes. Its digest is the
// SHA-256 of its canonical encoding with key 10 empty.

#include <string_view>

#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace qov_core::checked_artifact::records {

inline constexpr std::string_view admission_active_name =
    protocol::slots::infrastructure_name(protocol::slots::InfrastructureSlotV1::ActionAdmissionActive);
inline constexpr std::string_view admission_scratch_name =
    protocol::slots::infrastructure_name(protocol::slots::InfrastructureSlotV1::ActionAdmissionScratch);
inline constexpr std::string_view admission_staging_name =
    protocol::slots::infrastructure_name(protocol::slots::InfrastructureSlotV1::ActionAdmissionStaging);

struct InfrastructureRecordV1 {
    capability::durable_identity::DurableObjectIdentityV1 catalog_identity;
    capability::durable_identity::DurableObjectIdentityV1 anchor_a_identity;
    capability::durable_identity::DurableObjectIdentityV1 roaming_anchor_identity;
    capability::durable_identity::DurableObjectIdentityV1 retired_actions_identity;
    Digest32 bootstrap_record_id{};
    capability::path::AsciiComponent admission_active_name;
    capability::path::AsciiComponent admission_scratch_name;
    capability::path::AsciiComponent admission_staging_name;
    Digest32 record_digest{};
    Digest32 bootstrap_ownership_token{};
    capability::durable_identity::DurableObjectIdentityV1 root_identity;

    static InfrastructureRecordV1 from_fields(capability::durable_identity::DurableObjectIdentityV1 catalog_identity,
                                              capability::durable_identity::DurableObjectIdentityV1 anchor_a_identity,
                                              capability::durable_identity::DurableObjectIdentityV1 roaming_anchor_identity,
                                              capability::durable_identity::DurableObjectIdentityV1 retired_actions_identity,
                                              capability::durable_identity::DurableObjectIdentityV1 root_identity,
                                              const Digest32& bootstrap_record_id,
                                              const Digest32& bootstrap_ownership_token,
                                              capability::path::AsciiComponent active_name,
                                              capability::path::AsciiComponent scratch_name,
                                              capability::path::AsciiComponent staging_name);

    // The record of a finished catalog: every identity of the bootstrap record's profile.
    static protocol::codec::CodecResult<InfrastructureRecordV1> owner_issue_for_catalog(
        const CatalogBootstrapRecordV1& bootstrap, capability::durable_identity::DurableObjectIdentityV1 catalog_identity,
        capability::durable_identity::DurableObjectIdentityV1 anchor_a_identity,
        capability::durable_identity::DurableObjectIdentityV1 roaming_anchor_identity,
        capability::durable_identity::DurableObjectIdentityV1 retired_actions_identity);

    messages::CheckedInfrastructureV1 to_message_with_digest(std::span<const std::uint8_t> digest) const;
    messages::Bytes encode_canonical() const;

    friend bool operator==(const InfrastructureRecordV1&, const InfrastructureRecordV1&) = default;
};

}  // namespace qov_core::checked_artifact::records
