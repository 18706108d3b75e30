/*
 * Builds the idle merge answer and the nullable evidence field, and instantiates the codecs of
 * this message group.
 */
#include "protocol/messages/merge.hpp"

#include <utility>

namespace qov_core::protocol::messages {

MergeResponse idle_merge_response(ResponseEnvelope envelope) {
    MergeResponse out;
    out.envelope = std::move(envelope);
    out.state = MergeOperationState::Idle;
    out.open = false;
    return out;
}

std::optional<std::vector<MergePreservation>> preservation_rows(std::vector<MergePreservation> rows) {
    if (rows.empty()) return std::nullopt;
    // The by-value parameter is moved into the optional, so no row is copied here.
    return rows;
}

}  // namespace qov_core::protocol::messages

namespace qov_core::protocol {

QOV_CODECS_merge(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
