#pragma once

// The ownership marker: the small file "qov-bootstrap-owner-v1" a managed-parent bootstrap puts
// inside each directory component it creates, before the component gets its final name. After a
// crash it is the proof that a directory found under a staging or final name was made by this
// action, for this intent generation and this component, and by nobody else. Its id is the
// SHA-256 of its canonical encoding with key 12 empty; a stored marker is at most 4096 bytes and
// is accepted only as the exact canonical encoding of a marker that passes its own checks.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/protocol/codec.hpp"

namespace qov_core::checked_artifact::records {

class ManagedParentBootstrapIntentV1;
using ManagedBootstrapComponentRecordV1 = protocol::codec::ManagedBootstrapComponentV1;

inline constexpr std::string_view ownership_marker_name = "qov-bootstrap-owner-v1";

class OwnershipMarkerV1 {
public:
    using Digest32 = std::array<std::uint8_t, 32>;

    // Everything but the id. The ordinals are not range-checked when a marker is built: the
    // reader and the intent's own rules bound them.
    struct Fields {
        Digest32 action_digest{};
        Digest32 owner_binding{};
        Digest32 intent_binding{};  // the schedule digest the intent carries
        Digest32 intent_id{};       // the intent generation that placed the marker
        std::uint8_t bootstrap_ordinal = 0;
        std::uint8_t local_component_ordinal = 0;
        std::uint8_t global_component_ordinal = 0;
        capability::path::AsciiComponent component_name;
        capability::path::AsciiComponent staging_name;
        capability::path::AsciiComponent install_name;  // always the component name
        Digest32 ownership_token{};
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    static constexpr std::uint64_t bound = protocol::bounded::marker_bound;

    // Refuses an all-zero token and an install name other than the component name.
    static protocol::codec::CodecResult<OwnershipMarkerV1> from_fields(Fields fields);

    // The marker the intent's current component must carry: refused when the intent has no
    // unmarked current component left.
    static protocol::codec::CodecResult<OwnershipMarkerV1> for_current_component(const ManagedParentBootstrapIntentV1& intent);

    // The id of the marker that component `local_ordinal` of an intent carries, placed under
    // `intent_id`. A local ordinal above 7 is refused: no intent holds more than 8 components.
    static protocol::codec::CodecResult<Digest32> derived_id_for_component(
        const Digest32& action_digest, const Digest32& owner_binding, const Digest32& intent_binding,
        const Digest32& intent_id, std::uint8_t bootstrap_ordinal, std::uint64_t local_ordinal,
        const ManagedBootstrapComponentRecordV1& component, const Digest32& ownership_token);

    const Fields& fields() const { return fields_; }
    const Digest32& marker_id() const { return marker_id_; }

    messages::CheckedOwnershipMarkerV1 to_message_with_id(std::span<const std::uint8_t> id) const;
    messages::Bytes encode_canonical() const;
    static protocol::codec::CodecResult<OwnershipMarkerV1> decode_record(std::span<const std::uint8_t> bytes);

    // Whether the marker belongs to component `index` of the intent, whichever generation of the
    // intent placed it (the intent id is not compared).
    bool matches_static_component(const ManagedParentBootstrapIntentV1& intent, std::uint64_t index) const;
    // The same, and placed by the intent's current generation.
    bool matches_component(const ManagedParentBootstrapIntentV1& intent, std::uint64_t index) const;

    friend bool operator==(const OwnershipMarkerV1&, const OwnershipMarkerV1&) = default;

private:
    OwnershipMarkerV1(Fields fields, const Digest32& marker_id) : fields_(std::move(fields)), marker_id_(marker_id) {}

    Fields fields_;
    Digest32 marker_id_{};
};

// A marker file read within its bound and bound to component `index` of the intent: once the
// intent records the component as marked, only the marker with the recorded id binds (whatever
// generation placed it); before that, only a marker placed by the intent's current generation.
protocol::codec::CodecResult<OwnershipMarkerV1> read_and_bind_ownership_marker(protocol::bounded::ByteSource& source,
                                                                              const ManagedParentBootstrapIntentV1& intent,
                                                                              std::uint64_t index);

}  // namespace qov_core::checked_artifact::records
