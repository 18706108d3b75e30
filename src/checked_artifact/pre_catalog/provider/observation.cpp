/*
 * Builds one aggregate observation of a catalog target and later proves that it still holds.
 * observe_workspace and observe_git_directory check the path against the repository, retain
 * handles on the directories and meet in finish, which reads the private parent, if there is one,
 * and derives the digests. prove_bound_target matches such an observation to the facts of a lease
 * witness, with or without observing again, while the ready and missing revalidations observe
 * afresh and compare one digest. The free functions at the end build a provider from the target
 * itself, so lease and observation use the same file system and repository services.
 */
#include "checked_artifact/pre_catalog/provider/observation.hpp"

#include <algorithm>
#include <new>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/pre_catalog/provider/index.hpp"
#include "checked_artifact/catalog/enumeration.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "git/repository.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::observation {

namespace {

using catalog_lease::CatalogLeaseTargetFactsV1;
using filesystem::FsKind;
using filesystem::IoErrorKind;
using roles::CatalogRoleV1;
using roles::RawCatalogEntryFactV1;
using roles::RawCatalogRoleRowV1;

std::unexpected<CheckedFsError> refuse(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

std::uint8_t profile_byte(const filesystem::FileSystem& fs) { return fs.support_profile(); }

// The role of a recognized name and, for a scratch record, its parsed name.
struct RoleEntry {
    std::string name;
    CatalogRoleV1 role;
    std::optional<catalog::scratch::CatalogScratchNameV1> scratch_name;
};

RoleEntry role_entry(std::string name, const catalog::enumeration::CatalogRecognizedNameV1& recognized) {
    using Recognized = catalog::enumeration::CatalogRecognizedNameV1;
    // The role is the position of the held variant alternative cast to the enum, so both must keep
    // the same order: alternative 2 becomes the role numbered 2. Reordering one of them alone
    // would still compile and mislabel the rows.
    RoleEntry out{std::move(name), static_cast<CatalogRoleV1>(recognized.value.index()), std::nullopt};
    if (const auto* scratch = std::get_if<Recognized::Scratch>(&recognized.value)) out.scratch_name = scratch->name;
    return out;
}

// Turns a reserved name into a fact according to its kind: a file gives identity and bytes, a
// directory gives identity and an observation of its interior, and anything else is described from
// its metadata without being opened.
CheckedResult<RawCatalogEntryFactV1> entry_fact(const filesystem::FsDirectory& parent, std::string_view name) {
    const auto& fs = *parent.file_system();
    const auto metadata = fs.metadata_at(parent, name);
    if (!metadata) {
        if (metadata.error().kind == IoErrorKind::NotFound) {
            // The name was listed a moment ago, so its absence means that the parent changed
            // during the observation. That is refused as ambiguous, while other lookup errors are
            // reported as io failures.
            return refuse("catalog parent", "reserved entry disappeared during aggregate observation");
        }
        return std::unexpected(CheckedFsError::io("observe catalog role", metadata.error()));
    }
    switch (metadata->kind) {
        case FsKind::File: {
            auto file = fs.open_file_at(parent, name);
            if (!file) return std::unexpected(CheckedFsError::io("open catalog record no-follow", file.error()));
            // Identity and bytes both come from the one opened handle. They therefore belong to
            // the same object even if the name was replaced after the metadata lookup.
            const auto fact = QOV_TRY(HostPlatform::file_identity(*file));
            auto read = QOV_TRY(catalog_namespace::read_record_bytes(*file));
            return RawCatalogEntryFactV1{RawCatalogEntryFactV1::RegularFile{retained::encode_identity(fact),
                                                                            std::move(read.bytes)}};
        }
        case FsKind::Directory: {
            auto directory = fs.open_directory_at(parent, name);
            if (!directory) {
                return std::unexpected(CheckedFsError::io("open catalog directory no-follow", directory.error()));
            }
            auto fact = QOV_TRY(HostPlatform::dir_identity(*directory));
            auto observed = interior::observe(*directory);
            if (!observed) return std::unexpected(std::move(observed).error());
            // The encoding needs the whole fact, so it is made before the durable identity is
            // moved out in the next statement.
            auto encoded = retained::encode_identity(fact);
            return RawCatalogEntryFactV1{
                RawCatalogEntryFactV1::Directory{std::move(encoded), std::move(fact.identity), *std::move(observed)}};
        }
        // An entry of another kind is recorded and not refused, so it still shows up as a row for
        // its role and leaves the judgement to whoever reads the rows.
        default: return RawCatalogEntryFactV1{RawCatalogEntryFactV1::Other{interior::opaque_fact(*metadata)}};
    }
}

}  // namespace

// Works in two passes: all names go through the scanner first, and only then are the recognized
// entries opened. A refusal by the scanner thus comes before any entry has been read. Names that
// the scanner does not recognize give no row.
CheckedResult<roles::RawCatalogRoleObservationV1> observe_private_parent(const retained::RetainedDirectory& parent,
                                                                         bool in_git_directory) {
    auto scanner = catalog::enumeration::CatalogParentScannerV1::for_mode(parent.mode);
    std::vector<RoleEntry> entries;
    auto names = parent.directory.file_system()->directory_names(parent.directory);
    bool first = true;
    while (auto next = names.next()) {
        if (!*next) {
            // The flag only selects the text: an error before any name has arrived is reported as
            // a failed enumeration, a later one as a failed read.
            return std::unexpected(
                CheckedFsError::io(first ? "enumerate catalog parent" : "read catalog parent", next->error()));
        }
        first = false;
        auto recognized = QOV_TRY(scanner.observe_os_str(**next));
        if (!recognized) continue;
        // At most one entry per role passes the scanner, so this list never exceeds four.
        entries.push_back(role_entry(std::move(**next), *recognized));
    }

    roles::RawCatalogRoleObservationV1 out;
    for (auto& entry : entries) {
        auto relative = QOV_TRY(catalog_namespace::relative_bytes(in_git_directory, entry.name));
        auto fact = entry_fact(parent.directory, entry.name);
        if (!fact) return std::unexpected(std::move(fact).error());
        try {
            out.rows.push_back(
                RawCatalogRoleRowV1{entry.role, entry.scratch_name, std::move(relative), *std::move(fact)});
        } catch (const std::bad_alloc&) {
            // Running out of memory while the row is stored becomes an ordinary error result, so
            // the caller handles it like other refusals instead of meeting an exception.
            return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                               "catalog role observation allocation failed"));
        }
    }
    // Directory listings come in no promised order, while compare tests the role observations for
    // equality. Without the sort, two scans of an unchanged parent could differ merely in the
    // order of their rows.
    std::sort(out.rows.begin(), out.rows.end(),
              [](const auto& a, const auto& b) { return a.relative_name < b.relative_name; });
    out.entries_charged = scanner.budget().entries();
    out.native_bytes_charged = scanner.budget().native_bytes();
    out.role_entries = scanner.recognized_entries();
    out.scratch_entries = scanner.scratch_entries();
    return out;
}

