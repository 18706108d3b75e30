/*
 * Turns a checked action request into the capacity reservation recorded for it, or into none when
 * there is nothing to reserve. The action kind picks a mask of cleanup aliases, a plan supplies
 * the bootstrap inputs if there is one, and the resulting schedule is tied to the request's digest
 * and owner binding. A plan is matched against the request before the kind is looked at, so a
 * foreign plan is refused even for kind 0.
 */
#include "checked_artifact/coordinator/schedule.hpp"

namespace qov_core::checked_artifact::coordinator::schedule {

using capability::CheckedFsError;
using protocol::schedule::ActionScheduleV1;

namespace {

std::unexpected<CheckedFsError> schedule_refusal(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous("checked action schedule", detail));
}

// Aliases 0, 1 and 2 as bits 0, 1 and 2.
constexpr std::uint8_t all_aliases = 0b111;
constexpr std::uint8_t later_aliases = 0b110;
constexpr std::uint8_t first_and_last_aliases = 0b101;

}  // namespace

capability::CheckedResult<std::optional<records::ActionCapacityReservationV1>> derive_new_reservation(
    const identity::CheckedActionRequestV1& request, const bootstrap::managed::ManagedParentPlanV1* plan) {
    const auto action_digest = request.action_digest();
    if (plan && (plan->action_digest != action_digest.bytes || plan->owner_binding != request.owner_binding ||
                 plan->purpose_bits != request.purposes)) {
        return schedule_refusal("managed-parent plan belongs to another checked action");
    }
    std::uint8_t bits = 0;
    switch (request.action_kind) {
        case 0: return std::nullopt;
        case 1:
            if (request.source_state == request.goal_state) return std::nullopt;
            // Equal states have already returned, so this is a real change: one with a source
            // state set takes 0b111, one starting from an unset state leaves alias 0 out with
            // 0b110.
            bits = request.source_state ? all_aliases : later_aliases;
            break;
        case 2: bits = first_and_last_aliases; break;
        // Kinds above 2 depend on the plan alone: the mask stays 0 and the schedule carries only
        // the plan's inputs.
        default:
            if (!plan) return schedule_refusal("parent-only action has no immutable plan");
            if (plan->rows.empty()) return std::nullopt;
            bits = 0;
            break;
    }
    auto built = plan ? ActionScheduleV1::try_from_managed_plan(reservation_capacity, plan->inputs, plan->plan_digest, bits)
                      : ActionScheduleV1::try_new_inner(reservation_capacity, {}, bits, std::nullopt, true);
    if (!built) return schedule_refusal("coordinator request cannot fit the v1 schedule");
    return records::ActionCapacityReservationV1::make(request.action_digest(), request.owner_binding, std::move(*built));
}

}  // namespace qov_core::checked_artifact::coordinator::schedule
