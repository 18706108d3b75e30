#pragma once

// What the action namespace observed right after a managed edge, as the successor rules of a
// bootstrap intent consume it: a component installed under its final name with its ownership
// marker inside, or a component's marker moved out into the action's marker retirement row.
// Evidence is only data; whether it closes the current generation is the successor rules' call.

#include <array>
#include <cstdint>
#include <vector>

#include "checked_artifact/capability/path.hpp"
#include "checked_artifact/records/ownership_marker.hpp"

namespace qov_core::checked_artifact::records {

// The facts of the managed request the edge was performed for, without its live path and parent
// identity.
struct ManagedBindingFactsV1 {
    using Digest32 = std::array<std::uint8_t, 32>;

    capability::path::AsciiComponent staging_name;
    capability::path::AsciiComponent final_name;
    capability::path::AsciiComponent retirement_row_name;  // the action's marker retirement row
    Digest32 handle_binding{};
    Digest32 action_digest{};
    Digest32 reservation_digest{};
    Digest32 intent_id{};  // the generation the request was made under
    std::uint8_t bootstrap_ordinal = 0;
    std::uint8_t global_ordinal = 0;
    friend bool operator==(const ManagedBindingFactsV1&, const ManagedBindingFactsV1&) = default;
};

struct InstalledManagedComponentV1 {
    ManagedBindingFactsV1 facts;
    OwnershipMarkerV1 marker;                                // found inside the component
    std::vector<capability::path::CanonicalComponent> path;  // ends in the installed component
    capability::durable_identity::DurableObjectIdentityV1 marker_identity;
    capability::durable_identity::DurableObjectIdentityV1 installed_identity;
    messages::CheckedPathComponentMode lookup_mode{};  // of names inside the component
    friend bool operator==(const InstalledManagedComponentV1&, const InstalledManagedComponentV1&) = default;
};

struct RetiredManagedMarkerV1 {
    ManagedBindingFactsV1 facts;  // its retirement row name is where the marker now lies
    OwnershipMarkerV1 marker;
    std::vector<capability::path::CanonicalComponent> path;  // ends in the component
    capability::durable_identity::DurableObjectIdentityV1 marker_identity;
    capability::durable_identity::DurableObjectIdentityV1 component_identity;
    messages::CheckedPathComponentMode lookup_mode{};
    friend bool operator==(const RetiredManagedMarkerV1&, const RetiredManagedMarkerV1&) = default;
};

}  // namespace qov_core::checked_artifact::records
