#pragma once

// The libgit2 callbacks of one transport call: the credential callback that offers exactly the
// selected SSH identity (or, when none is selected, the ssh-agent, the user's credential
// helpers and default credentials) and never falls back silently; the transfer-progress
// reporter; the push-rejection collector. No certificate callback is ever installed, so
// libgit2's own certificate and known_hosts checks decide about the server.

#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/identity_selection.hpp"
#include "git/transport_observations.hpp"
#include "git/types.hpp"

namespace qov_core::git {

inline constexpr std::string_view selected_identity_rejected =
    "selected SSH identity was rejected or unavailable (encrypted file keys require exact-agent support, which is "
    "unavailable); no agent fallback was attempted";
inline constexpr std::string_view selected_authentication_refused =
    "remote did not accept selected SSH authentication; no credential fallback was attempted";
inline constexpr std::string_view agent_authentication_failed =
    "SSH key authentication failed (no usable identity in the ssh-agent); run `ssh-add` or check your SSH setup";
inline constexpr std::string_view no_credentials_acquired = "QOV could not acquire credentials for the requested remote";

// The credential callback's state for one transport call.
struct CredentialState {
    bool helpers_allowed = true;
    std::optional<SelectedIdentity> identity;
    std::shared_ptr<TransportAttempt> attempt;
    std::uint32_t ssh_key_requests = 0;
};

// References the remote refused during a push: (reference name, the remote's status text).
using PushRejections = std::vector<std::pair<std::string, std::string>>;

// What every callback of one transport call reaches through its payload. It must stay in place
// (not be moved or copied) while the libgit2 call runs.
struct TransportCallbacks {
    CredentialState credentials;
    const GitProgressSink* progress = nullptr;
    PushRejections* rejections = nullptr;
};

// libgit2's credential callback; `payload` is the call's `TransportCallbacks`. A refusal sets
// the message and answers with libgit2's authentication code.
int acquire_credential(git_credential** out, const char* url, const char* username_from_url,
                       unsigned int allowed_types, void* payload);

// A libgit2 progress report as the protocol carries it.
protocol::messages::GitTransferProgress transfer_progress_record(const git_indexer_progress& stats);

int report_transfer_progress(const git_indexer_progress* stats, void* payload);
int collect_push_rejection(const char* refname, const char* status, void* payload);

// Remote callbacks with only the credential callback.
git_remote_callbacks remote_callbacks(TransportCallbacks& callbacks);

// Fetch options whose only non-default content is those callbacks.
git_fetch_options remote_fetch_options(TransportCallbacks& callbacks);

// The same, also reporting transfer progress to the sink (which must outlive the call).
git_fetch_options fetch_options_with_progress(TransportCallbacks& callbacks, const GitProgressSink& sink);

// Push options with the credential callback and the rejection collector.
git_push_options remote_push_options(TransportCallbacks& callbacks, PushRejections& rejections);

}  // namespace qov_core::git
