#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/result.hpp"
#include "yaml/bind.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::artifact {

#define QOV_WORDS_MarkerMergeTargetKind(V) V(Member, member, 0) V(Root, root, 1)
QOV_YAML_WORD_ENUM(MarkerMergeTargetKind)

// One target of a published merge: the branch that received it and its commits around it.
// Commit texts are not checked for the form of an object id.
struct MarkerMergeParticipantArtifact {
    MarkerMergeTargetKind target_kind = MarkerMergeTargetKind::Member;
    std::string target_branch;
    std::string before_commit;
    std::string source_commit;
    std::string resulting_commit;

    static constexpr std::string_view yaml_name = "struct MarkerMergeParticipantArtifact";
    static constexpr auto yaml_fields() {
        using R = MarkerMergeParticipantArtifact;
        return std::tuple(yaml::field("target_kind", &R::target_kind), yaml::field("target_branch", &R::target_branch),
                          yaml::field("before_commit", &R::before_commit),
                          yaml::field("source_commit", &R::source_commit),
                          yaml::field("resulting_commit", &R::resulting_commit));
    }
    friend bool operator==(const MarkerMergeParticipantArtifact&, const MarkerMergeParticipantArtifact&) = default;
};

// The merge section of a commit marker written by a merge publication. Participants are keyed
// by target ("@root" or a member id) in ascending byte order; a target given twice is refused
// on read rather than letting one entry replace the other.
struct MarkerMergeArtifact {
    std::string merge_id;
    std::string operation_id;
    std::string source_ref;
    std::vector<std::string> selected_targets;
    std::map<std::string, MarkerMergeParticipantArtifact> participants;
    std::optional<std::string> root_merge_commit;

    static constexpr std::string_view yaml_name = "struct MarkerMergeArtifact";
    static constexpr auto yaml_fields() {
        using R = MarkerMergeArtifact;
        return std::tuple(yaml::field("merge_id", &R::merge_id), yaml::field("operation_id", &R::operation_id),
                          yaml::field("source_ref", &R::source_ref),
                          yaml::field("selected_targets", &R::selected_targets),
                          yaml::field("participants", &R::participants),
                          yaml::field("root_merge_commit", &R::root_merge_commit));
    }
    friend bool operator==(const MarkerMergeArtifact&, const MarkerMergeArtifact&) = default;

    // The participants are exactly the selected targets, each of the right kind, and the root's
    // merge commit is recorded exactly when the root took part. The first broken rule.
    Result<void> validate() const;
};

}  // namespace qov_core::artifact
