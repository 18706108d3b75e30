/*
 * Turns drift kinds into what messages carry: the number comes from the protocol's conversion
 * table, the list text from the display names, joined in the caller's order with duplicates kept.
 */
#include "workspace_ops/merge/model/common/participant_rows.hpp"

#include "protocol/messages/merge.hpp"

namespace qov_core::workspace_ops::merge::model::common {

std::uint8_t protocol_number(ParticipantDriftKind kind) {
    return static_cast<std::uint8_t>(protocol::messages::participant_drift_kind_to_protocol(kind));
}

std::string display_drift_kinds(std::span<const ParticipantDriftKind> kinds) {
    std::string out = "[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) out += ", ";
        out += display_name(kinds[i]);
    }
    out += "]";
    return out;
}

}  // namespace qov_core::workspace_ops::merge::model::common
