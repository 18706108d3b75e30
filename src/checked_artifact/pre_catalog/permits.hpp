#pragma once

// The capabilities of the catalog's birth. A permit is what one fresh, lease-bound observation of a
// catalog target allows: exactly one physical edge, chosen from the observation alone. Every owner
// edge consumes its permit, proves the observation still holds, flushes the entry of the private
// parent in its containing directory, and performs its single mutation; on success only the target
// comes back, and the caller observes afresh before the next edge. Nothing is ever undone.
//
// The permits run on the caller's thread under the catalog lease; they take no lock of their own.

#include <optional>
#include <variant>

#include "checked_artifact/pre_catalog/provider/completed.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "checked_artifact/pre_catalog/provider/namespace_mutation.hpp"
#include "checked_artifact/catalog/classifier.hpp"
#include "checked_artifact/records/admission.hpp"

namespace qov_core::checked_artifact::pre_catalog {

using capability::CheckedFsError;
using capability::CheckedResult;

using catalog_lease::CatalogLeaseTargetWitnessV1;
using records::CatalogBootstrapRecordV1;

// The classification of a ready permit: the one correct next edge.
enum class CatalogBootstrapEdgeV1 : std::uint8_t {
    WriteScratch = 0,
    PublishActive = 1,
    PrepareOrRewriteStaging = 2,
    PublishFinal = 3,
    RetireActive = 4,
    Complete = 5,
    Ambiguous = 6,
};

// The physical transition a caller asks an owner edge to perform; an edge refuses any other.
struct CatalogOwnerAuthorityV1 {
    enum class Kind : std::uint8_t {
        CreatePrivateParent = 0,
        WriteScratch = 1,
        PublishActive = 2,
        PrepareOrRewriteStaging = 3,
        PublishFinal = 4,
        RetireActive = 5,
        Complete = 6,
    };
    Kind kind{};
    catalog::scratch::Value32 token{};  // WriteScratch only
};

struct CatalogClassificationV1 {
    std::optional<CatalogBootstrapRecordV1> expected;  // the record every observed record agrees on
    CatalogBootstrapEdgeV1 edge = CatalogBootstrapEdgeV1::Ambiguous;
};

// Decides the next edge from aggregate facts; pure, for the permit and its tests.
CatalogClassificationV1 classify_facts(const catalog::classifier::CatalogAttemptBindingV1& binding,
                                       const catalog::classifier::CatalogAggregateFactsV1& facts);

class CompletedCatalogPermitV1;

// The capability to perform one ready edge.
class CatalogPermitV1 {
public:
    CatalogPermitV1(provider::observation::BoundObservationV1 bound, catalog::classifier::CatalogAttemptBindingV1 binding,
                    provider::digests::ReadyDigests digests)
        : bound_(std::move(bound)), binding_(std::move(binding)), digests_(digests) {}

    CatalogClassificationV1 classify_observed() const;
    CheckedResult<CatalogBootstrapRecordV1> expected_for(CatalogBootstrapEdgeV1 edge, std::string_view fact) const;
    CatalogLeaseTargetWitnessV1 into_target() && { return bound_.target; }
    const provider::observation::Observed& observed() const { return bound_.observed; }

    // For a caller that acts on the permit in the pass that observed it, with nothing done in
    // between (recover_or_create): the preflight's observation is then the fresh one the edge
    // would take again a moment later, so the edge proves the lease binding around it and does
    // not observe a second time (the reason is given at inspect_proven_catalog_target). Every
    // other permit keeps the edge's own fresh observation.
    void act_in_observing_pass() { observed_in_this_pass_ = true; }

    CheckedResult<CatalogLeaseTargetWitnessV1> execute_owner_scratch(CatalogOwnerAuthorityV1 authority) &&;
    CheckedResult<CatalogLeaseTargetWitnessV1> execute_owner_publish_active(CatalogOwnerAuthorityV1 authority) &&;
    CheckedResult<CatalogLeaseTargetWitnessV1> execute_owner_prepare_or_rewrite_staging(
        CatalogOwnerAuthorityV1 authority) &&;
    CheckedResult<CatalogLeaseTargetWitnessV1> execute_owner_publish_final(CatalogOwnerAuthorityV1 authority) &&;
    CheckedResult<CatalogLeaseTargetWitnessV1> execute_owner_retire_active(CatalogOwnerAuthorityV1 authority) &&;
    CheckedResult<CompletedCatalogPermitV1> execute_owner_complete(CatalogOwnerAuthorityV1 authority) &&;

private:
    // The opening every ready edge shares: authority, revalidation, flush of the parent's entry.
    CheckedResult<void> open_edge(CatalogOwnerAuthorityV1 authority, CatalogOwnerAuthorityV1::Kind own) const;
    using DirectoryEdge = CheckedResult<void> (*)(const provider::observation::Observed&,
                                                  std::span<const provider::roles::RawCatalogRoleRowV1>,
                                                  const CatalogBootstrapRecordV1&);
    CheckedResult<CatalogLeaseTargetWitnessV1> directory_edge(CatalogOwnerAuthorityV1 authority,
                                                              CatalogOwnerAuthorityV1::Kind own,
                                                              CatalogBootstrapEdgeV1 edge, std::string_view fact,
                                                              DirectoryEdge mutation) &&;

    provider::observation::BoundObservationV1 bound_;
    catalog::classifier::CatalogAttemptBindingV1 binding_;
    provider::digests::ReadyDigests digests_;
    bool observed_in_this_pass_ = false;
};

// The capability to create `qov` in a Git-directory target that has none.
class MissingCatalogParentPermitV1 {
public:
    MissingCatalogParentPermitV1(provider::observation::BoundObservationV1 bound, provider::digests::Digest32 missing)
        : bound_(std::move(bound)), missing_(missing) {}
    CheckedResult<CatalogLeaseTargetWitnessV1> execute_owner_create_and_retry(CatalogOwnerAuthorityV1 authority) &&;

private:
    provider::observation::BoundObservationV1 bound_;
    provider::digests::Digest32 missing_;
};

// A completed catalog, retained; the handle later catalog steps hold.
class CompletedCatalogPermitV1 {
public:
    CompletedCatalogPermitV1(provider::observation::BoundObservationV1 bound,
                             provider::completed::RetainedCompletedCatalogV1 catalog)
        : bound_(std::move(bound)), catalog_(std::move(catalog)) {}

    const CatalogLeaseTargetWitnessV1& target() const { return bound_.target; }
    const provider::observation::Observed& observed() const { return bound_.observed; }
    const provider::completed::RetainedCompletedCatalogV1& catalog() const { return catalog_; }

    // The catalog still runs under the lease of its target, and catalog-final is still exactly
    // what was retained. Every later catalog step starts here.
    CheckedResult<void> revalidate() const;

    // The retained directory of one admitted action inside catalog-final, once the lease root and
    // the completed catalog are proved again.
    CheckedResult<provider::namespace_mutation::RetainedActionNamespaceV1> retain_action_namespace(
        const records::AdmittedActionV1& action) const;

private:
    provider::observation::BoundObservationV1 bound_;
    provider::completed::RetainedCompletedCatalogV1 catalog_;
};

using OpaqueRetainedCatalogV1 = CompletedCatalogPermitV1;

using PreflightPermitV1 = std::variant<CatalogPermitV1, MissingCatalogParentPermitV1>;
CheckedResult<PreflightPermitV1> preflight_catalog_target(const CatalogLeaseTargetWitnessV1& target);

}  // namespace qov_core::checked_artifact::pre_catalog
