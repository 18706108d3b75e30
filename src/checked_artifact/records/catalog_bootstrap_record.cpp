#include "checked_artifact/records/catalog_bootstrap_record.hpp"

#include <algorithm>

#include "checked_artifact/protocol/bounded.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::records {

namespace msg = messages;
using protocol::bounded::bytes_of;
using capability::path::AsciiComponent;
using protocol::codec::CodecResult;
using protocol::codec::invalid;
using protocol::codec::ProtocolCodecErrorV1;

namespace {


AsciiComponent fixed_component(std::string_view name) { return AsciiComponent::parse(name).value(); }


bool profile_matches(msg::CheckedFilesystemProfile profile, const capability::durable_identity::DurableObjectIdentityV1& identity) {
    return static_cast<std::uint8_t>(profile) == static_cast<std::uint8_t>(identity.kind());
}

}  // namespace

AsciiComponent catalog_component(catalog_names::CatalogPrivateNameV1 name) {
    return fixed_component(catalog_names::name(name));
}

CatalogBootstrapRecordV1 CatalogBootstrapRecordV1::from_fields(
    msg::CheckedCatalogRootKind root_kind, msg::CheckedFilesystemProfile profile, const Digest32& target_digest,
    const Digest32& recovery_digest, capability::durable_identity::DurableObjectIdentityV1 identity,
    capability::path::durable::DurablePathV1 path, AsciiComponent staging_name, AsciiComponent final_name,
    AsciiComponent anchor_a_name, AsciiComponent anchor_b_name, const Digest32& ownership_token) {
    CatalogBootstrapRecordV1 record{
        .root_kind = root_kind,
        .profile = profile,
        .target_digest = target_digest,
        .recovery_digest = recovery_digest,
        .private_parent_identity = std::move(identity),
        .private_parent_path = std::move(path),
        .staging_name = std::move(staging_name),
        .final_name = std::move(final_name),
        .anchor_a_name = std::move(anchor_a_name),
        .anchor_b_name = std::move(anchor_b_name),
        .record_id = {},
        .ownership_token = ownership_token,
    };
    record.record_id = model::sha256(msg::encode_canonical(record.to_message_with_id({})));
    return record;
}

CatalogBootstrapRecordV1 CatalogBootstrapRecordV1::owner_issue(
    msg::CheckedCatalogRootKind root_kind, msg::CheckedFilesystemProfile profile, const Digest32& target_digest,
    const Digest32& recovery_digest, capability::durable_identity::DurableObjectIdentityV1 identity,
    capability::path::durable::DurablePathV1 path, const Digest32& ownership_token) {
    using catalog_names::CatalogPrivateNameV1;
    return from_fields(root_kind, profile, target_digest, recovery_digest, std::move(identity), std::move(path),
                       catalog_component(CatalogPrivateNameV1::BootstrapStaging),
                       catalog_component(CatalogPrivateNameV1::CatalogFinal), fixed_component(records::anchor_a_name),
                       fixed_component(records::anchor_b_name), ownership_token);
}

msg::CheckedCatalogBootstrapV1 CatalogBootstrapRecordV1::to_message_with_id(std::span<const std::uint8_t> id) const {
    return msg::CheckedCatalogBootstrapV1{
        .root_kind = root_kind,
        .profile = profile,
        .target_digest = bytes_of(target_digest),
        .recovery_digest = bytes_of(recovery_digest),
        .private_parent_identity = private_parent_identity.to_message(),
        .private_parent_path = private_parent_path.to_message(),
        .staging_name = bytes_of(staging_name.text()),
        .final_name = bytes_of(final_name.text()),
        .anchor_a_name = bytes_of(anchor_a_name.text()),
        .anchor_b_name = bytes_of(anchor_b_name.text()),
        .record_id = msg::Bytes(id.begin(), id.end()),
        .ownership_token = bytes_of(ownership_token),
    };
}

msg::Bytes CatalogBootstrapRecordV1::encode_canonical() const {
    return msg::encode_canonical(to_message_with_id(record_id));
}

CodecResult<CatalogBootstrapRecordV1> CatalogBootstrapRecordV1::decode_record(std::span<const std::uint8_t> bytes) {
    namespace bounded = protocol::bounded;
    using protocol::codec::decode_ascii;
    const auto value = bounded::canonical_value(bytes);
    if (!value) return invalid<CatalogBootstrapRecordV1>("invalid catalog bootstrap encoding");
    auto message = msg::CheckedCatalogBootstrapV1::from_cbor(*value);
    if (!message) return invalid<CatalogBootstrapRecordV1>("invalid catalog bootstrap record shape");

    auto record_id = bounded::checked_array<32>(message->record_id);
    if (!record_id) return std::unexpected(record_id.error());
    auto target_digest = bounded::checked_array<32>(message->target_digest);
    if (!target_digest) return std::unexpected(target_digest.error());
    auto recovery_digest = bounded::checked_array<32>(message->recovery_digest);
    if (!recovery_digest) return std::unexpected(recovery_digest.error());

    auto identity = protocol::codec::decode_identity(std::move(message->private_parent_identity));
    if (!identity) return std::unexpected(identity.error());
    auto path = protocol::codec::decode_path(std::move(message->private_parent_path));
    if (!path) return std::unexpected(path.error());

    auto staging = decode_ascii(message->staging_name);
    if (!staging) return std::unexpected(staging.error());
    auto final_name = decode_ascii(message->final_name);
    if (!final_name) return std::unexpected(final_name.error());
    auto anchor_a = decode_ascii(message->anchor_a_name);
    if (!anchor_a) return std::unexpected(anchor_a.error());
    auto anchor_b = decode_ascii(message->anchor_b_name);
    if (!anchor_b) return std::unexpected(anchor_b.error());

    auto token = bounded::checked_array<32>(message->ownership_token);
    if (!token) return std::unexpected(token.error());
    if (std::ranges::all_of(*token, [](std::uint8_t b) { return b == 0; })) {
        return invalid<CatalogBootstrapRecordV1>("catalog bootstrap ownership token is zero");
    }

    const bool names_fixed =
        staging->text() == catalog_names::bootstrap_staging && final_name->text() == catalog_names::catalog_final &&
        anchor_a->text() == records::anchor_a_name && anchor_b->text() == records::anchor_b_name;
    const bool profile_holds =
        profile_matches(message->profile, *identity) &&
        std::ranges::all_of(path->components(), [&](const auto& component) {
            return profile_matches(message->profile, component.parent_identity());
        });
    auto rebuilt = from_fields(message->root_kind, message->profile, *target_digest, *recovery_digest,
                               std::move(*identity), std::move(*path), std::move(*staging), std::move(*final_name),
                               std::move(*anchor_a), std::move(*anchor_b), *token);
    if (rebuilt.record_id != *record_id || !profile_holds || !names_fixed ||
        !std::ranges::equal(rebuilt.encode_canonical(), bytes)) {
        return invalid<CatalogBootstrapRecordV1>("catalog bootstrap binding mismatch");
    }
    return rebuilt;
}

bool CatalogBootstrapRecordV1::matches_attempt(msg::CheckedCatalogRootKind kind, msg::CheckedFilesystemProfile expected_profile,
                                               const Digest32& binding,
                                               const capability::durable_identity::DurableObjectIdentityV1& identity,
                                               const capability::path::durable::DurablePathV1& path) const {
    return root_kind == kind && profile == expected_profile && target_digest == binding &&
           private_parent_identity == identity && private_parent_path == path;
}

}  // namespace qov_core::checked_artifact::records
