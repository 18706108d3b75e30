#include "workspace_ops/merge/start/responses.hpp"

#include <algorithm>

#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "workspace_ops/merge/model/record_rows.hpp"
#include "workspace_ops/merge/response/responses.hpp"

namespace qov_core::workspace_ops::merge::start {

namespace msg = protocol::messages;
using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;

namespace {

std::int64_t state_number(ParticipantState state) { return static_cast<std::int64_t>(state); }

}  // namespace

msg::MergeRepoSummary dry_run::summary(const plan::MergeParticipantPlan& plan, std::string_view source_ref) {
    msg::MergeRepoSummary row;
    row.member_id = plan.member_id;
    row.target_kind = plan.is_root ? msg::TargetKind::Root : msg::TargetKind::Member;
    row.path = plan.path;
    row.source_ref = std::string(source_ref);
    row.source_commit = plan.source_commit;
    row.target_branch = plan.target_branch;
    row.before_commit = plan.before_commit;
    row.state = state_number(ParticipantState::Planned);
    row.planned_action = static_cast<std::int64_t>(plan.merge_class);
    row.simulated = plan.prediction_known;
    row.conflict_paths = plan.predicted_conflicts;
    return row;
}

Result<msg::MergeResponse> dry_run::merge_response(const operation::OperationContext& context,
                                                   std::vector<msg::MergeRepoSummary> summaries,
                                                   std::vector<msg::QovError> errors) {
    msg::MergeParticipantCounts counts;
    counts.total = static_cast<std::int64_t>(summaries.size());
    for (const auto& row : summaries) {
        if (row.state >= 0 && row.state <= state_number(ParticipantState::RolledBack))
            response::count_participant(counts, static_cast<ParticipantState>(row.state));
    }
    // Every dry-run row is planned; what it predicts is in its merge class and conflict paths.
    const bool conflicted =
        std::any_of(summaries.begin(), summaries.end(), [](const auto& row) { return !row.conflict_paths.empty(); });
    const bool all_up_to_date = std::all_of(summaries.begin(), summaries.end(), [](const auto& row) {
        return row.planned_action == static_cast<std::int64_t>(git::GitMergeClass::UpToDate);
    });

    msg::AggregateStatus status = msg::AggregateStatus::Ok;
    OperationState state = OperationState::Completed;
    if (!errors.empty()) {
        status = msg::AggregateStatus::Failed;
        state = OperationState::Halted;
    } else if (conflicted) {
        status = msg::AggregateStatus::Conflicted;
        state = OperationState::AwaitingResolution;
    } else if (all_up_to_date) {
        status = msg::AggregateStatus::Noop;
    }

    msg::MergeResponse out;
    out.envelope = QOV_TRY(operation::response_envelope_for(response::context_meta(context), msg::ActionKind::Merge,
                                                            context.operation_id, status, std::move(errors)));
    out.state = msg::merge_operation_state_from_record(state);
    out.open = state != OperationState::Completed && state != OperationState::Aborted;
    out.counts = counts;
    out.repos = std::move(summaries);
    return out;
}

msg::MergeResponse decorations::decorate_start_response(msg::MergeResponse response,
                                                        const std::vector<plan::MergeParticipantPlan>& plans) {
    const std::size_t rows = std::min(plans.size(), response.repos.size());
    for (std::size_t i = 0; i < rows; ++i) {
        msg::MergeRepoSummary& row = response.repos[i];
        const plan::MergeParticipantPlan& plan = plans[i];
        row.planned_action = static_cast<std::int64_t>(plan.merge_class);
        row.simulated = plan.prediction_known;
        if (row.state == state_number(ParticipantState::UpToDate) ||
            row.state == state_number(ParticipantState::FastForwarded) ||
            row.state == state_number(ParticipantState::Merged))
            row.live_head = row.resulting_commit;
        else if (row.state == state_number(ParticipantState::Conflicted))
            row.live_head = plan.source_commit;
        else
            row.live_head.reset();
    }
    return response;
}

}  // namespace qov_core::workspace_ops::merge::start
