#pragma once

// Naming one row of a participant's drift list, in which several rows may be equal: by its
// content without the message, and by how many earlier rows share that content. The participant
// drift token binds such a name with the row, so the operation reducer can record or clear exactly
// that row.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "workspace_ops/merge/model/common/participant_rows.hpp"
#include "yaml/bind.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

struct ParticipantDriftIdentity {
    model::common::ParticipantDriftKind kind = model::common::ParticipantDriftKind::BranchChanged;
    std::optional<std::string> expected_branch;
    std::optional<std::string> live_branch;
    std::optional<std::string> expected_head;
    std::optional<std::string> live_head;
    std::optional<std::string> expected_merge_head;
    std::optional<std::string> live_merge_head;
    std::uint64_t occurrence = 0;  // earlier rows of the list with the same identity

    // The identity of `rows[index]` within its list.
    static ParticipantDriftIdentity of(std::span<const model::common::ParticipantDrift> rows, std::size_t index);

    // Same kind and the same six optional texts (both absent, or both present and byte-equal); the
    // row's message and the occurrence take no part.
    bool matches(const model::common::ParticipantDrift& row) const;

    // The position of the row this identity names: the matching row after `occurrence` earlier
    // matching rows; none when the list holds fewer.
    std::optional<std::size_t> select(std::span<const model::common::ParticipantDrift> rows) const;

    static constexpr std::string_view yaml_name = "struct ParticipantDriftIdentity";
    static constexpr auto yaml_fields() {
        using R = ParticipantDriftIdentity;
        return std::tuple(yaml::field("kind", &R::kind), yaml::field_or_null("expected_branch", &R::expected_branch),
                          yaml::field_or_null("live_branch", &R::live_branch),
                          yaml::field_or_null("expected_head", &R::expected_head),
                          yaml::field_or_null("live_head", &R::live_head),
                          yaml::field_or_null("expected_merge_head", &R::expected_merge_head),
                          yaml::field_or_null("live_merge_head", &R::live_merge_head),
                          yaml::field("occurrence", &R::occurrence));
    }
    friend bool operator==(const ParticipantDriftIdentity&, const ParticipantDriftIdentity&) = default;
};

// The payload of the participant drift token.
struct ParticipantDriftPayload {
    std::string member_id;
    ParticipantDriftIdentity identity;
    model::common::ParticipantDrift drift;  // the row itself, with its message

    static constexpr std::string_view yaml_name = "struct ParticipantDriftPayload";
    static constexpr auto yaml_fields() {
        using R = ParticipantDriftPayload;
        return std::tuple(yaml::field("member_id", &R::member_id), yaml::field("identity", &R::identity),
                          yaml::field("drift", &R::drift));
    }
    friend bool operator==(const ParticipantDriftPayload&, const ParticipantDriftPayload&) = default;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
