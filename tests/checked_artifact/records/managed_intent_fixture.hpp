#pragma once

// Managed-parent bootstrap intents for the record tests: the action of digest 32 x 0x11 creates
// components below `.qov` (identity 2, itself below the root of identity 1). Component ordinal k
// is installed as a directory of identity 0x30 + k holding a marker file of identity 0x50 + k.
// Intents can be made at any phase and cursor directly, or bound to an admitted action and a
// bound plan whose rows have the given component counts.

#include <optional>
#include <string>
#include <vector>

#include "catalog_records_fixture.hpp"
#include "checked_artifact/bootstrap/managed/intent_binding.hpp"
#include "checked_artifact/records/managed_bootstrap_intent.hpp"

namespace managed_intent_fixture {

using namespace catalog_records_fixture;
namespace records = qov_core::checked_artifact::records;
namespace managed = qov_core::checked_artifact::bootstrap::managed;
namespace msg = qov_core::checked_artifact::messages;
using qov_core::checked_artifact::capability::path::CanonicalComponent;
using qov_core::checked_artifact::protocol::schedule::ActionDigestV1;
using qov_core::checked_artifact::protocol::schedule::ActionScheduleV1;
using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapInputV1;
using Intent = records::ManagedParentBootstrapIntentV1;
using Marker = records::OwnershipMarkerV1;
using Component = records::ManagedBootstrapComponentRecordV1;
using Phase = msg::CheckedManagedBootstrapPhase;
using Mode = msg::CheckedPathComponentMode;
using Purpose = msg::CheckedManagedParentPurpose;

inline const ActionDigestV1 action{filled(0x11)};
inline const Digest32 owner = filled(0xb2);
inline const Digest32 plan_digest = filled(0x77);
inline const Digest32 token = filled(0x5e);

inline AsciiComponent ascii(std::string_view text) { return AsciiComponent::parse(text).value(); }

inline DurableObjectIdentityV1 root_identity() { return linux_identity(1); }
inline DurableObjectIdentityV1 initial_identity() { return linux_identity(2); }
inline DurablePathV1 initial_path() { return path_of(".qov", root_identity()); }
inline DurableObjectIdentityV1 installed_identity(std::uint64_t ordinal) { return linux_identity(0x30 + ordinal); }
inline DurableObjectIdentityV1 marker_identity(std::uint64_t ordinal) { return linux_identity(0x50 + ordinal); }

// The live form of the initial parent's path, as a plan row observes it.
inline std::vector<CanonicalComponent> initial_components() {
    return {CanonicalComponent::try_bound(ascii(".qov"), Mode::Exact, root_identity(), Bytes{1}, Bytes{2}).value()};
}

inline std::string component_name(std::uint64_t ordinal) {
    static const char* const names[] = {"merge", "done", "stash", "bundles", "d4", "d5", "d6", "d7"};
    return names[ordinal];
}

inline Component pending(std::uint64_t ordinal) {
    return Component{
        .component_name = ascii(component_name(ordinal)),
        .staging_name = records::managed_staging_name(action, ordinal).value(),
        .install_name = ascii(component_name(ordinal)),
        .marker_name = ascii(records::ownership_marker_name),
        .global_component_ordinal = static_cast<std::uint8_t>(ordinal),
        .marker_id = std::nullopt,
        .marker_intent_id = std::nullopt,
        .installed_identity = std::nullopt,
        .installed_mode = std::nullopt,
        .installed_path = std::nullopt,
        .marker_identity = std::nullopt,
    };
}

// The first generation of a bootstrap of n components from `first_component` on, at generation b.
inline Intent::Fields first_fields(std::uint64_t n, std::uint64_t first_component = 0, std::uint64_t b = 0) {
    std::vector<Component> components;
    for (std::uint64_t i = 0; i < n; ++i) components.push_back(pending(first_component + i));
    return Intent::Fields{
        .action_digest = action.bytes,
        .owner_binding = owner,
        .reservation_digest = filled(0xc3),
        .schedule_digest = filled(0xd4),
        .row_digest = filled(0xa0),
        .bootstrap_ordinal = 0,
        .generation = static_cast<std::uint8_t>(b),
        .first_generation = b,
        .first_component_ordinal = first_component,
        .parent_identity = initial_identity(),
        .parent_mode = Mode::Exact,
        .parent_path = initial_path(),
        .components = std::move(components),
        .ownership_token = token,
        .predecessor_id = std::nullopt,
        .phase = Phase::InstallComponents,
        .cursor = 0,
        .purpose = Purpose::QovMerge,
        .plan_digest = plan_digest,
    };
}

// The directory component i becomes, one step below the retained chain.
inline DurablePathV1 installed_path_of(const Intent::Fields& f, std::size_t i) {
    const auto below = i == 0 ? initial_path() : *f.components[i - 1].installed_path;
    const auto parent = i == 0 ? initial_identity() : *f.components[i - 1].installed_identity;
    auto steps = below.components();
    steps.push_back(DurablePathComponentV1::bound(f.components[i].install_name, parent, Mode::Exact));
    return DurablePathV1::try_new(std::move(steps)).value();
}

// Component i installed by the generation `installing`, its marker id derived as the record
// requires, and the retained parent moved onto it.
inline void install(Intent::Fields& f, std::size_t i, const Digest32& installing) {
    auto& c = f.components[i];
    c.installed_path = installed_path_of(f, i);
    c.installed_identity = installed_identity(c.global_component_ordinal);
    c.installed_mode = Mode::Exact;
    c.marker_identity = marker_identity(c.global_component_ordinal);
    c.marker_intent_id = installing;
    c.marker_id = Marker::derived_id_for_component(f.action_digest, f.owner_binding, f.schedule_digest, installing,
                                                   f.bootstrap_ordinal, i, c, f.ownership_token)
                      .value();
    f.parent_identity = *c.installed_identity;
    f.parent_mode = *c.installed_mode;
    f.parent_path = *c.installed_path;
}

// A generation at this phase and cursor, as the table of phases makes it.
inline Intent::Fields fields_at(std::uint64_t n, Phase phase, std::uint64_t cursor, std::uint64_t b = 0,
                                std::uint64_t first_component = 0) {
    auto f = first_fields(n, first_component, b);
    const std::uint64_t split = phase == Phase::InstallComponents ? cursor : n;
    for (std::size_t i = 0; i < split; ++i) install(f, i, filled(static_cast<std::uint8_t>(0x60 + i)));
    const std::uint64_t generation = phase == Phase::InstallComponents ? b + cursor
                                     : phase == Phase::RetireMarkers   ? b + n + cursor
                                                                       : b + 2 * n;
    f.generation = static_cast<std::uint8_t>(generation);
    f.phase = phase;
    f.cursor = cursor;
    if (generation != b) f.predecessor_id = filled(0x99);
    return f;
}

inline Intent intent_at(std::uint64_t n, Phase phase, std::uint64_t cursor, std::uint64_t b = 0) {
    return Intent::from_fields(fields_at(n, phase, cursor, b)).value();
}

// An action admitted for one row per count, the plan digest carried as the rows digest.
inline records::AdmittedActionV1 admitted_for(const std::vector<std::uint64_t>& counts) {
    std::vector<ManagedBootstrapInputV1> inputs;
    for (std::size_t k = 0; k < counts.size(); ++k) inputs.push_back({filled(static_cast<std::uint8_t>(0xa0 + k)), counts[k]});
    auto schedule = ActionScheduleV1::try_from_managed_plan(64, std::move(inputs), plan_digest, 0).value();
    return {records::ActionCapacityReservationV1::make(action, owner, std::move(schedule)), linux_identity(0x70)};
}

// The first generation of schedule row `row` of the admitted action.
inline Intent::Fields row_fields(const records::AdmittedActionV1& admitted, std::size_t row) {
    const auto& r = admitted.reservation.schedule.rows[row];
    auto f = first_fields(r.end_component - r.first_component, r.first_component, r.first_ordinal);
    f.reservation_digest = admitted.reservation.reservation_digest;
    f.schedule_digest = admitted.reservation.schedule.digest;
    f.row_digest = r.key;
    f.bootstrap_ordinal = r.index;
    return f;
}

// The bound plan of the admitted action: row k creates its components below `.qov` for purpose
// `purposes[k]`.
inline managed::BoundManagedParentPlanV1 bound_plan(const records::AdmittedActionV1& admitted,
                                                    const std::vector<Purpose>& purposes) {
    managed::ManagedParentPlanV1 plan;
    plan.plan_digest = plan_digest;
    plan.action_digest = action.bytes;
    plan.owner_binding = owner;
    std::vector<managed::BoundManagedParentPlanRowV1> rows;
    for (std::size_t k = 0; k < purposes.size(); ++k) {
        const auto& r = admitted.reservation.schedule.rows[k];
        std::vector<AsciiComponent> missing;
        for (std::uint64_t o = r.first_component; o < r.end_component; ++o) missing.push_back(ascii(component_name(o)));
        managed::ManagedParentPlanRowV1 row{
            .retained_components = initial_components(),
            .declared_components = {},
            .missing_components = missing,
            .retained_identity = initial_identity(),
            .spec_index = k,
            .existing_depth = 1,
            .spec_digest = r.key,
            .lookup_mode = 0,
            .purpose = purposes[k],
        };
        plan.rows.push_back(row);
        rows.push_back({row, r.first_ordinal, r.end_ordinal, r.first_component, r.end_component, r.index});
    }
    return {admitted, std::move(plan), std::move(rows), managed::ManagedParentProviderBindingV1::try_new(filled(0x42)).value()};
}

}  // namespace managed_intent_fixture
