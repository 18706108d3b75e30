#pragma once

// A workspace whose managed parents a bootstrap creates, beside a sealed catalog-final holding the
// admitted action's directory: the action of digest 32 x 0x11 (managed_intent_fixture's) creates
// its components below the workspace's `.qov`.
//
// `HostManagedParent` retains a directory of a managed path over the real file system, opened
// without following links, with the facts of the directory that holds it, and observes installed
// components and retired markers exactly: the operations the action namespace's managed edges ask
// of a retained managed parent.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../capability/pre_catalog/catalog_layout.hpp"
#include "../records/managed_intent_fixture.hpp"
#include "checked_artifact/capability/pre_catalog/provider/interior.hpp"
#include "checked_artifact/bootstrap/managed/provider.hpp"
#include "checked_artifact/catalog_namespace/action_namespace.hpp"
#include "checked_artifact/coordinator/schedule.hpp"
#include "support/temp_dir.hpp"

namespace managed_layout {

namespace fsys = std::filesystem;
namespace cns = qov_core::checked_artifact::catalog_namespace;
namespace mutation = qov_core::checked_artifact::capability::pre_catalog::provider::namespace_mutation;
namespace interior = qov_core::checked_artifact::capability::pre_catalog::provider::interior;
namespace retained = qov_core::checked_artifact::capability::pre_catalog::provider::retained;
namespace slots = qov_core::checked_artifact::protocol::slots;
namespace records = qov_core::checked_artifact::records;
namespace managed = qov_core::checked_artifact::bootstrap::managed;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::CheckedPathComponentMode;
using qov_core::checked_artifact::capability::CheckedResult;
using qov_core::checked_artifact::capability::HostPlatform;
using qov_core::checked_artifact::capability::durable_identity::DurableObjectIdentityV1;
using qov_core::checked_artifact::capability::path::AsciiComponent;
using qov_core::checked_artifact::capability::path::CanonicalComponent;
using qov_core::filesystem::FsDirectory;

inline std::unexpected<CheckedFsError> managed_error(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous("managed component", detail));
}

// `name` bound to the facts of `parent`.
inline CanonicalComponent bind_child(const FsDirectory& parent, std::string_view name) {
    auto fact = HostPlatform::dir_identity(parent).value();
    return CanonicalComponent::try_bound(AsciiComponent::parse(name).value(), HostPlatform::parent_mode(parent).value(),
                                         std::move(fact.identity), std::move(fact.invocation),
                                         HostPlatform::rename_domain(parent).value())
        .value();
}

class HostManagedParent final : public cns::RetainedManagedParentV1 {
public:
    // The directory `names` leads to below `root`.
    static std::shared_ptr<HostManagedParent> retain(const qov_core::filesystem::FileSystem& fs, const fsys::path& root,
                                                     const std::vector<std::string>& names,
                                                     const cns::Digest32& reservation_digest) {
        return try_retain(fs, root, names, reservation_digest).value();
    }

    static CheckedResult<std::shared_ptr<HostManagedParent>> try_retain(const qov_core::filesystem::FileSystem& fs,
                                                                        const fsys::path& root,
                                                                        const std::vector<std::string>& names,
                                                                        const cns::Digest32& reservation_digest) {
        auto self = std::shared_ptr<HostManagedParent>(new HostManagedParent);
        auto opened = fs.open_directory(root);
        if (!opened) return std::unexpected(CheckedFsError::io("retain managed parent root", opened.error()));
        FsDirectory current = std::move(*opened);
        for (std::size_t k = 0; k < names.size(); ++k) {
            self->components_.push_back(bind_child(current, names[k]));
            auto next = fs.open_directory_at(current, names[k]);
            if (!next) return std::unexpected(CheckedFsError::io("open managed parent", next.error()));
            if (k + 1 == names.size()) self->enclosure_.emplace(std::move(current));
            current = std::move(*next);
        }
        self->parent_.emplace(std::move(current));
        self->name_ = AsciiComponent::parse(names.back()).value();
        self->identity_ = HostPlatform::dir_identity(*self->parent_).value().identity;
        self->mode_ = HostPlatform::parent_mode(*self->parent_).value();
        self->reservation_digest_ = reservation_digest;
        return self;
    }

