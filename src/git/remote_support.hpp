#pragma once

// Routines shared by the operations that talk to remotes: reading a remote's URLs, reading an
// advertisement, telling a rejected clone from a failed one, and admitting a local peer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/credentials.hpp"
#include "git/git2_handles.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git {

// The remote's (fetch) URL as text; `GitCommandFailed` when it has none or it is not UTF-8.
Result<std::string> remote_url_text(git_remote* remote);

// The separate push URL, when one is configured.
Result<std::optional<std::string>> remote_push_url_text(git_remote* remote);

// Where a push through this remote goes: its push URL when it has one, otherwise its URL.
Result<std::string> push_destination_url(git_remote* remote);

// Connects in the fetch direction with the call's credential callback, lists what the remote
// advertises in its order, marks the attempt succeeded and disconnects.
Result<std::vector<GitRemoteRef>> advertised_refs(git_remote* remote, TransportCallbacks& callbacks);

// Whether a failed clone was refused by the remote (authentication, HTTP 401/403/404, SSH
// "not found" or "permission denied") rather than failing for another reason.
bool clone_failure_is_rejection(int code, int error_class, std::string_view message);

// `RemoteRejected` for a rejection of a URL with a host, else `GitCommandFailed`; the message is
// the library's.
ModelError clone_failure(int code, int error_class, const std::string& message, std::string_view url);

// The "file:" URL of an existing local repository directory, or an `InvalidRequest` refusal for
// URLs, scp-like texts and anything that is not an existing directory.
Result<std::string> admitted_local_peer(std::string_view peer);

}  // namespace qov_core::git
