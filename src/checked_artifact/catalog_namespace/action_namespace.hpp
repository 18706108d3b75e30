#pragma once

// The only door through which a managed-parent bootstrap changes the filesystem for the steps its
// intent records. Three kinds of edges, each one rename that never replaces an entry:
//   slot edges        scratch row -> active row, active row -> retired row, in the action directory
//   install edge      staged component (holding exactly its marker) -> its final name, in the parent
//   marker retirement the component's marker -> the action's marker retirement row
//
// An edge acts only on capabilities retained beforehand (the action directory, one source object,
// one managed parent), re-proves them right before it acts, checks that the request is bound to
// the admitted action, and observes the result exactly afterwards. A managed edge's observation
// becomes evidence only when it closes the intent's current generation under the successor rules.
//
// Every request, source and destination carries the binding triple of the admitted action: its
// action digest, its reservation digest and the namespace handle's binding (the provider binds the
// handle to the reservation digest, so the last two hold the same bytes; they are still compared as
// two values). Nothing crosses from one admitted action to another.
//
// Retained sources are single-use: the edge that moves one consumes it, a failed edge leaves it as
// it was. Nothing here is stored; after a crash a new namespace is built and the component step
// asks only for the observation and evidence of an edge that already happened.

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "checked_artifact/pre_catalog/provider/managed_mutation.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/admission.hpp"
#include "checked_artifact/records/managed_bootstrap_evidence.hpp"
#include "checked_artifact/records/managed_bootstrap_intent.hpp"

namespace qov_core::checked_artifact::catalog_namespace {

using capability::CheckedFsError;
using capability::CheckedPathComponentMode;
using capability::CheckedResult;
using capability::durable_identity::DurableObjectIdentityV1;
using capability::path::AsciiComponent;
using capability::path::CanonicalComponent;
using capability::path::durable::DurablePathV1;
using pre_catalog::provider::managed_mutation::ManagedComponentObservationV1;
using pre_catalog::provider::managed_mutation::RetainedManagedParentV1;
using pre_catalog::provider::namespace_mutation::RetainedActionNamespaceV1;
using filesystem::Bytes;
using Digest32 = std::array<std::uint8_t, 32>;

struct BindingTripleV1 {
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    Digest32 handle_binding{};
    friend bool operator==(const BindingTripleV1&, const BindingTripleV1&) = default;
};

struct ActionNamespaceHandleV1 {
    records::AdmittedActionV1 admitted;
    Digest32 binding{};
};

// A retained source object: the directory that holds it (live path and identity), its name, its
// own identity and the binding it was retained under.
struct RetainedSourceV1 {
    std::vector<CanonicalComponent> directory_path;
    DurableObjectIdentityV1 directory_identity;
    AsciiComponent name;
    DurableObjectIdentityV1 identity;
    Bytes encoded_identity;
    bool is_directory = false;
    Digest32 binding{};
    friend bool operator==(const RetainedSourceV1&, const RetainedSourceV1&) = default;
};

// A row of the action directory, for one binding.
struct ActionDestinationV1 {
    AsciiComponent name;
    Digest32 binding{};
    friend bool operator==(const ActionDestinationV1&, const ActionDestinationV1&) = default;
};

ActionDestinationV1 action_destination(const protocol::slots::ActionDigestV1& action, const Digest32& binding,
                                       const protocol::slots::ActionSlotV1& slot);

// The component's final name in the managed parent retained under `binding`.
struct InstallDestinationV1 {
    AsciiComponent final_name;
    Digest32 parent_binding{};
};

struct BootstrapGenerationSlots {
    ActionDestinationV1 active;
    ActionDestinationV1 retired;
    ActionDestinationV1 scratch;
    BindingTripleV1 binding;
};

struct BootstrapComponentSlots {
    std::vector<CanonicalComponent> parent_components;
    DurableObjectIdentityV1 parent_identity;
    AsciiComponent staging_name;
    AsciiComponent final_name;
    ActionDestinationV1 retirement_row;
    InstallDestinationV1 install;
    BindingTripleV1 binding;
    std::uint8_t global_ordinal = 0;
    std::uint8_t bootstrap_ordinal = 0;
};

struct ManagedBindingV1 {
    std::vector<CanonicalComponent> parent_components;
    AsciiComponent staging_name;
    AsciiComponent final_name;
    AsciiComponent retirement_row_name;
    DurableObjectIdentityV1 parent_identity;
    Digest32 handle_binding{};
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    Digest32 intent_id{};
    std::uint8_t bootstrap_ordinal = 0;
    std::uint8_t global_ordinal = 0;

