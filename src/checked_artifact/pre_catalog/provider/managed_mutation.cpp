/*
 * Walks a managed path from the catalog target downward and turns what it finds into values: a
 * parent held open, a list of the components that exist, or an installed component with its
 * marker. Both walks start from a clone of the target's handle and bind each name to the directory
 * above it. The retained parent then answers later questions about components installed in it
 * through the handle it kept, without walking again. A failed filesystem call becomes an io error,
 * a disk of the wrong shape an ambiguous one, and the first failure ends the call.
 */
#include "checked_artifact/pre_catalog/provider/managed_mutation.hpp"

#include <new>

#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "checked_artifact/labels.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::managed_mutation {

namespace {

using filesystem::FsDirectory;

// A marker is read as a record of kind 7, an intent row as one of kind 4.
constexpr std::uint8_t marker_code = 7;
constexpr std::uint8_t intent_row_code = 4;

// An empty path has no managed parent and a ninth component is too many; both walks ask this
// before they touch any directory.
CheckedResult<void> within_component_bound(std::size_t count) {
    if (count < 1 || count > max_managed_components) {
        return std::unexpected(managed_error("managed parent path is outside the frozen component bound"));
    }
    return {};
}

// The walk replaces its current directory at each level, so it needs a handle of its own; the
// target is borrowed and stays as it was.
CheckedResult<FsDirectory> clone_root(const RetainedDirectory& target) {
    const auto& root = target.directory;
    auto clone = root.file_system()->clone_directory(root);
    if (!clone) return std::unexpected(CheckedFsError::io("retain managed parent root", clone.error()));
    return std::move(*clone);
}

CheckedResult<FsDirectory> open_at(const FsDirectory& directory, std::string_view name, std::string_view operation) {
    auto opened = directory.file_system()->open_directory_at(directory, name);
    if (!opened) return std::unexpected(CheckedFsError::io(operation, opened.error()));
    return std::move(*opened);
}

}  // namespace

CheckedFsError managed_error(std::string_view detail) { return CheckedFsError::ambiguous(managed_fact, detail); }

// Identity, mode and rename domain are read from the open parent rather than from a path, so they
// describe the directory that a relative open through the same handle will use. Whether `name`
// exists is not asked, which lets installed paths be computed the same way.
CheckedResult<path::CanonicalComponent> bind_child_component(const FsDirectory& parent, std::string_view name) {
    auto component = QOV_TRY(path::AsciiComponent::parse(name));
    auto identity = QOV_TRY(HostPlatform::dir_identity(parent));
    const auto mode = QOV_TRY(HostPlatform::parent_mode(parent));
    auto domain = QOV_TRY(HostPlatform::rename_domain(parent));
    return path::CanonicalComponent::try_bound(std::move(component), mode, std::move(identity.identity),
                                               std::move(identity.invocation), std::move(domain));
}

CheckedResult<void> require_absent_in(const FsDirectory& directory, std::string_view name, std::string_view label) {
    const auto entry = directory.entry_metadata(name);
    if (entry) return std::unexpected(CheckedFsError::ambiguous(label, "managed destination row is already occupied"));
    // Only NotFound proves absence. Any other failure, such as a denied lookup, says nothing about
    // the name and is reported as an io error.
    if (entry.error().kind != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(CheckedFsError::io("observe managed destination", entry.error()));
    }
    return {};
}

// `kind` supplies nothing but the byte bound: the bytes come back without a check that they form a
// record of that kind.
CheckedResult<ManagedObjectV1> observe_regular_file(const FsDirectory& directory, std::string_view name,
                                                    std::string_view label, NamespaceRecordKind kind) {
    static constexpr bounded_file::BoundedFileTexts texts{
        .observe = "observe managed object",
        .open = "open managed object no-follow",
        .read = "read managed object",
        .allocation_failed = "managed object read allocation failed",
        .not_regular = "managed object is not a canonical regular file",
        .exceeds_bound = "managed object exceeds its frozen record bound",
    };
    return bounded_file::observe(directory, name, kind.bound(), label, texts);
}

// Returns the marker as read, not compared with an expected one. The result of from_code is
// dereferenced untested because the code is a constant, so marker_code must remain a code that
// from_code knows.
CheckedResult<ManagedObjectV1> observe_marker(const FsDirectory& component, std::string_view label) {
    return observe_regular_file(component, records::ownership_marker_name, label,
                                *NamespaceRecordKind::from_code(marker_code));
}

