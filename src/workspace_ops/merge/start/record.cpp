#include "workspace_ops/merge/start/record.hpp"

#include "workspace_ops/merge/acceptance/commit_message.hpp"

namespace qov_core::workspace_ops::merge::start::record {

Result<void> freeze_merge_messages(std::vector<plan::MergeParticipantPlan>& plans, std::string_view source_ref,
                                   const std::optional<std::string>& custom_message, std::string_view merge_id,
                                   const operation::OperationContext& context) {
    for (auto& participant : plans) {
        participant.message = QOV_TRY(acceptance::final_member_commit_message(
            custom_message, source_ref, participant.target_branch, merge_id, context.operation_id));
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::start::record
