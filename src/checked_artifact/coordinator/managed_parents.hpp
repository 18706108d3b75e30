#pragma once

// The merge start's managed parents (`.qov/merge`, `.qov/stash/bundles`) as one checked action:
// admission plans the missing components and admits the action into the catalog; execution proves
// that what it observes is still the admitted plan and lets the provider create the components.
// Neither keeps state between calls: what survives a crash is the catalog (admission, reservation,
// the action directory with its intent generations) and the disk.
//
// A crash during execution leaves components this action already installed. A fresh observation
// would then plan fewer components than were admitted, and the action directory holds intent rows
// besides its reservation, which the admission driver never takes for an admitted action. So both
// operations look for the plan the action was admitted with: the paths as observed now, except
// that a path whose scheduled row already has a resident intent generation is observed at the
// depth the admitted schedule gives it (everything below is this action's own work, which the
// provider proves component by component). A path whose row has not started is never observed
// shallower than it is, so a component another process made before execution began is still
// refused before anything is written.
//
// Runs on the merge operation's thread under the workspace runtime lease and the catalog lease.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "checked_artifact/bootstrap/managed/provider.hpp"
#include "checked_artifact/pre_catalog/permits.hpp"
#include "checked_artifact/bootstrap/managed/identity.hpp"
#include "checked_artifact/records/admission.hpp"

namespace qov_core::checked_artifact::coordinator::managed_parents {

using capability::CheckedResult;
using bootstrap::managed::ManagedParentPurpose;
using Digest32 = std::array<std::uint8_t, 32>;

using pre_catalog::OpaqueRetainedCatalogV1;

// The action with the reservation derived for it, between derivation and admission.
struct ScheduledCheckedActionV1 {
    identity::CheckedManagedActionV1 action;
    records::ActionCapacityReservationV1 reservation;
};

// What admission hands to execution.
struct AdmittedCheckedActionV1 {
    identity::CheckedManagedActionV1 action;
    records::AdmittedActionV1 admitted;
};

// What admission found before the driver runs.
struct AdmissionPlanV1 {
    // Every declared parent exists and nothing of this action is left to finish.
    struct Nothing {};
    // Hand the reservation to the admission driver, then compare what it admitted.
    struct Admit {
        ScheduledCheckedActionV1 scheduled;
    };
    // The action was admitted before and its execution has begun; it is admitted as it stands.
    struct Resume {
        AdmittedCheckedActionV1 admitted;
    };
    std::variant<Nothing, Admit, Resume> value;
};

// Admits the action of the workspace's merge-start parents into the catalog, which the admission
// consumes; none when every parent exists and nothing of the action is left to finish.
CheckedResult<std::optional<AdmittedCheckedActionV1>> admit_merge_start_managed_parents(std::string_view workspace_id,
                                                                                     OpaqueRetainedCatalogV1 catalog);

// Creates the missing parents of the admitted action; the purposes created (or found created by an
// earlier run), in plan row order.
CheckedResult<std::vector<ManagedParentPurpose>> execute_merge_start_managed_parents(
    std::string_view workspace_id, const AdmittedCheckedActionV1& admitted, const OpaqueRetainedCatalogV1& catalog);

// The steps of admission before the driver runs: build the action, re-prove the catalog, plan,
// and either derive a new reservation or recognize the resident admission of this very action.
CheckedResult<AdmissionPlanV1> plan_merge_start_admission(std::string_view workspace_id,
                                                          const OpaqueRetainedCatalogV1& catalog);

// The admitted action must be exactly the scheduled reservation, field for field.
CheckedResult<AdmittedCheckedActionV1> bind_admitted(ScheduledCheckedActionV1 scheduled, records::AdmittedActionV1 admitted);

// One created parent, kept only to prove it again after execution.
struct ManagedParentFacadeV1 {
    std::vector<capability::path::CanonicalComponent> components;
    capability::durable_identity::DurableObjectIdentityV1 identity;
    std::uint8_t lookup_mode = 0;
    ManagedParentPurpose purpose{};

    static ManagedParentFacadeV1 from_retained_row(const bootstrap::managed::RetainedManagedParentRowV1& row);

    // The identity and purpose, while the path still leads to exactly the retained directory.
    CheckedResult<std::pair<capability::durable_identity::DurableObjectIdentityV1, ManagedParentPurpose>> revalidate(
        const OpaqueRetainedCatalogV1& catalog) const;
};

}  // namespace qov_core::checked_artifact::coordinator::managed_parents
