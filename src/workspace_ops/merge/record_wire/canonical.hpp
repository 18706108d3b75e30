#pragma once

// The form in which the merge engine compares and advances a validated version 1 record: every
// field that means something to the merge, without the schema id, the version number and the
// top-level keys this version does not know, so two records that differ only in those are the
// same record. Made only from a ValidatedV1Record.

#include <optional>
#include <string>
#include <vector>

#include "workspace_ops/merge/v1_validate/record.hpp"

namespace qov_core::workspace_ops::merge::record_wire {

struct CanonicalMergeCommon {
    std::string writer_version;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    model::lifecycle::OperationState state = model::lifecycle::OperationState::Executing;
    std::string source_ref;
    model::lifecycle::MergeExecutionMode mode = model::lifecycle::MergeExecutionMode::Normal;
    std::string created_at;
    model::common::MergeBaseline baseline;
    std::vector<std::string> selected_targets;
    model::common::MergeParticipants participants;
    std::optional<model::common::PublicationProgress> publication;
    std::vector<model::common::OperationDrift> operation_drift;

    friend bool operator==(const CanonicalMergeCommon&, const CanonicalMergeCommon&) = default;
};

// What only a version 1 record holds: its acceptance and its journal.
struct CanonicalV1State {
    std::optional<model::v1::acceptance::AcceptedWorkspaceV1> accepted_workspace;
    std::optional<model::v1::journal::RecoveryContextV1> recovery_context;
    std::optional<model::v1::journal::PendingRollbackActionV1> pending_rollback;
    std::optional<model::v1::journal::PendingPreservationActionV1> pending_preservation;
    std::optional<model::v1::journal::PreservationPublicationHandoffV1> preservation_publication_handoff;

    friend bool operator==(const CanonicalV1State&, const CanonicalV1State&) = default;
};

// The state the installed record version keeps beyond the common part.
struct CanonicalInstalledState {
    CanonicalV1State v1;

    friend bool operator==(const CanonicalInstalledState&, const CanonicalInstalledState&) = default;
};

struct CanonicalMergeRecord {
    CanonicalMergeCommon common;
    CanonicalInstalledState installed;

    static CanonicalMergeRecord from(v1_validate::ValidatedV1Record validated);

    friend bool operator==(const CanonicalMergeRecord&, const CanonicalMergeRecord&) = default;
};

}  // namespace qov_core::workspace_ops::merge::record_wire
