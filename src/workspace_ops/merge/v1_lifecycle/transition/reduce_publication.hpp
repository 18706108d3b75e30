#pragma once

// The publication transitions (kinds 20 to 30): whether the accepted workspace is published on the
// root at all, then its candidate, its evidence commit and the progress of its publication, one
// group of the progress block per step and each step only from the one before it, so that the
// record always names the exact next publication action. Only while finalizing with an accepted
// workspace; every token's lane is "@publication".

#include <cstdint>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::publication {

// MergeRecoveryRequired "v1 publication transition predecessor or authority mismatch".
qov_core::model::ModelError rejected();
Result<void> require(bool condition);

Result<TransitionEffect> apply(const StoredV1Record& source, MergeOperationRecordV1& next,
                               PublicationTransition transition, std::uint8_t kind);

// The next record's progress block, or the refusal when it has none.
Result<model::common::PublicationProgress*> progress_mut(MergeOperationRecordV1& next);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce::publication
