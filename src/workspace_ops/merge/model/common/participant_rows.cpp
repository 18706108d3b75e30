#include "workspace_ops/merge/model/common/participant_rows.hpp"

#include <array>

namespace qov_core::workspace_ops::merge::model::common {

namespace {

// Indexed by position.
constexpr std::array<std::uint8_t, std::size(ParticipantDriftKind_yaml_words)> drift_protocol_numbers{
    0, 1, 2, 10, 11, 3, 4, 5, 6, 7, 8, 12, 13, 9};

}  // namespace

std::uint8_t protocol_number(ParticipantDriftKind kind) {
    return drift_protocol_numbers[static_cast<std::size_t>(kind)];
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
