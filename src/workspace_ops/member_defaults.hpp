#pragma once

// What a new member's manifest entry starts from when a command adopts an existing checkout or
// a source URL: the desired ref of its HEAD, the default member path of its URL, and the plain
// request refusal those commands use.

#include <string>
#include <string_view>

#include "artifact/manifest.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qov_core::workspace_ops::member_defaults {

// The branch HEAD is on (also when a commit is known), else the detached commit, else
// local-only for an unborn HEAD without a branch.
artifact::DesiredRefArtifact desired_from_head(const git::GitHeadState& head);

// The last piece of the URL after "/", "\" or ":" (trailing "/" and "\" ignored), less a
// lower-case ".git" suffix: /srv/git/tool.git/ gives tool, host:group/app gives app. May be
// empty; callers validate it as a member path.
std::string repo_name_from_url(std::string_view url);

// InvalidRequest with the message and nothing else.
ModelError invalid(std::string message);

}  // namespace qov_core::workspace_ops::member_defaults
