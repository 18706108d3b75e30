#pragma once

// What the managed-parent bootstrap stands on: a managed parent path (1 to 8 components below the
// catalog target) is retained or observed one component at a time, each opened relative to the
// directory above it without following links and bound to that directory's lookup mode, identity
// and rename domain, so a link anywhere in the path is refused rather than followed. Installed
// components and their ownership markers are observed within the component's two-entry bound;
// managed files are read within the frozen bound of their record kind, one byte past it to tell,
// never truncated.
//
// Nothing here writes to disk: the provider performs its renames and removals with the handles
// these functions return, and judges after a crash, by observing again, which side of an edge the
// disk is on. No lock is taken: the caller holds the workspace runtime lease and the catalog lease.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/capability/path.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/namespace_mutation.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "checked_artifact/records/ownership_marker.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::managed_mutation {

using durable_identity::DurableObjectIdentityV1;
using durable_identity::ObjectIdentityFact;
using namespace_mutation::NamespaceRecordKind;
using namespace_mutation::RetainedActionNamespaceV1;
using retained::RetainedDirectory;
using Digest32 = std::array<std::uint8_t, 32>;

// The fact every managed refusal names.
inline constexpr std::string_view managed_fact = "managed component";
inline constexpr std::size_t max_managed_components = 8;

// A managed file as observed. The same type as a namespace row, since rows move between the two.
using ManagedObjectV1 = bounded_file::ObservedFileV1;

// One existing component of a managed path: its path from the root down to it, its identity and
// the lookup mode of names inside it.
struct ManagedPrefixComponentV1 {
    path::CanonicalPathIdentityV1 path;
    ObjectIdentityFact identity;
    CheckedPathComponentMode mode{};
    friend bool operator==(const ManagedPrefixComponentV1&, const ManagedPrefixComponentV1&) = default;
};

// An installed component with its ownership marker: inside it after an install, in the action's
// namespace after the marker's retirement. `parent_mode` is the managed parent's lookup mode.
struct ManagedComponentObservationV1 {
    path::CanonicalPathIdentityV1 installed_path;
    ObjectIdentityFact installed;
    ManagedObjectV1 marker;
    CheckedPathComponentMode parent_mode{};
    friend bool operator==(const ManagedComponentObservationV1&, const ManagedComponentObservationV1&) = default;
};

// Ambiguous, naming the managed component fact.
CheckedFsError managed_error(std::string_view detail);

// `name` bound to the persistent identity, lookup mode and rename domain of `parent`.
CheckedResult<path::CanonicalComponent> bind_child_component(const filesystem::FsDirectory& parent,
                                                             std::string_view name);

// Success only when `directory` has no entry `name` of any kind; `label` (a static text) names
// the refusal.
CheckedResult<void> require_absent_in(const filesystem::FsDirectory& directory, std::string_view name,
                                      std::string_view label);

// The regular file `name` (never through a link) read within the bound of `kind`.
CheckedResult<ManagedObjectV1> observe_regular_file(const filesystem::FsDirectory& directory, std::string_view name,
                                                    std::string_view label, NamespaceRecordKind kind);

// The ownership marker file of `component`.
CheckedResult<ManagedObjectV1> observe_marker(const filesystem::FsDirectory& component, std::string_view label);

// A managed bootstrap intent row of the action's namespace.
CheckedResult<ManagedObjectV1> read_managed_intent_row(const RetainedActionNamespaceV1& action, std::string_view name,
                                                       std::string_view label);

// The managed parent (the last component of a retained prefix) held open for one step, with the
// directory holding it. It owns its handles and never changes; only the entries below it do.
class RetainedManagedParentV1 {
public:
    const path::AsciiComponent& parent_name() const { return parent_name_; }
    // From the root down to and including the managed parent.
    const std::vector<path::CanonicalComponent>& components() const { return components_; }
    const filesystem::FsDirectory& enclosure() const { return enclosure_; }
    const filesystem::FsDirectory& parent() const { return parent_; }
    const ObjectIdentityFact& parent_identity() const { return parent_identity_; }
    const Digest32& reservation_digest() const { return reservation_digest_; }
    CheckedPathComponentMode parent_mode() const { return parent_mode_; }

    // The path a component `name` installed in the managed parent has.
    CheckedResult<path::CanonicalPathIdentityV1> installed_path(std::string_view name) const;
    // The installed component `name`, which must be a directory itself.
    CheckedResult<filesystem::FsDirectory> open_installed(std::string_view name) const;
    // The installed component `name`, whose interior must be exactly `expected`.
    CheckedResult<ManagedComponentObservationV1> observe_installed(std::string_view name,
                                                                   const records::OwnershipMarkerV1& expected) const;
    // The installed component `installed_name`, its marker read from row `retired_name` of the
    // action's namespace. The component's own interior is the caller's to judge.
    CheckedResult<ManagedComponentObservationV1> observe_retired_marker(const RetainedActionNamespaceV1& action,
                                                                        std::string_view installed_name,
                                                                        std::string_view retired_name) const;

private:
    friend CheckedResult<RetainedManagedParentV1> retain_managed_prefix(const RetainedDirectory&,
                                                                        std::span<const path::AsciiComponent>,
                                                                        std::size_t, const Digest32&);
    RetainedManagedParentV1(path::AsciiComponent parent_name, std::vector<path::CanonicalComponent> components,
                            filesystem::FsDirectory enclosure, filesystem::FsDirectory parent,
                            ObjectIdentityFact parent_identity, const Digest32& reservation_digest,
                            CheckedPathComponentMode parent_mode)
        : parent_name_(std::move(parent_name)),
          components_(std::move(components)),
          enclosure_(std::move(enclosure)),
          parent_(std::move(parent)),
          parent_identity_(std::move(parent_identity)),
          reservation_digest_(reservation_digest),
          parent_mode_(parent_mode) {}

    path::AsciiComponent parent_name_;
    std::vector<path::CanonicalComponent> components_;
    filesystem::FsDirectory enclosure_;
    filesystem::FsDirectory parent_;
    ObjectIdentityFact parent_identity_;
    Digest32 reservation_digest_{};
    CheckedPathComponentMode parent_mode_{};
};

// `target` is the catalog target the provider's bound observation retained (the workspace root):
// the root of every managed path.

// The first `depth` components of `components`, below `target`, as a managed parent bound to the
// admission whose capacity reservation digests to `reservation_digest`. Every one must exist.
CheckedResult<RetainedManagedParentV1> retain_managed_prefix(const RetainedDirectory& target,
                                                             std::span<const path::AsciiComponent> components,
                                                             std::size_t depth, const Digest32& reservation_digest);

// How much of the path exists: one entry per existing component from the root, stopping at the
// first absent one. Holds no handle once it returns.
CheckedResult<std::vector<ManagedPrefixComponentV1>> observe_managed_prefix(
    const RetainedDirectory& target, std::span<const path::AsciiComponent> components);

// Names the provider by the durable identity of the catalog target it observed, so a plan admitted
// for one provider cannot be executed by another.
Digest32 managed_provider_instance(const RetainedDirectory& target);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::managed_mutation