namespace {

// The name is bound to the facts of the target directory, not to those of the private parent. The
// path can therefore be made while the private parent does not exist, which finish needs for the
// missing digest.
CheckedResult<path::CanonicalPathIdentityV1> private_parent_path(const retained::RetainedDirectory& target,
                                                                 bool in_git_directory) {
    auto name = QOV_TRY(path::AsciiComponent::parse(catalog_names::private_parent(in_git_directory)));
    auto component = QOV_TRY(path::CanonicalComponent::try_bound(std::move(name), target.mode, target.fact.identity,
                                                                 target.fact.invocation, target.rename_domain));
    return path::CanonicalPathIdentityV1::make({std::move(component)});
}

// Serves the target and the Git directory alike. All four facts must agree; the same object seen
// with another lookup mode or rename domain counts as a difference.
bool same_directory_facts(const retained::RetainedDirectory& dir, const durable_identity::DurableObjectIdentityV1& identity,
                          const filesystem::Bytes& invocation, const filesystem::Bytes& rename_domain,
                          CheckedPathComponentMode mode) {
    return dir.fact.identity == identity && dir.fact.invocation == invocation && dir.rename_domain == rename_domain &&
           dir.mode == mode;
}

// The observation's profile byte against the lease: the kind of the target's durable identity,
// and a binding the lease keeps stable.
bool same_profile(const Observed& observed, const CatalogLeaseTargetFactsV1& facts) {
    // Both sides are compared as bare numbers, so the profile enum and the identity kind must keep
    // the same numbering. A lease whose binding is not stable fails here even when the numbers
    // agree.
    return static_cast<std::uint8_t>(observed.profile) == static_cast<std::uint8_t>(facts.target_identity.kind()) &&
           facts.stable;
}

}  // namespace

