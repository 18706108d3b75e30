/*
 * Turns the loosely typed fields of decoded catalog messages into checked values, and compares
 * partly written files with their expected bytes. decode_component drives the small decoders in a
 * fixed order and builds its result only after every field has passed. The decoders keep no state,
 * and they replace a reader's own failure with a fixed text that names the kind of field.
 */
#include "checked_artifact/protocol/codec.hpp"

#include <algorithm>

namespace qov_core::checked_artifact::protocol::codec {

namespace {

constexpr std::size_t max_component_ordinal = 8;

}  // namespace

CodecResult<AsciiComponent> decode_ascii(std::span<const std::uint8_t> field) {
    auto component = AsciiComponent::parse(field);
    if (!component) return invalid<AsciiComponent>("invalid ASCII protocol component");
    return std::move(*component);
}

CodecResult<DurableObjectIdentityV1> decode_identity(messages::CheckedDurableObjectIdentityV1 message) {
    // The message is encoded again because the identity type is built from canonical bytes, so its
    // reader stays the single place that decides which identities are valid.
    auto identity = DurableObjectIdentityV1::decode_canonical(messages::encode_canonical(message));
    if (!identity) return invalid<DurableObjectIdentityV1>("invalid durable identity");
    return std::move(*identity);
}

CodecResult<DurablePathV1> decode_path(messages::CheckedDurablePathV1 message) {
    auto path = DurablePathV1::decode_canonical(messages::encode_canonical(message));
    if (!path) return invalid<DurablePathV1>("invalid durable path");
    return std::move(*path);
}

ExpectedPrefix classify_expected_prefix(std::span<const std::uint8_t> observed, std::span<const std::uint8_t> expected) {
    // Equality comes first so that a full match is not taken for a prefix. With expected bytes 1 2
    // 3, observed 1 2 or nothing is Prefix, while 1 9 and 1 2 3 4 are Foreign. Against empty
    // expected bytes, an empty file is Complete.
    if (std::ranges::equal(observed, expected)) return ExpectedPrefix::Complete;
    if (observed.size() < expected.size() && std::ranges::equal(observed, expected.first(observed.size()))) {
        return ExpectedPrefix::Prefix;
    }
    return ExpectedPrefix::Foreign;
}

CodecResult<ManagedBootstrapComponentV1> decode_component(messages::CheckedManagedBootstrapComponentV1 message) {
    // The order of the steps decides which error a message with several bad fields reports, so
    // moving a step changes the result callers see.
    auto component_name = decode_ascii(message.component_name);
    if (!component_name) return std::unexpected(component_name.error());
    auto staging_name = decode_ascii(message.staging_name);
    if (!staging_name) return std::unexpected(staging_name.error());
    auto install_name = decode_ascii(message.install_name);
    if (!install_name) return std::unexpected(install_name.error());
    auto marker_name = decode_ascii(message.marker_name);
    if (!marker_name) return std::unexpected(marker_name.error());

    // The sign is tested before the cast, since -1 would become a huge unsigned number and be
    // reported as a bad ordinal instead. Ordinals 0 to 7 pass, so the later narrowing to eight
    // bits loses nothing.
    if (message.global_component_ordinal < 0) return invalid<ManagedBootstrapComponentV1>("invalid unsigned integer");
    if (static_cast<std::uint64_t>(message.global_component_ordinal) >= max_component_ordinal) {
        return invalid<ManagedBootstrapComponentV1>("invalid component ordinal");
    }

    // An absent id is a valid result and stays absent. A present one must have exactly 32 bytes,
    // so an empty or 31-byte field is an error and is not treated as absent.
    const auto fixed = [](const std::optional<Bytes>& field) -> CodecResult<std::optional<std::array<std::uint8_t, 32>>> {
        if (!field) return std::nullopt;
        if (field->size() != 32) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid fixed-size byte field"));
        std::array<std::uint8_t, 32> out{};
        std::ranges::copy(*field, out.begin());
        return out;
    };
    auto marker_id = fixed(message.marker_id);
    if (!marker_id) return std::unexpected(marker_id.error());
    auto marker_intent_id = fixed(message.marker_intent_id);
    if (!marker_intent_id) return std::unexpected(marker_intent_id.error());

    std::optional<DurableObjectIdentityV1> installed_identity;
    // The message was taken by value, so its nested parts can be moved out; they must not be read
    // again below this step.
    if (message.installed_identity) {
        auto identity = decode_identity(std::move(*message.installed_identity));
        if (!identity) return std::unexpected(identity.error());
        installed_identity = std::move(*identity);
    }
    std::optional<DurablePathV1> installed_path;
    if (message.installed_path) {
        auto path = decode_path(std::move(*message.installed_path));
        if (!path) return std::unexpected(path.error());
        installed_path = std::move(*path);
    }
    std::optional<DurableObjectIdentityV1> marker_identity;
    if (message.marker_identity) {
        auto identity = decode_identity(std::move(*message.marker_identity));
        if (!identity) return std::unexpected(identity.error());
        marker_identity = std::move(*identity);
    }
    // Each optional field is carried over on its own: this step does not relate one to another,
    // and the installed mode passes through as decoded.
    return ManagedBootstrapComponentV1{
        .component_name = std::move(*component_name),
        .staging_name = std::move(*staging_name),
        .install_name = std::move(*install_name),
        .marker_name = std::move(*marker_name),
        .global_component_ordinal = static_cast<std::uint8_t>(message.global_component_ordinal),
        .marker_id = *marker_id,
        .marker_intent_id = *marker_intent_id,
        .installed_identity = std::move(installed_identity),
        .installed_mode = message.installed_mode,
        .installed_path = std::move(installed_path),
        .marker_identity = std::move(marker_identity),
    };
}

}  // namespace qov_core::checked_artifact::protocol::codec
