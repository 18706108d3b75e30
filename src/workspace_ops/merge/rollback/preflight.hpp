#pragma once

// The one check of the whole workspace before an abort enters the rollback: every selected
// participant, the publication evidence and the operation baseline must be in a state the
// rollback can represent exactly, judged on the record the entry would write. It only reads; the
// first refusal ends it, and the lane checks' own refusals pass through.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <filesystem>
#include <string>
#include <string_view>

#include "model/error.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/rollback/step_observation.hpp"

namespace qov_core::workspace_ops::merge::rollback {

using Services = operation::OperationServices;
using Record = model::v1::MergeOperationRecordV1;

// `anticipated` is the record as the rollback entry would write it.
Result<void> preflight_v1_rollback(const Services& services, const std::filesystem::path& root,
                                   const Record& anticipated);

// The operation baseline holds the bytes the root metadata rollback needs, each matching its
// digest.
Result<void> validate_v1_baseline(const Record& record);

// Before and after pass; ambiguous is refused, naming the participant.
Result<void> require_rollback_form(StepObservation observed, std::string_view member_id,
                                   std::string_view member_path);

// MergeRecoveryRequired with `message`, naming the member.
qov_core::model::ModelError member_preflight_error(std::string_view member_id, std::string_view member_path,
                                                   std::string message);

}  // namespace qov_core::workspace_ops::merge::rollback
