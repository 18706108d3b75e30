/*
 * Checks, seals, encodes, decodes and matches the intent that tracks a run of directory components
 * through their installation and the steps after it. from_fields holds the rules: it checks each
 * component, then the cursor, generation and parent against them, and computes the id last.
 * decode_record turns stored bytes into fields, sends them through from_fields too and accepts
 * only bytes that the result encodes back to. The matches_ methods then compare a built intent
 * with an admitted action or a live parent, relying on those rules when they read its optional
 * fields.
 */
#include "checked_artifact/records/managed_bootstrap_intent.hpp"

#include <algorithm>

#include <fmt/format.h>
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::records {

namespace msg = messages;
using protocol::bounded::bytes_of;
namespace bounded = protocol::bounded;
using capability::durable_identity::DurableObjectIdentityV1;
using capability::path::AsciiComponent;
using capability::path::CanonicalComponent;
using capability::path::durable::DurablePathComponentV1;
using capability::path::durable::DurablePathV1;
using protocol::codec::CodecResult;
using protocol::codec::ProtocolCodecErrorV1;

namespace {

// The highest ordinal accepted both in a staging name and for a decoded bootstrap ordinal.
constexpr std::uint64_t max_ordinal = 7;


// An absent digest stays absent in the message, distinct from an empty or all-zero one.
std::optional<msg::Bytes> optional_bytes(const std::optional<Digest32>& value) {
    if (!value) return std::nullopt;
    return bytes_of(*value);
}

ProtocolCodecErrorV1 codec_error(std::string_view text) { return ProtocolCodecErrorV1::invalid(text); }

bool all_zero(const Digest32& value) {
    return std::ranges::all_of(value, [](std::uint8_t b) { return b == 0; });
}

// Each path component carries the identity of its parent, and every one of them has to share the
// profile of the given identity.
bool path_profile_is(const DurablePathV1& path, const DurableObjectIdentityV1& identity) {
    return std::ranges::all_of(path.components(), [&](const auto& c) { return c.parent_identity().same_profile(identity); });
}

// Whether `path` begins with every component of `prefix`.
bool begins_with(const DurablePathV1& path, const DurablePathV1& prefix) {
    // The size test keeps std::equal from reading past the end of a shorter path. Equal paths pass
    // as well, so a caller that wants a longer path must compare sizes itself.
    const auto& whole = path.components();
    const auto& head = prefix.components();
    return whole.size() >= head.size() && std::equal(head.begin(), head.end(), whole.begin());
}

msg::CheckedManagedBootstrapComponentV1 component_message(const ManagedBootstrapComponentRecordV1& c) {
    msg::CheckedManagedBootstrapComponentV1 out{
        .component_name = c.component_name.bytes(),
        .staging_name = c.staging_name.bytes(),
        .install_name = c.install_name.bytes(),
        .marker_name = c.marker_name.bytes(),
        .global_component_ordinal = c.global_component_ordinal,
        .marker_id = optional_bytes(c.marker_id),
        .marker_intent_id = optional_bytes(c.marker_intent_id),
        .installed_identity = std::nullopt,
        .installed_mode = c.installed_mode,
        .installed_path = std::nullopt,
        .marker_identity = std::nullopt,
    };
    if (c.installed_identity) out.installed_identity = c.installed_identity->to_message();
    if (c.installed_path) out.installed_path = c.installed_path->to_message();
    if (c.marker_identity) out.marker_identity = c.marker_identity->to_message();
    return out;
}

// The rules of one component at index i; `previous` is component i - 1 when i is above 0.
std::optional<ProtocolCodecErrorV1> component_error(const ManagedParentBootstrapIntentV1::Fields& f, std::size_t i,
                                                    const ManagedBootstrapComponentRecordV1* previous) {
    const auto& c = f.components[i];
    // from_fields has bounded the first ordinal and the count before this runs, so the sum cannot
    // wrap. With a first ordinal of 2, the component at index 1 has global ordinal 3.
    const std::uint64_t ordinal = f.first_component_ordinal + i;
    // An ordinal above 7 is refused here, so the cast to eight bits below loses nothing.
    auto staging = managed_staging_name({f.action_digest}, ordinal);
    if (!staging) return staging.error();
    if (c.install_name != c.component_name || c.global_component_ordinal != static_cast<std::uint8_t>(ordinal) ||
        c.staging_name != *staging || c.marker_name.text() != ownership_marker_name) {
        return codec_error("managed component binding mismatch");
    }
    // The marker id decides the state of the whole component. Without it no other installation
    // field may be set; with it all of them must be, so a half-installed component is never
    // accepted.
    if (!c.marker_id) {
        if (c.marker_intent_id || c.installed_identity || c.installed_mode || c.installed_path || c.marker_identity) {
            return codec_error("managed component marker binding mismatch");
        }
        return std::nullopt;
    }
    if (!c.marker_intent_id || !c.installed_identity || !c.installed_path || !c.marker_identity || !c.installed_mode) {
        return codec_error("managed component marker binding mismatch");
    }
    // The id is derived again from the intent's fields and the component, so a marker from another
    // action, owner, schedule or token does not fit. It takes the index within this intent, not
    // the global ordinal, and the component's own marker_intent_id, because this intent's id is
    // not computed until later.
    auto expected_id = OwnershipMarkerV1::derived_id_for_component(f.action_digest, f.owner_binding, f.schedule_digest,
                                                                  *c.marker_intent_id, f.bootstrap_ordinal, i, c,
                                                                  f.ownership_token);
    if (!expected_id) return expected_id.error();
    if (*expected_id != *c.marker_id) return codec_error("managed component marker binding mismatch");
    // The path, the marker and the installed object must all share one support profile.
    if (!path_profile_is(*c.installed_path, *c.installed_identity) || !c.marker_identity->same_profile(*c.installed_identity)) {
        return codec_error("managed component marker binding mismatch");
    }
    const auto& leaf = c.installed_path->components().back();
    if (leaf.name() != c.install_name) return codec_error("installed component path leaf mismatch");
    // Installed components form one unbroken chain. The first has no predecessor to compare with;
    // each later one needs an installed predecessor, so a gap is refused.
    if (previous) {
        if (!previous->installed_path) return codec_error("installed component chain is not a prefix");
        const auto& path = c.installed_path->components();
        // The path must be the predecessor's plus exactly one component: after a/b, a/b/c fits but
        // a/b/x/c does not. The leaf must also name the predecessor's installed object as its
        // parent, which the path prefix alone does not show.
        if (previous->installed_path->components().size() + 1 != path.size() ||
            !begins_with(*c.installed_path, *previous->installed_path) || !previous->installed_identity ||
            leaf.parent_identity() != *previous->installed_identity) {
            return codec_error("installed component chain binding mismatch");
        }
        if (!previous->installed_mode) return codec_error("installed component mode is missing");
        // The mode recorded for names inside the predecessor is the mode under which this leaf was
        // looked up.
        if (leaf.parent_mode() != *previous->installed_mode) return codec_error("installed component chain binding mismatch");
    }
    return std::nullopt;
}

}  // namespace

CodecResult<AsciiComponent> managed_staging_name(const protocol::schedule::ActionDigestV1& action_digest,
                                                 std::uint64_t global_ordinal) {
    if (global_ordinal > max_ordinal) return std::unexpected(codec_error("invalid component ordinal"));
    // The ordinal is padded to two digits, so ordinal 3 gives a name ending in -03-staging-v1.
    // component_error rebuilds this name to compare it with the stored one, so a change of format
    // makes existing intents fail.
    const std::string name = fmt::format("qov-bootstrap-{}-{:02}-staging-v1", action_digest.hex(), global_ordinal);
    return protocol::codec::decode_ascii(msg::Bytes(name.begin(), name.end()));
}

CodecResult<ManagedParentBootstrapIntentV1> ManagedParentBootstrapIntentV1::from_fields(Fields f) {
    const auto refuse = [](ProtocolCodecErrorV1 error) { return std::unexpected(std::move(error)); };
    if (!path_profile_is(f.parent_path, f.parent_identity)) {
        return refuse(codec_error("managed bootstrap parent identities use different support profiles"));
    }
    const std::uint64_t n = f.components.size();
    // The order matters: n is known to be within the maximum before it is subtracted from it.
    // Subtracting rather than adding n to the first ordinal keeps a huge ordinal from wrapping
    // into range.
    if (n < 1 || n > max_bootstrap_components || f.first_component_ordinal > max_bootstrap_components - n ||
        all_zero(f.ownership_token)) {
        return refuse(codec_error("invalid managed bootstrap bounds"));
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Components are checked in order, so when one is compared with its predecessor, that one
        // has already passed.
        if (auto error = component_error(f, i, i > 0 ? &f.components[i - 1] : nullptr)) return refuse(std::move(*error));
    }

    const std::uint64_t c = f.cursor;
    const bool complete = f.phase == ManagedBootstrapPhase::Complete;
    // The cursor names the component the phase works on next, so it stays below n until Complete,
    // where it equals n. With three components it runs from 0 to 2, and 3 is valid only in
    // Complete.
    if (complete ? c != n : c >= n) return refuse(codec_error("invalid bootstrap phase cursor"));
    const std::uint64_t b = f.first_generation;
    // Generations count the steps of both passes over the components. With a first generation of 5
    // and three components, installing covers 5 to 7, the next pass 8 to 10, and Complete is 11.
    const std::uint64_t offset = f.phase == ManagedBootstrapPhase::InstallComponents ? c : n + c;
    // The number of leading components that must already be installed: those before the cursor
    // while installing, all of them afterwards.
    const std::uint64_t split = f.phase == ManagedBootstrapPhase::InstallComponents ? c : n;
    // A first generation near the top of the range must not wrap round to a small generation.
    std::uint64_t expected_generation = 0;
    const bool wraps = __builtin_add_overflow(b, offset, &expected_generation);
    // The counter relies on the components being visited once each from the front. With a split of
    // 2 among three, the first two need a marker id and the third must have none.
    const bool split_holds = std::ranges::all_of(f.components, [&, i = std::uint64_t{0}](const auto& component) mutable {
        return (i++ < split) == component.marker_id.has_value();
    });
    // The wrap test comes first because the sum is meaningless after an overflow. A predecessor id
    // is absent in the first generation and required in every later one.
    if (wraps || f.generation != expected_generation || f.predecessor_id.has_value() != (expected_generation != b) || !split_holds) {
        return refuse(codec_error("managed bootstrap transition mismatch"));
    }
    // The parent moves down with each installation, so it must equal the last installed component;
    // with none installed it is still the starting parent. The optional fields can be read
    // directly, because the split check proved a marker id and component_error then required the
    // rest.
    if (split > 0) {
        const auto& last = f.components[split - 1];
        if (*last.installed_identity != f.parent_identity || last.installed_mode != f.parent_mode ||
            *last.installed_path != f.parent_path) {
            return refuse(codec_error("retained parent does not equal the installed component chain"));
        }
    }
    ManagedParentBootstrapIntentV1 intent(std::move(f), {});
    // The id covers every field, with an empty id in its own place, so it can be computed only
    // once the fields are final.
    intent.intent_id_ = model::sha256(msg::encode_canonical(intent.to_message_with_id({})));
    return intent;
}

msg::CheckedManagedParentBootstrapIntentV1 ManagedParentBootstrapIntentV1::to_message_with_id(
    std::span<const std::uint8_t> id) const {
    const auto& f = fields_;
    // Some fields change name in the message: row_digest is row_key, plan_digest is rows_digest
    // and first_component_ordinal is first_component_index. decode_record has to undo the same
    // mapping. The casts to signed keep their values, since from_fields bounds these numbers by
    // the generation and the component count.
    msg::CheckedManagedParentBootstrapIntentV1 out{
        .action_digest = bytes_of(f.action_digest),
        .owner_binding = bytes_of(f.owner_binding),
        .reservation_digest = bytes_of(f.reservation_digest),
        .schedule_digest = bytes_of(f.schedule_digest),
        .row_key = bytes_of(f.row_digest),
        .bootstrap_ordinal = f.bootstrap_ordinal,
        .generation_ordinal = f.generation,
        .first_generation_ordinal = static_cast<std::int64_t>(f.first_generation),
        .first_component_index = static_cast<std::int64_t>(f.first_component_ordinal),
        .parent_identity = f.parent_identity.to_message(),
        .parent_mode = f.parent_mode,
        .parent_path = f.parent_path.to_message(),
        .components = {},
        .ownership_token = bytes_of(f.ownership_token),
        .predecessor_id = optional_bytes(f.predecessor_id),
        .phase = f.phase,
        .phase_cursor = static_cast<std::int64_t>(f.cursor),
        .intent_id = msg::Bytes(id.begin(), id.end()),
        .purpose = f.purpose,
        .rows_digest = bytes_of(f.plan_digest),
    };
    out.components.reserve(f.components.size());
    for (const auto& c : f.components) out.components.push_back(component_message(c));
    return out;
}

msg::Bytes ManagedParentBootstrapIntentV1::encode_canonical() const {
    return msg::encode_canonical(to_message_with_id(intent_id_));
}

CodecResult<ManagedParentBootstrapIntentV1> ManagedParentBootstrapIntentV1::decode_record(std::span<const std::uint8_t> bytes) {
    const auto refuse = [](ProtocolCodecErrorV1 error) { return std::unexpected(std::move(error)); };
    // Decoding goes from the encoding to the message shape, then to single fields, and leaves the
    // rules between fields to from_fields.
    const auto value = bounded::canonical_value(bytes);
    if (!value) return refuse(codec_error("invalid bootstrap intent encoding"));
    auto m = msg::CheckedManagedParentBootstrapIntentV1::from_cbor(*value);
    if (!m) return refuse(codec_error("invalid bootstrap intent shape"));

    auto intent_id = bounded::checked_array<32>(m->intent_id);
    if (!intent_id) return refuse(intent_id.error());
    std::vector<ManagedBootstrapComponentRecordV1> components;
    components.reserve(m->components.size());
    for (auto& stored : m->components) {
        auto component = protocol::codec::decode_component(std::move(stored));
        if (!component) return refuse(component.error());
        components.push_back(std::move(*component));
    }

    std::array<Digest32, 6> digests{};
    // The order here fixes the indexes used below: 4 is the row key, which becomes row_digest, and
    // 5 is the rows digest, which becomes plan_digest.
    const msg::Bytes* digest_fields[] = {&m->action_digest,   &m->owner_binding, &m->reservation_digest,
                                         &m->schedule_digest, &m->row_key,       &m->rows_digest};
    for (std::size_t k = 0; k < digests.size(); ++k) {
        auto digest = bounded::checked_array<32>(*digest_fields[k]);
        if (!digest) return refuse(digest.error());
        digests[k] = *digest;
    }
    // The message holds signed numbers, so signs and ranges are checked before the narrowing casts
    // below. Otherwise a bootstrap ordinal of -1 would turn into 255 and one of 256 into 0.
    if (m->bootstrap_ordinal < 0) return refuse(codec_error("invalid unsigned integer"));
    if (m->bootstrap_ordinal > static_cast<std::int64_t>(max_ordinal)) return refuse(codec_error("invalid bootstrap ordinal"));
    if (m->generation_ordinal < 0) return refuse(codec_error("invalid unsigned integer"));
    if (m->generation_ordinal > last_generation) return refuse(codec_error("invalid generation ordinal"));
    if (m->first_generation_ordinal < 0 || m->first_component_index < 0) return refuse(codec_error("invalid unsigned integer"));

    auto parent_identity = protocol::codec::decode_identity(std::move(m->parent_identity));
    if (!parent_identity) return refuse(parent_identity.error());
    auto parent_path = protocol::codec::decode_path(std::move(m->parent_path));
    if (!parent_path) return refuse(parent_path.error());
    auto token = bounded::checked_array<32>(m->ownership_token);
    if (!token) return refuse(token.error());
    std::optional<Digest32> predecessor;
    if (m->predecessor_id) {
        auto id = bounded::checked_array<32>(*m->predecessor_id);
        if (!id) return refuse(id.error());
        predecessor = *id;
    }
    // Only the sign is checked here; from_fields compares the cursor with the component count.
    if (m->phase_cursor < 0) return refuse(codec_error("invalid unsigned integer"));

    // The stored id is not passed on: from_fields computes its own, which is compared below.
    auto intent = from_fields({
        .action_digest = digests[0],
        .owner_binding = digests[1],
        .reservation_digest = digests[2],
        .schedule_digest = digests[3],
        .row_digest = digests[4],
        .bootstrap_ordinal = static_cast<std::uint8_t>(m->bootstrap_ordinal),
        .generation = static_cast<std::uint8_t>(m->generation_ordinal),
        .first_generation = static_cast<std::uint64_t>(m->first_generation_ordinal),
        .first_component_ordinal = static_cast<std::uint64_t>(m->first_component_index),
        .parent_identity = std::move(*parent_identity),
        .parent_mode = m->parent_mode,
        .parent_path = std::move(*parent_path),
        .components = std::move(components),
        .ownership_token = *token,
        .predecessor_id = predecessor,
        .phase = m->phase,
        .cursor = static_cast<std::uint64_t>(m->phase_cursor),
        .purpose = m->purpose,
        .plan_digest = digests[5],
    });
    if (!intent) return intent;
    // Comparing the whole encoding as well as the id leaves one accepted byte form for each intent
    // and catches any difference lost in conversion.
    if (intent->intent_id() != *intent_id || !std::ranges::equal(intent->encode_canonical(), bytes)) {
        return refuse(codec_error("bootstrap intent binding mismatch"));
    }
    return intent;
}

bool ManagedParentBootstrapIntentV1::matches_reservation(const AdmittedActionV1& admitted) const {
    const auto& f = fields_;
    const auto& reservation = admitted.reservation;
    const auto& schedule = reservation.schedule;
    // Has to come before the row is read, since the ordinal indexes the rows directly.
    if (f.bootstrap_ordinal >= schedule.rows.size()) return false;
    if (f.action_digest != reservation.action_digest || f.owner_binding != reservation.owner_binding ||
        f.reservation_digest != reservation.reservation_digest || f.schedule_digest != schedule.digest ||
        f.plan_digest != schedule.rows_digest) {
        return false;
    }
    const auto& row = schedule.rows[f.bootstrap_ordinal];
    // The row's end is exclusive: components 2 up to 5 make three. An end before the first ordinal
    // gives 0 instead of wrapping, and 0 never matches because an intent has at least one
    // component.
    const std::uint64_t count = row.end_component >= f.first_component_ordinal ? row.end_component - f.first_component_ordinal : 0;
    // The generation must also lie before the row's exclusive end; its lower bound follows from
    // the equal first generations.
    return f.row_digest == row.key && row.index == f.bootstrap_ordinal && f.first_generation == row.first_ordinal &&
           f.first_component_ordinal == row.first_component && f.components.size() == count &&
           f.generation < row.end_ordinal;
}

bool ManagedParentBootstrapIntentV1::matches_initial_parent(const DurableObjectIdentityV1& identity,
                                                            msg::CheckedPathComponentMode mode,
                                                            std::span<const CanonicalComponent> components) const {
    const auto initial = durable_path_of(components);
    if (!initial) return false;
    const auto& first = fields_.components.front();
    // Once the first component is installed, the intent's parent fields have moved down the chain.
    // The starting parent is then recovered from that component's path, as everything above its
    // leaf.
    if (first.installed_path) return extends_by_one(*first.installed_path, *initial, identity);
    return fields_.parent_identity == identity && fields_.parent_mode == mode && fields_.parent_path == *initial;
}

bool ManagedParentBootstrapIntentV1::matches_component_parent(std::uint64_t index, const DurableObjectIdentityV1& identity,
                                                              std::span<const CanonicalComponent> components) const {
    const auto parent = durable_path_of(components);
    if (!parent || index >= fields_.components.size()) return false;
    const auto& component = fields_.components[index];
    if (component.installed_path) return extends_by_one(*component.installed_path, *parent, identity);
    // The parent of a component not yet installed is known only for the one at the cursor. With
    // the cursor at 1 of three, component 0 is matched through its path, 1 through the current
    // parent, and 2 never matches.
    return index == fields_.cursor && fields_.parent_identity == identity && fields_.parent_path == *parent;
}

std::optional<DurablePathV1> durable_path_of(std::span<const CanonicalComponent> components) {
    std::vector<DurablePathComponentV1> durable;
    durable.reserve(components.size());
    for (const auto& c : components) durable.push_back(DurablePathComponentV1::from_live(c));
    // The reason for a refusal is dropped; the callers here treat a missing path as no match.
    auto path = DurablePathV1::try_new(std::move(durable));
    if (!path) return std::nullopt;
    return std::move(*path);
}

bool extends_by_one(const DurablePathV1& path, const DurablePathV1& parent, const DurableObjectIdentityV1& identity) {
    // The size test rules out an equal path, which begins_with accepts. The identity is compared
    // separately because a path records only the parents of its components, so the parent's own
    // identity appears first in the added leaf.
    return path.components().size() == parent.components().size() + 1 && begins_with(path, parent) &&
           path.components().back().parent_identity() == identity;
}

}  // namespace qov_core::checked_artifact::records
