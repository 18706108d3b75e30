#pragma once

// A managed parent as the action namespace's managed edges see it: the directory that holds (or
// is about to hold) one component of a managed parent path, opened without following links below
// the workspace root and bound to one admitted reservation. Retaining such a parent and observing
// what lies in it is the catalog's managed-parent capability; the namespace reaches the parent only
// through the operations below, so whatever retained it, the edges re-prove and observe it alike.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/capability/path.hpp"
#include "checked_artifact/capability/pre_catalog/provider/namespace_mutation.hpp"
#include "checked_artifact/records/ownership_marker.hpp"

namespace qov_core::checked_artifact::catalog_namespace {

using capability::CheckedPathComponentMode;
using capability::CheckedResult;
using capability::durable_identity::DurableObjectIdentityV1;
using capability::path::AsciiComponent;
using capability::path::CanonicalComponent;
using filesystem::Bytes;
using Digest32 = std::array<std::uint8_t, 32>;

// A managed file as observed: its durable identity, its encoded identity fact (as publication
// proves sources by it) and its bytes, read within the file's frozen bound.
struct ManagedFileV1 {
    DurableObjectIdentityV1 identity;
    Bytes encoded_identity;
    Bytes content;
    friend bool operator==(const ManagedFileV1&, const ManagedFileV1&) = default;
};

// An installed component as observed after an edge: its live path (ending in the component), its
// identity, the ownership marker file (inside it after an install, in the action's retirement row
// after a marker retirement) and the lookup mode the parent reports.
struct ManagedComponentObservationV1 {
    std::vector<CanonicalComponent> path;
    DurableObjectIdentityV1 component_identity;
    ManagedFileV1 marker;
    CheckedPathComponentMode lookup_mode{};
};

class RetainedManagedParentV1 {
public:
    virtual ~RetainedManagedParentV1() = default;

    virtual const AsciiComponent& parent_name() const = 0;
    // From the workspace root down to and including the parent.
    virtual const std::vector<CanonicalComponent>& components() const = 0;
    // The directory holding the parent, and the parent itself.
    virtual const filesystem::FsDirectory& enclosure() const = 0;
    virtual const filesystem::FsDirectory& parent() const = 0;
    virtual const DurableObjectIdentityV1& parent_identity() const = 0;
    virtual CheckedPathComponentMode parent_mode() const = 0;
    virtual const Digest32& reservation_digest() const = 0;

    // The live path a component `name` installed in the parent has.
    virtual CheckedResult<std::vector<CanonicalComponent>> installed_path(std::string_view name) const = 0;
    // The installed component `name`, a directory opened without following links.
    virtual CheckedResult<filesystem::FsDirectory> open_installed(std::string_view name) const = 0;
    // The installed component `name`, whose interior must be exactly `marker`.
    virtual CheckedResult<ManagedComponentObservationV1> observe_installed(std::string_view name,
                                                                           const records::OwnershipMarkerV1& marker) const = 0;
    // The installed component `name` without its marker, the marker in row `retired` of the action.
    virtual CheckedResult<ManagedComponentObservationV1> observe_retired_marker(
        const capability::pre_catalog::provider::namespace_mutation::RetainedActionNamespaceV1& action,
        std::string_view name, std::string_view retired) const = 0;

    // Refuses any entry `name` in `directory`, naming `label`.
    virtual CheckedResult<void> require_absent_in(const filesystem::FsDirectory& directory, std::string_view name,
                                                  std::string_view label) const = 0;
    // The ownership marker file inside `component`, within the marker bound.
    virtual CheckedResult<ManagedFileV1> observe_marker(const filesystem::FsDirectory& component,
                                                        std::string_view label) const = 0;
};

}  // namespace qov_core::checked_artifact::catalog_namespace
