#pragma once

// The identity of a checked action: a 32-byte digest over a tagged framing of the action's
// request, which holds a 32-byte binding of the action's owner. The digest names the action's
// directory in the catalog and is stored in its reservation, intent and markers, so the framing
// and its labels are a stored format: changing a byte orphans every admitted action.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checked_artifact/bootstrap/managed/request.hpp"
#include "checked_artifact/protocol/schedule.hpp"

namespace qov_core::checked_artifact::coordinator::identity {

using Digest32 = std::array<std::uint8_t, 32>;
using protocol::schedule::ActionDigestV1;

// The action kind of an action that only creates managed parent directories.
inline constexpr std::uint8_t parent_only_action_kind = 3;

struct CheckedActionOwnerV1 {
    std::string workspace_id;
    std::uint8_t owner_class = bootstrap::managed::workspace_owner_class;

    Digest32 request_owner_binding() const;

    friend bool operator==(const CheckedActionOwnerV1&, const CheckedActionOwnerV1&) = default;
};

struct CheckedActionRequestV1 {
    Digest32 owner_binding{};
    std::uint8_t action_kind = 0;
    std::uint8_t owner_class = 0;
    std::optional<std::vector<std::string>> subject_path;
    std::optional<std::pair<std::uint64_t, Digest32>> source_state;
    std::optional<std::pair<std::uint64_t, Digest32>> goal_state;
    std::uint8_t purposes = 0;  // bit p for managed parent purpose p

    // The label, then the tagged fields: what the action digest hashes.
    std::vector<std::uint8_t> digest_material() const;
    ActionDigestV1 action_digest() const;

    friend bool operator==(const CheckedActionRequestV1&, const CheckedActionRequestV1&) = default;
};

// A parent-only action ready for admission.
struct CheckedManagedActionV1 {
    CheckedActionRequestV1 request;
    CheckedActionOwnerV1 owner;
    bootstrap::managed::ManagedParentBootstrapRequest bootstrap;

    // Refuses a workspace id outside "ws_" + 1..252 of [A-Za-z0-9._-] (but not "." or "..").
    static capability::CheckedResult<CheckedManagedActionV1> for_merge_start(std::string_view workspace_id);

    friend bool operator==(const CheckedManagedActionV1&, const CheckedManagedActionV1&) = default;
};

}  // namespace qov_core::checked_artifact::coordinator::identity
