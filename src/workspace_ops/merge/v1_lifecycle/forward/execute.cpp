#include "workspace_ops/merge/v1_lifecycle/forward/execute.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "git/repository.hpp"
#include "git/repository_support.hpp"
#include "git/status_reuse.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::forward::execute {

namespace {

namespace observation = observe::forward;
using model::v1::PreparedIntegration;
using git::GitPreparedMerge;

// The upstream plan of a decoded integration; none for a conflict resolution.
std::optional<GitPreparedMerge> upstream_plan(const PreparedIntegration::Form& form) {
    struct Visit {
        std::optional<GitPreparedMerge> operator()(const PreparedIntegration::VerifyUpToDate&) const {
            return GitPreparedMerge{GitPreparedMerge::UpToDate{}};
        }
        std::optional<GitPreparedMerge> operator()(const PreparedIntegration::FastForward&) const {
            return GitPreparedMerge{GitPreparedMerge::FastForward{}};
        }
        std::optional<GitPreparedMerge> operator()(const PreparedIntegration::TrueMergeConflict&) const {
            return GitPreparedMerge{GitPreparedMerge::Conflict{}};
        }
        std::optional<GitPreparedMerge> operator()(const PreparedIntegration::TrueMergeCommit& merge) const {
            return GitPreparedMerge{merge.commit};
        }
        std::optional<GitPreparedMerge> operator()(const PreparedIntegration::ResolutionCommit&) const {
            return std::nullopt;
        }
    };
    return std::visit(Visit{}, form);
}

}  // namespace

Result<void> participant(const operation::OperationServices& services, const StoredV1Record& stored,
                         std::string_view member_id, const model::common::PendingMergeAction& action,
                         git::KeptRepositories* kept) {
    // The check and the action's re-validation under the branch's lock read the worktree with
    // nothing written in between: its status is scanned once for all of them, and the action
    // stops the reuse before it writes.
    std::optional<git::StatusReuse> statuses(std::in_place);
    {
        // The check only reads and asks the repository several questions (its state, HEAD, the
        // branch, the recorded commits, its status), as an observation does: it is opened once for
        // all of them (or lent from those the observations keep), and given back before the
        // action below writes it.
        const git::KeptRepositories::Reads reads(kept);
        const git::RepositoryReuse reuse;
        QOV_TRY(observation::verify_participant_action(services, stored, member_id, action));
    }
    const auto& row = *QOV_TRY(observation::participant(stored.record, member_id));
    const auto repository = QOV_TRY(status::validated_participant_path(*services.fs, stored.root, member_id, row));
    auto decoded = model::v1::decode_for_participant(action, row);
    if (!decoded) return fail(member(ModelError(ErrorCode::MergeRecoveryRequired, decoded.error()), member_id, row));

    const auto& git = *services.git;
    if (const auto* resolution = std::get_if<PreparedIntegration::ResolutionCommit>(&decoded->form)) {
        statuses.reset();
        // The backend verifies the written commit against its frozen specification itself.
        QOV_TRY(git.commit_prepared_merge_resolution_checked(repository, row.target_branch, row.before_commit,
                                                             row.expected_merge_head.value_or(row.source_commit),
                                                             row.commit_message, resolution->commit));
        return {};
    }
    const auto plan = *upstream_plan(decoded->form);
    const auto result = QOV_TRY(git.execute_prepared_merge_upstream_checked(
        repository, row.target_branch, row.before_commit, row.source_commit, row.commit_message, plan));
    return validate_result(row, plan, result);
}

Result<void> validate_result(const model::common::MergeParticipantRecord& participant, const GitPreparedMerge& plan,
                             const git::GitIntegrateResult& result) {
    const bool conflict_state = !result.conflicts.empty();
    bool kept = false;
    if (std::holds_alternative<GitPreparedMerge::UpToDate>(plan.plan)) {
        kept = !conflict_state && result.commit == participant.before_commit;
    } else if (std::holds_alternative<GitPreparedMerge::FastForward>(plan.plan)) {
        kept = !conflict_state && result.commit == participant.source_commit;
    } else if (std::holds_alternative<GitPreparedMerge::Conflict>(plan.plan)) {
        kept = conflict_state && !result.commit;
    } else {
        // Its identity with the frozen commit is the backend's own check.
        kept = !conflict_state && result.commit.has_value();
    }
    if (!kept) return fail(ErrorCode::MergeRecoveryRequired, "participant backend returned a result outside the frozen action contract");
    return {};
}

ModelError member(ModelError error, std::string_view member_id, const model::common::MergeParticipantRecord& participant) {
    return observation::member_error(std::move(error), member_id, participant);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::forward::execute
