#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qov_core::git {

// The lower-case host a remote URL points to, for URLs with a scheme ("https://…", "ssh://…")
// and scp-like texts ("git@host:path") alike; none for local paths, Windows drive paths and
// texts without a host. Remote work is grouped by this host.
std::optional<std::string> git_host(std::string_view text);

}  // namespace qov_core::git
