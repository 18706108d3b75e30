#include "checked_artifact/records/admission.hpp"

#include <algorithm>

#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::records {

namespace msg = messages;
using protocol::bounded::bytes_of;
using protocol::codec::CodecResult;
using protocol::codec::invalid;
using protocol::codec::ProtocolCodecErrorV1;

ActionCapacityReservationV1 ActionCapacityReservationV1::make(const ActionDigestV1& action_digest,
                                                              const Digest32& owner_binding, ActionScheduleV1 schedule) {
    ActionCapacityReservationV1 reservation{std::move(schedule), action_digest.bytes, owner_binding, {}};
    reservation.reservation_digest = model::sha256(msg::encode_canonical(reservation.to_message_with_digest({})));
    return reservation;
}

msg::CheckedActionCapacityReservationV1 ActionCapacityReservationV1::to_message_with_digest(
    std::span<const std::uint8_t> digest) const {
    return {
        .action_digest = bytes_of(action_digest),
        .owner_binding = bytes_of(owner_binding),
        .schedule = schedule.to_message_with_digest(schedule.digest),
        .reservation_digest = msg::Bytes(digest.begin(), digest.end()),
    };
}

msg::Bytes ActionCapacityReservationV1::encode_canonical() const {
    return msg::encode_canonical(to_message_with_digest(reservation_digest));
}

ActionDirectoryAdmissionV1 ActionDirectoryAdmissionV1::from_state(ActionDirectoryAdmissionStateV1 state) {
    ActionDirectoryAdmissionV1 record{std::move(state), {}};
    record.admission_digest = model::sha256(msg::encode_canonical(record.to_message_with_digest({})));
    return record;
}

ActionDirectoryAdmissionV1 ActionDirectoryAdmissionV1::preparing(const ActionCapacityReservationV1& reservation) {
    return from_state({ActionDirectoryAdmissionStateV1::Preparing{
        .staging_name = std::string(admission_staging_name),
        .action_directory_name = protocol::slots::RootEntryNameV1{ActionDigestV1{reservation.action_digest}}.name(),
        .action_digest = reservation.action_digest,
        .owner_binding = reservation.owner_binding,
        .schedule_digest = reservation.schedule.digest,
        .reservation_digest = reservation.reservation_digest,
    }});
}

msg::CheckedActionDirectoryAdmissionV1 ActionDirectoryAdmissionV1::to_message_with_digest(
    std::span<const std::uint8_t> digest) const {
    msg::CheckedActionDirectoryAdmissionV1 out;
    out.state = state.idle() ? msg::CheckedAdmissionState::Idle : msg::CheckedAdmissionState::Preparing;
    if (const auto& p = state.preparing) {
        out.action_digest = bytes_of(p->action_digest);
        out.owner_binding = bytes_of(p->owner_binding);
        out.schedule_digest = bytes_of(p->schedule_digest);
        out.staging_name = bytes_of(p->staging_name);
        out.action_directory_name = bytes_of(p->action_directory_name);
        out.reservation_digest = bytes_of(p->reservation_digest);
    }
    out.admission_digest = msg::Bytes(digest.begin(), digest.end());
    return out;
}

msg::Bytes ActionDirectoryAdmissionV1::encode_canonical() const {
    return msg::encode_canonical(to_message_with_digest(admission_digest));
}

CodecResult<std::string> decode_ascii_name(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > 255 || std::ranges::any_of(bytes, [](std::uint8_t b) { return b >= 0x80; })) {
        return invalid<std::string>("invalid protocol name");
    }
    return std::string(bytes.begin(), bytes.end());
}

CodecResult<ActionDirectoryAdmissionV1> ActionDirectoryAdmissionV1::decode_record(std::span<const std::uint8_t> bytes) {
    using protocol::bounded::checked_array;
    const auto value = protocol::bounded::canonical_value(bytes);
    if (!value) return invalid<ActionDirectoryAdmissionV1>("invalid admission velk encoding");
    auto message = msg::CheckedActionDirectoryAdmissionV1::from_cbor(*value);
    if (!message) return invalid<ActionDirectoryAdmissionV1>("invalid admission record shape");
    auto stored_digest = checked_array<32>(message->admission_digest);
    if (!stored_digest) return std::unexpected(stored_digest.error());

    ActionDirectoryAdmissionStateV1 state;
    const auto& m = *message;
    if (m.state == msg::CheckedAdmissionState::Preparing) {
        if (!m.action_digest || !m.owner_binding || !m.schedule_digest || !m.staging_name || !m.action_directory_name ||
            !m.reservation_digest) {
            return invalid<ActionDirectoryAdmissionV1>("preparing admission is missing a required field");
        }
        auto action = checked_array<32>(*m.action_digest);
        if (!action) return std::unexpected(action.error());
        auto owner = checked_array<32>(*m.owner_binding);
        if (!owner) return std::unexpected(owner.error());
        auto schedule = checked_array<32>(*m.schedule_digest);
        if (!schedule) return std::unexpected(schedule.error());
        auto reservation = checked_array<32>(*m.reservation_digest);
        if (!reservation) return std::unexpected(reservation.error());
        auto staging = decode_ascii_name(*m.staging_name);
        if (!staging) return std::unexpected(staging.error());
        auto directory = decode_ascii_name(*m.action_directory_name);
        if (!directory) return std::unexpected(directory.error());
        state.preparing = ActionDirectoryAdmissionStateV1::Preparing{
            .staging_name = std::move(*staging),
            .action_directory_name = std::move(*directory),
            .action_digest = *action,
            .owner_binding = *owner,
            .schedule_digest = *schedule,
            .reservation_digest = *reservation,
        };
    } else if (m.action_digest || m.owner_binding || m.schedule_digest || m.staging_name || m.action_directory_name ||
               m.reservation_digest) {
        return invalid<ActionDirectoryAdmissionV1>("idle admission has preparing fields");
    }

    auto rebuilt = from_state(std::move(state));
    if (rebuilt.admission_digest != *stored_digest || !std::ranges::equal(rebuilt.encode_canonical(), bytes)) {
        return invalid<ActionDirectoryAdmissionV1>("noncanonical admission record");
    }
    return rebuilt;
}

bool ActionDirectoryAdmissionV1::matches_reservation(const ActionCapacityReservationV1& reservation) const {
    return !state.idle() && *this == preparing(reservation);
}

bool ActionInteriorObservationV1::is_reservation_exact(const ActionCapacityReservationV1& expected) const {
    const auto* exact = std::get_if<Exact>(&reservation);
    return exact && exact->reservation == expected;
}

bool ActionInteriorObservationV1::is_exact(const ActionCapacityReservationV1& expected) const {
    return is_reservation_exact(expected) && other_entries == 0;
}

bool ObservedActionDirectoryV1::has_exact(const ActionCapacityReservationV1& reservation) const {
    const auto* directory = present();
    return directory && directory->interior.is_exact(reservation);
}

std::optional<AdmittedActionV1> CatalogAdmissionOwnerV1::admit(const ActionDirectoryAdmissionV1& record,
                                                               const ActionCapacityReservationV1& reservation,
                                                               const ObservedActionDirectoryV1& staging,
                                                               const ObservedActionDirectoryV1& action_directory) {
    if (!record.state.idle() || !staging.absent() || !action_directory.has_exact(reservation)) return std::nullopt;
    return AdmittedActionV1{reservation, action_directory.present()->identity};
}

}  // namespace qov_core::checked_artifact::records
