#pragma once

// The commit messages a merge start freezes into its record, one per participant, before the
// record exists: the user's message or the default, with the trailers of the merge and operation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/merge/plan/plan.hpp"

namespace qov_core::workspace_ops::merge::start::record {

// Replaces each plan's message, in order, by its final commit message for the operation of the
// context. The first refusal is returned; the plans before it keep their new message.
Result<void> freeze_merge_messages(std::vector<plan::MergeParticipantPlan>& plans, std::string_view source_ref,
                                   const std::optional<std::string>& custom_message, std::string_view merge_id,
                                   const operation::OperationContext& context);

}  // namespace qov_core::workspace_ops::merge::start::record