// Proves all the paths before it retains the handles: the given path, the worktree, the Git
// directory and the common Git directory are each made canonical and only then opened as retained
// directories. The index is not read here; observe_workspace adds it afterwards.
CheckedResult<retained::RetainedPlatformRoot> retain_workspace_root(
    std::shared_ptr<const filesystem::FileSystem> fs, std::shared_ptr<const git::GitRepository> git,
    const std::filesystem::path& path, std::shared_ptr<const bootstrap::runtime::paths::RepositoryBindingWitness> binding) {
    filesystem::CanonicalWalk walk(*fs);
    const auto canonical = QOV_TRY(retained::canonical_directory(*fs, walk, path, "workspace root"));
    const auto paths = QOV_TRY(retained::repository_paths(*git, canonical, binding.get()));
    if (!paths.workdir) return refuse("workspace root", "bare repository is not a workspace");
    const auto worktree = QOV_TRY(retained::canonical_directory(*fs, walk, *paths.workdir, "repository worktree"));
    // The canonical paths must be equal, so a directory inside the worktree does not pass: with
    // the worktree at /w, the path /w/sub is refused although it belongs to the same repository.
    if (worktree != canonical) return refuse("workspace root", "path is not the repository worktree root");
    const auto git_dir = QOV_TRY(retained::canonical_directory(*fs, walk, paths.git_dir, "Git directory"));
    const auto common = QOV_TRY(retained::canonical_directory(*fs, walk, paths.common_dir, "common Git directory"));

    auto target = QOV_TRY(retained::retain_ambient(*fs, canonical, "workspace root"));
    auto git_directory = QOV_TRY(retained::retain_ambient(*fs, git_dir, "Git directory"));
    auto common_directory = QOV_TRY(retained::retain_ambient(*fs, common, "common Git directory"));
    // observe_workspace reads the mode of the private parent without testing for its presence, so
    // it relies on this call to fail or to deliver a directory.
    auto child = QOV_TRY(retained::retain_required_child(target));
    // The target path is stored as the caller gave it, while the two Git paths are the canonical
    // ones. revalidate_lease_root_binding compares the stored path with the lease's own, so making
    // it canonical here could turn an unchanged target into a mismatch.
    return retained::RetainedPlatformRoot{path,
                                          git_dir,
                                          common,
                                          std::move(target),
                                          std::move(git_directory),
                                          std::move(common_directory),
                                          std::move(child.directory),
                                          std::nullopt,
                                          std::move(fs),
                                          std::move(git),
                                          child.alias_scan,
                                          std::move(binding)};
}

FilesystemPreCatalogProvider FilesystemPreCatalogProvider::for_target(const CatalogLeaseTargetWitnessV1& target) {
    const auto& services = target.services();
    return FilesystemPreCatalogProvider(services.fs, services.git, target.repository_binding());
}

