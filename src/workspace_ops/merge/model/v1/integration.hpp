#pragma once

// How one participant of a merge is integrated: the four frozen inputs of its step, and the step
// itself in one of its five exact forms. A prepared integration is frozen into the participant
// record as its pending action before the step runs, and decoded again from the record right
// before the step acts and whenever the record is validated; the two conversions are exact
// inverses for every form. Pure values; every function works on copies.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <expected>
#include <string>
#include <variant>

#include "git/types.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/pending_action.hpp"

namespace qov_core::workspace_ops::merge::model::v1 {

// The frozen inputs of one participant's integration, compared byte for byte.
struct IntegrationIntent {
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;

    static IntegrationIntent from_record(const common::MergeParticipantRecord& participant);
    static IntegrationIntent from_pending(const common::PendingMergeAction& action);
    friend bool operator==(const IntegrationIntent&, const IntegrationIntent&) = default;
};

// What the caller found about target and source before preparing the Git merge. A fast-forward
// that the merge mode forbids is passed as a true merge.
enum class IntegrationClass : int { UpToDate = 0, FastForward = 1, TrueMerge = 2 };

struct PreparedIntegration {
    struct VerifyUpToDate {
        friend bool operator==(const VerifyUpToDate&, const VerifyUpToDate&) = default;
    };
    struct FastForward {
        friend bool operator==(const FastForward&, const FastForward&) = default;
    };
    // A true merge that is expected to stop in conflicts.
    struct TrueMergeConflict {
        friend bool operator==(const TrueMergeConflict&, const TrueMergeConflict&) = default;
    };
    struct TrueMergeCommit {
        git::GitPreparedCommit commit;
        friend bool operator==(const TrueMergeCommit&, const TrueMergeCommit&) = default;
    };
    // The commit of a resolved conflict.
    struct ResolutionCommit {
        git::GitPreparedCommit commit;
        friend bool operator==(const ResolutionCommit&, const ResolutionCommit&) = default;
    };
    using Form = std::variant<VerifyUpToDate, FastForward, TrueMergeConflict, TrueMergeCommit, ResolutionCommit>;

    IntegrationIntent intent;
    Form form;

    // The form the prepared Git merge allows under the caller's class (any class other than up to
    // date and fast-forward counts as a true merge); the refusal text when the two disagree.
    static std::expected<PreparedIntegration, std::string> from_merge(IntegrationIntent intent, int integration_class,
                                                                      const git::GitPreparedMerge& prepared);
    static PreparedIntegration resolution(IntegrationIntent intent, git::GitPreparedCommit commit);

    // The participant's pending action, with no unrecognised keys.
    common::PendingMergeAction to_pending() const;

    friend bool operator==(const PreparedIntegration&, const PreparedIntegration&) = default;
};

// The integration a pending action describes, proved against the participant it is frozen in; a
// plain refusal text that each caller wraps into its own error.
std::expected<PreparedIntegration, std::string> decode_for_participant(
    const common::PendingMergeAction& action, const common::MergeParticipantRecord& participant);

// The two forms of a frozen commit, converted field by field.
git::GitPreparedCommit prepared_commit(const common::PendingCommitSpec& spec);
common::PendingCommitSpec pending_commit_spec(const git::GitPreparedCommit& commit);

}  // namespace qov_core::workspace_ops::merge::model::v1
