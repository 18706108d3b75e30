#pragma once

// One member's plan of a materialize (or clone-workspace) run, decided before anything on disk
// changes, and the rule that picks the URL a member is cloned from.

#include <optional>
#include <string>
#include <string_view>

#include "artifact/manifest.hpp"
#include "artifact/resolved_member.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"

namespace qov_core::workspace_ops::materialize_preflight {

struct MaterializePlan {
    // What a dry run answers for the member.
    protocol::messages::MemberResponse planned_row;
    std::string member_id;
    artifact::ResolvedMemberArtifact target;
    // Present exactly when the member is cloned: the URL after the scheme preference applied,
    // and how it was resolved.
    std::optional<std::string> clone_url;
    std::optional<protocol::messages::MemberUrlResolution> url_resolution;
};

// The manifest entry with exactly this id, active or not; none when the manifest has no such
// member.
const artifact::ManifestMember* find_manifest_member(const artifact::ManifestArtifact& manifest, std::string_view id);

// The URL of the member's first remote that is fetched from; MissingRemote "member has no
// fetch remote" otherwise.
Result<std::string> first_remote_url(const artifact::ManifestMember& member);

}  // namespace qov_core::workspace_ops::materialize_preflight