    const AsciiComponent& parent_name() const override { return name_; }
    const std::vector<CanonicalComponent>& components() const override { return components_; }
    const FsDirectory& enclosure() const override { return *enclosure_; }
    const FsDirectory& parent() const override { return *parent_; }
    const DurableObjectIdentityV1& parent_identity() const override { return identity_; }
    CheckedPathComponentMode parent_mode() const override { return mode_; }
    const cns::Digest32& reservation_digest() const override { return reservation_digest_; }

    CheckedResult<FsDirectory> open_installed(std::string_view name) const override {
        const auto metadata = parent_->entry_metadata(name);
        if (!metadata) return std::unexpected(CheckedFsError::io("observe installed component", metadata.error()));
        if (metadata->kind != qov_core::filesystem::FsKind::Directory) {
            return managed_error("installed managed component is not a canonical directory");
        }
        auto opened = parent_->file_system()->open_directory_at(*parent_, name);
        if (!opened) return std::unexpected(CheckedFsError::io("open installed component no-follow", opened.error()));
        return std::move(*opened);
    }

    CheckedResult<cns::ManagedComponentObservationV1> observe_installed(std::string_view name,
                                                                        const records::OwnershipMarkerV1& marker) const override {
        const auto component = QOV_TRY(open_installed(name));
        auto identity = QOV_TRY(HostPlatform::dir_identity(component)).identity;
        const auto seen = QOV_TRY(interior::observe_managed_component_interior(component, marker));
        if (!seen.is_exact()) return managed_error("installed managed component interior is not the exact ownership marker");
        auto file = QOV_TRY(observe_marker(component, "observe installed ownership marker"));
        return cns::ManagedComponentObservationV1{QOV_TRY(installed_path(name)), std::move(identity), std::move(file), mode_};
    }

    CheckedResult<cns::ManagedComponentObservationV1> observe_retired_marker(const mutation::RetainedActionNamespaceV1& action,
                                                                             std::string_view name,
                                                                             std::string_view retired) const override {
        auto row = QOV_TRY(action.observe_regular_file(retired, mutation::NamespaceRecordKind::from_code(7).value(),
                                                       "observe retired ownership marker"));
        const auto component = QOV_TRY(open_installed(name));
        auto identity = QOV_TRY(HostPlatform::dir_identity(component)).identity;
        return cns::ManagedComponentObservationV1{
            QOV_TRY(installed_path(name)), std::move(identity),
            cns::ManagedFileV1{std::move(row.identity), std::move(row.encoded_identity), std::move(row.content)}, mode_};
    }

    CheckedResult<void> require_absent_in(const FsDirectory& directory, std::string_view name,
                                          std::string_view label) const override {
        const auto occupant = directory.entry_metadata(name);
        if (occupant) return std::unexpected(CheckedFsError::ambiguous(label, "managed destination row is already occupied"));
        if (occupant.error().kind != qov_core::filesystem::IoErrorKind::NotFound) {
            return std::unexpected(CheckedFsError::io("observe managed destination", occupant.error()));
        }
        return {};
    }

    CheckedResult<cns::ManagedFileV1> observe_marker(const FsDirectory& component, std::string_view label) const override {
        const auto& fs = *component.file_system();
        const auto metadata = component.entry_metadata(records::ownership_marker_name);
        if (!metadata) return std::unexpected(CheckedFsError::io("observe managed object", metadata.error()));
        if (metadata->kind != qov_core::filesystem::FsKind::File) {
            return std::unexpected(CheckedFsError::ambiguous(label, "managed object is not a canonical regular file"));
        }
        const auto file = fs.open_file_at(component, records::ownership_marker_name);
        if (!file) return std::unexpected(CheckedFsError::io("open managed object no-follow", file.error()));
        auto fact = QOV_TRY(HostPlatform::file_identity(*file));
        auto bytes = fs.read_all(*file);
        if (!bytes) return std::unexpected(CheckedFsError::io("read managed object", bytes.error()));
        if (bytes->size() > records::OwnershipMarkerV1::bound) {
            return std::unexpected(CheckedFsError::ambiguous(label, "managed object exceeds its frozen record bound"));
        }
        auto encoded = retained::encode_identity(fact);
        return cns::ManagedFileV1{std::move(fact.identity), std::move(encoded), std::move(*bytes)};
    }

    CheckedResult<std::vector<CanonicalComponent>> installed_path(std::string_view name) const override {
        auto path = components_;
        path.push_back(bind_child(*parent_, name));
        return path;
    }

private:
    HostManagedParent() = default;

