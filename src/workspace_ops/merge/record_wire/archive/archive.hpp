#pragma once

// Reading one archived merge record (version 1, or legacy version 0) for status and garbage
// collection: the record proven readable and kept as what status shows of it (its acceptance
// projection, its rows and drift) and the backup refs gc may delete. The reader is opaque:
// whatever makes the record unusable is ArchivedRecordUnreadable with one of three fixed
// reasons, never the failing check's detail; a record of a later schema is
// UnsupportedRecordVersion. Once the header is read, every refusal carries the record's
// compatibility context. Archived records are never rewritten, so no unknown keys are kept. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/archive_projection.hpp"
#include "workspace_ops/merge/model/record_rows.hpp"
#include "workspace_ops/merge/record_wire/archive/cleanup.hpp"
#include "workspace_runtime/merge_record/header.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive {

struct ValidatedArchivedRecord {
    cleanup::ArchivedCleanupWorklist cleanup;
    response::MergeRecordRows rows;
    std::vector<protocol::messages::MergeOperationDrift> operation_drift;
    merge::model::archive_projection::ArchivedMergeProjection projection;
};

Result<ValidatedArchivedRecord> decode_archived(std::string_view text, std::string_view expected_merge_id);

}  // namespace qov_core::workspace_ops::merge::record_wire::archive

namespace qov_core::workspace_ops::merge::record_wire::archive::v1 {

// The projection of a validated, terminal version 1 record; a refusal (no detail) when it is not
// terminal, completed without acceptance, or its published marker does not repeat the record.
std::optional<merge::model::archive_projection::ArchivedMergeProjection> project(
    const merge::model::v1::MergeOperationRecordV1& record);

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v1
