#pragma once

#include <optional>

#include "model/result.hpp"
#include "protocol/generated/request_meta.hpp"

namespace qov_core::workspace_ops::target_selection {

// Commands that take their targets from explicit operands refuse an explicit target selection.
Result<void> validate_structural_selection(protocol::generated::ActionKind kind,
                                           const std::optional<protocol::generated::Selection>& selection);

}  // namespace qov_core::workspace_ops::target_selection