    AsciiComponent name_ = AsciiComponent::parse("x").value();
    std::vector<CanonicalComponent> components_;
    std::optional<FsDirectory> enclosure_;
    std::optional<FsDirectory> parent_;
    DurableObjectIdentityV1 identity_ = catalog_records_fixture::linux_identity();
    CheckedPathComponentMode mode_{};
    cns::Digest32 reservation_digest_{};
};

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

    // The directory `names` leads to below the workspace root.
    std::shared_ptr<HostManagedParent> retain_parent(const std::vector<std::string>& names) const {
        return HostManagedParent::retain(*fs, root, names, reservation_digest());
    }

    // The first generation of schedule row `row`, below the live `.qov`.
    Intent first_intent(std::size_t row = 0) const {
        auto f = managed_intent_fixture::row_fields(admitted, row);
        const auto qov = retain_parent({".qov"});
        f.parent_identity = qov->parent_identity();
        f.parent_mode = qov->parent_mode();
        f.parent_path = *records::durable_path_of(qov->components());
        return Intent::from_fields(std::move(f)).value();
    }

    // What the namespace needs about the intent's current component, which `parent` holds.
    cns::BootstrapComponentSlots component_slots(const Intent& intent, const HostManagedParent& parent) const {
        const auto& f = intent.fields();
        const auto& current = f.components[f.cursor];
        const auto ordinal = current.global_component_ordinal;
        const auto binding = reservation_digest();
        return cns::BootstrapComponentSlots{
            .parent_components = parent.components(),
            .parent_identity = parent.parent_identity(),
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
        std::map<std::string, std::string> out;
        for (const auto& entry : fsys::recursive_directory_iterator(directory)) {
            const auto name = fsys::relative(entry.path(), directory).string();
            if (entry.is_directory()) {
                out[name + "/"] = "";
            } else {
                const auto bytes = fs->read(entry.path()).value();
                out[name] = std::string(bytes.begin(), bytes.end());
            }
        }
        return out;
    }

    qov_test::TempDir tmp;
    std::shared_ptr<qov_test::FaultyFileSystem> fs = qov_test::FaultyFileSystem::on_admitted_volume();
    records::AdmittedActionV1 admitted;
    fsys::path root = tmp / "ws";
    fsys::path catalog = tmp / "catalog-final";
    std::string action_name = catalog_layout::action_directory_name({admitted.reservation.action_digest});
    fsys::path action = catalog / action_name;
};

// The retained catalog as the provider sees it, over a workspace root and a catalog-final laid
// out by the test: managed paths are walked from the root without following links.
class HostManagedCatalog final : public managed::OpaqueRetainedCatalogV1 {
public:
    HostManagedCatalog(std::shared_ptr<const qov_core::filesystem::FileSystem> fs, fsys::path root, fsys::path catalog)
        : fs_(std::move(fs)), root_(std::move(root)), catalog_(std::move(catalog)) {}

    CheckedResult<void> revalidate() const override { return {}; }

    CheckedResult<std::vector<managed::ManagedPrefixRowV1>> observe_managed_prefix(
        std::span<const AsciiComponent> components) const override {
        std::vector<managed::ManagedPrefixRowV1> rows;
        auto opened = fs_->open_directory(root_);
        if (!opened) return std::unexpected(CheckedFsError::io("retain managed parent root", opened.error()));
        FsDirectory current = std::move(*opened);
        std::vector<CanonicalComponent> path;
        for (const auto& component : components) {
            const auto metadata = current.entry_metadata(component.text());
            if (!metadata && metadata.error().kind == qov_core::filesystem::IoErrorKind::NotFound) break;
            if (!metadata) return std::unexpected(CheckedFsError::io("observe managed parent prefix", metadata.error()));
            if (metadata->kind != qov_core::filesystem::FsKind::Directory) {
                return managed_error("managed parent prefix component is not a canonical directory");
            }
            path.push_back(bind_child(current, component.text()));
            auto next = fs_->open_directory_at(current, component.text());
            if (!next) return std::unexpected(CheckedFsError::io("open managed parent prefix", next.error()));
            current = std::move(*next);
            rows.push_back({path, QOV_TRY(HostPlatform::dir_identity(current)).identity,
                            QOV_TRY(HostPlatform::parent_mode(current))});
        }
        return rows;
    }

