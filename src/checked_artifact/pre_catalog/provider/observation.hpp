#pragma once

// The only way the catalog code looks at a catalog target (a workspace root or a Git directory):
// it retains open handles on what it saw, reads the reserved entries of the private parent and
// condenses everything into an observation with digests that a later step recomputes to prove
// that nothing changed. Every observation is taken for the target a catalog lease proves, from
// that target's own paths, and is compared with the lease's facts. Nothing here writes to disk.
//
// The observation's profile byte is the host's support profile (0 on Linux), so it is compared
// with the kind of the lease target's durable identity; the lease's `stable` flag is a check of
// its own.

#include <filesystem>
#include <memory>
#include <optional>

#include "checked_artifact/catalog_lease/witness.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/digests.hpp"
#include "checked_artifact/catalog/classifier.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::observation {

using catalog_lease::CatalogLeaseTargetWitnessV1;
using digests::Digest32;
using digests::ReadyDigests;
using messages::CheckedFilesystemProfile;

// One observation of a catalog target; immutable once built. It keeps the target's directories,
// the private parent and (for a workspace root) the Git index open for as long as it lives.
struct Observed {
    retained::RetainedPlatformRoot root;
    filesystem::Bytes target_fact;  // encode_identity of the target directory's fact
    filesystem::Bytes target_rename_domain;
    path::CanonicalPathIdentityV1 private_parent_path;  // relative to the target, one component
    roles::RawCatalogRoleObservationV1 roles;
    durable_identity::DurableObjectIdentityV1 target_identity;
    Digest32 snapshot_digest{};
    std::optional<ReadyDigests> ready;       // with a retained private parent
    std::optional<Digest32> missing_digest;  // without one (a Git directory only)
    CheckedFilesystemProfile profile{};
};

// An observation together with the lease target it was taken for.
struct BoundObservationV1 {
    CatalogLeaseTargetWitnessV1 target;
    Observed observed;
};

class FilesystemPreCatalogProvider {
public:
    // `binding`, when given, is the lease's proof of the workspace root's repository binding.
    FilesystemPreCatalogProvider(
        std::shared_ptr<const filesystem::FileSystem> fs, std::shared_ptr<const git::GitRepository> git,
        std::shared_ptr<const bootstrap::runtime::paths::RepositoryBindingWitness> binding = nullptr)
        : fs_(std::move(fs)), git_(std::move(git)), binding_(std::move(binding)) {}
    // Over the file system and Git backend the lease target was opened with, and its lease's
    // repository binding.
    static FilesystemPreCatalogProvider for_target(const CatalogLeaseTargetWitnessV1& target);

    // The root must be its repository's worktree and hold `.qov`; the Git index must track nothing
    // in the catalog's reserved namespace, which is proved before the private parent is read.
    CheckedResult<Observed> observe_workspace(const std::filesystem::path& path) const;
    // The path must be its repository's actual Git directory; `qov` need not exist.
    CheckedResult<Observed> observe_git_directory(const std::filesystem::path& path) const;
    // The common tail of both: reads the private parent and computes the digests. `head`, when
    // given, is the snapshot digest's head already taken over this root, domain, index and the
    // private parent path this call makes.
    CheckedResult<Observed> finish(retained::RetainedPlatformRoot root, bool in_git_directory,
                                   const collision::PrivateControlDomain& domain,
                                   const snapshot::IndexSnapshotFacts* index,
                                   std::optional<digests::SnapshotDigestHead> head = std::nullopt) const;
    // Observes the target path of the lease's facts, as a Git directory or a workspace root.
    CheckedResult<Observed> observe_for_target(const CatalogLeaseTargetWitnessV1& target) const;

