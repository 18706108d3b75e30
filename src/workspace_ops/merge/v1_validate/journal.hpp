#pragma once

// What a version 1 record says it is in the middle of must be the one thing it can be in the
// middle of: a recovery context whose origin is the one the rest of the record implies, only the
// journal entries its state allows, and a pending rollback step that is exactly the step the
// rollback order names next. Then the preservation rules. Pure.

#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/journal/record_rules.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::journal {

// Where the rollback of this record stands.
v1::journal::RollbackCursor rollback_cursor(const MergeOperationRecordV1& record);

// Whether a finalizing merge has exactly one place to resume: its publication evidence fits its
// step and the next finalization action can be named.
bool finalization_resume_is_unique(const MergeOperationRecordV1& record);

// The origin the rest of the record implies for recovery_required; none when no origin is legal.
std::optional<v1::journal::RecoveryOriginStateV1> derived_origin(const MergeOperationRecordV1& record);

Result<void> validate_v1_journal(const MergeOperationRecordV1& record);

}  // namespace qov_core::workspace_ops::merge::v1_validate::journal
