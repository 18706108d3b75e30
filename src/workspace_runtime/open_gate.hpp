#pragma once

#include <optional>

#include "model/result.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/mutation_kind.hpp"

namespace qov_core::workspace_ops::merge::runtime::open_gate {

// Whether a command of this kind may run while the given merge record is open. No record: every
// kind runs. An open record blocks every kind but remote identity with OpenOperation until the
// merge is continued, aborted or recovered.
Result<void> enforce_open_merge_gate_for_envelope(const std::optional<open_record::OpenRecordEnvelope>& envelope,
                                                  mutation_guard::WorkspaceMutationKind kind);

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