    CheckedResult<BoundObservationV1> inspect_bound_catalog_target(const CatalogLeaseTargetWitnessV1& target) const;
    // inspect_bound_catalog_target whose proof takes no second observation: the one just taken is
    // the fresh one, so the proof checks the root, the lease binding and the facts around it. Two
    // observations a moment apart with nothing done between them can only differ by a change that
    // could as well have come a moment later, after the second; at a hundred thousand tracked
    // paths each observation costs a full scan. For the same reason an edge acted on in the pass
    // that observed (`CatalogPermitV1::act_in_observing_pass`) takes no observation of its own.
    CheckedResult<BoundObservationV1> inspect_proven_catalog_target(const CatalogLeaseTargetWitnessV1& target) const;
    // The retained root still stands, a fresh observation equals the retained one, and both agree
    // with the lease's facts.
    CheckedResult<void> revalidate_bound_target(const CatalogLeaseTargetWitnessV1& target, const Observed& retained) const;
    // revalidate_bound_target of an observation its caller took with nothing done since, for the
    // reason given at inspect_proven_catalog_target: every check but the second observation.
    CheckedResult<void> revalidate_just_observed_target(const CatalogLeaseTargetWitnessV1& target,
                                                        const Observed& retained) const;
    // The retained root still names the locked target with the facts the lease recorded.
    CheckedResult<void> revalidate_lease_root_binding(const CatalogLeaseTargetWitnessV1& target,
                                                      const Observed& retained) const;
    CheckedResult<void> revalidate_ready_observation(const CatalogLeaseTargetWitnessV1& target, const Observed& retained,
                                                     const Digest32& expected_fresh) const;
    CheckedResult<void> revalidate_missing_observation(const CatalogLeaseTargetWitnessV1& target,
                                                       const Observed& retained,
                                                       const Digest32& expected_missing) const;

    // Equal in every fact, else refused.
    static CheckedResult<void> compare(Observed fresh, const Observed& retained);

private:
    CheckedResult<void> prove_bound_target(const CatalogLeaseTargetWitnessV1& target, const Observed& retained,
                                           bool observe_afresh) const;
    CheckedResult<Observed> observe_by_facts(const catalog_lease::CatalogLeaseTargetFactsV1& facts) const;

    std::shared_ptr<const filesystem::FileSystem> fs_;
    std::shared_ptr<const git::GitRepository> git_;
    std::shared_ptr<const bootstrap::runtime::paths::RepositoryBindingWitness> binding_;
};

// Lists the private parent through the bounded scanner and reads every reserved role entry; the
// rows come sorted by relative name.
CheckedResult<roles::RawCatalogRoleObservationV1> observe_private_parent(const retained::RetainedDirectory& parent,
                                                                         bool in_git_directory);

// The directories an observation of a workspace root retains before it reads the Git index: the
// root (which must be its repository's worktree), its Git and common Git directories, and `.qov`.
// The repository's paths come from `binding` while it vouches for them.
CheckedResult<retained::RetainedPlatformRoot> retain_workspace_root(
    std::shared_ptr<const filesystem::FileSystem> fs, std::shared_ptr<const git::GitRepository> git,
    const std::filesystem::path& path,
    std::shared_ptr<const bootstrap::runtime::paths::RepositoryBindingWitness> binding = nullptr);

// The binding of a catalog attempt on the observed target; the private parent must be retained.
CheckedResult<catalog::classifier::CatalogAttemptBindingV1> attempt_binding(const BoundObservationV1& bound,
                                                                            const Digest32& target_digest,
                                                                            const Digest32& recovery_digest);

CheckedResult<void> revalidate_bound_observation(const BoundObservationV1& bound);
CheckedResult<void> revalidate_just_observed(const BoundObservationV1& bound);

// Each builds a provider over the lease target's services for one call.
namespace bound {
CheckedResult<BoundObservationV1> inspect_bound_catalog_target(const CatalogLeaseTargetWitnessV1& target);
CheckedResult<BoundObservationV1> inspect_proven_catalog_target(const CatalogLeaseTargetWitnessV1& target);
CheckedResult<void> revalidate_ready_observation(const CatalogLeaseTargetWitnessV1& target, const Observed& retained,
                                                 const Digest32& expected_fresh);
CheckedResult<void> revalidate_lease_root_binding(const CatalogLeaseTargetWitnessV1& target, const Observed& retained);
CheckedResult<void> revalidate_missing_observation(const CatalogLeaseTargetWitnessV1& target, const Observed& retained,
                                                   const Digest32& expected_missing);
}  // namespace bound

}  // namespace qov_core::checked_artifact::pre_catalog::provider::observation
