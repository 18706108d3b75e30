#include "checked_artifact/bootstrap/catalog.hpp"

#include "checked_artifact/pre_catalog/provider/index.hpp"

namespace qov_core::checked_artifact::catalog::bootstrap {

namespace {

using namespace pre_catalog;
using capability::CheckedFsError;
using capability::CheckedResult;
using Kind = CatalogOwnerAuthorityV1::Kind;
using Edge = CatalogBootstrapEdgeV1;

}  // namespace

CheckedResult<OpaqueRetainedCatalogV1> recover_or_create(const CatalogLeaseTargetWitnessV1& target,
                                                         const provider::mutation::RandomSource& random) {
    // Each pass observes the workspace afresh; the Git index's facts are carried from one pass to
    // the next while its bytes stay the same, never beyond this call.
    const provider::index::IndexFactsCarry carry;
    QOV_TRY(target.revalidate());
    auto permit = QOV_TRY(preflight_catalog_target(target));
    for (int pass = 0; pass < max_recovery_passes; ++pass) {
        if (auto* missing = std::get_if<MissingCatalogParentPermitV1>(&permit)) {
            const auto next = QOV_TRY(std::move(*missing).execute_owner_create_and_retry({Kind::CreatePrivateParent}));
            permit = QOV_TRY(preflight_catalog_target(next));
            continue;
        }
        auto& ready = std::get<CatalogPermitV1>(permit);
        // Nothing is done between the preflight's observation and the edge: one observation a pass.
        ready.act_in_observing_pass();
        const auto classified = ready.classify_observed();
        std::optional<CatalogLeaseTargetWitnessV1> next;
        switch (classified.edge) {
            case Edge::WriteScratch: {
                // A torn scratch is finished under its own token, so its name stays the same.
                const auto token = classified.expected ? classified.expected->ownership_token
                                                       : QOV_TRY(provider::mutation::draw_ownership_token(random));
                next = QOV_TRY(std::move(ready).execute_owner_scratch({Kind::WriteScratch, token}));
                break;
            }
            case Edge::PublishActive:
                next = QOV_TRY(std::move(ready).execute_owner_publish_active({Kind::PublishActive}));
                break;
            case Edge::PrepareOrRewriteStaging:
                next = QOV_TRY(
                    std::move(ready).execute_owner_prepare_or_rewrite_staging({Kind::PrepareOrRewriteStaging}));
                break;
            case Edge::PublishFinal:
                next = QOV_TRY(std::move(ready).execute_owner_publish_final({Kind::PublishFinal}));
                break;
            case Edge::RetireActive:
                next = QOV_TRY(std::move(ready).execute_owner_retire_active({Kind::RetireActive}));
                break;
            case Edge::Complete: return std::move(ready).execute_owner_complete({Kind::Complete});
            case Edge::Ambiguous:
                return std::unexpected(
                    CheckedFsError::ambiguous("catalog bootstrap owner", "aggregate catalog facts are ambiguous"));
        }
        permit = QOV_TRY(preflight_catalog_target(*next));
    }
    return std::unexpected(CheckedFsError::ambiguous("catalog bootstrap owner", "catalog recovery made no progress"));
}

}  // namespace qov_core::checked_artifact::catalog::bootstrap