CheckedResult<Observed> FilesystemPreCatalogProvider::observe_workspace(const std::filesystem::path& path) const {
    auto root = QOV_TRY(retain_workspace_root(fs_, git_, path, binding_));
    const auto domain = collision::PrivateControlDomain::for_root(false);
    // What needs only the index entries is done while the tracked paths are looked up: the
    // collision check, whose refusal still comes after any of the index's own, and the bulk of the
    // snapshot digest. A private parent path that cannot be made leaves the digest to finish,
    // which refuses it in its turn.
    const auto parent_path = private_parent_path(root.target, false);
    // Whether a tracked path collides with the private namespace is judged under both modes, that
    // of the target and that of the private parent, so the pair is what an earlier result is tied
    // to.
    const std::pair modes{root.target.mode, root.private_parent->mode};
    // Filled by the callback. The dereference further down relies on index::observe having run the
    // callback whenever it returns facts.
    std::optional<CheckedResult<void>> collisions;
    std::optional<digests::SnapshotDigestHead> head;
    auto facts = QOV_TRY(index::observe(root, [&](const snapshot::IndexSnapshotFacts& read) {
        // An earlier finding is reused only when both modes match. If just the private parent's
        // mode differs, all the entries are checked again.
        if (read.clear_of_private_namespace_under == modes) {
            // Emplacing without arguments stores a successful result; it does not leave the
            // optional empty.
            collisions.emplace();  // the same paths, found clear under the same modes
        } else {
            // The views point into the entries of the index facts, so the list is used inside the
            // callback and must not be kept beyond it.
            std::vector<std::string_view> tracked;
            tracked.reserve(read.entries.size());
            for (const auto& entry : read.entries) tracked.push_back(entry.path.view());
            collisions = collision::reject_private_collisions(std::span<const std::string_view>(tracked), domain,
                                                              modes.first, modes.second);
        }
        // With a collision the observation is going to be refused, so no digest work is started.
        // The 0 is the same root kind that finish uses for a workspace; if the two differed, head
        // and remainder would describe different roots.
        if (*collisions && parent_path) head.emplace(root, std::uint8_t{0}, domain, *parent_path, &read);
    }));
    // From here the root owns the index file. The reset leaves the facts without one before they
    // are passed to finish and carried forward.
    root.index = std::move(facts.index_file);
    facts.index_file.reset();
    // Before anything of the private parent is read: a tracked path inside the reserved namespace
    // means a checkout could write into the catalog.
    QOV_TRY(std::move(*collisions));
    // This is the mark the callback tests. It is set only after the collision result has been
    // accepted; set earlier, it could pass on a refused set of paths as clear.
    facts.clear_of_private_namespace_under = modes;
    // The result is kept without being unwrapped, so the index facts are carried forward even when
    // finish fails. They are moved only after finish has returned, because it works through a
    // pointer to them.
    auto observed = finish(std::move(root), false, domain, &facts, std::move(head));
    index::carry_forward(std::move(facts));
    return observed;
}

// Unlike for a workspace, no index is read, no tracked paths are checked for collisions and no
// binding witness is used. The private parent may also be absent, which gives an observation with
// a missing digest and no ready digests.
CheckedResult<Observed> FilesystemPreCatalogProvider::observe_git_directory(const std::filesystem::path& path) const {
    constexpr std::string_view actual = "actual Git directory";
    filesystem::CanonicalWalk walk(*fs_);
    const auto canonical = QOV_TRY(retained::canonical_directory(*fs_, walk, path, actual));
    const auto paths = QOV_TRY(retained::repository_paths(*git_, canonical, nullptr));
    const auto git_dir = QOV_TRY(retained::canonical_directory(*fs_, walk, paths.git_dir, actual));
    // The repository may be found from a path that is not its Git directory, so the directory it
    // reports has to be the given path itself.
    if (git_dir != canonical) return refuse(actual, "path does not name the repository's actual Git directory");
    const auto common = QOV_TRY(retained::canonical_directory(*fs_, walk, paths.common_dir, "common Git directory"));

    // Target and Git directory are the same path here, yet each gets its own retained handle. The
    // lease checks can then compare both sets of facts without regard to the kind of root.
    auto target = QOV_TRY(retained::retain_ambient(*fs_, canonical, actual));
    auto git_directory = QOV_TRY(retained::retain_ambient(*fs_, git_dir, "Git directory"));
    auto common_directory = QOV_TRY(retained::retain_ambient(*fs_, common, "common Git directory"));
    auto child = QOV_TRY(retained::retain_optional_child(target, catalog_names::private_parent(true),
                                                         "Git-directory QOV parent"));
    retained::RetainedPlatformRoot root{path,
                                        git_dir,
                                        common,
                                        std::move(target),
                                        std::move(git_directory),
                                        std::move(common_directory),
                                        std::move(child.directory),
                                        std::nullopt,
                                        fs_,
                                        git_,
                                        child.alias_scan,
                                        nullptr};
    return finish(std::move(root), true, collision::PrivateControlDomain::for_root(true), nullptr);
}