CheckedResult<ManagedObjectV1> read_managed_intent_row(const RetainedActionNamespaceV1& action, std::string_view name,
                                                       std::string_view label) {
    return observe_regular_file(action.directory(), name, label, *NamespaceRecordKind::from_code(intent_row_code));
}

// For components a, b, c and depth 2, the loop opens a and the step after it opens b: b becomes
// the parent, a the enclosure, and the kept components are a and b. For depth 1 the loop does not
// run and the enclosure is a clone of the target. Components past the depth count towards the
// bound but are not looked up.
CheckedResult<RetainedManagedParentV1> retain_managed_prefix(const RetainedDirectory& target,
                                                             std::span<const path::AsciiComponent> components,
                                                             std::size_t depth, const Digest32& reservation_digest) {
    QOV_TRY(within_component_bound(components.size()));
    // Depth counts from 1. This check is what makes the index `depth - 1` below valid.
    if (depth < 1 || depth > components.size()) {
        return std::unexpected(managed_error("managed parent depth is outside the declared path"));
    }

    std::vector<path::CanonicalComponent> bound;
    FsDirectory current = QOV_TRY(clone_root(target));
    // Stops one short of the parent, because the last step must keep both the parent and the
    // directory above it.
    for (std::size_t k = 0; k + 1 < depth; ++k) {
        const std::string& name = components[k].text();
        // The binding must come before the open: once `current` is replaced, the name would be
        // bound to its own directory instead of the one holding it.
        bound.push_back(QOV_TRY(bind_child_component(current, name)));
        current = QOV_TRY(open_at(current, name, "open managed parent enclosure"));
    }

    const path::AsciiComponent& parent_name = components[depth - 1];
    FsDirectory parent = QOV_TRY(open_at(current, parent_name.text(), "open managed parent"));
    auto parent_identity = QOV_TRY(HostPlatform::dir_identity(parent));
    // `current` still denotes the directory above the parent, so the parent's own name is bound
    // there like the others.
    bound.push_back(QOV_TRY(bind_child_component(current, parent_name.text())));
    // Proves the components form a path identity; the retained parent keeps them as a list.
    QOV_TRY(path::CanonicalPathIdentityV1::make(bound));

    auto enclosure = current.file_system()->clone_directory(current);
    if (!enclosure) return std::unexpected(CheckedFsError::io("retain managed parent enclosure", enclosure.error()));
    // The lookup mode of names inside the parent, used later for installed components. The mode
    // under which the parent itself was found is already part of the last bound component.
    const auto mode = QOV_TRY(HostPlatform::parent_mode(parent));
    return RetainedManagedParentV1(parent_name, std::move(bound), std::move(*enclosure), std::move(parent),
                                   std::move(parent_identity), reservation_digest, mode);
}

// If a and b exist but c does not, the result has two entries, with the paths a and a/b. An absent
// first component gives an empty list, not an error.
CheckedResult<std::vector<ManagedPrefixComponentV1>> observe_managed_prefix(
    const RetainedDirectory& target, std::span<const path::AsciiComponent> components) {
    QOV_TRY(within_component_bound(components.size()));
    FsDirectory current = QOV_TRY(clone_root(target));

    std::vector<ManagedPrefixComponentV1> observed;
    std::vector<path::CanonicalComponent> bound;
    // Reserving first turns a shortage of memory for the lists into a reported refusal, and the
    // loop's push_back calls then need no reallocation.
    try {
        observed.reserve(components.size());
        bound.reserve(components.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::ManagedParentBootstrap,
                                                           "managed parent prefix allocation failed"));
    }

    for (const auto& component : components) {
        const std::string& name = component.text();
        const auto entry = current.entry_metadata(name);
        if (!entry) {
            // Names further down could exist only below this one, so the walk ends here with what
            // it has.
            if (entry.error().kind == filesystem::IoErrorKind::NotFound) break;
            return std::unexpected(CheckedFsError::io("observe managed parent prefix", entry.error()));
        }
        // An entry of another kind is refused rather than taken as the end of the prefix, since a
        // shorter list would tell the caller that the name is free.
        if (entry->kind != filesystem::FsKind::Directory) {
            return std::unexpected(managed_error("managed parent prefix component is not a canonical directory"));
        }
        bound.push_back(QOV_TRY(bind_child_component(current, name)));
        FsDirectory next = QOV_TRY(open_at(current, name, "open managed parent prefix"));
        auto identity = QOV_TRY(HostPlatform::dir_identity(next));
        const auto mode = QOV_TRY(HostPlatform::parent_mode(next));
        // `bound` is passed without a move because the next round extends it; each recorded path
        // therefore runs from the first component down to this one.
        auto path_identity = QOV_TRY(path::CanonicalPathIdentityV1::make(bound));
        observed.push_back({std::move(path_identity), std::move(identity), mode});
        current = std::move(next);
    }
    return observed;
}

