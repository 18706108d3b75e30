/*
 * Builds, encodes, reads back and matches ownership markers. Whatever the route, a marker comes
 * out of from_fields, which computes the id, so an id is never taken over from input. A marker for
 * an intent's component gets its fields from one shared helper, and the matching functions compare
 * those same fields with the intent again. A stored marker is decoded field by field, rebuilt, and
 * accepted only if id and bytes come out the same; binding it to an intent then depends on whether
 * the component is already recorded as marked.
 */
#include "checked_artifact/records/ownership_marker.hpp"

#include <algorithm>

#include "checked_artifact/records/managed_bootstrap_intent.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::records {

namespace msg = messages;
using protocol::bounded::bytes_of;
namespace bounded = protocol::bounded;
using protocol::codec::CodecResult;
using protocol::codec::invalid;
using protocol::codec::ProtocolCodecErrorV1;
using Digest32 = OwnershipMarkerV1::Digest32;

namespace {

// Inclusive and counted from 0, so it allows eight values. Decoding applies it to the bootstrap,
// local and global ordinals alike.
constexpr std::uint64_t max_marker_ordinal = 7;



// The fields of the marker component `local` of an intent carries when placed under `intent_id`.
OwnershipMarkerV1::Fields component_fields(const Digest32& action_digest, const Digest32& owner_binding,
                                           const Digest32& intent_binding, const Digest32& intent_id,
                                           std::uint8_t bootstrap_ordinal, std::uint8_t local,
                                           const ManagedBootstrapComponentRecordV1& component,
                                           const Digest32& ownership_token) {
    // The component's install name fills both name fields, so the equality that from_fields
    // demands holds for markers built this way. The global ordinal comes from the component and
    // may differ from the local one.
    return {
        .action_digest = action_digest,
        .owner_binding = owner_binding,
        .intent_binding = intent_binding,
        .intent_id = intent_id,
        .bootstrap_ordinal = bootstrap_ordinal,
        .local_component_ordinal = local,
        .global_component_ordinal = component.global_component_ordinal,
        .component_name = component.install_name,
        .staging_name = component.staging_name,
        .install_name = component.install_name,
        .ownership_token = ownership_token,
    };
}

// A decoded ordinal: negative, or above 7 with the field's own text.
CodecResult<std::uint8_t> ordinal(std::int64_t value, std::string_view above_text) {
    // Must come before the cast: -1 would turn into a huge unsigned value and be reported with the
    // text for ordinals above the limit. So -1 gets this text, 7 is accepted and 8 gets the
    // field's own text.
    if (value < 0) return invalid<std::uint8_t>("invalid unsigned integer");
    if (static_cast<std::uint64_t>(value) > max_marker_ordinal) return invalid<std::uint8_t>(above_text);
    return static_cast<std::uint8_t>(value);
}

}  // namespace

CodecResult<OwnershipMarkerV1> OwnershipMarkerV1::from_fields(Fields fields) {
    if (std::ranges::all_of(fields.ownership_token, [](std::uint8_t b) { return b == 0; }) ||
        fields.component_name != fields.install_name) {
        return invalid<OwnershipMarkerV1>("invalid ownership marker binding");
    }
    // The id passed here is only a blank start; it is overwritten on the next line, before the
    // marker can be seen outside.
    OwnershipMarkerV1 marker(std::move(fields), {});
    // The id cannot cover itself, so the hash is taken with an empty id field. Empty means zero
    // bytes long, not 32 zero bytes, which would hash to a different id.
    marker.marker_id_ = model::sha256(msg::encode_canonical(marker.to_message_with_id({})));
    return marker;
}