// The common end of both observations. `index` is null for a Git directory, and `head` is digest
// work already begun on the same inputs; without it the snapshot digest is computed from the
// start. With no private parent the role observation stays in its default state.
CheckedResult<Observed> FilesystemPreCatalogProvider::finish(retained::RetainedPlatformRoot root, bool in_git_directory,
                                                             const collision::PrivateControlDomain& domain,
                                                             const snapshot::IndexSnapshotFacts* index,
                                                             std::optional<digests::SnapshotDigestHead> head) const {
    auto parent_path = QOV_TRY(private_parent_path(root.target, in_git_directory));
    roles::RawCatalogRoleObservationV1 role_observation;
    if (root.private_parent) role_observation = QOV_TRY(observe_private_parent(*root.private_parent, in_git_directory));

    const std::uint8_t profile = profile_byte(*fs_);
    const digests::ObservationInputs inputs{root,   in_git_directory ? std::uint8_t{1} : std::uint8_t{0},
                                            profile, domain, parent_path, index, role_observation};
    const auto snapshot = head ? digests::snapshot_digest(inputs, std::move(*head)) : digests::snapshot_digest(inputs);
    // Exactly one of the two is set in a finished observation: the ready digests when a private
    // parent is retained, the missing digest otherwise. The later revalidations use this to notice
    // a parent that has come or gone.
    std::optional<ReadyDigests> ready;
    std::optional<Digest32> missing;
    if (root.private_parent) {
        ready = QOV_TRY(digests::derive_ready_digests(inputs, snapshot));
    } else {
        missing = digests::derive_missing_digest(inputs.root_kind, profile, root, parent_path);
    }
    // Copied out before the return, whose first initializer moves root away. Braced initializers
    // run from left to right, so reading root.target there would meet a moved-from object.
    auto target_fact = retained::encode_identity(root.target.fact);
    auto target_domain = root.target.rename_domain;
    auto target_identity = root.target.fact.identity;
    return Observed{std::move(root),
                    std::move(target_fact),
                    std::move(target_domain),
                    std::move(parent_path),
                    std::move(role_observation),
                    std::move(target_identity),
                    snapshot,
                    ready,
                    missing,
                    static_cast<CheckedFilesystemProfile>(profile)};
}

// The path is passed on exactly as the lease holds it, which is what allows the later comparison
// of the stored target path with the facts.
CheckedResult<Observed> FilesystemPreCatalogProvider::observe_by_facts(const CatalogLeaseTargetFactsV1& facts) const {
    return facts.git_directory_target ? observe_git_directory(facts.target_path) : observe_workspace(facts.target_path);
}

CheckedResult<Observed> FilesystemPreCatalogProvider::observe_for_target(const CatalogLeaseTargetWitnessV1& target) const {
    return observe_by_facts(QOV_TRY(target.facts()));
}

// Observes the target twice: once for the result and once inside revalidate_bound_target, which
// compares the two. A difference between them is refused, and the first observation is the one
// returned.
CheckedResult<BoundObservationV1> FilesystemPreCatalogProvider::inspect_bound_catalog_target(
    const CatalogLeaseTargetWitnessV1& target) const {
    auto observed = QOV_TRY(observe_for_target(target));
    QOV_TRY(revalidate_bound_target(target, observed));
    return BoundObservationV1{target, std::move(observed)};
}

// Observes once and matches that observation to the lease. It saves the second pass, at the price
// that a change of roles or index right after the observation is not looked for.
CheckedResult<BoundObservationV1> FilesystemPreCatalogProvider::inspect_proven_catalog_target(
    const CatalogLeaseTargetWitnessV1& target) const {
    auto observed = QOV_TRY(observe_for_target(target));
    QOV_TRY(prove_bound_target(target, observed, false));
    return BoundObservationV1{target, std::move(observed)};
}

CheckedResult<void> FilesystemPreCatalogProvider::revalidate_bound_target(const CatalogLeaseTargetWitnessV1& target,
                                                                          const Observed& retained) const {
    return prove_bound_target(target, retained, true);
}

// Meant for an observation made immediately before the call: the lease and the retained root are
// proved, but the stored roles and digests are taken as they are.
CheckedResult<void> FilesystemPreCatalogProvider::revalidate_just_observed_target(
    const CatalogLeaseTargetWitnessV1& target, const Observed& retained) const {
    return prove_bound_target(target, retained, false);
}

