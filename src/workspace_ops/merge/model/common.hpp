#pragma once

// The version-independent parts of the durable merge record, each a plain value with its YAML
// form: written by yaml::encode, read from a value-tree node by yaml::decode.
//
// Inside workspace_ops::merge, `model` names this namespace wherever one of its headers is seen,
// so merge code always spells the core's own model `qov_core::model`: a bare `model::` would change
// meaning with the includes of the unit.

#include "workspace_ops/merge/model/common/baseline.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/participant_rows.hpp"
#include "workspace_ops/merge/model/common/pending_action.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "yaml/decode.hpp"
