#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "yaml/bind.hpp"
#include "yaml/unknown_fields.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// The configuration-integrity marker part of a candidate. `baseline` holds the marker's exact
// bytes before the publication, absent when there was no marker; it is written as a sequence
// of byte numbers, or null when absent.
struct ConfIntegrityPublication {
    std::optional<std::vector<std::uint8_t>> baseline;
    // The marker as the publication writes it. (The member is named after its key; inside this
    // record the YAML layer is named in full.)
    std::string yaml;
    qov_core::yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct ConfIntegrityPublication";
    static constexpr auto yaml_fields() {
        using R = ConfIntegrityPublication;
        return std::tuple(qov_core::yaml::field_or_null("baseline", &R::baseline), qov_core::yaml::field("yaml", &R::yaml));
    }
    static constexpr auto yaml_unknown_fields() { return &ConfIntegrityPublication::unknown_fields; }
    friend bool operator==(const ConfIntegrityPublication&, const ConfIntegrityPublication&) = default;
};

// The frozen candidate of a root publication: the lock, the commit marker and the workspace
// boundary text it writes, with what they replace and their digests.
struct PublicationCandidate {
    std::string marker_id;
    std::string root_branch;
    std::string actor_id;
    std::optional<ConfIntegrityPublication> conf_integrity;
    std::string baseline_lock_yaml;
    std::string lock_yaml;
    std::string marker_yaml;
    std::string baseline_boundary_text;
    std::string boundary_text;
    std::string baseline_boundary_sha256;
    std::string marker_sha256;
    std::string boundary_sha256;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct PublicationCandidate";
    static constexpr auto yaml_fields() {
        using R = PublicationCandidate;
        return std::tuple(yaml::field("marker_id", &R::marker_id), yaml::field("root_branch", &R::root_branch),
                          yaml::field("actor_id", &R::actor_id), yaml::field("conf_integrity", &R::conf_integrity),
                          yaml::field("baseline_lock_yaml", &R::baseline_lock_yaml),
                          yaml::field("lock_yaml", &R::lock_yaml), yaml::field("marker_yaml", &R::marker_yaml),
                          yaml::field("baseline_boundary_text", &R::baseline_boundary_text),
                          yaml::field("boundary_text", &R::boundary_text),
                          yaml::field("baseline_boundary_sha256", &R::baseline_boundary_sha256),
                          yaml::field("marker_sha256", &R::marker_sha256),
                          yaml::field("boundary_sha256", &R::boundary_sha256));
    }
    static constexpr auto yaml_unknown_fields() { return &PublicationCandidate::unknown_fields; }
    friend bool operator==(const PublicationCandidate&, const PublicationCandidate&) = default;
};

// One candidate file committed in the evidence commit, with its digest. Keys the row does not
// declare are not kept.
struct PublicationCandidateHash {
    std::string path;  // relative to the workspace root
    std::string sha256;

    static constexpr std::string_view yaml_name = "struct PublicationCandidateHash";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("path", &PublicationCandidateHash::path),
                          yaml::field("sha256", &PublicationCandidateHash::sha256));
    }
    friend bool operator==(const PublicationCandidateHash&, const PublicationCandidateHash&) = default;
};

// How far the root publication has got and the evidence gathered on the way: the record's
// `publication`. Keys the block does not declare are not kept.
struct PublicationProgress {
    lifecycle::PublicationStep step = lifecycle::PublicationStep::NotStarted;
    std::optional<std::string> candidate_lock_sha256;
    std::optional<std::string> candidate_marker_path;  // "qov.conf/markers/<marker id>.yaml"
    std::optional<std::string> root_merge_commit;      // absent when the root is not a participant
    std::optional<std::string> composition_commit;     // the evidence commit
    std::optional<std::string> composition_tree;
    std::vector<PublicationCandidateHash> candidate_hashes;
    std::optional<PublicationCandidate> candidate;
    bool evidence_rolled_back = false;
    std::vector<PreservationEvidence> root_preservation;
    // Only an archived legacy record carries it: "baseline", "marker", "lock" or "boundary".
    std::optional<std::string> preservation_prefix;

    static constexpr std::string_view yaml_name = "struct PublicationProgress";
    static constexpr auto yaml_fields() {
        using R = PublicationProgress;
        return std::tuple(yaml::field("step", &R::step), yaml::field("candidate_lock_sha256", &R::candidate_lock_sha256),
                          yaml::field("candidate_marker_path", &R::candidate_marker_path),
                          yaml::field("root_merge_commit", &R::root_merge_commit),
                          yaml::field("composition_commit", &R::composition_commit),
                          yaml::field("composition_tree", &R::composition_tree),
                          yaml::field_or_default("candidate_hashes", &R::candidate_hashes),
                          yaml::field("candidate", &R::candidate),
                          yaml::field_or_default("evidence_rolled_back", &R::evidence_rolled_back),
                          yaml::field_or_default("root_preservation", &R::root_preservation),
                          yaml::field("preservation_prefix", &R::preservation_prefix));
    }
    friend bool operator==(const PublicationProgress&, const PublicationProgress&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::common