CodecResult<OwnershipMarkerV1> OwnershipMarkerV1::for_current_component(const ManagedParentBootstrapIntentV1& intent) {
    const auto& f = intent.fields();
    // Has to be known before the component is indexed on the next line. While markers are being
    // retired there is still a current component, but installation has already recorded its marker
    // id, so the second test refuses it.
    const bool none_left = f.phase == ManagedBootstrapPhase::Complete || f.cursor >= f.components.size();
    if (none_left || f.components[f.cursor].marker_id) {
        return invalid<OwnershipMarkerV1>("intent has no unmarked current component");
    }
    // Guards the narrowing of the cursor to eight bits below.
    if (f.cursor > max_marker_ordinal) return invalid<OwnershipMarkerV1>("invalid local component ordinal");
    // Uses the id of this very generation, which is what matches_component will look for when the
    // installation is proved. The schedule digest goes in as the intent binding.
    return from_fields(component_fields(f.action_digest, f.owner_binding, f.schedule_digest, intent.intent_id(),
                                        f.bootstrap_ordinal, static_cast<std::uint8_t>(f.cursor),
                                        f.components[f.cursor], f.ownership_token));
}

// Takes loose values instead of an intent, so the id of a marker placed under an earlier
// generation can be recomputed by passing that generation's id.
CodecResult<Digest32> OwnershipMarkerV1::derived_id_for_component(
    const Digest32& action_digest, const Digest32& owner_binding, const Digest32& intent_binding,
    const Digest32& intent_id, std::uint8_t bootstrap_ordinal, std::uint64_t local_ordinal,
    const ManagedBootstrapComponentRecordV1& component, const Digest32& ownership_token) {
    if (local_ordinal > max_marker_ordinal) return invalid<Digest32>("invalid local component ordinal");
    auto marker = from_fields(component_fields(action_digest, owner_binding, intent_binding, intent_id,
                                               bootstrap_ordinal, static_cast<std::uint8_t>(local_ordinal), component,
                                               ownership_token));
    if (!marker) return std::unexpected(marker.error());
    return marker->marker_id();
}

// The id is a parameter because the same message serves two ends: with an empty id it is the input
// of the hash, with the real id it is the stored form.
msg::CheckedOwnershipMarkerV1 OwnershipMarkerV1::to_message_with_id(std::span<const std::uint8_t> id) const {
    return {
        .action_digest = bytes_of(fields_.action_digest),
        .owner_binding = bytes_of(fields_.owner_binding),
        .intent_binding = bytes_of(fields_.intent_binding),
        .intent_id = bytes_of(fields_.intent_id),
        .bootstrap_ordinal = fields_.bootstrap_ordinal,
        .local_component_ordinal = fields_.local_component_ordinal,
        .global_component_ordinal = fields_.global_component_ordinal,
        .component_name = fields_.component_name.bytes(),
        .staging_name = fields_.staging_name.bytes(),
        .install_name = fields_.install_name.bytes(),
        .ownership_token = bytes_of(fields_.ownership_token),
        .marker_id = msg::Bytes(id.begin(), id.end()),
    };
}

msg::Bytes OwnershipMarkerV1::encode_canonical() const { return msg::encode_canonical(to_message_with_id(marker_id_)); }

