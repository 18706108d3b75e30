#pragma once

// The acceptance evidence of a version 1 merge record: the accepted workspace with its metadata
// base and root publication input, and the member audit with its accepted lock rows.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include "workspace_ops/merge/model/v1/acceptance/member_audit.hpp"
#include "workspace_ops/merge/model/v1/acceptance/workspace.hpp"
