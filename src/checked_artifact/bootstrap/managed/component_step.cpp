// One step of a managed-parent intent: the install or the marker retirement of its current
// component. Each step first looks at what the disk already holds and does only what is missing:
//
//   phase            on disk for the current component               the step
//   install          nothing                                         stage, write marker, rename
//   install          staging, empty or with a partial marker         rewrite the marker, rename
//   install          staging holding exactly the marker              rename
//   install          final name holding exactly the marker           observe only
//   retire markers   marker inside the installed component           move it to the retirement row
//   retire markers   marker already in the retirement row            observe only
//
// and then returns the successor generation the observation proves.

#include "checked_artifact/bootstrap/managed/provider.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "checked_artifact/records/managed_bootstrap_successor.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

namespace {

namespace cns = catalog_namespace;
namespace interior = pre_catalog::provider::interior;
namespace managed_mutation = pre_catalog::provider::managed_mutation;
using capability::CheckedFsError;
using capability::HostPlatform;
using filesystem::FsDirectory;
using records::ManagedParentBootstrapIntentV1;
using records::OwnershipMarkerV1;

// These three facts cover all refusals but the one for an unscheduled ordinal, which carries its
// own fact text in the table.
constexpr std::string_view provider_fact = "managed-parent provider";
constexpr std::string_view namespace_fact = "action namespace";
constexpr std::string_view component_fact = "managed component";

// Every Ambiguous refusal of the step, with its fact.
enum class Refusal : std::uint8_t {
    // The value of each enumerator is its row in refusal_texts: this one is 0 and reads the first
    // row, StagedNotExact is 13 and reads the last. A new refusal has to go to the same position
    // in both lists.
    NoCurrentComponent,
    CannotIssueMarker,
    CompleteMidDrive,
    EvidenceDoesNotClose,
    ParentBinding,
    RowNotScheduled,
    ComponentNotScheduled,
    NoRetainedParent,
    OrdinalNotScheduled,
    StagingNotDirectory,
    MarkerNotRegularFile,
    StagingNotExact,
    StagedNotDirectory,
    StagedNotExact,
};

struct RefusalText {
    std::string_view fact;
    std::string_view detail;
};

constexpr RefusalText refusal_texts[] = {
    {provider_fact, "managed intent has no current component"},
    {provider_fact, "managed install intent cannot issue its marker"},
    {provider_fact, "managed intent is complete mid-drive"},
    {provider_fact, "managed evidence does not close the current component"},
    {namespace_fact, "managed parent is not bound to the admitted reservation"},
    {namespace_fact, "bootstrap row is not scheduled"},
    {namespace_fact, "bootstrap component is not scheduled"},
    {namespace_fact, "no managed parent is retained"},
    {"bootstrap target", "component ordinal is not scheduled"},
    {component_fact, "resident managed staging row is not a canonical directory"},
    {component_fact, "staged ownership marker is not a canonical regular file"},
    {component_fact, "managed staging interior is not the exact ownership marker"},
    {component_fact, "staged managed component is not a canonical directory"},
    {component_fact, "staged managed component interior is not the exact ownership marker"},
};
// Proves only that the counts agree, 14 rows for a last value of 13; the order of the rows has to
// be kept by hand.
static_assert(std::size(refusal_texts) == static_cast<std::size_t>(Refusal::StagedNotExact) + 1);

// Returning the bare unexpected lets functions with different result types use the same refusal.
std::unexpected<CheckedFsError> refuse(Refusal refusal) {
    const auto& text = refusal_texts[static_cast<std::size_t>(refusal)];
    return std::unexpected(CheckedFsError::ambiguous(text.fact, text.detail));
}

std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

// Whether `name` exists in `directory`, of any kind; none when it is absent.
CheckedResult<std::optional<filesystem::FsMetadata>> look_up(const FsDirectory& directory, std::string_view name,
                                                             std::string_view operation) {
    auto metadata = directory.entry_metadata(name);
    if (metadata) return std::optional<filesystem::FsMetadata>(std::move(*metadata));
    // Only NotFound counts as absence. Any other failure is passed on as an error, because reading
    // it as "absent" would send the step on to create or rename something on a false premise.
    if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return std::optional<filesystem::FsMetadata>();
    return io(operation, metadata.error());
}

// Staging is written and later compared with a marker derived here from the same intent, so both
// sides expect the same bytes.
CheckedResult<OwnershipMarkerV1> current_marker(const ManagedParentBootstrapIntentV1& intent) {
    auto marker = OwnershipMarkerV1::for_current_component(intent);
    if (!marker) return refuse(Refusal::CannotIssueMarker);
    return std::move(*marker);
}

// Makes the staging directory hold exactly the marker, creating it when absent.
CheckedResult<void> prepare_staging(const FsDirectory& parent, std::string_view staging,
                                    const ManagedParentBootstrapIntentV1& intent) {
    // The marker comes first, so an intent that cannot issue one is refused before a directory is
    // created for it.
    const auto marker = QOV_TRY(current_marker(intent));
    const auto& fs = *parent.file_system();
    const auto resident = QOV_TRY(look_up(parent, staging, "observe managed staging row"));
    if (resident && resident->kind != filesystem::FsKind::Directory) return refuse(Refusal::StagingNotDirectory);
    const bool created = !resident;
    if (created) {
        if (auto made = fs.create_directory_at(parent, staging); !made) {
            return io("create managed staging no-replace", made.error());
        }
    }
    const auto directory = fs.open_directory_at(parent, staging);
    if (!directory) return io("open managed staging no-follow", directory.error());

    // A staging directory that is already exact is left untouched. Otherwise an empty one gets a
    // new marker file, while one with, say, 40 of 100 marker bytes has that file emptied and
    // written again in full.
    if (!QOV_TRY(interior::observe_managed_component_interior(*directory, marker)).is_exact()) {
        const auto name = records::ownership_marker_name;
        const auto existing = QOV_TRY(look_up(*directory, name, "observe managed ownership marker"));
        // Something else under the marker's name, such as a directory, is refused and not
        // replaced.
        if (existing && existing->kind != filesystem::FsKind::File) return refuse(Refusal::MarkerNotRegularFile);
        auto file = existing ? fs.open_file_for_write_at(*directory, name) : fs.create_file_at(*directory, name);
        if (!file) return io("open managed ownership marker", file.error());
        if (existing) {
            // Writing 100 bytes over 120 old ones would leave the last 20 old bytes behind the new
            // marker, so the file is emptied first.
            if (auto truncated = fs.set_len(*file, 0); !truncated) {
                return io("truncate managed ownership marker", truncated.error());
            }
        }
        if (auto written = fs.write_all(*file, marker.encode_canonical()); !written) {
            return io("write managed ownership marker", written.error());
        }
        // Content is flushed first, then the directory entry that names it. Both come before the
        // rename in install_step, so that a crash after the rename does not leave a final name
        // whose marker was still unwritten.
        if (auto flushed = fs.sync_file(*file); !flushed) return io("flush managed ownership marker", flushed.error());
        if (auto flushed = fs.sync_directory_at(*directory); !flushed) {
            return io("flush managed staging interior", flushed.error());
        }
        // Rewriting the marker removes nothing else from the directory. A foreign entry beside it
        // therefore survives the write and is caught by this second observation.
        if (!QOV_TRY(interior::observe_managed_component_interior(*directory, marker)).is_exact()) {
            return refuse(Refusal::StagingNotExact);
        }
    }
    // The new name is durable only once its parent is flushed.
    if (created) {
        if (auto flushed = fs.sync_directory_at(parent); !flushed) {
            return io("flush managed staging creation", flushed.error());
        }
    }
    return {};
}

CheckedResult<records::InstalledManagedComponentV1> install_step(cns::ActionNamespace& ns,
                                                                 const cns::RetainedManagedParentV1& parent,
                                                                 const ManagedParentBootstrapIntentV1& intent,
                                                                 const cns::BootstrapComponentSlots& slots,
                                                                 bool installed) {
    const auto& binding = ns.handle().binding;
    // `installed` is what advance_one saw under the final name before it touched staging. When it
    // is true, an earlier run already got past the rename, and only the evidence below is left to
    // collect.
    if (!installed) {
        const auto marker = QOV_TRY(current_marker(intent));
        if (!ns.holds_managed_parent()) return refuse(Refusal::NoRetainedParent);
        const auto& directory = parent.parent();
        const auto& staging = slots.staging_name.text();
        // Staging is looked up, opened and compared again here, so the rename rests on what is on
        // disk now and not on prepare_staging having succeeded.
        const auto staged = QOV_TRY(look_up(directory, staging, "observe staged component"));
        if (!staged || staged->kind != filesystem::FsKind::Directory) return refuse(Refusal::StagedNotDirectory);
        const auto opened = directory.file_system()->open_directory_at(directory, staging);
        if (!opened) return io("open staged component no-follow", opened.error());
        // The identity is read from the open handle, not by name, so it belongs to the same
        // directory whose interior is compared next.
        const auto fact = QOV_TRY(HostPlatform::dir_identity(*opened));
        if (!QOV_TRY(interior::observe_managed_component_interior(*opened, marker)).is_exact()) {
            return refuse(Refusal::StagedNotExact);
        }
        // The source is named by its parent's path and identity together with its own name and
        // identity. The last argument is true for this directory and false for the marker file in
        // retire_step.
        const auto source = QOV_TRY(ns.retain_managed_source(parent.components(), parent.parent_identity().identity,
                                                             slots.staging_name, fact.identity,
                                                             pre_catalog::provider::retained::encode_identity(fact),
                                                             true));
        // The evidence is observed again below, as after a crash that followed the rename.
        QOV_TRY(ns.install_bootstrap_component(source, intent, slots));
    }
    // Both the fresh install and the resumed one arrive here, so the evidence has the same form
    // whether or not this call did the rename.
    const auto request = QOV_TRY(cns::ManagedInstallRequestV1::bind(binding, ns.admitted(), intent, slots));
    // The slots carry the binding the namespace had when advance_one built them; it is validated
    // against the handle's binding before anything is observed through the namespace.
    QOV_TRY(ns.validate_operation(binding, slots.binding));
    const auto* managed = QOV_TRY(cns::HostActionNamespaceV1::managed(ns, binding));
    // The proof is the component found under its final name, compared with the marker of the bound
    // request, not the return value of the rename.
    const auto seen = QOV_TRY(managed->observe_installed(slots.final_name.text(), request.marker));
    auto observation = QOV_TRY(cns::HostActionNamespaceV1::installed(ns, request, seen));
    return ns.installed_evidence(intent, request.binding, std::move(observation));
}

CheckedResult<records::RetiredManagedMarkerV1> retire_step(cns::ActionNamespace& ns,
                                                           const cns::RetainedManagedParentV1& parent,
                                                           const ManagedParentBootstrapIntentV1& intent,
                                                           const cns::BootstrapComponentSlots& slots) {
    const auto& binding = ns.handle().binding;
    const auto& row = slots.retirement_row.name.text();
    // An occupied retirement row means the marker was moved by an earlier run, so the move is
    // skipped and only observed. Without this check a resumed step would look for the marker in a
    // component that no longer holds it.
    if (!ns.directory().row_is_resident(row)) {
        if (!ns.holds_managed_parent()) return refuse(Refusal::NoRetainedParent);
        const auto& name = slots.final_name.text();
        const auto component = QOV_TRY(parent.open_installed(name));
        const auto identity = QOV_TRY(HostPlatform::dir_identity(component)).identity;
        // The path leads to the installed component, where install_step passes the path of the
        // parent: the marker to be moved lies one level deeper than the staging directory did.
        auto path = QOV_TRY(parent.installed_path(name)).components();
        const auto reopened = QOV_TRY(parent.open_installed(name));
        // The marker is read through a second handle on the component; its identity and encoded
        // identity are moved into the source below.
        auto marker = QOV_TRY(managed_mutation::observe_marker(reopened, "retain managed ownership marker"));
        const auto source = QOV_TRY(ns.retain_managed_source(
            std::move(path), identity, capability::path::AsciiComponent::parse(records::ownership_marker_name).value(),
            std::move(marker.identity), std::move(marker.encoded_identity), false));
        // Unlike the install, the move itself yields the evidence, so this branch returns directly
        // and the code below serves only the resumed case.
        return ns.retire_bootstrap_marker(source, intent, slots);
    }
    const auto request = QOV_TRY(cns::ManagedMarkerRetirementRequestV1::bind(binding, ns.admitted(), intent, slots));
    QOV_TRY(ns.validate_operation(binding, slots.binding));
    const auto* managed = QOV_TRY(cns::HostActionNamespaceV1::managed(ns, binding));
    // Takes both the component's final name and the retirement row, as the evidence concerns a
    // marker that has left the one for the other.
    const auto seen = QOV_TRY(managed->observe_retired_marker(ns.directory(), slots.final_name.text(), row));
    auto observation = QOV_TRY(cns::HostActionNamespaceV1::retired_marker(ns, request, seen));
    return ns.retired_marker_evidence(intent, request.binding, std::move(observation));
}

}  // namespace

