#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "artifact/resolved_member.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

// Who made a snapshot or a commit marker.
struct CreatedByArtifact {
    std::string actor_id;

    static constexpr std::string_view yaml_name = "struct CreatedByArtifact";
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("actor_id", &CreatedByArtifact::actor_id)); }
    friend bool operator==(const CreatedByArtifact&, const CreatedByArtifact&) = default;
};

// The shared check of snapshots and commit markers: creation time and actor not blank, the
// selected ids and every row's key member ids, every row valid without requiring a source id.
// Selected members need not have a row.
Result<void> validate_member_record(std::string_view created_at, std::string_view actor_id,
                                    std::span<const std::string> selected,
                                    const std::map<std::string, ResolvedMemberArtifact>& members);

// A target reference: any text starting with "@" ("@root", "@default", ...), else a member id.
Result<void> validate_target_ref(std::string_view label, std::string_view value);

}  // namespace qov_core::artifact