CheckedResult<void> FilesystemPreCatalogProvider::prove_bound_target(const CatalogLeaseTargetWitnessV1& target,
                                                                     const Observed& retained,
                                                                     bool observe_afresh) const {
    const auto facts = QOV_TRY(target.facts());
    QOV_TRY(retained.root.revalidate());
    // Runs before the lease comparison, so when both would fail the caller hears of changed
    // snapshot facts and not of a lease mismatch.
    if (observe_afresh) QOV_TRY(compare(QOV_TRY(observe_by_facts(facts)), retained));
    QOV_TRY(revalidate_lease_root_binding(target, retained));
    if (retained.private_parent_path.components().empty()) return refuse("lease-bound target", "empty path profile");
    const auto& root = retained.root;
    // The directory facts are tested against the lease facts read at the start of this method,
    // whereas revalidate_lease_root_binding has read its own. The profile is checked here because
    // that method leaves it out.
    if (!same_profile(retained, facts) ||
        !same_directory_facts(root.target, facts.target_identity, facts.target_invocation, facts.target_rename_domain,
                              facts.target_lookup_mode) ||
        !same_directory_facts(root.git_directory, facts.git_identity, facts.git_invocation, facts.git_rename_domain,
                              facts.git_lookup_mode)) {
        return refuse("lease-bound target",
                      "provider root does not match the retained lease target and repository relationship");
    }
    // The lease is proved once more at the end, so success means that it still held after all the
    // comparisons and not merely before them.
    return target.revalidate();
}

// Proves that the retained root and the lease speak of the same paths and directories. It makes no
// new aggregate observation and compares neither roles nor digests, so it does not replace the
// ready or missing revalidation. The lease is checked on both sides of the comparison, since it
// could be lost in between.
CheckedResult<void> FilesystemPreCatalogProvider::revalidate_lease_root_binding(const CatalogLeaseTargetWitnessV1& target,
                                                                                const Observed& retained) const {
    QOV_TRY(target.revalidate());
    QOV_TRY(retained.root.revalidate());
    const auto facts = QOV_TRY(target.facts());
    const auto& root = retained.root;
    // The profile byte is compared with the facts by the bound-target revalidation, which names it.
    if (root.target_path != facts.target_path || root.git_directory_path != facts.git_directory_path ||
        !same_directory_facts(root.target, facts.target_identity, facts.target_invocation, facts.target_rename_domain,
                              facts.target_lookup_mode) ||
        !same_directory_facts(root.git_directory, facts.git_identity, facts.git_invocation, facts.git_rename_domain,
                              facts.git_lookup_mode)) {
        return refuse("lease-bound target", "retained provider root does not match the locked catalog target");
    }
    return target.revalidate();
}

CheckedResult<void> FilesystemPreCatalogProvider::revalidate_ready_observation(const CatalogLeaseTargetWitnessV1& target,
                                                                               const Observed& retained,
                                                                               const Digest32& expected_fresh) const {
    constexpr std::string_view fact = "catalog ready observation";
    QOV_TRY(revalidate_lease_root_binding(target, retained));
    const auto fresh = QOV_TRY(observe_for_target(target));
    // finish leaves the ready digests empty when no private parent was retained, so this case is
    // told apart from a changed digest and gets its own text.
    if (!fresh.ready) return refuse(fact, "retained private parent disappeared");
    // The fresh digest is held against the value the caller passes in, not against the digests
    // stored in `retained`, which serves only for the root binding above.
    if (fresh.ready->fresh != expected_fresh) return refuse(fact, "fresh collision or reserved-role facts changed");
    return target.revalidate();
}

CheckedResult<void> FilesystemPreCatalogProvider::revalidate_missing_observation(
    const CatalogLeaseTargetWitnessV1& target, const Observed& retained, const Digest32& expected_missing) const {
    QOV_TRY(revalidate_lease_root_binding(target, retained));
    const auto fresh = QOV_TRY(observe_for_target(target));
    // An empty optional is unequal to any digest, so this one test also refuses a private parent
    // that has appeared since: the new observation then has ready digests and no missing digest.
    if (fresh.missing_digest != expected_missing) {
        return refuse("missing catalog parent observation", "missing-parent proof changed");
    }
    return target.revalidate();
}

