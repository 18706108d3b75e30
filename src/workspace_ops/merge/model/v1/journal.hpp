#pragma once

// The journal blocks of a version 1 merge record: recovery context, rollback journal,
// preservation journal with its owners and stash ids, and the preservation hand-off, with the
// tables of what each may become.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include "workspace_ops/merge/model/v1/journal/handoff.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation_owner.hpp"
#include "workspace_ops/merge/model/v1/journal/record_rules.hpp"
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"
