#include "workspace_ops/merge/response/responses.hpp"

#include "workspace_ops/merge/model/record_projection.hpp"
#include "workspace_ops/merge/response/record_rows.hpp"

namespace qov_core::workspace_ops::merge::response {

namespace {

namespace generated = protocol::generated;
using model::lifecycle::OperationState;

Result<generated::ResponseEnvelope> envelope(const operation::OperationContext& context,
                                             generated::AggregateStatus status) {
    return operation::response_envelope_for(context_meta(context), generated::ActionKind::Merge, context.operation_id,
                                            status, {});
}

}  // namespace

generated::RequestMeta context_meta(const operation::OperationContext& context) {
    generated::RequestMeta meta;
    meta.request_id = context.request_id;
    meta.schema_version = context.schema_version;
    if (context.attribution) meta.attribution = qov_core::model::to_protocol(*context.attribution);
    return meta;
}

generated::AggregateStatus status_of(OperationState state) {
    switch (state) {
        case OperationState::Executing:
        case OperationState::Finalizing:
        case OperationState::Preserving:
        case OperationState::RollingBack: return generated::AggregateStatus::Accepted;
        case OperationState::AwaitingResolution: return generated::AggregateStatus::Conflicted;
        case OperationState::Halted:
        case OperationState::RecoveryRequired: return generated::AggregateStatus::Failed;
        case OperationState::Completed: return generated::AggregateStatus::Ok;
        case OperationState::Aborted: return generated::AggregateStatus::Noop;
    }
    return generated::AggregateStatus::Failed;
}

Result<generated::MergeResponse> idle_status_response(const operation::OperationContext& context) {
    return generated::idle_merge_response(QOV_TRY(envelope(context, generated::AggregateStatus::Noop)));
}

Result<generated::MergeResponse> archived_status_response(std::string_view merge_id,
                                                          const model::archive_projection::ArchivedMergeProjection& projection,
                                                          const operation::OperationContext& context) {
    if (projection.outcome > 1)
        return fail(ErrorCode::InternalError, "terminal response does not match the validated archived merge record");
    const bool completed = projection.outcome == 0;
    generated::MergeResponse out;
    out.envelope = QOV_TRY(envelope(context, completed ? generated::AggregateStatus::Ok : generated::AggregateStatus::Noop));
    out.merge_id = std::string(merge_id);
    out.state = completed ? generated::MergeOperationState::Completed : generated::MergeOperationState::Aborted;
    out.open = false;
    out.record = model::record_projection::project_archived(projection);
    return out;
}

Result<generated::MergeResponse> archived_terminal_response(std::string_view merge_id,
                                                            const record_wire::archive::ValidatedArchivedRecord& record,
                                                            const operation::OperationContext& context) {
    generated::MergeResponse out = QOV_TRY(archived_status_response(merge_id, record.projection, context));
    out.repos = record.rows.participants;
    out.preservation = record.rows.preservation;
    out.counts = record.rows.counts;
    if (record.rows.publication_step) out.publication_step = static_cast<std::int64_t>(*record.rows.publication_step);
    out.operation_drift = record.operation_drift;
    return out;
}

Result<generated::MergeResponse> to_v1_response(const model::v1::MergeOperationRecordV1& record,
                                                const operation::OperationContext& context) {
    MergeRecordRows rows = QOV_TRY(record_rows(record.selected_targets, record.participants, record.publication,
                                               record.source_ref));
    generated::MergeResponse out;
    out.envelope = QOV_TRY(envelope(context, status_of(record.state)));
    out.merge_id = record.merge_id;
    out.state = generated::merge_operation_state_from_record(record.state);
    out.open = true;
    out.counts = rows.counts;
    out.repos = std::move(rows.participants);
    for (const auto& drift : record.operation_drift) out.operation_drift.push_back(generated::MergeOperationDrift::from(drift));
    out.preservation = std::move(rows.preservation);
    if (rows.publication_step) out.publication_step = static_cast<std::int64_t>(*rows.publication_step);
    out.record = model::record_projection::project_open_v1(record);
    return out;
}

}  // namespace qov_core::workspace_ops::merge::response
