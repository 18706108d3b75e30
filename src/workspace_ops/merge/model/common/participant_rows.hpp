#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "yaml/bind.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// What differs between a participant's record and its live repository. The protocol numbers
// of `MergeParticipantDrift` are not the positions: see protocol_number.
#define QOV_WORDS_ParticipantDriftKind(V)                                                         \
    V(BranchChanged, branch_changed, 0) V(HeadAdvanced, head_advanced, 1)                         \
    V(HeadRewound, head_rewound, 2) V(HeadDiverged, head_diverged, 3)                             \
    V(ObjectMissing, object_missing, 4) V(TargetRefChanged, target_ref_changed, 5)                \
    V(WorktreeModified, worktree_modified, 6) V(IndexModified, index_modified, 7)                 \
    V(MergeStateMissing, merge_state_missing, 8) V(MergeHeadChanged, merge_head_changed, 9)       \
    V(NewIntegrationState, new_integration_state, 10)                                             \
    V(ForeignIntegrationState, foreign_integration_state, 11)                                     \
    V(PendingActionAmbiguous, pending_action_ambiguous, 12) V(RepositoryMissing, repository_missing, 13)
QOV_YAML_WORD_ENUM(ParticipantDriftKind)

// "HeadDiverged".
constexpr std::string_view display_name(ParticipantDriftKind kind) {
    return yaml::display_name_of(kind, ParticipantDriftKind_display_names);
}

// The number that key 1 of `MergeParticipantDrift` carries for a kind (the protocol's table).
std::uint8_t protocol_number(ParticipantDriftKind kind);

// Kinds as messages list them: "[HeadAdvanced, WorktreeModified]", "[]" for none.
std::string display_drift_kinds(std::span<const ParticipantDriftKind> kinds);

// One difference found by status observation between the record and a participant's live
// repository: a row of the participant's `drift` list. Every key is always written, the
// optional texts as null when absent. Keys the row does not declare are not kept.
struct ParticipantDrift {
    ParticipantDriftKind kind = ParticipantDriftKind::BranchChanged;
    std::string message;
    std::optional<std::string> expected_branch;
    std::optional<std::string> live_branch;
    std::optional<std::string> expected_head;
    std::optional<std::string> live_head;
    std::optional<std::string> expected_merge_head;
    std::optional<std::string> live_merge_head;

    static constexpr std::string_view yaml_name = "struct ParticipantDrift";
    static constexpr auto yaml_fields() {
        using R = ParticipantDrift;
        return std::tuple(yaml::field("kind", &R::kind), yaml::field("message", &R::message),
                          yaml::field_or_null("expected_branch", &R::expected_branch),
                          yaml::field_or_null("live_branch", &R::live_branch),
                          yaml::field_or_null("expected_head", &R::expected_head),
                          yaml::field_or_null("live_head", &R::live_head),
                          yaml::field_or_null("expected_merge_head", &R::expected_merge_head),
                          yaml::field_or_null("live_merge_head", &R::live_merge_head));
    }
    friend bool operator==(const ParticipantDrift&, const ParticipantDrift&) = default;
};

// The digest of one conflicted file's working-tree bytes when the conflict was recorded: a row
// of the participant's `conflict_snapshot` list. Keys the row does not declare are not kept.
struct ConflictFileEvidence {
    std::string path;    // relative to the participant's repository
    std::string sha256;

    static constexpr std::string_view yaml_name = "struct ConflictFileEvidence";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("path", &ConflictFileEvidence::path),
                          yaml::field("sha256", &ConflictFileEvidence::sha256));
    }
    friend bool operator==(const ConflictFileEvidence&, const ConflictFileEvidence&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::common
