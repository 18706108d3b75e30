/*
 * Builds each merge answer in two moves: an envelope made from the operation context and an
 * aggregate status, then the merge fields copied from a record or its archived projection. For an
 * open record the status comes from status_of, for an archived one from the projection's outcome,
 * and with no merge open it is Noop. archived_terminal_response extends the answer of
 * archived_status_response instead of building its own, so both agree on state and status. An
 * error from the envelope or the rows ends the call before an answer is returned.
 */
#include "workspace_ops/merge/response/responses.hpp"

#include "workspace_ops/merge/response/record_projection.hpp"
#include "workspace_ops/merge/model/record_rows.hpp"

namespace qov_core::workspace_ops::merge::response {

namespace {

namespace msg = protocol::messages;
using model::lifecycle::OperationState;

Result<msg::ResponseEnvelope> envelope(const operation::OperationContext& context,
                                             msg::AggregateStatus status) {
    return operation::response_envelope_for(context_meta(context), msg::ActionKind::Merge, context.operation_id,
                                            status, {});
}

}  // namespace

msg::RequestMeta context_meta(const operation::OperationContext& context) {
    msg::RequestMeta meta;
    meta.request_id = context.request_id;
    meta.schema_version = context.schema_version;
    if (context.attribution) meta.attribution = qov_core::model::to_protocol(*context.attribution);
    return meta;
}

// States still moving forward or backward share Accepted, so RollingBack reads the same as
// Executing here; the state field of the response tells them apart.
msg::AggregateStatus status_of(OperationState state) {
    switch (state) {
        case OperationState::Executing:
        case OperationState::Finalizing:
        case OperationState::Preserving:
        case OperationState::RollingBack: return msg::AggregateStatus::Accepted;
        case OperationState::AwaitingResolution: return msg::AggregateStatus::Conflicted;
        case OperationState::Halted:
        case OperationState::RecoveryRequired: return msg::AggregateStatus::Failed;
        case OperationState::Completed: return msg::AggregateStatus::Ok;
        case OperationState::Aborted: return msg::AggregateStatus::Noop;
    }
    // Reached only when state holds a value outside the named enumerators, which is then reported
    // as Failed. The switch has no default, so a new state needs its own case or it ends up here.
    return msg::AggregateStatus::Failed;
}

Result<msg::MergeResponse> idle_status_response(const operation::OperationContext& context) {
    return msg::idle_merge_response(QOV_TRY(envelope(context, msg::AggregateStatus::Noop)));
}

Result<msg::MergeResponse> archived_status_response(std::string_view merge_id,
                                                          const model::archive_projection::ArchivedMergeProjection& projection,
                                                          const operation::OperationContext& context) {
    // Must come before the outcome is reduced to a bool: 0 becomes Completed and 1 Aborted, while
    // a 2 would otherwise pass as Aborted.
    if (projection.outcome > 1)
        return fail(ErrorCode::InternalError, "terminal response does not match the validated archived merge record");
    const bool completed = projection.outcome == 0;
    msg::MergeResponse out;
    out.envelope = QOV_TRY(envelope(context, completed ? msg::AggregateStatus::Ok : msg::AggregateStatus::Noop));
    out.merge_id = std::string(merge_id);
    out.state = completed ? msg::MergeOperationState::Completed : msg::MergeOperationState::Aborted;
    out.open = false;
    out.record = model::record_projection::project_archived(projection);
    return out;
}

Result<msg::MergeResponse> archived_terminal_response(std::string_view merge_id,
                                                            const record_wire::archive::ValidatedArchivedRecord& record,
                                                            const operation::OperationContext& context) {
    // The outcome check runs inside this call, so rows are copied only onto an answer whose
    // outcome was accepted.
    msg::MergeResponse out = QOV_TRY(archived_status_response(merge_id, record.projection, context));
    out.repos = record.rows.participants;
    out.preservation = record.rows.preservation;
    out.counts = record.rows.counts;
    // An absent step leaves the response field unset, which differs from a step of 0.
    if (record.rows.publication_step) out.publication_step = static_cast<std::int64_t>(*record.rows.publication_step);
    out.operation_drift = record.operation_drift;
    return out;
}

Result<msg::MergeResponse> to_v1_response(const model::v1::MergeOperationRecordV1& record,
                                                const operation::OperationContext& context) {
    // Derived before the response is started, so a record whose rows cannot be built gives an
    // error and no partial answer. The rows are a local value, which is why their lists can be
    // moved out below while the record stays untouched.
    MergeRecordRows rows = QOV_TRY(record_rows(record.selected_targets, record.participants, record.publication,
                                               record.source_ref));
    msg::MergeResponse out;
    out.envelope = QOV_TRY(envelope(context, status_of(record.state)));
    out.merge_id = record.merge_id;
    out.state = msg::merge_operation_state_from_record(record.state);
    out.open = true;
    out.counts = rows.counts;
    out.repos = std::move(rows.participants);
    for (const auto& drift : record.operation_drift) out.operation_drift.push_back(msg::MergeOperationDrift::from(drift));
    out.preservation = std::move(rows.preservation);
    if (rows.publication_step) out.publication_step = static_cast<std::int64_t>(*rows.publication_step);
    out.record = model::record_projection::project_open_v1(record);
    return out;
}

}  // namespace qov_core::workspace_ops::merge::response