    CheckedResult<std::shared_ptr<const cns::RetainedManagedParentV1>> retain_managed_prefix(
        std::span<const AsciiComponent> components, std::uint64_t depth, const cns::Digest32& reservation_digest) const override {
        std::vector<std::string> names;
        for (std::uint64_t k = 0; k < depth && k < components.size(); ++k) names.push_back(components[k].text());
        return QOV_TRY(HostManagedParent::try_retain(*fs_, root_, names, parents_bound_to.value_or(reservation_digest)));
    }

    CheckedResult<mutation::RetainedActionNamespaceV1> retain_action_namespace(
        const records::AdmittedActionV1& admitted) const override {
        auto directory = fs_->open_directory(catalog_);
        if (!directory) return std::unexpected(CheckedFsError::io("retain completed catalog", directory.error()));
        return mutation::retain_action_namespace(*directory,
                                                 catalog_layout::action_directory_name({admitted.reservation.action_digest}),
                                                 admitted.directory_identity, admitted.reservation.reservation_digest);
    }

    // Set: parents are retained bound to this digest, whatever is asked.
    std::optional<cns::Digest32> parents_bound_to;

private:
    std::shared_ptr<const qov_core::filesystem::FileSystem> fs_;
    fsys::path root_;
    fsys::path catalog_;
};

// A merge start's managed parents as the coordinator hands them to the provider: the workspace's
// fresh `.qov` (no `merge`, no `stash`), the plan preflighted by the owner over the provider, the
// reservation derived from it, its action directory admitted in a sealed catalog-final, and the
// bound plan.
struct BootstrapWorkspace {
    BootstrapWorkspace() {
        fsys::create_directories(root / ".qov");
        catalog_layout::complete_catalog(*fs, catalog, catalog_layout::bootstrap_record(), true);
        namespace coordinator = qov_core::checked_artifact::coordinator;
        const auto action = coordinator::identity::CheckedManagedActionV1::for_merge_start("ws_test").value();
        managed::ManagedParentBootstrapOwnerV1 owner(provider, instance);
        auto plan = owner.preflight_checked(action).value();
        auto reservation = coordinator::schedule::derive_new_reservation(action.request, &plan).value().value();
        action_path = catalog / catalog_layout::action_directory_name({reservation.action_digest});
        catalog_layout::action_directory(action_path, reservation);
        records::AdmittedActionV1 admitted{reservation, catalog_layout::directory_identity(*fs, action_path)};
        std::vector<managed::BoundManagedParentPlanRowV1> rows;
        for (std::size_t k = 0; k < plan.rows.size(); ++k) {
            const auto& r = reservation.schedule.rows[k];
            rows.push_back({plan.rows[k], r.first_ordinal, r.end_ordinal, r.first_component, r.end_component, r.index});
        }
        bound.emplace(managed::BoundManagedParentPlanV1{
            std::move(admitted), std::move(plan), std::move(rows),
            managed::ManagedParentProviderBindingV1::try_new(instance).value()});
    }

    const records::AdmittedActionV1& admitted() const { return bound->admitted; }

    // The names and bytes of the workspace and of the action directory.
    std::map<std::string, std::string> state() const {
        auto out = tree(root);
        for (auto& [name, bytes] : tree(action_path)) out["action/" + name] = bytes;
        return out;
    }

    std::map<std::string, std::string> tree(const fsys::path& directory) const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fsys::recursive_directory_iterator(directory)) {
            const auto name = fsys::relative(entry.path(), directory).string();
            if (entry.is_directory()) {
                out[name + "/"] = "";
            } else {
                const auto bytes = fs->read(entry.path()).value();
                out[name] = std::string(bytes.begin(), bytes.end());
            }
        }
        return out;
    }

    qov_test::TempDir tmp;
    std::shared_ptr<qov_test::FaultyFileSystem> fs = qov_test::FaultyFileSystem::on_admitted_volume();
    fsys::path root = tmp / "ws";
    fsys::path catalog = tmp / "catalog-final";
    fsys::path action_path;
    HostManagedCatalog host{fs, root, catalog};
    cns::Digest32 instance = catalog_layout::filled(0x42);
    managed::RetainedManagedParentProviderV1 provider{host, instance};
    std::optional<managed::BoundManagedParentPlanV1> bound;
};

}  // namespace managed_layout
