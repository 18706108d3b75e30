#pragma once

// The preservation transitions (kinds 33 to 42) of a preserving merge: the one open preservation
// step of an owner (its backup ref, its stash, the reset of its branch) opened, advanced a phase at
// a time and closed, and the owner's one evidence row written. Every transition is authorised by a
// preservation step token in the owner's lane, whose cursor prefix proves the observed position.

#include <cstdint>
#include <optional>

#include "model/result.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::preservation {

// MergeRecoveryRequired "v1 preservation transition predecessor or authority mismatch".
qov_core::model::ModelError rejected();
Result<void> require(bool condition);

Result<TransitionEffect> apply(const StoredV1Record& source, MergeOperationRecordV1& next,
                               PreservationTransition transition, std::uint8_t kind);

enum class StepKind : std::uint8_t { Stash, Reset };

// Both actions are of the kind and agree in everything but the phase (and, for a stash leaving
// create_stash, the stash it created).
bool progress_matches(const model::v1::journal::PendingPreservationActionV1& source,
                      const model::v1::journal::PendingPreservationActionV1& next, StepKind kind);

// The owner's evidence row when its list holds exactly one.
std::optional<model::common::PreservationEvidence> owner_row(const MergeOperationRecordV1& record,
                                                             const model::v1::journal::PreservationOwnerV1& owner);

// A no-op or reset row keeps what the owner's earlier steps recorded.
bool marker_write_preserves_prior_row(const std::optional<model::common::PreservationEvidence>& prior,
                                      const model::common::PreservationEvidence& row);

// Replaces the owner's one row, or adds it to an empty list; the refusal otherwise.
Result<void> set_evidence(MergeOperationRecordV1& next, const model::v1::journal::PreservationOwnerV1& owner,
                          model::common::PreservationEvidence row);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::preservation
