#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "artifact/marker_merge.hpp"
#include "artifact/member_record.hpp"
#include "artifact/resolved_member.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

inline constexpr std::string_view marker_schema = "qov.marker/v0";

// The workspace root's state before a workspace commit.
struct MarkerRootArtifact {
    std::string path;
    std::optional<std::string> before_commit;
    std::optional<std::string> branch;

    static constexpr std::string_view yaml_name = "struct MarkerRootArtifact";
    static constexpr auto yaml_fields() {
        using R = MarkerRootArtifact;
        return std::tuple(yaml::field("path", &R::path), yaml::field("before_commit", &R::before_commit),
                          yaml::field("branch", &R::branch));
    }
    friend bool operator==(const MarkerRootArtifact&, const MarkerRootArtifact&) = default;
};

// The durable record of one workspace commit, "<root>/qov.conf/markers/<qov_commit_id>.yaml".
// Absent optional values are left out of the file; keys the record does not name are ignored
// on read and dropped at the next write.
struct MarkerArtifact {
    std::string schema;
    std::string qov_commit_id;
    std::string workspace_id;
    std::optional<std::string> origin_url_hash;
    std::string created_at;
    CreatedByArtifact created_by;
    MarkerRootArtifact root;
    std::vector<std::string> selected_targets;
    std::vector<std::string> committed_targets;
    std::map<std::string, ResolvedMemberArtifact> members;
    std::optional<MarkerMergeArtifact> merge;

    static constexpr std::string_view yaml_name = "struct MarkerArtifact";
    static constexpr auto yaml_fields() {
        using R = MarkerArtifact;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("qov_commit_id", &R::qov_commit_id),
                          yaml::field("workspace_id", &R::workspace_id),
                          yaml::field("origin_url_hash", &R::origin_url_hash),
                          yaml::field("created_at", &R::created_at), yaml::field("created_by", &R::created_by),
                          yaml::field("root", &R::root), yaml::field("selected_targets", &R::selected_targets),
                          yaml::field("committed_targets", &R::committed_targets),
                          yaml::field("members", &R::members), yaml::field("merge", &R::merge));
    }
    friend bool operator==(const MarkerArtifact&, const MarkerArtifact&) = default;

    // Reads and validates a marker text.
    static Result<MarkerArtifact> from_yaml(std::string_view text);
    // Validates, then gives the text.
    Result<std::string> to_yaml() const;
    // The first broken rule; the merge section's own rules after its targets are found equal to
    // the marker's.
    Result<void> validate() const;
};

// "<root>/qov.conf/markers/<commit id>.yaml"; the id is not checked here.
std::filesystem::path marker_path(const std::filesystem::path& root, std::string_view commit_id);

// Validates and writes the marker durably under its commit id, replacing a file of that id. The
// configuration-integrity marker is left alone.
Result<void> write_marker(const std::filesystem::path& root, const MarkerArtifact& marker);
Result<void> write_marker_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             const MarkerArtifact& marker);

// Every commit marker in file-name order. One unreadable or invalid "*.yaml" file fails the
// whole listing.
Result<std::vector<MarkerArtifact>> list_markers(const std::filesystem::path& root);
Result<std::vector<MarkerArtifact>> list_markers_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root);

}  // namespace qov_core::artifact
