#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "artifact/source_kind.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

// The state one member was resolved to, as the lock, snapshots and commit markers record it
// under the member's id. The three flags keep absent, false and true apart, in memory and in
// the file.
struct ResolvedMemberArtifact {
    std::string path;
    std::optional<std::string> source_id;  // required in the lock
    ArtifactSourceKind source_kind = ArtifactSourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<bool> detached;
    std::optional<std::string> upstream;
    std::optional<bool> dirty;
    std::optional<bool> materialized;

    static constexpr std::string_view yaml_name = "struct ResolvedMemberArtifact";
    static constexpr auto yaml_fields() {
        using R = ResolvedMemberArtifact;
        return std::tuple(yaml::field("path", &R::path), yaml::field("source_id", &R::source_id),
                          yaml::field("source_kind", &R::source_kind), yaml::field("commit", &R::commit),
                          yaml::field("branch", &R::branch), yaml::field("detached", &R::detached),
                          yaml::field("upstream", &R::upstream), yaml::field("dirty", &R::dirty),
                          yaml::field("materialized", &R::materialized));
    }
    friend bool operator==(const ResolvedMemberArtifact&, const ResolvedMemberArtifact&) = default;

    // The path must be a member path (rows can arrive from elsewhere, and their paths are
    // later cloned into, checked out and removed); the source id is checked when present and
    // required when asked; present commit, branch and upstream must not be blank.
    Result<void> validate(bool require_source_id) const;

    // The row as a value tree with the keys, order and omissions of the file, for callers that
    // assemble a document from rows.
    yaml::Value to_yaml_value() const;
};

}  // namespace qov_core::artifact
