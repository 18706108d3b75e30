#pragma once

// The live facts of one participant repository, read for comparison with its record, and where a
// pending action interrupted by a crash stands in them. Only read_live_participant (observe.hpp)
// builds a live state; nothing here changes a repository.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "git/merge_support_records.hpp"
#include "git/types.hpp"
#include "workspace_ops/merge/model/common/participant_rows.hpp"

namespace qov_core::workspace_ops::merge::status {

// A commit the record names that the repository does not hold; `label` says which ("before
// commit", "source commit", "resulting commit", "expected merge head", "pending before commit",
// "pending source commit" or "live HEAD").
struct MissingObject {
    std::string label;
    std::string object_id;

    friend bool operator==(const MissingObject&, const MissingObject&) = default;
};

// How the live HEAD commit stands to the commit the record expects there.
enum class LiveHeadRelation : std::uint8_t {
    AtExpected = 0,    // the expected commit itself
    Advanced = 1,      // the expected commit is a proper ancestor of HEAD
    Rewound = 2,       // HEAD is a proper ancestor of the expected commit
    Diverged = 3,      // both exist, neither is an ancestor of the other
    Unborn = 4,        // HEAD has no commit
    Undetermined = 5,  // they differ and one of them is missing from the repository
};

struct ParticipantLiveState {
    git::GitStatus status;
    std::vector<MissingObject> missing_objects;  // in the order they were found
    std::optional<std::string> head_branch;       // none when detached
    std::optional<std::string> head_commit;       // none when unborn
    // What "refs/heads/<target branch>" resolves to; none when the branch is absent or unborn.
    std::optional<std::string> target_branch_commit;
    // Read only while a merge is in progress; a failed read leaves it none and keeps the reason.
    std::optional<git::GitNativeMergeState> native_merge;
    std::optional<std::string> native_merge_error;
    LiveHeadRelation head_relation = LiveHeadRelation::AtExpected;
    git::GitRepositoryState repository_state = git::GitRepositoryState::Clean;

    friend bool operator==(const ParticipantLiveState&, const ParticipantLiveState&) = default;
};

// Where an interrupted pending action stands in the live repository.
struct PendingActionReconciliation {
    // Exactly at the point from which the action can be run (again).
    struct RetryPoint {
        friend bool operator==(const RetryPoint&, const RetryPoint&) = default;
    };
    // A pending true merge stopped exactly in the native conflict it expected.
    struct ExpectedConflict {
        std::vector<std::string> conflict_paths;  // the native merge's, in its order
        friend bool operator==(const ExpectedConflict&, const ExpectedConflict&) = default;
    };
    // The action completed exactly with this commit, which the record can adopt.
    struct CompletedExactly {
        std::string commit;
        friend bool operator==(const CompletedExactly&, const CompletedExactly&) = default;
    };
    // None of these.
    struct Mismatch {
        std::string reason;
        std::vector<model::common::ParticipantDrift> drift;
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };

    std::variant<RetryPoint, ExpectedConflict, CompletedExactly, Mismatch> outcome;

    friend bool operator==(const PendingActionReconciliation&, const PendingActionReconciliation&) = default;
};

}  // namespace qov_core::workspace_ops::merge::status
