#pragma once

// The provider of managed parents over the retained catalog. It observes how much of each managed
// path exists, re-proves a plan, and executes a bound plan: per row, a chain of intent generations
// kept as rows of the admitted action's directory, one filesystem step per generation, until the
// row's path is complete; then it retires the last generation and proves the parent.
//
// Every generation is written to the action's scratch row, read back, and only then published
// under its own active row by a rename that never replaces; the generation before it is retired
// only after that. A crash therefore leaves at most an unpublished scratch row, two active
// generations, or a published generation whose step is half done, and the next execution resumes
// from the newest resident generation. A step always looks at the disk first and does only what
// is missing, so no edge is ever taken twice.
//
// Every observation and every step first proves the catalog again (the lease still binds its
// target, catalog-final is still exactly what was retained), so a change by another process is
// refused at the next step instead of being built upon.
//
// Runs on the merge operation's thread under the workspace runtime lease and the catalog lease.

#include <optional>
#include <span>
#include <vector>

#include "checked_artifact/bootstrap/managed/plan.hpp"
#include "checked_artifact/pre_catalog/permits.hpp"
#include "checked_artifact/catalog_namespace/action_namespace.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

using pre_catalog::OpaqueRetainedCatalogV1;

// How much of one managed path exists: the number of leading components that are directories
// (at least 1) and the deepest of them.
struct ManagedParentFactsV1 {
    std::uint64_t existing_depth = 0;
    std::vector<CanonicalComponent> components;  // from the workspace root down to the deepest
    capability::durable_identity::DurableObjectIdentityV1 identity;
    capability::CheckedPathComponentMode mode{};
};

// The ownership token of every intent and marker of the admitted plan; never all zero.
Digest32 ownership_token(const BoundManagedParentPlanV1& plan);

class RetainedManagedParentProviderV1 final : public ManagedParentBootstrap {
public:
    enum class RetireKind : std::uint8_t { Prior, Final };

    // Named by the catalog target the catalog was retained for; the catalog must outlive the
    // provider.
    explicit RetainedManagedParentProviderV1(const OpaqueRetainedCatalogV1& catalog);

    const Digest32& instance() const { return instance_; }

    CheckedResult<std::vector<ManagedParentObservationV1>> observe_preflight(std::span<const ManagedParentSpec> specs) override;
    CheckedResult<bool> revalidate_plan(const ManagedParentPlanV1& plan) override;
    CheckedResult<std::vector<RetainedManagedParentRowV1>> execute_bound(const BoundManagedParentPlanV1& plan) override;

    // How much of the path exists: the depth and the deepest existing directory.
    CheckedResult<ManagedParentFactsV1> observe_spec(std::span<const AsciiComponent> components) const;

    static CheckedResult<catalog_namespace::BootstrapGenerationSlots> generation_slots(
        const catalog_namespace::ActionNamespace& ns, std::uint64_t row, std::uint64_t generation);

    // Moves generation `generation` of schedule row `row` from its active to its retired row (when
    // still active) and reads it back.
    static CheckedResult<filesystem::Bytes> retire_generation(catalog_namespace::ActionNamespace& ns, std::uint64_t row,
                                                              std::uint64_t generation, RetireKind kind);

    // One filesystem step of the intent's current component; the successor that records it.
    CheckedResult<records::ManagedParentBootstrapIntentV1> advance_one(catalog_namespace::ActionNamespace& ns,
                                                                       const BoundManagedParentPlanV1& plan,
                                                                       const BoundManagedParentPlanRowV1& row,
                                                                       const records::ManagedParentBootstrapIntentV1& intent) const;

private:
    // The workspace root the catalog's target observation retained: where every managed path starts.
    const pre_catalog::provider::retained::RetainedDirectory& target() const;

    const OpaqueRetainedCatalogV1& catalog_;
    Digest32 instance_{};
};

}  // namespace qov_core::checked_artifact::bootstrap::managed
