#pragma once

// The only way a bootstrap intent moves on: the next generation, derived from the current one and
// from evidence of the physical step just taken, and linked to it by id.
//
//   phase 0, cursor c   + the current component installed   -> phase 0, c + 1 (phase 1, 0 after the last)
//   phase 1, cursor c   + the current component's marker retired -> phase 1, c + 1 (phase 2, n after the last)
//   phase 2                                                  -> no successor
//
// Evidence must have been produced under this very generation and prove exactly the current
// component; anything else is refused. Every successor is built through from_fields, so it is
// validated exactly like a generation read back from disk, and none goes past generation 23.

#include "checked_artifact/records/managed_bootstrap_evidence.hpp"
#include "checked_artifact/records/managed_bootstrap_intent.hpp"

namespace qov_core::checked_artifact::records {

protocol::codec::CodecResult<ManagedParentBootstrapIntentV1> successor_after_component(
    const ManagedParentBootstrapIntentV1& record, const InstalledManagedComponentV1& evidence);

protocol::codec::CodecResult<ManagedParentBootstrapIntentV1> successor_after_marker_retirement(
    const ManagedParentBootstrapIntentV1& record, const RetiredManagedMarkerV1& evidence);

}  // namespace qov_core::checked_artifact::records
