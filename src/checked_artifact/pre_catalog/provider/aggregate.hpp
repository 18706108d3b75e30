#pragma once

// The role rows of one observation of the private parent condensed into the few facts on which the
// catalog's next edge is chosen: what the scratch files, the active record and the retired record
// say, and whether the staging and final directories are absent, usable or not. Pure: it touches
// no file and never fails.

#include <span>

#include "checked_artifact/pre_catalog/provider/roles.hpp"
#include "checked_artifact/catalog/classifier.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::aggregate {

catalog::classifier::CatalogAggregateFactsV1 outer_aggregate_facts(
    const catalog::classifier::CatalogAttemptBindingV1& binding, std::span<const roles::RawCatalogRoleRowV1> rows);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::aggregate
