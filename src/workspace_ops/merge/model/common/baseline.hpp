#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "yaml/bind.hpp"
#include "yaml/unknown_fields.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// The workspace a merge starts from: the manifest and lock as they were (digests and exact
// texts), the same two files in the root's HEAD commit, and that commit and branch. The record's
// `baseline`. The texts are taken as they are; their forms and agreement are checked where the
// whole record is validated.
struct MergeBaseline {
    std::string lock_sha256;
    std::string manifest_sha256;
    std::optional<std::string> lock_yaml;
    std::optional<std::string> manifest_yaml;
    // Of the files as stored in `root_head`; absent without a head or without the file there.
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;
    std::optional<std::string> root_head;  // absent while the root has no commit
    std::optional<std::string> root_branch;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct MergeBaseline";
    static constexpr auto yaml_fields() {
        using R = MergeBaseline;
        return std::tuple(yaml::field("lock_sha256", &R::lock_sha256), yaml::field("manifest_sha256", &R::manifest_sha256),
                          yaml::field("lock_yaml", &R::lock_yaml), yaml::field("manifest_yaml", &R::manifest_yaml),
                          yaml::field("lock_commit_sha256", &R::lock_commit_sha256),
                          yaml::field("manifest_commit_sha256", &R::manifest_commit_sha256),
                          yaml::field("root_head", &R::root_head), yaml::field("root_branch", &R::root_branch));
    }
    static constexpr auto yaml_unknown_fields() { return &MergeBaseline::unknown_fields; }
    friend bool operator==(const MergeBaseline&, const MergeBaseline&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::common
