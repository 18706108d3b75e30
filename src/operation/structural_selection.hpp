#pragma once

// The one rule on a request's target selection that holds before any workspace is read: commands
// that take their targets from explicit operands refuse an explicit target selection. It runs
// while the operation context is built, ahead of every handler; the selection grammar of the
// workspace commands reads the same notion of "explicit".

#include <optional>

#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::operation {

// Present, and asking for everything or naming any token or exclusion.
bool has_explicit_target_selection(const std::optional<protocol::messages::Selection>& selection);

// Commands that take their targets from explicit operands refuse an explicit target selection.
Result<void> validate_structural_selection(protocol::messages::ActionKind kind,
                                           const std::optional<protocol::messages::Selection>& selection);

}  // namespace qov_core::operation
