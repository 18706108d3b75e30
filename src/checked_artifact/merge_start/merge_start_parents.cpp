/*
 * Takes the catalog through admission and execution of the managed parents of one owner. The first
 * witness serves the admission, the second the execution, each with its own call to recover or
 * create the catalog. The first step that fails ends the call, with its error rendered under the
 * one label the steps share.
 */
#include "checked_artifact/merge_start/merge_start_parents.hpp"

#include "checked_artifact/artifact/entry.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "checked_artifact/coordinator/managed_parents.hpp"

namespace qov_core::checked_artifact::entry {

Result<void> bootstrap_merge_start_parents(std::string_view owner,
                                           const catalog_lease::CatalogLeaseTargetWitnessV1& first,
                                           const catalog_lease::CatalogLeaseTargetWitnessV1& second,
                                           const pre_catalog::provider::mutation::RandomSource& random) {
    constexpr std::string_view label = "merge start parents";
    const auto refused = [&](const capability::CheckedFsError& error) {
        return std::unexpected(render_catalog_refusal(label, error));
    };
    auto catalog = catalog::bootstrap::recover_or_create(first, random);
    if (!catalog) return refused(catalog.error());
    auto admitted = coordinator::managed_parents::admit_merge_start_managed_parents(owner, std::move(*catalog));
    if (!admitted) return refused(admitted.error());
    // The check above covers failure; this one covers an admission that holds nothing to execute,
    // which is a success and leaves the second witness unused.
    if (!*admitted) return {};
    // The admission moved the catalog; execution proves a freshly retained one.
    const auto again = catalog::bootstrap::recover_or_create(second, random);
    if (!again) return refused(again.error());
    const auto created = coordinator::managed_parents::execute_merge_start_managed_parents(owner, **admitted, *again);
    if (!created) return refused(created.error());
    return {};
}

}  // namespace qov_core::checked_artifact::entry
