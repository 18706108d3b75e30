#pragma once

// Every owner's preservation evidence and the preservation step in flight must be exactly what
// the merge would have written: one row per owner at most, the backup ref and stash named after
// this merge and the owner, markers at the owner's own commit, and a pending step whose phase,
// ids, commits and root hand-off match the evidence already recorded. Refusals are
// PreservationEvidenceMismatch "merge record '<merge id>' preservation evidence is invalid:
// <detail>". Pure.

#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::preservation {

using Owner = v1::journal::PreservationOwnerV1;
using Evidence = merge::model::common::PreservationEvidence;

// The commit an owner's preservation is anchored at: a member's result; for the root, the
// publication's evidence commit when there is one, else the root's result.
std::optional<std::string> owner_anchor(const MergeOperationRecordV1& record, const Owner& owner);
// The owner's single evidence row, when it has exactly one.
const Evidence* owner_evidence(const MergeOperationRecordV1& record, const Owner& owner);
// The commit the owner's backup ref was recorded at, when its single row names that ref.
std::optional<std::string> recorded_backup_target(const MergeOperationRecordV1& record, const Owner& owner);
bool has_noop_marker(const MergeOperationRecordV1& record, const Owner& owner);
// The candidate part of the record's hand-off, for the two owners that stand for the root.
std::optional<v1::journal::PreservationPublicationCandidateV1> expected_root_handoff(
    const MergeOperationRecordV1& record, const Owner& owner);

Result<void> validate_owner_evidence(const MergeOperationRecordV1& record, const Owner& owner,
                                     const std::vector<Evidence>& rows);
Result<void> validate_markers(const MergeOperationRecordV1& record, const Evidence& row,
                              const std::optional<std::string>& anchor);
qov_core::model::ModelError preservation_exactness_error(const MergeOperationRecordV1& record);

Result<void> validate_v1_preservation(const MergeOperationRecordV1& record);

}  // namespace qov_core::workspace_ops::merge::v1_validate::preservation
