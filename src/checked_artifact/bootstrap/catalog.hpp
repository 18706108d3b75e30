#pragma once

// Brings the checked catalog of one lease-bound target into its completed state. Each pass
// observes the target afresh, lets the observation choose the single correct next edge, performs
// it through its permit and starts over; a crash anywhere leaves a state the next call continues
// from, and a state no edge leads to is refused, never repaired by guessing. A pass that changes
// nothing (a file system that drops writes) would repeat forever, so the passes are bounded.
//
// The caller holds the catalog lease of the target for the whole call.

#include "checked_artifact/pre_catalog/permits.hpp"

namespace qov_core::checked_artifact::catalog::bootstrap {

using pre_catalog::OpaqueRetainedCatalogV1;

// More than any run from an empty private parent needs (13 passes with the staging steps).
inline constexpr int max_recovery_passes = 64;

// `random` fills ownership tokens; the operating system's cryptographic source by default.
capability::CheckedResult<OpaqueRetainedCatalogV1> recover_or_create(
    const pre_catalog::CatalogLeaseTargetWitnessV1& target,
    const pre_catalog::provider::mutation::RandomSource& random =
        pre_catalog::provider::mutation::system_random);

}  // namespace qov_core::checked_artifact::catalog::bootstrap
