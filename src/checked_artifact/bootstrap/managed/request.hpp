#pragma once

// What a managed-parent bootstrap is asked to create: directories named by purpose, each with a
// fixed path below the workspace root, and the small checked values the owner and the provider
// exchange about them (the provider's binding and its observation of one purpose).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "checked_artifact/capability/path.hpp"
#include "checked_artifact/messages/catalog.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

using Digest32 = std::array<std::uint8_t, 32>;
using ManagedParentPurpose = messages::CheckedManagedParentPurpose;

inline constexpr std::size_t max_declared_purposes = 8;
inline constexpr std::uint64_t max_retained_components = 8;

// The owner classes of checked actions; only a workspace owns one today.
inline constexpr std::uint8_t workspace_owner_class = 0;

struct ManagedParentSpec {
    std::vector<capability::path::AsciiComponent> components;
    ManagedParentPurpose purpose{};

    static ManagedParentSpec for_purpose(ManagedParentPurpose purpose);

    friend bool operator==(const ManagedParentSpec&, const ManagedParentSpec&) = default;
};

// A request made on behalf of an archived source names the owner it was recorded for and a
// prerequisite digest; the owner's preflight checks both.
struct ArchiveSourceAuthority {
    Digest32 recorded_owner_binding{};
    Digest32 prerequisite_digest{};
    friend bool operator==(const ArchiveSourceAuthority&, const ArchiveSourceAuthority&) = default;
};

struct ManagedParentBootstrapRequest {
    std::vector<ManagedParentSpec> specs;
    std::uint8_t owner_class = workspace_owner_class;
    std::optional<ArchiveSourceAuthority> archive_source;

    // The merge record directory and the stash bundle directory, in that order.
    static capability::CheckedResult<ManagedParentBootstrapRequest> for_merge_start();

    // A workspace owner's request: 1 to 8 purposes, strictly ascending, each one the owner may
    // create (the even purposes 0 and 2).
    static capability::CheckedResult<ManagedParentBootstrapRequest> for_workspace_owner(std::vector<ManagedParentSpec> specs);

    friend bool operator==(const ManagedParentBootstrapRequest&, const ManagedParentBootstrapRequest&) = default;
};

// Binds one provider instance; never all zero, so an unset binding cannot pass for one.
class ManagedParentProviderBindingV1 {
public:
    static capability::CheckedResult<ManagedParentProviderBindingV1> try_new(const Digest32& bytes);
    const Digest32& bytes() const { return bytes_; }
    friend bool operator==(const ManagedParentProviderBindingV1&, const ManagedParentProviderBindingV1&) = default;

private:
    explicit ManagedParentProviderBindingV1(const Digest32& bytes) : bytes_(bytes) {}
    Digest32 bytes_;
};

// The provider's preflight observation of one purpose: how many leading components of its path
// exist, and the deepest of them as observed.
struct ManagedParentObservationV1 {
    ManagedParentPurpose purpose{};
    std::uint64_t retained_count = 0;
    capability::durable_identity::DurableObjectIdentityV1 identity;
    std::uint8_t lookup_mode = 0;
    capability::path::CanonicalPathIdentityV1 path;

    static capability::CheckedResult<ManagedParentObservationV1> make(
        ManagedParentPurpose purpose, std::uint64_t retained_count,
        capability::durable_identity::DurableObjectIdentityV1 identity, std::uint8_t lookup_mode,
        capability::path::CanonicalPathIdentityV1 path);

    friend bool operator==(const ManagedParentObservationV1&, const ManagedParentObservationV1&) = default;
};

}  // namespace qov_core::checked_artifact::bootstrap::managed
