/*
 * Turns managed-parent purposes into fixed component paths and lets requests, provider bindings
 * and observations be built only after their checks pass. A merge start is no special case: its
 * two specs go through for_workspace_owner like another caller's list, so the same count, order
 * and ownership rules apply. A refusal comes back as a CheckedFsError and no partly filled value
 * escapes.
 */
#include "checked_artifact/bootstrap/managed/request.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qov_core::checked_artifact::bootstrap::managed {

using capability::CheckedFsError;
using capability::CheckedResult;
using capability::PlatformCapability;
using capability::path::AsciiComponent;

namespace {

// The value() call throws if parse refuses a name, so pass only fixed names known to parse, never
// input from outside.
std::vector<AsciiComponent> components_of(std::initializer_list<std::string_view> names) {
    std::vector<AsciiComponent> out;
    for (const auto name : names) out.push_back(AsciiComponent::parse(name).value());
    return out;
}

bool workspace_owner_declares(ManagedParentPurpose purpose) {
    return purpose == ManagedParentPurpose::QovMerge || purpose == ManagedParentPurpose::QovStashBundles;
}

}  // namespace

ManagedParentSpec ManagedParentSpec::for_purpose(ManagedParentPurpose purpose) {
    switch (purpose) {
        case ManagedParentPurpose::QovMerge: return {components_of({".qov", "merge"}), purpose};
        case ManagedParentPurpose::QovMergeDone: return {components_of({".qov", "merge", "done"}), purpose};
        case ManagedParentPurpose::QovStashBundles: return {components_of({".qov", "stash", "bundles"}), purpose};
        case ManagedParentPurpose::QovConfMarkers: return {components_of({"qov.conf", "markers"}), purpose};
    }
    // Reached only when the purpose matches none of the four cases, such as a number cast to the
    // enum. The spec returned then carries QovConfMarkers, not the value passed in.
    return {components_of({"qov.conf", "markers"}), ManagedParentPurpose::QovConfMarkers};
}

CheckedResult<ManagedParentBootstrapRequest> ManagedParentBootstrapRequest::for_merge_start() {
    return for_workspace_owner({ManagedParentSpec::for_purpose(ManagedParentPurpose::QovMerge),
                                ManagedParentSpec::for_purpose(ManagedParentPurpose::QovStashBundles)});
}

CheckedResult<ManagedParentBootstrapRequest> ManagedParentBootstrapRequest::for_workspace_owner(
    std::vector<ManagedParentSpec> specs) {
    // Checking the size first also rules out an empty list, which the loop and all_of below would
    // both accept.
    if (specs.empty() || specs.size() > max_declared_purposes) {
        return std::unexpected(CheckedFsError::unsupported(
            PlatformCapability::ManagedParentBootstrap,
            fmt::format("managed-parent bootstrap requires 1..={} declared purposes", max_declared_purposes)));
    }
    // Comparing neighbours is enough, because strict ascent between each pair makes the whole list
    // sorted and free of duplicates. With the purposes numbered 0 and 2, {0, 2} passes, while {2,
    // 0} and {0, 0} are refused; a single spec skips the loop.
    for (std::size_t k = 1; k < specs.size(); ++k) {
        if (static_cast<std::uint8_t>(specs[k - 1].purpose) >= static_cast<std::uint8_t>(specs[k].purpose)) {
            return std::unexpected(CheckedFsError::ambiguous(
                "managed-parent bootstrap", "managed-parent purposes must be unique and in canonical order"));
        }
    }
    // Runs after the order check, so a list that breaks both rules is reported as an order error.
    // As only two purposes are admitted and none may repeat, at most two specs get through,
    // although the count limit is 8.
    if (!std::ranges::all_of(specs, [](const auto& spec) { return workspace_owner_declares(spec.purpose); })) {
        return std::unexpected(
            CheckedFsError::ambiguous("managed-parent request", "managed-parent purposes do not match their sealed owner"));
    }
    return ManagedParentBootstrapRequest{std::move(specs), workspace_owner_class, std::nullopt};
}

CheckedResult<ManagedParentProviderBindingV1> ManagedParentProviderBindingV1::try_new(const Digest32& bytes) {
    if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(
            CheckedFsError::ambiguous("managed-parent provider", "provider instance binding must be nonzero"));
    }
    return ManagedParentProviderBindingV1(bytes);
}

CheckedResult<ManagedParentObservationV1> ManagedParentObservationV1::make(
    ManagedParentPurpose purpose, std::uint64_t retained_count, capability::durable_identity::DurableObjectIdentityV1 identity,
    std::uint8_t lookup_mode, capability::path::CanonicalPathIdentityV1 path) {
    // Only the upper bound is tested: a count of 8 passes and 9 is refused. The other arguments
    // are stored as given.
    if (retained_count > max_retained_components) {
        return std::unexpected(CheckedFsError::ambiguous("managed-parent preflight",
                                                         "retained parent count exceeds the managed-parent bound"));
    }
    return ManagedParentObservationV1{purpose, retained_count, std::move(identity), lookup_mode, std::move(path)};
}

}  // namespace qov_core::checked_artifact::bootstrap::managed
