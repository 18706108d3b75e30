#include "workspace_ops/merge/model/common/participant.hpp"

namespace qov_core::workspace_ops::merge::model::common {

std::optional<protocol::generated::QovError> MergeParticipantRecord::protocol_error(std::string_view target_id) const {
    if (!error) return std::nullopt;
    protocol::generated::QovError out;
    out.code = error->code;
    out.message = error->message;
    out.member_id = std::string(target_id);
    out.member_path = path;
    out.detail = error->detail;
    out.target_kind = protocol_target_kind(target_kind);
    return out;
}

}  // namespace qov_core::workspace_ops::merge::model::common
