#pragma once

// The merge section of the commit marker that publishes a version 1 merge. No single source is
// trusted: every selected target's durable participant result is first proved against the frozen
// acceptance evidence, each marker row is then built from the participant record and accepted
// only when it agrees with the proved row, and the whole section must pass the marker's own
// rules. The order of the checks is behaviour: a record with several faults reports the first
// one met. Pure: reads only the record.

#include <string>
#include <vector>

#include "artifact/marker_merge.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::marker {

// Where the acceptance evidence says one selected target ended.
struct VerifiedMergeParticipant {
    std::string target_id;
    std::string branch;
    std::string resulting_commit;
    friend bool operator==(const VerifiedMergeParticipant&, const VerifiedMergeParticipant&) = default;
};

Result<artifact::MarkerMergeArtifact> marker_merge_from_v1_acceptance(const model::v1::MergeOperationRecordV1& record);

// The section from the record and the proved rows (in selected-target order).
Result<artifact::MarkerMergeArtifact> marker_merge_from_view(const model::v1::MergeOperationRecordV1& record,
                                                             const std::vector<VerifiedMergeParticipant>& verified);

}  // namespace qov_core::workspace_ops::merge::marker
