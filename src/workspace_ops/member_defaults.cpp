/*
 * Derives the starting values of a manifest entry from a HEAD state or a URL, using its arguments
 * alone.
 */
#include "workspace_ops/member_defaults.hpp"

#include <utility>

namespace qov_core::workspace_ops::member_defaults {

artifact::DesiredRefArtifact desired_from_head(const git::GitHeadState& head) {
    artifact::DesiredRefArtifact desired;
    if (head.branch) {
        desired.branch = head.branch;
    } else if (head.oid) {
        desired.commit = head.oid;
    } else {
        desired.local_only = true;
    }
    return desired;
}

std::string repo_name_from_url(std::string_view url) {
    // The separators are ASCII, so trimming and splitting bytes never cuts a multi-byte
    // character.
    while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
    // A URL made only of slashes is empty by now, so nothing is found and the name is empty.
    const std::size_t separator = url.find_last_of("/\\:");
    std::string_view name = separator == std::string_view::npos ? url : url.substr(separator + 1);
    // Cut after the split, so host/.git leaves an empty name and host/tool.git leaves tool.
    if (name.size() >= 4 && name.ends_with(".git")) name.remove_suffix(4);
    return std::string(name);
}

ModelError invalid(std::string message) { return ModelError(ErrorCode::InvalidRequest, std::move(message)); }

}  // namespace qov_core::workspace_ops::member_defaults
