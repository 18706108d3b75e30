#pragma once

// What a legacy version 0 record still proves about each member: its evidence row per member,
// and, when the record, the baseline manifest and the locks before and after the merge agree and
// suffice, a member audit in the shape version 1 records carry. The audit answers with its rows
// or with one of two marks: incomplete (something needed was not recorded) or contradicted (the
// recorded facts disagree); the caller turns either into an acceptance gap or a refusal. Pure.

#include <expected>
#include <optional>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "workspace_ops/merge/model/archive_projection.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::v0_audit {

namespace projection = merge::model::archive_projection;

enum class AuditFailure : std::uint8_t { Incomplete, Contradicted };

// How a lock row stands against a participant's checkout.
enum class CheckoutRow : std::uint8_t { Consistent = 0, Complete = 1, Contradiction = 2 };

projection::AcceptedIntegrationProjection integration(const merge::model::common::MergeParticipantRecord& participant,
                                                      const std::string& resulting_commit);
// None for a row without a source id.
std::optional<projection::AcceptedLockMemberProjection> project_lock_member(const artifact::ResolvedMemberArtifact& row);
CheckoutRow validate_checkout_row(const artifact::ResolvedMemberArtifact& row,
                                  const merge::model::common::MergeParticipantRecord& participant,
                                  const std::optional<std::string>& commit);

std::vector<projection::LegacyMemberEvidence> legacy_members(const record_wire::v0::MergeOperationRecordV0& record,
                                                            const artifact::LockArtifact* lock);

// `after` is the lock the merge left; `before` the lock it started from, when known (a caller
// with nothing published passes the baseline lock as both).
std::expected<std::vector<projection::AcceptedMemberV1Projection>, AuditFailure> complete_audit(
    const record_wire::v0::MergeOperationRecordV0& record, const artifact::ManifestArtifact* baseline_manifest,
    const artifact::LockArtifact& after, const artifact::LockArtifact* before);

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v0_audit