// SHA-256 over a fixed label followed by the canonical identity encoding. The label keeps the
// digest apart from others taken over the same identity. The identity is the one stored when the
// target was retained, so no disk access takes place. Changing the label or the order changes the
// digest of every provider.
Digest32 managed_provider_instance(const RetainedDirectory& target) {
    model::Sha256 state;
    const auto& label = labels::managed_provider_instance_v1;
    state.update(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    state.update(target.fact.identity.encode_canonical());
    return state.finish();
}

// Looks at nothing below the parent, so it computes a path for a name that is not installed as
// well. Identity and rename domain are read afresh from the open parent, while the mode is the one
// taken when the parent was retained.
CheckedResult<path::CanonicalPathIdentityV1> RetainedManagedParentV1::installed_path(std::string_view name) const {
    auto identity = QOV_TRY(HostPlatform::dir_identity(parent_));
    auto domain = QOV_TRY(HostPlatform::rename_domain(parent_));
    auto component = QOV_TRY(path::AsciiComponent::parse(name));
    auto installed = QOV_TRY(path::CanonicalComponent::try_bound(std::move(component), parent_mode_,
                                                                 std::move(identity.identity),
                                                                 std::move(identity.invocation), std::move(domain)));
    // Extends a copy, since the retained list must still end at the parent for the next call.
    std::vector<path::CanonicalComponent> components = components_;
    components.push_back(std::move(installed));
    return path::CanonicalPathIdentityV1::make(std::move(components));
}

// Here an absent entry is an io error, unlike in the prefix walk, where it is an ordinary end.
CheckedResult<FsDirectory> RetainedManagedParentV1::open_installed(std::string_view name) const {
    const auto entry = parent_.entry_metadata(name);
    if (!entry) return std::unexpected(CheckedFsError::io("observe installed component", entry.error()));
    if (entry->kind != filesystem::FsKind::Directory) {
        return std::unexpected(managed_error("installed managed component is not a canonical directory"));
    }
    return open_at(parent_, name, "open installed component no-follow");
}

CheckedResult<ManagedComponentObservationV1> RetainedManagedParentV1::observe_installed(
    std::string_view name, const records::OwnershipMarkerV1& expected) const {
    const FsDirectory component = QOV_TRY(open_installed(name));
    auto installed = QOV_TRY(HostPlatform::dir_identity(component));
    // The interior must hold the exact marker and no other entry before anything is reported. This
    // reading yields only a count and a state code, so the marker is read again below as the
    // observed file the result carries.
    const auto interior = QOV_TRY(interior::observe_managed_component_interior(component, expected));
    if (!interior.is_exact()) {
        return std::unexpected(managed_error("installed managed component interior is not the exact ownership marker"));
    }
    auto marker = QOV_TRY(observe_marker(component, "observe installed ownership marker"));
    auto path = QOV_TRY(installed_path(name));
    return ManagedComponentObservationV1{std::move(path), std::move(installed), std::move(marker), parent_mode_};
}

CheckedResult<ManagedComponentObservationV1> RetainedManagedParentV1::observe_retired_marker(
    const RetainedActionNamespaceV1& action, std::string_view installed_name, std::string_view retired_name) const {
    // The row lies in the action's namespace but is still read with the marker's bound, not that
    // of an intent row. With no expected marker passed in, its bytes are returned for the caller
    // to compare.
    auto marker = QOV_TRY(observe_regular_file(action.directory(), retired_name, "observe retired ownership marker",
                                               *NamespaceRecordKind::from_code(marker_code)));
    const FsDirectory component = QOV_TRY(open_installed(installed_name));
    auto installed = QOV_TRY(HostPlatform::dir_identity(component));
    auto path = QOV_TRY(installed_path(installed_name));
    return ManagedComponentObservationV1{std::move(path), std::move(installed), std::move(marker), parent_mode_};
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::managed_mutation
