/*
 * Accepts a stored bootstrap generation only when it is the one the bound plan predicts. The
 * record is decoded first, matches_bound_plan then compares it with the plan's row, and the
 * generation number and predecessor are compared last; a failure at any step yields no intent.
 */
#include "checked_artifact/bootstrap/managed/intent_binding.hpp"

#include <algorithm>

namespace qov_core::checked_artifact::bootstrap::managed {

using records::ManagedParentBootstrapIntentV1;

bool matches_bound_plan(const ManagedParentBootstrapIntentV1& intent, const BoundManagedParentPlanV1& plan,
                        ManagedParentPurpose purpose) {
    const auto bound = std::ranges::find_if(plan.rows, [&](const auto& r) { return r.row.purpose == purpose; });
    if (bound == plan.rows.end() || !intent.matches_reservation(plan.admitted)) return false;
    const auto& f = intent.fields();
    const auto& row = bound->row;
    if (f.purpose != purpose || f.plan_digest != plan.plan.plan_digest || f.row_digest != row.spec_digest ||
        f.bootstrap_ordinal != bound->schedule_row || f.first_generation != bound->first_ordinal ||
        f.first_component_ordinal != bound->first_component) {
        return false;
    }
    // The range test has to come before the cast: only 0 and 1 reach matches_initial_parent as a
    // mode, so a row holding 2 is refused here.
    if (row.lookup_mode > 1 ||
        !intent.matches_initial_parent(row.retained_identity,
                                       static_cast<messages::CheckedPathComponentMode>(row.lookup_mode),
                                       row.retained_components)) {
        return false;
    }
    // Order and count both matter: missing components a, b match installs a, b, but not b, a or a
    // alone.
    return std::ranges::equal(f.components, row.missing_components,
                              [](const auto& component, const auto& missing) { return component.install_name == missing; });
}

protocol::codec::CodecResult<ManagedParentBootstrapIntentV1> read_and_bind_managed_bootstrap_intent(
    protocol::bounded::ByteSource& source, const BoundManagedParentPlanV1& plan, ManagedParentPurpose purpose,
    std::uint8_t generation, const std::optional<Digest32>& predecessor) {
    auto intent = protocol::bounded::read_bounded_record<ManagedParentBootstrapIntentV1>(source);
    if (!intent) return intent;
    // The plan match leaves these two open, because a row can span several generations; the caller
    // supplies the expected place in the chain.
    if (!matches_bound_plan(*intent, plan, purpose) || intent->fields().generation != generation ||
        intent->fields().predecessor_id != predecessor) {
        return std::unexpected(
            protocol::codec::ProtocolCodecErrorV1::invalid("bootstrap intent does not match resident schedule or predecessor"));
    }
    return intent;
}

}  // namespace qov_core::checked_artifact::bootstrap::managed
