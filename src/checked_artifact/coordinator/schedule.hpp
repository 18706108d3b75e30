#pragma once

// The capacity reservation an admission records for a new checked action: the action's schedule
// (built for the catalog's 64 action slots), its digest and its owner binding. A parent-only
// action is scheduled from its immutable managed-parent plan, and only that plan's own action.

#include <optional>

#include "checked_artifact/bootstrap/managed/plan.hpp"
#include "checked_artifact/bootstrap/managed/identity.hpp"
#include "checked_artifact/records/admission.hpp"

namespace qov_core::checked_artifact::coordinator::schedule {

inline constexpr std::uint64_t reservation_capacity = 64;

// No reservation when the action reserves nothing (kind 0, kind 1 without a change, a plan
// without rows); the reservation otherwise.
capability::CheckedResult<std::optional<records::ActionCapacityReservationV1>> derive_new_reservation(
    const identity::CheckedActionRequestV1& request, const bootstrap::managed::ManagedParentPlanV1* plan);

}  // namespace qov_core::checked_artifact::coordinator::schedule
