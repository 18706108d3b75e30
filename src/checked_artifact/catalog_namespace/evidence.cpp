/*
 * Turns a completed managed-edge observation into the record that keeps it. Both builders take the
 * observation by value, move its larger parts into the record and reduce its binding through
 * into_facts. They differ in one field: the same component identity is stored as
 * installed_identity or as component_identity.
 */
#include "checked_artifact/catalog_namespace/evidence.hpp"

namespace qov_core::checked_artifact::catalog_namespace {

// Needs an rvalue because the three names are moved out, which leaves the binding spent; the
// remaining facts are copied.
records::ManagedBindingFactsV1 ManagedBindingV1::into_facts() && {
    return records::ManagedBindingFactsV1{
        .staging_name = std::move(staging_name),
        .final_name = std::move(final_name),
        .retirement_row_name = std::move(retirement_row_name),
        .handle_binding = handle_binding,
        .action_digest = action_digest,
        .reservation_digest = reservation_digest,
        .intent_id = intent_id,
        .bootstrap_ordinal = bootstrap_ordinal,
        .global_ordinal = global_ordinal,
    };
}

namespace evidence {

records::InstalledManagedComponentV1 installed(ManagedInstallObservationV1 observation) {
    // Consuming the binding first is harmless to the later fields, since it touches that one
    // member of the observation.
    return records::InstalledManagedComponentV1{
        .facts = std::move(observation.binding).into_facts(),
        .marker = std::move(observation.marker),
        .path = std::move(observation.path),
        .marker_identity = std::move(observation.marker_identity),
        .installed_identity = std::move(observation.component_identity),
        .lookup_mode = observation.lookup_mode,
    };
}

records::RetiredManagedMarkerV1 retired_marker(ManagedInstallObservationV1 observation) {
    return records::RetiredManagedMarkerV1{
        .facts = std::move(observation.binding).into_facts(),
        .marker = std::move(observation.marker),
        .path = std::move(observation.path),
        .marker_identity = std::move(observation.marker_identity),
        .component_identity = std::move(observation.component_identity),
        .lookup_mode = observation.lookup_mode,
    };
}

}  // namespace evidence
}  // namespace qov_core::checked_artifact::catalog_namespace
