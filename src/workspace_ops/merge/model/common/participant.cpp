/*
 * Projects a stored participant record onto protocol messages. The row builder calls the error
 * builder, so both carry the same target id, path and target kind; the id is passed in because the
 * record does not hold its own map key.
 */
#include "workspace_ops/merge/model/common/participant.hpp"

#include <cstdint>

namespace qov_core::workspace_ops::merge::model::common {

std::optional<protocol::messages::QovError> MergeParticipantRecord::protocol_error(std::string_view target_id) const {
    if (!error) return std::nullopt;
    protocol::messages::QovError out;
    out.code = error->code;
    out.message = error->message;
    out.member_id = std::string(target_id);
    out.member_path = path;
    out.detail = error->detail;
    out.target_kind = protocol_target_kind(target_kind);
    return out;
}

protocol::messages::MergeRepoSummary MergeParticipantRecord::to_protocol(std::string_view target_id,
                                                                         std::string_view source) const {
    protocol::messages::MergeRepoSummary row;
    row.member_id = std::string(target_id);
    row.target_kind = protocol_target_kind(target_kind);
    row.path = path;
    row.source_ref = std::string(source);
    row.source_commit = source_commit;
    row.target_branch = target_branch;
    row.before_commit = before_commit;
    row.resulting_commit = resulting_commit;
    // The enum's position goes out as it is, so Conflicted is sent as 4, whereas the target kind
    // above is converted: a root, stored as 1, is sent as 0.
    row.state = static_cast<std::int64_t>(state);
    row.conflict_paths = conflict_paths;
    row.drift.reserve(drift.size());
    for (const ParticipantDrift& found : drift) {
        row.drift.push_back(protocol::messages::MergeParticipantDrift::from(found));
    }
    row.error = protocol_error(target_id);
    return row;
}

}  // namespace qov_core::workspace_ops::merge::model::common
