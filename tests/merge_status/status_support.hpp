#pragma once

// What the merge status tests share: the operation services over the native file system and a
// real backend, and short names for the merge model.

#include <string>
#include <vector>

#include "git/backend.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "workspace_ops/merge/model/status.hpp"

namespace merge_status_test {

namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;
using Kind = merge::model::common::ParticipantDriftKind;
using Observation = merge::model::status::MergeParticipantObservation;
using Record = qov_test::merge_fixture::Record;
using Participant = merge::model::common::MergeParticipantRecord;

inline qov_core::operation::OperationServices services() {
    return qov_core::operation::OperationServices::native();
}

inline qov_core::operation::OperationContext context() {
    qov_core::operation::OperationContext c;
    c.operation_id = "op_status";
    c.request_id = "req_status";
    c.schema_version = "1";
    c.action = qov_core::protocol::messages::ActionKind::Merge;
    return c;
}

inline std::vector<Kind> kinds(const std::vector<merge::model::common::ParticipantDrift>& rows) {
    std::vector<Kind> out;
    for (const auto& row : rows) out.push_back(row.kind);
    return out;
}

}  // namespace merge_status_test
