#pragma once

// What merge status observes of a participant beside its record. Observations are answered,
// never stored: they have no YAML form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workspace_ops/merge/model/common/participant_rows.hpp"
#include "workspace_ops/merge/model/common/pending_action.hpp"

namespace qov_core::workspace_ops::merge::model::status {

// How a participant's live repository stands against its pending action.
enum class PendingActionOutcome : std::uint8_t {
    RetryPointMatched = 0,        // exactly at the action's retry point
    ExpectedConflictReached = 1,  // a pending true merge stopped in its exact expected conflict
    CompletedExactly = 2,         // the action completed exactly and can be adopted
    Blocked = 3,                  // none of these: drift rows were recorded instead
};

// The reconciliation of a participant's pending action with its live repository.
struct PendingActionObservation {
    // The explanation, or for a blocked action the reason found.
    std::optional<std::string> message;
    common::PendingMergeActionKind kind = common::PendingMergeActionKind::VerifyUpToDate;
    PendingActionOutcome outcome = PendingActionOutcome::RetryPointMatched;

    friend bool operator==(const PendingActionObservation&, const PendingActionObservation&) = default;
};

// What status saw of one participant: the live conflicts and drift, and two verdicts. The
// continue verdict says whether merge continue may proceed with it; the exact-state verdict
// whether it stands exactly where the record says, so that an abort can act on it. A verdict that
// is not ready lists the drift kinds that block it.
struct MergeParticipantObservation {
    std::vector<std::string> conflict_paths;
    std::vector<common::ParticipantDrift> drift;
    std::vector<common::ParticipantDriftKind> continue_blockers;
    bool continue_ready = false;
    std::vector<common::ParticipantDriftKind> exact_blockers;
    bool exact_ready = false;
    std::optional<std::string> live_head;
    std::optional<PendingActionObservation> pending;

    friend bool operator==(const MergeParticipantObservation&, const MergeParticipantObservation&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::status
