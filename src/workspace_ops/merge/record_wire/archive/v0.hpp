#pragma once

// What an archived legacy version 0 record proves of the accepted workspace: after its own
// checks, a whole legacy accepted workspace (through its publication candidate, or without a
// publication when nothing needed one), partial evidence with the gaps that keep it from being
// whole, or nothing accepted for an aborted merge. A contradictory record is refused. Pure.

#include <optional>
#include <string>

#include "workspace_ops/merge/model/archive_projection.hpp"
#include "workspace_ops/merge/record_wire/archive/v0_evidence.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::v0 {

namespace projection = merge::model::archive_projection;

v0_evidence::Checked<projection::ArchivedMergeProjection> project(const record_wire::v0::MergeOperationRecordV0& record);

// The evidence a legacy record offers without a whole audit; the caller adds the gaps.
projection::ArchivedAcceptanceProjection::LegacyEvidence evidence(
    const record_wire::v0::MergeOperationRecordV0& record, const std::optional<std::string>& lock_yaml,
    const std::optional<std::string>& lock_sha256, const artifact::LockArtifact* lock,
    const std::optional<projection::AcceptedRootProjection>& root,
    const std::optional<merge::model::common::PublicationProgress>& publication);

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v0
