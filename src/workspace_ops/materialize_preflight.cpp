#include "workspace_ops/materialize_preflight.hpp"

namespace qov_core::workspace_ops::materialize_preflight {

Result<std::string> first_remote_url(const artifact::ManifestMember& member) {
    for (const artifact::RemoteArtifact& remote : member.remotes) {
        if (remote.fetch) return remote.url;
    }
    return fail(ErrorCode::MissingRemote, "member has no fetch remote");
}

}  // namespace qov_core::workspace_ops::materialize_preflight
