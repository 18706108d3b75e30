#pragma once

// Workspaces whose managed parents a bootstrap creates.
//
// `ManagedWorkspace`: a plain directory with its `.qov` and, beside it, a sealed catalog-final
// laid out by hand holding the admitted action's directory: the action of digest 32 x 0x11
// (managed_intent_fixture's) creates its components below `.qov`. Enough for the action
// namespace, which needs an action directory and managed parents retained over the real file
// system, but no catalog.
//
// `BootstrapWorkspace`: a real workspace (a repository's worktree) under its runtime lease, whose
// checked catalog is created by the catalog's own bootstrap and retained completed; the merge
// start's plan is preflighted by the owner over the provider, and its action directory admitted
// in that catalog-final. The provider runs over exactly what production hands it.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../pre_catalog/catalog_layout.hpp"
#include "../records/managed_intent_fixture.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "checked_artifact/bootstrap/managed/provider.hpp"
#include "checked_artifact/pre_catalog/provider/managed_mutation.hpp"
#include "checked_artifact/catalog_namespace/action_namespace.hpp"
#include "checked_artifact/coordinator/schedule.hpp"
#include "operation/operation_services.hpp"
#include "support/temp_dir.hpp"

namespace managed_layout {

namespace fsys = std::filesystem;
namespace cns = qov_core::checked_artifact::catalog_namespace;
namespace mutation = qov_core::checked_artifact::pre_catalog::provider::namespace_mutation;
namespace managed_mutation = qov_core::checked_artifact::pre_catalog::provider::managed_mutation;
namespace retained = qov_core::checked_artifact::pre_catalog::provider::retained;
namespace pre = qov_core::checked_artifact::pre_catalog;
namespace slots = qov_core::checked_artifact::protocol::slots;
namespace records = qov_core::checked_artifact::records;
namespace managed = qov_core::checked_artifact::bootstrap::managed;
namespace runtime = qov_core::checked_artifact::bootstrap::runtime;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::CheckedPathComponentMode;
using qov_core::checked_artifact::capability::CheckedResult;
using qov_core::checked_artifact::capability::HostPlatform;
using qov_core::checked_artifact::capability::durable_identity::DurableObjectIdentityV1;
using qov_core::checked_artifact::capability::path::AsciiComponent;
using qov_core::checked_artifact::capability::path::CanonicalComponent;
using qov_core::filesystem::FsDirectory;
using RetainedParent = std::shared_ptr<const managed_mutation::RetainedManagedParentV1>;

// `name` bound to the facts of `parent`.
inline CanonicalComponent bind_child(const FsDirectory& parent, std::string_view name) {
    return managed_mutation::bind_child_component(parent, name).value();
}

// The names under `directory`, recursively, with each file's bytes; directories end in "/".
inline std::map<std::string, std::string> tree(const qov_core::filesystem::FileSystem& fs, const fsys::path& directory) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fsys::recursive_directory_iterator(directory)) {
        const auto name = fsys::relative(entry.path(), directory).string();
        if (entry.is_directory()) {
            out[name + "/"] = "";
        } else {
            const auto bytes = fs.read(entry.path()).value();
            out[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return out;
}

// The workspace `ws` with its `.qov`, and beside it a sealed catalog-final holding the directory
// of the action admitted for one schedule row per count (managed_intent_fixture::admitted_for).
struct ManagedWorkspace {
    using Intent = records::ManagedParentBootstrapIntentV1;

    explicit ManagedWorkspace(std::vector<std::uint64_t> counts = {1})
        : admitted(managed_intent_fixture::admitted_for(counts)) {
        fsys::create_directories(root / ".qov");
        catalog_layout::complete_catalog(*fs, catalog, catalog_layout::bootstrap_record(), true);
        catalog_layout::action_directory(action, admitted.reservation);
        admitted.directory_identity = catalog_layout::directory_identity(*fs, action);
    }

    const cns::Digest32& reservation_digest() const { return admitted.reservation.reservation_digest; }
    const slots::ActionDigestV1 action_digest() const { return {admitted.reservation.action_digest}; }

    mutation::RetainedActionNamespaceV1 retain_action() const {
        return mutation::retain_action_namespace(fs->open_directory(catalog).value(), action_name,
                                                 admitted.directory_identity, reservation_digest())
            .value();
    }

    // A namespace whose handle is bound to the reservation digest, as the provider builds it.
    cns::ActionNamespace make_namespace(cns::RawNamespaceBackend* backend = nullptr) const {
        return cns::ActionNamespace(retain_action(), {admitted, reservation_digest()}, backend);
    }

    // The directory `path` ("a/b") leads to below the workspace root, retained as the provider
    // retains a managed parent.
    RetainedParent retain_parent(std::string_view path) const {
        const auto components = catalog_layout::managed_path(path);
        return std::make_shared<const managed_mutation::RetainedManagedParentV1>(
            managed_mutation::retain_managed_prefix(catalog_layout::retained_target(*fs, root), components,
                                                    components.size(), reservation_digest())
                .value());
    }

    // The first generation of schedule row `row`, below the live `.qov`.
    Intent first_intent(std::size_t row = 0) const {
        auto f = managed_intent_fixture::row_fields(admitted, row);
        const auto qov = retain_parent(".qov");
        f.parent_identity = qov->parent_identity().identity;
        f.parent_mode = qov->parent_mode();
        f.parent_path = *records::durable_path_of(qov->components());
        return Intent::from_fields(std::move(f)).value();
    }

    // What the namespace needs about the intent's current component, which `parent` holds.
    cns::BootstrapComponentSlots component_slots(const Intent& intent,
                                                 const managed_mutation::RetainedManagedParentV1& parent) const {
        const auto& f = intent.fields();
        const auto& current = f.components[f.cursor];
        const auto ordinal = current.global_component_ordinal;
        const auto binding = reservation_digest();
        return cns::BootstrapComponentSlots{
            .parent_components = parent.components(),
            .parent_identity = parent.parent_identity().identity,
            .staging_name = current.staging_name,
            .final_name = current.install_name,
            .retirement_row = cns::action_destination(
                action_digest(), binding,
                slots::ActionSlotV1::indexed(slots::IndexedSlotKindV1::RetiredBootstrapMarker, ordinal)),
            .install = {current.install_name, binding},
            .binding = {admitted.reservation.action_digest, binding, binding},
            .global_ordinal = ordinal,
            .bootstrap_ordinal = f.bootstrap_ordinal,
        };
    }

    // The staging directory of the intent's current component inside `parent_path`, holding the
    // marker the component must carry.
    fsys::path stage(const Intent& intent, const fsys::path& parent_path) const {
        const auto& current = intent.fields().components[intent.fields().cursor];
        const auto staging = parent_path / current.staging_name.text();
        fsys::create_directory(staging);
        catalog_layout::write(staging / std::string(records::ownership_marker_name),
                              records::OwnershipMarkerV1::for_current_component(intent).value().encode_canonical());
        return staging;
    }

    // The names under `directory`, recursively, with each file's bytes: what a crash may leave.
    std::map<std::string, std::string> tree(const fsys::path& directory) const {
        return managed_layout::tree(*fs, directory);
    }

    qov_test::TempDir tmp;
    std::shared_ptr<qov_test::FaultyFileSystem> fs = qov_test::FaultyFileSystem::on_admitted_volume();
    records::AdmittedActionV1 admitted;
    fsys::path root = tmp / "ws";
    fsys::path catalog = tmp / "catalog-final";
    std::string action_name = catalog_layout::action_directory_name({admitted.reservation.action_digest});
    fsys::path action = catalog / action_name;
};

// A merge start's managed parents as the coordinator hands them to the provider, in the worktree
// `root` of a repository with one commit: the runtime lease of the workspace is taken, its catalog
// created and retained completed, the plan preflighted by the owner over the provider on the fresh
// `.qov` (no `merge`, no `stash`), the reservation derived from it, its action directory admitted
// in catalog-final, and the plan bound. Holds the lease for its whole life; it never moves, since
// the catalog's proof of the lease points into it.
struct BootstrapWorkspace {
    explicit BootstrapWorkspace(fsys::path worktree) : root(std::move(worktree)) {
        auto services = qov_core::operation::OperationServices::native();
        services.fs = fs;
        lease = runtime::try_acquire_workspace_runtime_in(services, root).value();
        catalog.emplace(qov_core::checked_artifact::catalog::bootstrap::recover_or_create(
                            qov_core::checked_artifact::catalog_lease::CatalogLeaseTargetWitnessV1::workspace_lease(*lease))
                            .value());
        provider.emplace(*catalog);
        for (const auto& entry : fsys::directory_iterator(qov())) catalog_entries.insert(entry.path().filename().string());

        namespace coordinator = qov_core::checked_artifact::coordinator;
        const auto action = coordinator::identity::CheckedManagedActionV1::for_merge_start("ws_test").value();
        managed::ManagedParentBootstrapOwnerV1 owner(*provider, provider->instance());
        auto plan = owner.preflight_checked(action).value();
        auto reservation = coordinator::schedule::derive_new_reservation(action.request, &plan).value().value();
        action_path = catalog_final() / catalog_layout::action_directory_name({reservation.action_digest});
        catalog_layout::action_directory(action_path, reservation);
        records::AdmittedActionV1 admitted{reservation, catalog_layout::directory_identity(*fs, action_path)};
        std::vector<managed::BoundManagedParentPlanRowV1> rows;
        for (std::size_t k = 0; k < plan.rows.size(); ++k) {
            const auto& r = reservation.schedule.rows[k];
            rows.push_back({plan.rows[k], r.first_ordinal, r.end_ordinal, r.first_component, r.end_component, r.index});
        }
        bound.emplace(managed::BoundManagedParentPlanV1{
            std::move(admitted), std::move(plan), std::move(rows),
            managed::ManagedParentProviderBindingV1::try_new(provider->instance()).value()});
    }
    BootstrapWorkspace(const BootstrapWorkspace&) = delete;
    BootstrapWorkspace& operator=(const BootstrapWorkspace&) = delete;

    const records::AdmittedActionV1& admitted() const { return bound->admitted; }
    fsys::path qov() const { return root / ".qov"; }
    fsys::path catalog_final() const { return qov() / qov_core::checked_artifact::catalog_names::catalog_final; }

    // The namespace the provider builds for the admitted action.
    cns::ActionNamespace make_namespace() const {
        return cns::ActionNamespace(catalog->retain_action_namespace(admitted()).value(),
                                    {admitted(), admitted().reservation.reservation_digest});
    }

    // What the bootstrap made in `.qov`: everything but the runtime lease's and the catalog's own
    // entries.
    std::map<std::string, std::string> managed_tree() const {
        std::map<std::string, std::string> out;
        for (auto& [name, bytes] : tree(*fs, qov())) {
            if (!catalog_entries.contains(fsys::path(name).begin()->string())) out[".qov/" + name] = bytes;
        }
        return out;
    }

    // The managed entries of `.qov` and the whole of catalog-final, the action directory with it.
    std::map<std::string, std::string> state() const {
        auto out = managed_tree();
        for (auto& [name, bytes] : tree(*fs, catalog_final())) out["catalog-final/" + name] = bytes;
        return out;
    }

    std::shared_ptr<qov_test::FaultyFileSystem> fs = qov_test::FaultyFileSystem::on_admitted_volume();
    fsys::path root;
    std::optional<runtime::WorkspaceRuntimeLease> lease;
    std::optional<pre::OpaqueRetainedCatalogV1> catalog;
    std::optional<managed::RetainedManagedParentProviderV1> provider;
    std::set<std::string> catalog_entries;  // of `.qov`, before the bootstrap ran
    fsys::path action_path;
    std::optional<managed::BoundManagedParentPlanV1> bound;
};

}  // namespace managed_layout
