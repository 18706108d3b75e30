/*
 * Finds a manifest member by id and picks the URL it is cloned from, each by a scan in list order
 * where the first match wins.
 */
#include "workspace_ops/materialize_preflight.hpp"

namespace qov_core::workspace_ops::materialize_preflight {

// The pointer leads into the manifest's own list and must not be kept across changes to it.
const artifact::ManifestMember* find_manifest_member(const artifact::ManifestArtifact& manifest, std::string_view id) {
    for (const auto& member : manifest.members) {
        if (member.id == id) return &member;
    }
    return nullptr;
}

Result<std::string> first_remote_url(const artifact::ManifestMember& member) {
    for (const artifact::RemoteArtifact& remote : member.remotes) {
        if (remote.fetch) return remote.url;
    }
    return fail(ErrorCode::MissingRemote, "member has no fetch remote");
}

}  // namespace qov_core::workspace_ops::materialize_preflight
