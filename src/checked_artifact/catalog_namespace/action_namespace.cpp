/*
 * Moves files and directories through an admitted action's namespace, one edge at a time, and
 * turns what is observed afterwards into evidence. A source is first retained here; the caller
 * gets a description of it and must present that again for the edge, where it is compared with the
 * one kept. Install and retirement requests are bound to the intent, the slots and the handle,
 * then checked before and after the backend acts. The host backend keeps its working state in the
 * namespace, so its operations depend on a source, and for managed edges a parent, having been
 * placed there first.
 */
#include "checked_artifact/catalog_namespace/action_namespace.hpp"

#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "checked_artifact/catalog_namespace/evidence.hpp"
#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/records/managed_bootstrap_successor.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::catalog_namespace {

namespace {

namespace mutation = pre_catalog::provider::namespace_mutation;
namespace managed_mutation = pre_catalog::provider::managed_mutation;
namespace publication = pre_catalog::provider::publication;
using capability::HostPlatform;
using records::ManagedParentBootstrapIntentV1;

constexpr std::string_view namespace_fact = "action namespace";
constexpr std::string_view component_fact = "managed component";
constexpr std::string_view install_label = "install managed component";
constexpr std::string_view retire_label = "retire managed ownership marker";

// Every Ambiguous refusal of the namespace, with its fact.
enum class Refusal : std::uint8_t {
    // The value of each member is its row in `refusal_texts`, so members are numbered from zero
    // without gaps and a new one needs its text at the same position.
    CapabilityBinding,
    ActionSourceRole,
    GenerationSlots,
    NoRetainedSource,
    NotRetainedSource,
    DestinationBinding,
    NoCurrentComponent,
    InvalidOrdinal,
    SlotsMismatch,
    CannotIssueMarker,
    MarkerIdMissing,
    MarkerIdentityMissing,
    InstalledIdentityMissing,
    InstalledModeMissing,
    InstalledPathMissing,
    NoManagedParent,
    RequestBinding,
    ParentBinding,
    ParentMoved,
    NoManagedSource,
    NotManagedSource,
    InstallDestination,
    InstallObservationBinding,
    InstallChangedRoot,
    InstallNotExact,
    SourceRole,
    InstallChangedIdentity,
    RetirementDestination,
    MarkerChanged,
    RetiredMarkerUnbound,
    RetirementObservationBinding,
    MarkerParentChanged,
    MarkerSourceRole,
    MarkerFactsChanged,
    InstallEvidenceBinding,
    RetirementEvidenceBinding,
    InstallDoesNotClose,
    RetirementDoesNotClose,
};

struct RefusalText {
    std::string_view fact;
    std::string_view detail;
};

// Rows are found by position alone. `CapabilityBinding` is 0 and takes the first row,
// `RetirementDoesNotClose` is 37 and takes the last.
constexpr RefusalText refusal_texts[] = {
    {namespace_fact, "namespace capability binding mismatch"},
    {namespace_fact, "action namespace source role mismatch"},
    {namespace_fact, "bootstrap generation slots do not belong to the admitted action"},
    {namespace_fact, "namespace edge has no retained source capability"},
    {namespace_fact, "namespace source is not the capability this backend retained"},
    {namespace_fact, "namespace destination is not bound to the admitted reservation"},
    {namespace_fact, "managed intent has no current component"},
    {namespace_fact, "managed component ordinal is invalid"},
    {namespace_fact, "managed intent and namespace slots do not match"},
    {namespace_fact, "managed install intent cannot issue its marker"},
    {namespace_fact, "managed marker identity is missing"},
    {namespace_fact, "managed marker object identity is missing"},
    {namespace_fact, "managed installed identity is missing"},
    {namespace_fact, "managed installed mode is missing"},
    {namespace_fact, "managed installed path is missing"},
    {namespace_fact, "managed operation has no retained managed parent"},
    {namespace_fact, "managed request is not bound to the admitted reservation"},
    {component_fact, "managed parent binding does not match the admitted reservation"},
    {component_fact, "retained managed parent is no longer the named managed parent"},
    {namespace_fact, "managed edge has no retained source capability"},
    {namespace_fact, "managed source is not the capability this backend retained"},
    {namespace_fact, "managed install destination is not the component's final name"},
    {namespace_fact, "managed install observation binding mismatch"},
    {namespace_fact, "managed install observation changed root"},
    {namespace_fact, "managed install observation is not exact"},
    {namespace_fact, "namespace source role mismatch"},
    {namespace_fact, "managed install changed the retained directory identity"},
    {namespace_fact, "managed marker destination is not the scheduled retirement row"},
    {retire_label, "retained ownership marker changed before the edge"},
    {namespace_fact, "retired ownership marker does not bind to the intent"},
    {namespace_fact, "managed marker retirement observation binding mismatch"},
    {namespace_fact, "bootstrap marker parent changed"},
    {namespace_fact, "bootstrap marker source role mismatch"},
    {namespace_fact, "managed marker retained facts changed"},
    {"managed component evidence", "operation observation binding mismatch"},
    {"retired marker evidence", "operation observation binding mismatch"},
    {namespace_fact, "managed install observation does not close intent"},
    {namespace_fact, "managed retirement observation does not close intent"},
};
// Catches a missing or surplus row, but not two rows in the wrong order. The count is taken from
// the last member, so `RetirementDoesNotClose` has to stay last.
static_assert(std::size(refusal_texts) == static_cast<std::size_t>(Refusal::RetirementDoesNotClose) + 1);

std::unexpected<CheckedFsError> refuse(Refusal refusal) {
    const auto& text = refusal_texts[static_cast<std::size_t>(refusal)];
    return std::unexpected(CheckedFsError::ambiguous(text.fact, text.detail));
}

// The size test must come first, because `std::equal` reads as many elements of `path` as the
// prefix has. A path also begins with itself, so callers that need a child compare the length as
// well.
bool begins_with(std::span<const CanonicalComponent> path, std::span<const CanonicalComponent> prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Proves that the handle, the admitted action, the intent and the slots all speak of the same
// component, then gathers what later steps compare against. Both kinds of request are built on it
// and differ in the phase they demand.
CheckedResult<ManagedBindingV1> bind_current_component(records::ManagedBootstrapPhase phase,
                                                       const Digest32& handle_binding,
                                                       const records::AdmittedActionV1& admitted,
                                                       const ManagedParentBootstrapIntentV1& intent,
                                                       const BootstrapComponentSlots& slots) {
    const auto& f = intent.fields();
    // A cursor equal to the number of components means that none is left. The test also guards the
    // index below and the one in the retirement request.
    if (f.cursor >= f.components.size()) return refuse(Refusal::NoCurrentComponent);
    // Ordinals 0 to 7 are accepted; 8 is the first refused.
    if (slots.global_ordinal > 7) return refuse(Refusal::InvalidOrdinal);
    const auto& current = f.components[f.cursor];
    const auto& reservation = admitted.reservation;
    // One refusal covers every mismatch. The phase is part of it, so an intent still installing
    // components cannot be used to retire a marker, nor the other way round.
    const bool matches = handle_binding == slots.binding.handle_binding && intent.matches_reservation(admitted) &&
                         f.phase == phase && slots.binding.action_digest == reservation.action_digest &&
                         slots.binding.reservation_digest == reservation.reservation_digest &&
                         current.global_component_ordinal == slots.global_ordinal &&
                         current.staging_name == slots.staging_name && current.install_name == slots.final_name &&
                         intent.matches_component_parent(f.cursor, slots.parent_identity, slots.parent_components);
    if (!matches) return refuse(Refusal::SlotsMismatch);
    return ManagedBindingV1{
        .parent_components = slots.parent_components,
        .staging_name = slots.staging_name,
        .final_name = slots.final_name,
        .retirement_row_name = slots.retirement_row.name,
        .parent_identity = slots.parent_identity,
        .handle_binding = handle_binding,
        .action_digest = slots.binding.action_digest,
        .reservation_digest = slots.binding.reservation_digest,
        .intent_id = intent.intent_id(),
        .bootstrap_ordinal = slots.bootstrap_ordinal,
        .global_ordinal = slots.global_ordinal,
    };
}

std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

}  // namespace

// Lets callers elsewhere refuse under the same fact as the namespace itself.
CheckedFsError binding_error(std::string_view detail) { return CheckedFsError::ambiguous(namespace_fact, detail); }

// The name depends on both the slot and the action digest. The binding travels with it so that the
// backend can tell whether the destination belongs to the handle its source was retained under.
ActionDestinationV1 action_destination(const protocol::slots::ActionDigestV1& action, const Digest32& binding,
                                       const protocol::slots::ActionSlotV1& slot) {
    // Slot names are ASCII by construction.
    return {AsciiComponent::parse(slot.name(action)).value(), binding};
}

// ---- requests

CheckedResult<ManagedInstallRequestV1> ManagedInstallRequestV1::bind(const Digest32& handle_binding,
                                                                     const records::AdmittedActionV1& admitted,
                                                                     const ManagedParentBootstrapIntentV1& intent,
                                                                     const BootstrapComponentSlots& slots) {
    auto binding = QOV_TRY(
        bind_current_component(records::ManagedBootstrapPhase::InstallComponents, handle_binding, admitted, intent, slots));
    // The marker is derived from the intent rather than supplied by the caller. After the install,
    // the marker read back from disk has to equal this one.
    auto marker = records::OwnershipMarkerV1::for_current_component(intent);
    if (!marker) return refuse(Refusal::CannotIssueMarker);
    return ManagedInstallRequestV1{std::move(binding), std::move(*marker)};
}

CheckedResult<ManagedMarkerRetirementRequestV1> ManagedMarkerRetirementRequestV1::bind(
    const Digest32& handle_binding, const records::AdmittedActionV1& admitted, const ManagedParentBootstrapIntentV1& intent,
    const BootstrapComponentSlots& slots) {
    auto binding = QOV_TRY(
        bind_current_component(records::ManagedBootstrapPhase::RetireMarkers, handle_binding, admitted, intent, slots));
    // The cursor is in range here, since `bind_current_component` has already refused one that is
    // not.
    const auto& current = intent.fields().components[intent.fields().cursor];
    // Retirement relies on facts recorded when the component was installed. Each has its own
    // refusal, and together the five tests make the dereferences below valid.
    if (!current.marker_id) return refuse(Refusal::MarkerIdMissing);
    if (!current.marker_identity) return refuse(Refusal::MarkerIdentityMissing);
    if (!current.installed_identity) return refuse(Refusal::InstalledIdentityMissing);
    if (!current.installed_mode) return refuse(Refusal::InstalledModeMissing);
    if (!current.installed_path) return refuse(Refusal::InstalledPathMissing);
    // The intent goes into the request as well, because the retired marker is later read and bound
    // against it.
    return ManagedMarkerRetirementRequestV1{std::move(binding),           intent,
                                            *current.marker_id,           *current.marker_identity,
                                            *current.installed_identity, *current.installed_mode,
                                            *current.installed_path};
}

// ---- the namespace

ActionNamespace::ActionNamespace(RetainedActionNamespaceV1 directory, ActionNamespaceHandleV1 handle,
                                 RawNamespaceBackend* backend)
    : directory_(std::move(directory)), handle_(std::move(handle)), backend_(backend) {
    // One host backend serves every namespace that brings none of its own; its operations take the
    // namespace as an argument and keep retained sources there. A backend passed in is only
    // pointed to, so it must outlive the namespace.
    static HostActionNamespaceV1 host;
    if (backend_ == nullptr) backend_ = &host;
}

// Action, reservation and handle digests identify this namespace together; a request must carry
// all three.
BindingTripleV1 ActionNamespace::binding() const {
    return {handle_.admitted.reservation.action_digest, handle_.admitted.reservation.reservation_digest,
            handle_.binding};
}

// Compares the digests first and touches the directory only if they agree. The directory is then
// checked against the identity and reservation it was admitted with, not merely against its own
// earlier state.
CheckedResult<void> ActionNamespace::validate_operation(const Digest32& source_binding,
                                                        const BindingTripleV1& request) const {
    if (request != binding() || source_binding != handle_.binding) return refuse(Refusal::CapabilityBinding);
    return directory_.revalidate(handle_.admitted.directory_identity, handle_.admitted.reservation.reservation_digest);
}

// Observes the row as a regular file and keeps the observed object for the edge. Only one such
// source is held at a time, so retaining another replaces it. The returned copy grants nothing by
// itself: `execute` compares it with the one kept here.
CheckedResult<RetainedSourceV1> ActionNamespace::retain_scheduled_source(std::string_view row) {
    const auto kind = mutation::NamespaceRecordKind::from_code(mutation::NamespaceRecordKind::scheduled_source_code);
    auto object = QOV_TRY(directory_.observe_regular_file(row, *kind, "action namespace source"));
    RetainedSourceV1 source{
        .directory_path = directory_.path_identity().components(),
        .directory_identity = directory_.identity(),
        .name = QOV_TRY(AsciiComponent::parse(row)),
        .identity = object.identity,
        .encoded_identity = object.encoded_identity,
        .is_directory = false,
        .binding = handle_.binding,
    };
    source_ = SlotSource{source, std::move(object)};
    return source;
}

// Besides the binding, the source must lie directly in this namespace's directory, be a file and
// bear the row name the caller expects at this step.
CheckedResult<void> ActionNamespace::validate_action_source(const RetainedSourceV1& source,
                                                            const BindingTripleV1& request,
                                                            std::string_view expected_row) const {
    QOV_TRY(validate_operation(source.binding, request));
    if (source.directory_identity != directory_.identity() || source.name.text() != expected_row || source.is_directory) {
        return refuse(Refusal::ActionSourceRole);
    }
    return {};
}

CheckedResult<void> ActionNamespace::validate_generation_slots(const BootstrapGenerationSlots& slots) const {
    if (slots.binding != binding()) return refuse(Refusal::GenerationSlots);
    return {};
}

// Placing a parent also drops any managed source retained under the previous one, so a source can
// never be used with a parent it was not retained for.
void ActionNamespace::place_managed_parent(std::shared_ptr<const RetainedManagedParentV1> parent,
                                           const Digest32& binding) {
    managed_ = RetainedManagedV1{std::move(parent), binding, std::nullopt};
}

// The binding is taken from the placed parent, not from the caller, so a parent has to be placed
// first. A second call replaces the source kept by the first.
CheckedResult<RetainedSourceV1> ActionNamespace::retain_managed_source(
    std::vector<CanonicalComponent> directory_path, DurableObjectIdentityV1 directory_identity, AsciiComponent name,
    DurableObjectIdentityV1 identity, Bytes encoded_identity, bool is_directory) {
    if (!managed_) return refuse(Refusal::NoManagedParent);
    RetainedSourceV1 source{
        .directory_path = std::move(directory_path),
        .directory_identity = std::move(directory_identity),
        .name = std::move(name),
        .identity = std::move(identity),
        .encoded_identity = std::move(encoded_identity),
        .is_directory = is_directory,
        .binding = managed_->binding,
    };
    managed_->source = source;
    return source;
}

// Gives up the managed source for a single use and checks that the caller means the same object.
// The name is checked against what the step expects, the identity against what was retained.
CheckedResult<RetainedSourceV1> ActionNamespace::take_managed_source(const RetainedSourceV1& given,
                                                                     std::string_view expected_name,
                                                                     bool is_directory) {
    if (!managed_) return refuse(Refusal::NoManagedParent);
    if (!managed_->source) return refuse(Refusal::NoManagedSource);
    // The source is consumed before the comparison, so a refused attempt uses it up too and it
    // must be retained again. Moving out of an optional leaves it engaged, which is why the reset
    // is needed.
    RetainedSourceV1 taken = std::move(*managed_->source);
    managed_->source.reset();
    if (given.name.text() != expected_name || given.identity != taken.identity || given.binding != handle_.binding ||
        given.is_directory != is_directory || taken.is_directory != is_directory) {
        return refuse(Refusal::NotManagedSource);
    }
    return taken;
}

// Request, capability and source role are all checked before the backend changes anything. What
// comes back is checked again, since a backend may be supplied from outside.
CheckedResult<records::InstalledManagedComponentV1> ActionNamespace::install_bootstrap_component(
    const RetainedSourceV1& staged, const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlots& slots) {
    const auto request = QOV_TRY(ManagedInstallRequestV1::bind(handle_.binding, handle_.admitted, intent, slots));
    QOV_TRY(validate_operation(staged.binding, slots.binding));
    // The staged object must be a directory under the scheduled staging name, in the parent the
    // slots were issued for.
    if (staged.directory_identity != slots.parent_identity || staged.directory_path != slots.parent_components ||
        staged.name != slots.staging_name || !staged.is_directory) {
        return refuse(Refusal::SourceRole);
    }
    auto observation = QOV_TRY(backend_->install_managed_component(*this, staged, slots.install, request));
    auto evidence = QOV_TRY(installed_evidence(intent, request.binding, std::move(observation)));
    // Installing gives the staged directory its final name and leaves its identity alone, so
    // another identity means that a different directory now stands there.
    if (evidence.installed_identity != staged.identity) return refuse(Refusal::InstallChangedIdentity);
    return evidence;
}

// Unlike a staged component, the marker lies inside the installed component, one level below the
// slots' parent. Its directory path is therefore compared with the parent's path plus one
// component.
CheckedResult<records::RetiredManagedMarkerV1> ActionNamespace::retire_bootstrap_marker(
    const RetainedSourceV1& marker, const ManagedParentBootstrapIntentV1& intent, const BootstrapComponentSlots& slots) {
    const auto request =
        QOV_TRY(ManagedMarkerRetirementRequestV1::bind(handle_.binding, handle_.admitted, intent, slots));
    QOV_TRY(validate_operation(marker.binding, slots.binding));
    const auto& path = marker.directory_path;
    if (!begins_with(path, slots.parent_components)) return refuse(Refusal::MarkerParentChanged);
    const auto& current = intent.fields().components[intent.fields().cursor];
    // With a parent path of two components, the marker's directory must have exactly three: the
    // same two, then the component's install name with the parent's identity recorded on it.
    if (path.size() != slots.parent_components.size() + 1 || path.back().name() != current.install_name ||
        path.back().parent_identity() != slots.parent_identity || marker.name.text() != records::ownership_marker_name ||
        marker.is_directory) {
        return refuse(Refusal::MarkerSourceRole);
    }
    // The intent records the installed path in its durable form, so the live path is converted
    // before the two are compared. A path that cannot be converted is refused along with one that
    // differs.
    const auto durable = records::durable_path_of(path);
    if (marker.identity != request.marker_identity || marker.directory_identity != request.installed_identity ||
        !durable || *durable != request.installed_path) {
        return refuse(Refusal::MarkerFactsChanged);
    }
    auto observation = QOV_TRY(backend_->retire_managed_marker(*this, marker, slots.retirement_row, request));
    return retired_marker_evidence(intent, request.binding, std::move(observation));
}

CheckedResult<records::InstalledManagedComponentV1> ActionNamespace::installed_evidence(
    const ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& request,
    ManagedInstallObservationV1 observation) const {
    // The observation must repeat the whole binding of the request, so an answer to another
    // request cannot pass as evidence for this one.
    if (observation.binding.handle_binding != handle_.binding || observation.binding != request) {
        return refuse(Refusal::InstallEvidenceBinding);
    }
    auto built = evidence::installed(std::move(observation));
    // The successor is derived again by the provider; here it only proves the evidence.
    if (!records::successor_after_component(intent, built)) return refuse(Refusal::InstallDoesNotClose);
    return built;
}

// Mirrors `installed_evidence`: the binding is compared first, then the evidence has to yield a
// successor of the intent, here for the retirement of a marker.
CheckedResult<records::RetiredManagedMarkerV1> ActionNamespace::retired_marker_evidence(
    const ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& request,
    ManagedInstallObservationV1 observation) const {
    if (observation.binding.handle_binding != handle_.binding || observation.binding != request) {
        return refuse(Refusal::RetirementEvidenceBinding);
    }
    auto built = evidence::retired_marker(std::move(observation));
    if (!records::successor_after_marker_retirement(intent, built)) return refuse(Refusal::RetirementDoesNotClose);
    return built;
}

// ---- the host backend

CheckedResult<void> HostActionNamespaceV1::execute(ActionNamespace& ns, SlotEdge edge, const RetainedSourceV1& source,
                                                   const ActionDestinationV1& destination) {
    // An edge needs a source kept by `retain_scheduled_source`. The description given must agree
    // with it in name and identity, and with the namespace's directory in identity and path.
    if (!ns.source_) return refuse(Refusal::NoRetainedSource);
    const auto& held = ns.source_->source;
    if (source.name != held.name || source.identity != held.identity ||
        source.directory_identity != ns.directory_.identity() ||
        source.directory_path != ns.directory_.path_identity().components() || source.is_directory) {
        return refuse(Refusal::NotRetainedSource);
    }
    if (destination.binding != held.binding) return refuse(Refusal::DestinationBinding);
    const auto kind = mutation::NamespaceRecordKind::from_code(mutation::NamespaceRecordKind::scheduled_source_code);
    // The edge runs on the name and object kept in the namespace, not on those the caller passed
    // in.
    QOV_TRY(ns.directory_.execute_edge(edge == SlotEdge::Retire, held.name.text(), destination.name.text(),
                                       ns.source_->object, *kind));
    // Cleared only after success, so a failed edge leaves the source retained. The managed
    // operations differ: they give theirs up before acting.
    ns.source_.reset();
    return {};
}

// Returns the placed parent once its name and its handle are both proved. The pointer is borrowed
// from the namespace and must not be used after another parent is placed.
CheckedResult<const RetainedManagedParentV1*> HostActionNamespaceV1::managed(const ActionNamespace& ns,
                                                                            const Digest32& binding) {
    if (!ns.managed_) return refuse(Refusal::NoManagedParent);
    // The digest must match both the one the parent was placed with and the handle's own; each
    // mismatch has its own refusal.
    if (binding != ns.managed_->binding) return refuse(Refusal::RequestBinding);
    if (binding != ns.handle_.binding) return refuse(Refusal::ParentBinding);
    const auto& parent = *ns.managed_->parent;
    const auto& fs = *parent.enclosure().file_system();
    // Opening the name again from the enclosing directory shows what it leads to now. An open
    // handle alone would not reveal that the parent had been renamed and another directory put in
    // its place.
    const auto reopened = fs.open_directory_at(parent.enclosure(), parent.parent_name().text());
    if (!reopened) return io("reopen named managed parent", reopened.error());
    const auto named = QOV_TRY(HostPlatform::dir_identity(*reopened));
    const auto held = QOV_TRY(HostPlatform::dir_identity(parent.parent()));
    const auto& retained = parent.parent_identity().identity;
    // Both the directory found by name and the one held open must still have the identity recorded
    // when the parent was retained.
    if (named.identity != retained || held.identity != retained) {
        return refuse(Refusal::ParentMoved);
    }
    return &parent;
}

// Turns what was seen on disk into the observation the namespace expects, after checking it
// against the request.
CheckedResult<ManagedInstallObservationV1> HostActionNamespaceV1::installed(
    const ActionNamespace& ns, const ManagedInstallRequestV1& request, const ManagedComponentObservationV1& observation) {
    const auto& binding = request.binding;
    // The marker is decoded from the bytes observed, and an undecodable one is refused in the same
    // way as a different one.
    const auto marker = records::OwnershipMarkerV1::decode_record(observation.marker.content);
    if (ns.handle_.binding != binding.handle_binding || !marker || *marker != request.marker) {
        return refuse(Refusal::InstallObservationBinding);
    }
    const auto& path = observation.installed_path.components();
    if (!begins_with(path, binding.parent_components)) return refuse(Refusal::InstallChangedRoot);
    // The installed path must be the parent's path plus the final name: for a parent of two
    // components, exactly three. Both observed identities must also share the parent identity's
    // profile.
    if (path.size() != binding.parent_components.size() + 1 || path.back().name() != binding.final_name ||
        path.back().parent_identity() != binding.parent_identity ||
        !observation.marker.identity.same_profile(binding.parent_identity) ||
        !observation.installed.identity.same_profile(binding.parent_identity)) {
        return refuse(Refusal::InstallNotExact);
    }
    return ManagedInstallObservationV1{binding,
                                       *marker,
                                       path,
                                       observation.marker.identity,
                                       observation.installed.identity,
                                       observation.parent_mode};
}

CheckedResult<ManagedInstallObservationV1> HostActionNamespaceV1::retired_marker(
    const ActionNamespace& ns, const ManagedMarkerRetirementRequestV1& request,
    const ManagedComponentObservationV1& observation) {
    // A retirement request holds no marker to compare with, so the observed bytes are read and
    // bound to the intent's component at the cursor instead.
    protocol::bounded::CursorSource source(observation.marker.content);
    auto marker = records::read_and_bind_ownership_marker(source, request.intent, request.intent.fields().cursor);
    if (!marker) return refuse(Refusal::RetiredMarkerUnbound);
    if (ns.handle_.binding != request.binding.handle_binding) return refuse(Refusal::RetirementObservationBinding);
    return ManagedInstallObservationV1{request.binding,
                                       std::move(*marker),
                                       observation.installed_path.components(),
                                       observation.marker.identity,
                                       observation.installed.identity,
                                       observation.parent_mode};
}

CheckedResult<ManagedInstallObservationV1> HostActionNamespaceV1::install_managed_component(
    ActionNamespace& ns, const RetainedSourceV1& staged, const InstallDestinationV1& destination,
    const ManagedInstallRequestV1& request) {
    const auto& binding = request.binding;
    if (destination.final_name != binding.final_name) return refuse(Refusal::InstallDestination);
    // Checked before the source is taken, so a wrong destination binding or a moved parent does
    // not use it up.
    QOV_TRY(managed(ns, destination.parent_binding));
    const auto source = QOV_TRY(ns.take_managed_source(staged, binding.staging_name.text(), true));
    // The parent is proved a second time, now under the request's own binding, right before its
    // directory is used.
    const auto* parent = QOV_TRY(managed(ns, binding.handle_binding));
    const auto& directory = parent->parent();
    // An existing entry under the final name stops the install before publication begins.
    QOV_TRY(managed_mutation::require_absent_in(directory, binding.final_name.text(), install_label));

    // The publication is told which directory to expect, by encoded identity, and which marker
    // belongs to it.
    const publication::PublicationSource published{
        publication::PublicationSource::ManagedComponent{source.encoded_identity, request.marker}};
    // Staging and final names are entries of the same parent directory, so that directory serves
    // as both source and destination.
    QOV_TRY(publication::publish_verified_no_replace(directory, binding.staging_name.text(), directory,
                                                     binding.final_name.text(), published,
                                                     {publication::PublicationDestination::Unchecked{}}, install_label));
    // The parent is flushed before the result is observed. Otherwise evidence could be issued for
    // a change of name that a crash might still undo.
    if (auto flushed = directory.file_system()->sync_directory_at(directory); !flushed) {
        return io("flush managed component install", flushed.error());
    }
    // The result is read back from the parent by its final name, so the evidence rests on what is
    // there and not on what was requested.
    const auto observation = QOV_TRY(parent->observe_installed(binding.final_name.text(), request.marker));
    return installed(ns, request, observation);
}

CheckedResult<ManagedInstallObservationV1> HostActionNamespaceV1::retire_managed_marker(
    ActionNamespace& ns, const RetainedSourceV1& marker, const ActionDestinationV1& destination,
    const ManagedMarkerRetirementRequestV1& request) {
    const auto& binding = request.binding;
    if (destination.name != binding.retirement_row_name) return refuse(Refusal::RetirementDestination);
    // As in the install, the destination is proved before the source is taken and the parent is
    // proved again afterwards.
    QOV_TRY(managed(ns, destination.binding));
    const auto source = QOV_TRY(ns.take_managed_source(marker, records::ownership_marker_name, false));
    const auto* parent = QOV_TRY(managed(ns, binding.handle_binding));
    // The component is opened through the parent just proved, by its final name, and the marker is
    // then looked up inside it.
    const auto component = QOV_TRY(parent->open_installed(binding.final_name.text()));

    const auto& action = ns.directory_.directory();
    const auto& row = binding.retirement_row_name.text();
    // The marker moves out of the component into the action directory, so the retirement row must
    // be free there first.
    QOV_TRY(managed_mutation::require_absent_in(action, row, retire_label));
    // The marker is observed once more right before it moves. Its identity, plain and encoded,
    // must still be the one retained, or it stays where it is.
    const auto observed = QOV_TRY(managed_mutation::observe_marker(component, retire_label));
    if (observed.identity != source.identity || observed.encoded_identity != source.encoded_identity) {
        return refuse(Refusal::MarkerChanged);
    }

    // Identity and content both come from the observation just made, so the publication is held to
    // exactly those bytes.
    const publication::PublicationSource published{
        publication::PublicationSource::RegularFile{observed.encoded_identity, observed.content}};
    QOV_TRY(publication::publish_verified_no_replace(component, records::ownership_marker_name, action, row, published,
                                                     {publication::PublicationDestination::Unchecked{}}, retire_label));
    const auto& fs = *component.file_system();
    // The move changes two directories, and flushing one does not make the other durable. The
    // component loses an entry and the action directory gains one, so both are flushed before the
    // result is observed.
    if (auto flushed = fs.sync_directory_at(component); !flushed) {
        return io("flush managed marker retirement", flushed.error());
    }
    if (auto flushed = fs.sync_directory_at(action); !flushed) {
        return io("flush managed marker retirement row", flushed.error());
    }
    // The retired marker is now read from its row in the action directory, while the component is
    // still observed through the parent.
    const auto observation = QOV_TRY(parent->observe_retired_marker(ns.directory_, binding.final_name.text(), row));
    return retired_marker(ns, request, observation);
}

}  // namespace qov_core::checked_artifact::catalog_namespace
