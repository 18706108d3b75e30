#pragma once

// A merge record's acceptance evidence and recovery position as the merge answer shows them:
// field-for-field copies of the record's blocks into the protocol's projection messages, and the
// codes that say where a merge in recovery stands and where it would resume. Pure.

#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/archive_projection.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::model::record_projection {

protocol::messages::MergeAcceptedLockMemberProjection project_v1_lock_member(
    const v1::acceptance::AcceptedLockMemberV1& row);
protocol::messages::MergeAcceptedMemberV1Projection project_accepted_member(const std::string& member_id,
                                                                            const v1::acceptance::MemberAcceptanceV1& entry);
protocol::messages::MergeAcceptedWorkspaceV1Projection project_accepted_v1(
    const v1::acceptance::AcceptedWorkspaceV1& accepted);

// Where a record in recovery stands (origin, publication stage, resume point); none without a
// recovery context.
std::optional<protocol::messages::MergeRecoveryPosition> recovery_position(const v1::MergeOperationRecordV1& record);

// The projection of an open version 1 record.
protocol::messages::MergeRecordProjection project_open_v1(const v1::MergeOperationRecordV1& record);

// The rows an archived record's projection holds, copied field for field.
protocol::messages::MergeAcceptedIntegrationProjection project_integration(
    const archive_projection::AcceptedIntegrationProjection& integration);
protocol::messages::MergeAcceptedLockMemberProjection project_lock_member(
    const archive_projection::AcceptedLockMemberProjection& row);
protocol::messages::MergeAcceptedMemberV1Projection project_member(
    const archive_projection::AcceptedMemberV1Projection& member);
protocol::messages::MergeAcceptedRootProjection project_root(const archive_projection::AcceptedRootProjection& root);
protocol::messages::MergeLegacyAcceptanceEvidence project_legacy_evidence(
    const archive_projection::ArchivedAcceptanceProjection::LegacyEvidence& evidence);

// The projection of an archived record.
protocol::messages::MergeRecordProjection project_archived(const archive_projection::ArchivedMergeProjection& projected);

}  // namespace qov_core::workspace_ops::merge::model::record_projection
