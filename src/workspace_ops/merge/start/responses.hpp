#pragma once

// The merge start's answers built from its plan: a dry run answers from the plan alone (nothing
// was written, so no merge id and no record), and a started merge's answer carries what the plan
// knew of each participant beside what the engine did.

#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/plan/plan.hpp"

namespace qov_core::workspace_ops::merge::start {

namespace dry_run {

// The row of one planned participant: its identity, commits and prediction, state planned, with no
// result, drift, error or pending action, and the continue and abort flags left null.
protocol::messages::MergeRepoSummary summary(const plan::MergeParticipantPlan& plan, std::string_view source_ref);

// The dry run's answer. Errors answer Failed (state Halted); else a predicted conflict answers
// Conflicted (state AwaitingResolution); else Noop when every participant is already up to date
// and Ok otherwise (state Completed). The rows are counted by their state.
Result<protocol::messages::MergeResponse> merge_response(const operation::OperationContext& context,
                                                         std::vector<protocol::messages::MergeRepoSummary> summaries,
                                                         std::vector<protocol::messages::QovError> errors);

}  // namespace dry_run

namespace decorations {

// Each of the first rows (as many as both lists have) takes its plan's merge class and whether
// its outcome was known; its live head is its result for a settled row, the plan's source commit
// for a conflicted one, and none otherwise.
protocol::messages::MergeResponse decorate_start_response(protocol::messages::MergeResponse response,
                                                          const std::vector<plan::MergeParticipantPlan>& plans);

}  // namespace decorations

}  // namespace qov_core::workspace_ops::merge::start
