#pragma once

// The version 1 record model as the validation names it: `v1::` and `lifecycle::` for the model's
// parts, and the record itself.

#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::v1_validate {

namespace lifecycle = model::lifecycle;
namespace v1 = model::v1;
using v1::MergeOperationRecordV1;

}  // namespace qov_core::workspace_ops::merge::v1_validate
