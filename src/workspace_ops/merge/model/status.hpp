#pragma once

// What merge status observes of a participant beside its record. Observations are answered,
// never stored: they have no YAML form.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace qov_core::workspace_ops::merge::model::status
