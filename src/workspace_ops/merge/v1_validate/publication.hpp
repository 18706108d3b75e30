#pragma once

// Whether a version 1 record's publication progress fits its own evidence and the merge's state:
// a candidate only where a publication is needed and proved exact, composition evidence complete
// exactly where the step says it must be, nothing left over in a record that ended without a
// publication, and rolled-back evidence only where a rollback happened. Also which preservation
// hand-off agrees with a publication progress, which the preservation rules and the engine share.
// Pure.

#include "model/result.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::publication {

// Whether the composition evidence (commit, tree and the candidate file digests) is complete;
// RecordedEvidenceDrift when it is partial or its digests are not exactly the candidate's.
Result<bool> composition_shape(const MergeOperationRecordV1& record,
                               const merge::model::common::PublicationProgress& progress);

bool preservation_handoff_is_compatible(const MergeOperationRecordV1& record,
                                        const v1::journal::PreservationPublicationHandoffV1& handoff);

Result<void> validate_v1_publication(const MergeOperationRecordV1& record);

}  // namespace qov_core::workspace_ops::merge::v1_validate::publication
