#pragma once

// The merge command's answers built from a merge record: the answer when no merge is open, for an
// archived merge (with or without its rows), and for an open version 1 record. Every answer echoes the request's id, schema version
// and attribution, carries the merge action and the operation id, and has no member rows of its
// own; the merge's rows come from record_rows. Pure.

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/archive_projection.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"

namespace qov_core::workspace_ops::merge::response {

// The request meta echoed in merge answers: request id, schema version and attribution only.
protocol::messages::RequestMeta context_meta(const operation::OperationContext& context);

// No merge open and none asked for: Idle, status Noop, everything else empty or null.
Result<protocol::messages::MergeResponse> idle_status_response(const operation::OperationContext& context);

// The answer for an open version 1 record; its status follows the record's state.
Result<protocol::messages::MergeResponse> to_v1_response(const model::v1::MergeOperationRecordV1& record,
                                                          const operation::OperationContext& context);

// An archived merge: Ok when it completed, Noop when it was aborted, with the projection of its
// record and no rows. Any other outcome is an InternalError.
Result<protocol::messages::MergeResponse> archived_status_response(
    std::string_view merge_id, const model::archive_projection::ArchivedMergeProjection& projection,
    const operation::OperationContext& context);

// The same with the archived record's rows, counts, publication step and drift.
Result<protocol::messages::MergeResponse> archived_terminal_response(
    std::string_view merge_id, const record_wire::archive::ValidatedArchivedRecord& record,
    const operation::OperationContext& context);

// The aggregate status an answer about a record in `state` carries.
protocol::messages::AggregateStatus status_of(model::lifecycle::OperationState state);

}  // namespace qov_core::workspace_ops::merge::response
