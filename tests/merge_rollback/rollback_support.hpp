#pragma once

// What the rollback tests share: the operation services over a real backend (on the native file
// system, or on a fault file system that numbers every call), and short names for the merge model.

#include <memory>
#include <string>

#include "git/backend.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/rollback/step_observation.hpp"

namespace merge_rollback_test {

namespace merge = qov_core::workspace_ops::merge;
namespace rollback = merge::rollback;
namespace lifecycle = merge::model::lifecycle;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;
using Record = qov_test::merge_fixture::Record;
using Participant = merge::model::common::MergeParticipantRecord;
using State = lifecycle::ParticipantState;
using qov_core::ErrorCode;

inline qov_core::operation_context::OperationServices services() {
    return qov_core::git::Git2Repository::make().operation_services();
}

inline qov_core::operation_context::OperationServices services_over(std::shared_ptr<qov_test::FaultyFileSystem> fs) {
    return qov_core::git::Git2Repository::make_over(fs, fs).operation_services();
}

}  // namespace merge_rollback_test
