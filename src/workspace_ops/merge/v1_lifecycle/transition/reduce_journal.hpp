#pragma once

// The rollback journal transitions (kinds 43 to 50): the one open rollback step of a rolling-back
// merge, opened, advanced a sub-step at a time and closed. Which moves the journal allows is the
// journal tables' (model/v1/journal/rollback.hpp); this reducer checks the tokens that vouch for
// each move and writes what the step changes besides the journal.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::journal {

// MergeRecoveryRequired "v1 journal transition predecessor or authority mismatch".
qov_core::model::ModelError rejected();
Result<void> require(bool condition);

Result<TransitionEffect> rollback(const StoredV1Record& source, MergeOperationRecordV1& next,
                                  RollbackTransition transition, std::uint8_t kind);

// The evidence sub-step after `step`; none after `complete`.
std::optional<model::v1::journal::EvidenceRollbackStepV1> next_evidence(model::v1::journal::EvidenceRollbackStepV1 step);
// The sub-step's word, the status of the advance that restored it.
std::string_view phase_evidence(model::v1::journal::EvidenceRollbackStepV1 step);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::journal
