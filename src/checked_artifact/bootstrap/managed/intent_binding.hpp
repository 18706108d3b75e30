#pragma once

// Binding a managed-parent bootstrap intent to the plan the action was admitted for. The provider
// reads a resident generation back after a crash only as the generation it expects, of the row
// of the purpose it is working on, linked to the predecessor it expects.

#include <optional>

#include "checked_artifact/bootstrap/managed/plan.hpp"
#include "checked_artifact/records/managed_bootstrap_intent.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

// Whether the generation carries out the plan's row of `purpose` (the first such row) for the
// plan's admitted action, from that row's initial parent through its missing components.
bool matches_bound_plan(const records::ManagedParentBootstrapIntentV1& intent, const BoundManagedParentPlanV1& plan,
                        ManagedParentPurpose purpose);

// A resident row read within 16 KiB, decoded, and accepted only as exactly `generation` of the
// plan's row of `purpose` with `predecessor` (both absent, or both present and equal).
protocol::codec::CodecResult<records::ManagedParentBootstrapIntentV1> read_and_bind_managed_bootstrap_intent(
    protocol::bounded::ByteSource& source, const BoundManagedParentPlanV1& plan, ManagedParentPurpose purpose,
    std::uint8_t generation, const std::optional<Digest32>& predecessor);

}  // namespace qov_core::checked_artifact::bootstrap::managed
