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
// Runs on the merge operation's thread under the workspace runtime lease and the catalog lease.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "checked_artifact/bootstrap/managed/plan.hpp"
#include "checked_artifact/catalog_namespace/action_namespace.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

// One existing directory of a managed path, from the workspace root down.
struct ManagedPrefixRowV1 {
    std::vector<CanonicalComponent> path;  // down to and including this directory
    capability::durable_identity::DurableObjectIdentityV1 identity;
    capability::CheckedPathComponentMode mode{};
};

// How much of one managed path exists.
struct ManagedParentFactsV1 {
    std::uint64_t existing_depth = 0;  // at least 1
    ManagedPrefixRowV1 deepest;
};

// What the provider asks of the retained catalog and of the workspace it belongs to.
class OpaqueRetainedCatalogV1 {
public:
    virtual ~OpaqueRetainedCatalogV1() = default;
    // Re-proves that the catalog still runs under the lease of its target and is still complete.
    virtual CheckedResult<void> revalidate() const = 0;
    // One row per leading component of the path that exists as a directory (1 to 8 components).
    virtual CheckedResult<std::vector<ManagedPrefixRowV1>> observe_managed_prefix(
        std::span<const AsciiComponent> components) const = 0;
    // The directory the first `depth` components lead to, bound to the reservation digest.
    virtual CheckedResult<std::shared_ptr<const catalog_namespace::RetainedManagedParentV1>> retain_managed_prefix(
        std::span<const AsciiComponent> components, std::uint64_t depth, const Digest32& reservation_digest) const = 0;
    // The admitted action's directory in catalog-final.
    virtual CheckedResult<capability::pre_catalog::provider::namespace_mutation::RetainedActionNamespaceV1>
    retain_action_namespace(const records::AdmittedActionV1& admitted) const = 0;
};

// The ownership token of every intent and marker of the admitted plan; never all zero.
Digest32 ownership_token(const BoundManagedParentPlanV1& plan);

class RetainedManagedParentProviderV1 final : public ManagedParentBootstrap {
public:
    enum class RetireKind : std::uint8_t { Prior, Final };

    // The catalog must outlive the provider.
    RetainedManagedParentProviderV1(const OpaqueRetainedCatalogV1& catalog, const Digest32& instance)
        : catalog_(catalog), instance_(instance) {}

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
    const OpaqueRetainedCatalogV1& catalog_;
    Digest32 instance_{};
};

}  // namespace qov_core::checked_artifact::bootstrap::managed