    // The names, digests and ordinals, without the live path and the parent identity.
    records::ManagedBindingFactsV1 into_facts() &&;

    friend bool operator==(const ManagedBindingV1&, const ManagedBindingV1&) = default;
};

struct ManagedInstallRequestV1 {
    ManagedBindingV1 binding;
    records::OwnershipMarkerV1 marker;  // the one the component must hold

    static CheckedResult<ManagedInstallRequestV1> bind(const Digest32& handle_binding,
                                                       const records::AdmittedActionV1& admitted,
                                                       const records::ManagedParentBootstrapIntentV1& intent,
                                                       const BootstrapComponentSlots& slots);
};

struct ManagedMarkerRetirementRequestV1 {
    ManagedBindingV1 binding;
    records::ManagedParentBootstrapIntentV1 intent;
    Digest32 marker_id{};
    DurableObjectIdentityV1 marker_identity;
    DurableObjectIdentityV1 installed_identity;
    CheckedPathComponentMode installed_mode{};
    DurablePathV1 installed_path;

    static CheckedResult<ManagedMarkerRetirementRequestV1> bind(const Digest32& handle_binding,
                                                                const records::AdmittedActionV1& admitted,
                                                                const records::ManagedParentBootstrapIntentV1& intent,
                                                                const BootstrapComponentSlots& slots);
};

// The completed observation of a managed edge (an install or a marker retirement).
struct ManagedInstallObservationV1 {
    ManagedBindingV1 binding;
    records::OwnershipMarkerV1 marker;
    std::vector<CanonicalComponent> path;  // ends in the component
    DurableObjectIdentityV1 marker_identity;
    DurableObjectIdentityV1 component_identity;
    CheckedPathComponentMode lookup_mode{};
};

// An `Ambiguous` refusal with fact "action namespace".
CheckedFsError binding_error(std::string_view detail);

class ActionNamespace;

// Performs one managed edge each and returns its completed observation.
class RawNamespaceBackend {
public:
    virtual ~RawNamespaceBackend() = default;
    virtual CheckedResult<ManagedInstallObservationV1> install_managed_component(
        ActionNamespace& ns, const RetainedSourceV1& staged, const InstallDestinationV1& destination,
        const ManagedInstallRequestV1& request) = 0;
    virtual CheckedResult<ManagedInstallObservationV1> retire_managed_marker(
        ActionNamespace& ns, const RetainedSourceV1& marker, const ActionDestinationV1& destination,
        const ManagedMarkerRetirementRequestV1& request) = 0;
};

// The backend over the host file system. Its operations are also the pieces a component step uses
// alone when a crash happened after an edge.
class HostActionNamespaceV1 : public RawNamespaceBackend {
public:
    enum class SlotEdge : std::uint8_t { Publish, Retire };

    // Moves the namespace's retained source row to `destination`, consuming the source.
    static CheckedResult<void> execute(ActionNamespace& ns, SlotEdge edge, const RetainedSourceV1& source,
                                       const ActionDestinationV1& destination);
    // The retained managed parent, re-proved for a reference under `binding`.
    static CheckedResult<const RetainedManagedParentV1*> managed(const ActionNamespace& ns, const Digest32& binding);
    static CheckedResult<ManagedInstallObservationV1> installed(const ActionNamespace& ns,
                                                                const ManagedInstallRequestV1& request,
                                                                const ManagedComponentObservationV1& observation);
    static CheckedResult<ManagedInstallObservationV1> retired_marker(const ActionNamespace& ns,
                                                                     const ManagedMarkerRetirementRequestV1& request,
                                                                     const ManagedComponentObservationV1& observation);