CodecResult<OwnershipMarkerV1> OwnershipMarkerV1::decode_record(std::span<const std::uint8_t> bytes) {
    auto value = cbor::try_decode(bytes);
    if (!value) return invalid<OwnershipMarkerV1>("invalid ownership marker encoding");
    auto message = msg::CheckedOwnershipMarkerV1::from_cbor(*value);
    if (!message) return invalid<OwnershipMarkerV1>("invalid ownership marker shape");

    // The stored id is only kept for the comparison at the end. As each check returns at once,
    // their order decides which error a record with several faults reports.
    auto marker_id = bounded::checked_array<32>(message->marker_id);
    if (!marker_id) return std::unexpected(marker_id.error());
    auto action_digest = bounded::checked_array<32>(message->action_digest);
    if (!action_digest) return std::unexpected(action_digest.error());
    auto owner_binding = bounded::checked_array<32>(message->owner_binding);
    if (!owner_binding) return std::unexpected(owner_binding.error());
    auto intent_binding = bounded::checked_array<32>(message->intent_binding);
    if (!intent_binding) return std::unexpected(intent_binding.error());
    auto intent_id = bounded::checked_array<32>(message->intent_id);
    if (!intent_id) return std::unexpected(intent_id.error());

    // Ordinals arrive as signed 64-bit values and are limited here, since from_fields does not
    // check their range.
    auto bootstrap_ordinal = ordinal(message->bootstrap_ordinal, "invalid bootstrap ordinal");
    if (!bootstrap_ordinal) return std::unexpected(bootstrap_ordinal.error());
    auto local = ordinal(message->local_component_ordinal, "invalid local component ordinal");
    if (!local) return std::unexpected(local.error());
    auto global = ordinal(message->global_component_ordinal, "invalid global component ordinal");
    if (!global) return std::unexpected(global.error());

    auto component_name = protocol::codec::decode_ascii(message->component_name);
    if (!component_name) return std::unexpected(component_name.error());
    auto staging_name = protocol::codec::decode_ascii(message->staging_name);
    if (!staging_name) return std::unexpected(staging_name.error());
    auto install_name = protocol::codec::decode_ascii(message->install_name);
    if (!install_name) return std::unexpected(install_name.error());

    auto token = bounded::checked_array<32>(message->ownership_token);
    if (!token) return std::unexpected(token.error());

    auto marker = from_fields({
        .action_digest = *action_digest,
        .owner_binding = *owner_binding,
        .intent_binding = *intent_binding,
        .intent_id = *intent_id,
        .bootstrap_ordinal = *bootstrap_ordinal,
        .local_component_ordinal = *local,
        .global_component_ordinal = *global,
        .component_name = std::move(*component_name),
        .staging_name = std::move(*staging_name),
        .install_name = std::move(*install_name),
        .ownership_token = *token,
    });
    if (!marker) return marker;
    // The byte comparison refuses input that carries the right values in another encoding, such as
    // the integer 5 written as 0x18 0x05 instead of 0x05, should the decoder let it through. One
    // marker thus has one accepted byte form.
    if (marker->marker_id() != *marker_id || !std::ranges::equal(marker->encode_canonical(), bytes)) {
        return invalid<OwnershipMarkerV1>("ownership marker binding mismatch");
    }
    return marker;
}

bool OwnershipMarkerV1::matches_static_component(const ManagedParentBootstrapIntentV1& intent, std::uint64_t index) const {
    const auto& f = intent.fields();
    if (index >= f.components.size()) return false;
    const auto& component = f.components[index];
    // Everything compared here is carried unchanged from one generation to the next, so a marker
    // keeps matching after the intent has moved on.
    return fields_.action_digest == f.action_digest && fields_.owner_binding == f.owner_binding &&
           fields_.intent_binding == f.schedule_digest && fields_.bootstrap_ordinal == f.bootstrap_ordinal &&
           fields_.local_component_ordinal == index &&
           fields_.global_component_ordinal == component.global_component_ordinal &&
           fields_.component_name == component.install_name && fields_.install_name == component.install_name &&
           fields_.staging_name == component.staging_name && fields_.ownership_token == f.ownership_token;
}

bool OwnershipMarkerV1::matches_component(const ManagedParentBootstrapIntentV1& intent, std::uint64_t index) const {
    // A marker placed under generation 4 passes here for generation 4 only; for generation 5 it
    // passes just the static comparison.
    return fields_.intent_id == intent.intent_id() && matches_static_component(intent, index);
}

CodecResult<OwnershipMarkerV1> read_and_bind_ownership_marker(bounded::ByteSource& source,
                                                              const ManagedParentBootstrapIntentV1& intent,
                                                              std::uint64_t index) {
    auto marker = bounded::read_bounded_record<OwnershipMarkerV1>(source);
    if (!marker) return marker;
    const auto& components = intent.fields().components;
    // Null both for an unmarked component and for an index past the end. The second case needs no
    // test of its own, since matches_static_component refuses such an index below.
    const auto* recorded = index < components.size() && components[index].marker_id ? &*components[index].marker_id : nullptr;
    // If component 0 was marked under generation 4 and the intent is now at 5, the marker still
    // names generation 4, so comparing intent ids would refuse it. The recorded marker id settles
    // it instead, and being a hash over all other fields it fixes the placing generation too.
    const bool identity_holds = recorded ? marker->marker_id() == *recorded : marker->fields().intent_id == intent.intent_id();
    if (!identity_holds || !marker->matches_static_component(intent, index)) {
        return invalid<OwnershipMarkerV1>("ownership marker does not match intent component");
    }
    return marker;
}

}  // namespace qov_core::checked_artifact::records