CheckedResult<void> FilesystemPreCatalogProvider::compare(Observed fresh, const Observed& retained) {
    // Equality is exact. The ready and missing digests are optionals, so a private parent that
    // came or went between the observations already makes them unequal, whatever it contains.
    const bool same = fresh.profile == retained.profile && fresh.target_identity == retained.target_identity &&
                      fresh.target_fact == retained.target_fact &&
                      fresh.target_rename_domain == retained.target_rename_domain &&
                      fresh.private_parent_path == retained.private_parent_path &&
                      fresh.snapshot_digest == retained.snapshot_digest && fresh.ready == retained.ready &&
                      fresh.missing_digest == retained.missing_digest && fresh.roles == retained.roles &&
                      fresh.root.target_path == retained.root.target_path &&
                      fresh.root.git_directory_path == retained.root.git_directory_path &&
                      fresh.root.common_git_directory_path == retained.root.common_git_directory_path;
    if (!same) return refuse("pre-catalog snapshot", "retained filesystem, repository, index, or namespace facts changed");
    return {};
}

// Both digests are taken from the caller unchanged and are not compared with those in the
// observation; the rest comes from the observation and the lease facts.
CheckedResult<catalog::classifier::CatalogAttemptBindingV1> attempt_binding(const BoundObservationV1& bound,
                                                                            const Digest32& target_digest,
                                                                            const Digest32& recovery_digest) {
    const auto& observed = bound.observed;
    // A path for the private parent exists even when the directory does not, so the path is no
    // proof. The binding also records the directory's identity, which only a retained parent can
    // supply.
    if (!observed.root.private_parent) {
        return refuse("catalog attempt binding", "ready binding requires retained mutation parent");
    }
    const auto facts = QOV_TRY(bound.target.facts());
    auto durable = QOV_TRY(path::durable::DurablePathV1::from_live(observed.private_parent_path));
    using messages::CheckedCatalogRootKind;
    return catalog::classifier::CatalogAttemptBindingV1{
        std::move(durable),
        observed.root.private_parent->fact.identity,
        target_digest,
        recovery_digest,
        facts.git_directory_target ? CheckedCatalogRootKind::GitDirectory : CheckedCatalogRootKind::WorkspaceRoot,
        observed.profile,
    };
}

// Repeats the whole observation and compares it with the bound one, so a call costs about as much
// as observing the target again.
CheckedResult<void> revalidate_bound_observation(const BoundObservationV1& bound) {
    return FilesystemPreCatalogProvider::for_target(bound.target).revalidate_bound_target(bound.target, bound.observed);
}

CheckedResult<void> revalidate_just_observed(const BoundObservationV1& bound) {
    return FilesystemPreCatalogProvider::for_target(bound.target).revalidate_just_observed_target(bound.target,
                                                                                                  bound.observed);
}

namespace bound {

CheckedResult<BoundObservationV1> inspect_bound_catalog_target(const CatalogLeaseTargetWitnessV1& target) {
    return FilesystemPreCatalogProvider::for_target(target).inspect_bound_catalog_target(target);
}

CheckedResult<BoundObservationV1> inspect_proven_catalog_target(const CatalogLeaseTargetWitnessV1& target) {
    return FilesystemPreCatalogProvider::for_target(target).inspect_proven_catalog_target(target);
}

// expected_fresh has to be the `fresh` member of the ready digests; another digest of the same
// observation would be refused as a change.
CheckedResult<void> revalidate_ready_observation(const CatalogLeaseTargetWitnessV1& target, const Observed& retained,
                                                 const Digest32& expected_fresh) {
    return FilesystemPreCatalogProvider::for_target(target).revalidate_ready_observation(target, retained,
                                                                                         expected_fresh);
}

// For a caller that needs the lease and the retained roots matched without paying for a new
// observation.
CheckedResult<void> revalidate_lease_root_binding(const CatalogLeaseTargetWitnessV1& target, const Observed& retained) {
    return FilesystemPreCatalogProvider::for_target(target).revalidate_lease_root_binding(target, retained);
}

// Can succeed only while the private parent is absent. observe_workspace expects that directory to
// exist, so this concerns Git-directory targets.
CheckedResult<void> revalidate_missing_observation(const CatalogLeaseTargetWitnessV1& target, const Observed& retained,
                                                   const Digest32& expected_missing) {
    return FilesystemPreCatalogProvider::for_target(target).revalidate_missing_observation(target, retained,
                                                                                           expected_missing);
}

}  // namespace bound

}  // namespace qov_core::checked_artifact::pre_catalog::provider::observation