    CheckedResult<ManagedInstallObservationV1> install_managed_component(ActionNamespace& ns,
                                                                         const RetainedSourceV1& staged,
                                                                         const InstallDestinationV1& destination,
                                                                         const ManagedInstallRequestV1& request) override;
    CheckedResult<ManagedInstallObservationV1> retire_managed_marker(ActionNamespace& ns, const RetainedSourceV1& marker,
                                                                     const ActionDestinationV1& destination,
                                                                     const ManagedMarkerRetirementRequestV1& request) override;
};

class ActionNamespace {
public:
    // `backend` must outlive the namespace; the host backend when none is given.
    ActionNamespace(RetainedActionNamespaceV1 directory, ActionNamespaceHandleV1 handle,
                    RawNamespaceBackend* backend = nullptr);

    const RetainedActionNamespaceV1& directory() const { return directory_; }
    const ActionNamespaceHandleV1& handle() const { return handle_; }
    const records::AdmittedActionV1& admitted() const { return handle_.admitted; }
    BindingTripleV1 binding() const;

    // Slot edges.
    CheckedResult<RetainedSourceV1> retain_scheduled_source(std::string_view row);
    CheckedResult<void> validate_action_source(const RetainedSourceV1& source, const BindingTripleV1& request,
                                               std::string_view expected_row) const;
    CheckedResult<void> validate_generation_slots(const BootstrapGenerationSlots& slots) const;

    // Managed edges. The component step places the parent it retained (replacing any other) and
    // then the one source the next managed edge moves.
    void place_managed_parent(std::shared_ptr<const RetainedManagedParentV1> parent, const Digest32& binding);
    bool holds_managed_parent() const { return managed_.has_value(); }
    // Retains an object of the placed parent's tree as the next managed edge's source: the
    // directory at `directory_path` holds it as `name`; `identity` and `encoded_identity` are the
    // object's own identity and its encoded identity fact.
    CheckedResult<RetainedSourceV1> retain_managed_source(std::vector<CanonicalComponent> directory_path,
                                                          DurableObjectIdentityV1 directory_identity,
                                                          AsciiComponent name, DurableObjectIdentityV1 identity,
                                                          Bytes encoded_identity, bool is_directory);

    CheckedResult<void> validate_operation(const Digest32& source_binding, const BindingTripleV1& request) const;
    CheckedResult<records::InstalledManagedComponentV1> install_bootstrap_component(
        const RetainedSourceV1& staged, const records::ManagedParentBootstrapIntentV1& intent,
        const BootstrapComponentSlots& slots);
    CheckedResult<records::RetiredManagedMarkerV1> retire_bootstrap_marker(
        const RetainedSourceV1& marker, const records::ManagedParentBootstrapIntentV1& intent,
        const BootstrapComponentSlots& slots);

    CheckedResult<records::InstalledManagedComponentV1> installed_evidence(
        const records::ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& request,
        ManagedInstallObservationV1 observation) const;
    CheckedResult<records::RetiredManagedMarkerV1> retired_marker_evidence(
        const records::ManagedParentBootstrapIntentV1& intent, const ManagedBindingV1& request,
        ManagedInstallObservationV1 observation) const;

private:
    friend class HostActionNamespaceV1;

    struct SlotSource {
        RetainedSourceV1 source;
        pre_catalog::provider::namespace_mutation::NamespaceObjectV1 object;
    };
    struct RetainedManagedV1 {
        std::shared_ptr<const RetainedManagedParentV1> parent;
        Digest32 binding{};
        std::optional<RetainedSourceV1> source;
    };

    // The retained managed source, taken out so it serves one edge only.
    CheckedResult<RetainedSourceV1> take_managed_source(const RetainedSourceV1& given, std::string_view expected_name,
                                                        bool is_directory);

    RetainedActionNamespaceV1 directory_;
    ActionNamespaceHandleV1 handle_;
    RawNamespaceBackend* backend_;
    std::optional<SlotSource> source_;
    std::optional<RetainedManagedV1> managed_;
};

}  // namespace qov_core::checked_artifact::catalog_namespace
