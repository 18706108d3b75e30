#pragma once

// The baseline a merge started from must hold together on its own: the manifest and lock texts
// match their digests, parse, name this workspace, list the selected members as active members in
// manifest order with the paths and sources their participant rows and lock rows repeat, and show
// the root where the participants say it stood. Refusals are MergeRecordUnreadable
// "merge record '<merge id>' is unreadable: <detail>"; a parser's own message is dropped. Pure.

#include "model/result.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::baseline {

Result<void> validate_v1_baseline(const MergeOperationRecordV1& record);

}  // namespace qov_core::workspace_ops::merge::v1_validate::baseline
