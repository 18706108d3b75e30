/*
 * Builds the infrastructure record, seals it with its digest and encodes it.
 * owner_issue_for_catalog checks the identities against each other and against the bootstrap
 * record, then hands them with the fixed admission names to from_fields, which fills in the digest
 * last. Both the digest and encode_canonical go through to_message_with_digest, so what is hashed
 * and what is encoded differ only in the digest bytes.
 */
#include "checked_artifact/records/infrastructure_record.hpp"

#include "model/sha256.hpp"
#include "checked_artifact/protocol/bounded.hpp"

namespace qov_core::checked_artifact::records {

namespace msg = messages;
using protocol::bounded::bytes_of;
using capability::durable_identity::DurableObjectIdentityV1;
using capability::path::AsciiComponent;
using protocol::codec::CodecResult;
using protocol::codec::ProtocolCodecErrorV1;

InfrastructureRecordV1 InfrastructureRecordV1::from_fields(
    DurableObjectIdentityV1 catalog_identity, DurableObjectIdentityV1 anchor_a_identity,
    DurableObjectIdentityV1 roaming_anchor_identity, DurableObjectIdentityV1 retired_actions_identity,
    DurableObjectIdentityV1 root_identity, const Digest32& bootstrap_record_id, const Digest32& bootstrap_ownership_token,
    AsciiComponent active_name, AsciiComponent scratch_name, AsciiComponent staging_name) {
    InfrastructureRecordV1 record{
        .catalog_identity = std::move(catalog_identity),
        .anchor_a_identity = std::move(anchor_a_identity),
        .roaming_anchor_identity = std::move(roaming_anchor_identity),
        .retired_actions_identity = std::move(retired_actions_identity),
        .bootstrap_record_id = bootstrap_record_id,
        .admission_active_name = std::move(active_name),
        .admission_scratch_name = std::move(scratch_name),
        .admission_staging_name = std::move(staging_name),
        .record_digest = {},
        .bootstrap_ownership_token = bootstrap_ownership_token,
        .root_identity = std::move(root_identity),
    };
    // Must stay after all other fields are set, since a later change to one would leave the digest
    // stale. An empty span stands in for the digest here, not 32 zero bytes.
    record.record_digest = model::sha256(msg::encode_canonical(record.to_message_with_digest({})));
    return record;
}

CodecResult<InfrastructureRecordV1> InfrastructureRecordV1::owner_issue_for_catalog(
    const CatalogBootstrapRecordV1& bootstrap, DurableObjectIdentityV1 catalog_identity,
    DurableObjectIdentityV1 anchor_a_identity, DurableObjectIdentityV1 roaming_anchor_identity,
    DurableObjectIdentityV1 retired_actions_identity) {
    const auto kind = catalog_identity.kind();
    // Comparing the other three with the catalog's kind is enough to make all four equal, so the
    // bootstrap check below needs to look at only one.
    for (const auto* identity : {&anchor_a_identity, &roaming_anchor_identity, &retired_actions_identity}) {
        if (identity->kind() != kind) {
            return std::unexpected(
                ProtocolCodecErrorV1::invalid("infrastructure durable identities use different support profiles"));
        }
    }
    // Kind and profile are compared as numbers, so the two enumerations must keep matching values.
    if (static_cast<std::uint8_t>(kind) != static_cast<std::uint8_t>(bootstrap.profile)) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("infrastructure profile does not match catalog bootstrap"));
    }
    // The catalog serves as the root as well; the copy has to be taken before catalog_identity is
    // moved from.
    auto root_identity = catalog_identity;
    // The names need records:: because inside the class the bare names mean the record's own
    // fields.
    return from_fields(std::move(catalog_identity), std::move(anchor_a_identity), std::move(roaming_anchor_identity),
                       std::move(retired_actions_identity), std::move(root_identity), bootstrap.record_id,
                       bootstrap.ownership_token, AsciiComponent::parse(records::admission_active_name).value(),
                       AsciiComponent::parse(records::admission_scratch_name).value(),
                       AsciiComponent::parse(records::admission_staging_name).value());
}

msg::CheckedInfrastructureV1 InfrastructureRecordV1::to_message_with_digest(std::span<const std::uint8_t> digest) const {
    // Some fields change name on the way out: catalog_identity becomes staging_identity and
    // root_identity becomes final_identity. The two are equal in a record from
    // owner_issue_for_catalog.
    return msg::CheckedInfrastructureV1{
        .format_version = 1,
        .staging_identity = catalog_identity.to_message(),
        .anchor_identity = anchor_a_identity.to_message(),
        .roaming_anchor_identity = roaming_anchor_identity.to_message(),
        .retired_actions_identity = retired_actions_identity.to_message(),
        .catalog_record_id = bytes_of(bootstrap_record_id),
        .admission_active_name = bytes_of(admission_active_name.text()),
        .admission_scratch_name = bytes_of(admission_scratch_name.text()),
        .admission_staging_name = bytes_of(admission_staging_name.text()),
        .infrastructure_digest = msg::Bytes(digest.begin(), digest.end()),
        .ownership_token = bytes_of(bootstrap_ownership_token),
        .final_identity = root_identity.to_message(),
    };
}

msg::Bytes InfrastructureRecordV1::encode_canonical() const {
    return msg::encode_canonical(to_message_with_digest(record_digest));
}

}  // namespace qov_core::checked_artifact::records
