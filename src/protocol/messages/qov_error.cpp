/*
 * Turns a model error into its wire form and derives the target kind from the member id and path.
 */
#include "protocol/messages/qov_error.hpp"

namespace qov_core::protocol::messages {

std::optional<TargetKind> target_kind_of(const std::optional<std::string>& member_id,
                                         const std::optional<std::string>& member_path) {
    // Both values must match: the root id with a missing or different path falls through to
    // Member. An empty optional never equals a value.
    if (member_id == model::root_member_id && member_path == model::root_member_path) return TargetKind::Root;
    if (!member_id && !member_path) return std::nullopt;
    return TargetKind::Member;
}

QovError QovError::from(const model::ModelError& error) {
    QovError out;
    out.code = error.code;
    out.message = error.message;
    out.member_id = error.member_id;
    out.member_path = error.member_path;
    out.target_kind = target_kind_of(error.member_id, error.member_path);
    // Without a context the field stays null.
    if (error.record_context) out.record_context = *error.record_context;
    return out;
}

}  // namespace qov_core::protocol::messages

namespace qov_core::protocol {

QOV_CODECS_qov_error(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
