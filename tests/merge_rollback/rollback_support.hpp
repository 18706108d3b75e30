#pragma once

// What the rollback tests share: the operation services over a real backend (on the native file
// system, or on a fault file system that numbers every call), short names for the merge model, and
// a member's row as the merge leaves it.

#include <memory>
#include <string>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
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

inline qov_core::operation::OperationServices services() {
    return qov_core::operation::OperationServices::native();
}

inline qov_core::operation::OperationServices services_over(std::shared_ptr<qov_test::FaultyFileSystem> fs) {
    return qov_core::operation::OperationServices::over(fs, fs);
}

// The member's row once the merge integrated it up to the live head.
inline Participant integrated(const MergeWorkspace& workspace, const Record& record, const std::string& id, State state) {
    Participant row = record.participants.at(id);
    row.state = state;
    row.resulting_commit = qov_test::rev_parse(workspace.member(id).repo, "HEAD");
    return row;
}

// The member's row once the merge stopped in its native conflict, with the conflict evidence the
// engine records.
inline Participant conflicted(const MergeWorkspace& workspace, const Record& record, const std::string& id) {
    Participant row = record.participants.at(id);
    row.state = State::Conflicted;
    const auto git = qov_core::git::Git2Repository::make();
    const auto& repo = workspace.member(id).repo;
    row.conflict_paths = git.merge_state(repo).value()->conflicts;
    const auto snapshot = git.merge_conflict_snapshot(repo, row.before_commit, row.source_commit).value();
    for (const auto& file : snapshot) {
        row.conflict_snapshot.push_back({file.path, file.sha256});
    }
    return row;
}

}  // namespace merge_rollback_test
