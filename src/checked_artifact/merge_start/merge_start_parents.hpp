#pragma once

// The managed parents a merge start writes into (`.qov/merge`, `.qov/stash/bundles`), created
// crash-safely through the checked catalog: the catalog is created or recovered, the parents'
// action admitted, the catalog proved again after the admission, and the action executed. A crash
// anywhere leaves what the next call finishes; once the parents exist a call writes nothing.
//
// The caller holds the workspace runtime lease (the merge start passes its held lease as both
// witnesses) and has found the workspace's volume supported.

#include <string_view>

#include "checked_artifact/catalog_lease/witness.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::entry {

// `owner` is the workspace id. Refusals are rendered as "merge start parents" refusals of the
// catalog. `random` fills the catalog's ownership tokens; the system's cryptographic source by
// default.
Result<void> bootstrap_merge_start_parents(
    std::string_view owner, const catalog_lease::CatalogLeaseTargetWitnessV1& first,
    const catalog_lease::CatalogLeaseTargetWitnessV1& second,
    const pre_catalog::provider::mutation::RandomSource& random =
        pre_catalog::provider::mutation::system_random);

}  // namespace qov_core::checked_artifact::entry