// Performs one step for the component at the cursor and returns the next intent; the intent passed
// in stays unchanged. Names and slots are computed from the plan, the intent and the reservation,
// so a repeated call with the same input looks in the same places and finds what an interrupted
// one left.
CheckedResult<ManagedParentBootstrapIntentV1> RetainedManagedParentProviderV1::advance_one(
    cns::ActionNamespace& ns, const BoundManagedParentPlanV1& plan, const BoundManagedParentPlanRowV1& row,
    const ManagedParentBootstrapIntentV1& intent) const {
    const auto& f = intent.fields();
    // The cursor is zero-based: with three components 2 is the last valid value and 3 is refused.
    // The check also guards the indexing further down.
    if (f.cursor >= f.components.size()) return refuse(Refusal::NoCurrentComponent);
    QOV_TRY(catalog_.revalidate());

    const auto& reservation = plan.admitted.reservation;
    // The retained prefix ends at the directory that holds the current component. For a/b/c/d with
    // a/b existing, cursor 0 retains two levels to work on c, and cursor 1 retains three, a/b/c,
    // to work on d. It is shared because the namespace is given the same object below.
    const auto parent = std::make_shared<const cns::RetainedManagedParentV1>(
        QOV_TRY(managed_mutation::retain_managed_prefix(target(), row.row.declared_components,
                                                        row.row.existing_depth + f.cursor,
                                                        reservation.reservation_digest)));
    const auto& current = f.components[f.cursor];
    const auto final_name = current.install_name;
    // An entry of any kind counts as resident here. Whether it really is the expected component is
    // decided later, when install_step observes it.
    const auto resident = QOV_TRY(look_up(parent->parent(), final_name.text(), "observe installed component"));

    // The ordinal counts through the whole action, not just this row: a row starting at 3 with the
    // cursor at 1 gives 4. The staging name and the retirement row both depend on it.
    const std::uint64_t ordinal = row.first_component + f.cursor;
    const auto staging = records::managed_staging_name({reservation.action_digest}, ordinal);
    // Staging is prepared only while the final name is free and the phase is install; in the other
    // cases a new staging directory would have no rename to consume it.
    if (!resident && f.phase == records::ManagedBootstrapPhase::InstallComponents) {
        // A staging name that cannot be formed is refused below, before anything is created.
        if (staging) QOV_TRY(prepare_staging(parent->parent(), staging->text(), intent));
    }

    if (parent->reservation_digest() != ns.directory().reservation_digest()) return refuse(Refusal::ParentBinding);
    if (!staging) return refuse(Refusal::OrdinalNotScheduled);
    const auto& schedule = ns.admitted().reservation.schedule;
    if (row.schedule_row >= schedule.rows.size()) return refuse(Refusal::RowNotScheduled);
    const auto& scheduled = schedule.rows[row.schedule_row];
    // The range is half-open: a row from 3 to 5 admits ordinals 3 and 4. The digests tie the plan
    // to the reservation the namespace admitted, so matching ordinals from another action are not
    // enough.
    if (ordinal < scheduled.first_component || ordinal >= scheduled.end_component ||
        reservation.action_digest != ns.admitted().reservation.action_digest ||
        reservation.reservation_digest != ns.admitted().reservation.reservation_digest) {
        return refuse(Refusal::ComponentNotScheduled);
    }

    const auto k = static_cast<std::uint8_t>(ordinal);
    const auto& handle = ns.handle().binding;
    const cns::BootstrapComponentSlots slots{
        .parent_components = parent->components(),
        .parent_identity = parent->parent_identity().identity,
        .staging_name = *staging,
        .final_name = final_name,
        .retirement_row = cns::action_destination(
            {reservation.action_digest}, handle,
            protocol::slots::ActionSlotV1::indexed(protocol::slots::IndexedSlotKindV1::RetiredBootstrapMarker, k)),
        .install = {final_name, parent->reservation_digest()},
        .binding = ns.binding(),
        .global_ordinal = k,
        .bootstrap_ordinal = row.schedule_row,
    };
    // This has to precede the switch: both steps refuse to change anything unless the namespace
    // holds a managed parent, and both ask it for that parent when they observe.
    ns.place_managed_parent(parent, parent->reservation_digest());

    switch (f.phase) {
    case records::ManagedBootstrapPhase::InstallComponents: {
        // `resident` dates from before the staging work, so it tells whether the component was
        // installed when this call began.
        const auto evidence = QOV_TRY(install_step(ns, *parent, intent, slots, resident.has_value()));
        // No successor is formed when the evidence does not fit the intent; the disk may have
        // advanced by then, and a later call starts from what it finds there.
        auto successor = records::successor_after_component(intent, evidence);
        if (!successor) return refuse(Refusal::EvidenceDoesNotClose);
        return std::move(*successor);
    }
    case records::ManagedBootstrapPhase::RetireMarkers: {
        const auto evidence = QOV_TRY(retire_step(ns, *parent, intent, slots));
        auto successor = records::successor_after_marker_retirement(intent, evidence);
        if (!successor) return refuse(Refusal::EvidenceDoesNotClose);
        return std::move(*successor);
    }
    // A phase without a step of its own is refused while the cursor still points at a component,
    // instead of being taken for success.
    default:
        return refuse(Refusal::CompleteMidDrive);
    }
}

}  // namespace qov_core::checked_artifact::bootstrap::managed
