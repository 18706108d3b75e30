#pragma once

// The default identities of a new member: the id slug of its path and the source id that goes
// with a member id, and the lookup of the members that share a source id.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/manifest.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::member_identity {

// The last component of a member path, lower-cased, every character other than an ASCII letter
// or digit replaced by one "_", leading and trailing "_" removed: libs/My-Repo.git gives
// my_repo_git.
Result<std::string> path_slug(const std::filesystem::path& member_path);

// "src_" and the member id after its "mem_" prefix.
std::string default_source_id(std::string_view member_id);

// The ids of the members, active or not, whose source id is the given one, in manifest order.
std::vector<std::string> members_with_source_id(const artifact::ManifestArtifact& manifest,
                                                std::string_view source_id);

}  // namespace qov_core::workspace_ops::member_identity
