#pragma once

// The SSH identity choices of one request and how an identity is chosen for one remote:
// a per-remote override of the request, then the request's default, then the repository's own
// `remote.<name>.qovSshIdentity`, else ambient (the ssh-agent). A chosen key file that cannot be
// used is an error, never a reason to fall back to another identity.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/messages/response_meta.hpp"

typedef struct git_repository git_repository;

namespace qov_core::git {

// The SSH key file chosen for one remote and where the choice came from. The source is never
// `Ambient`: an ambient choice is the absence of a selected identity.
struct SelectedIdentity {
    std::filesystem::path path;
    protocol::messages::TransportSelectionSource source = protocol::messages::TransportSelectionSource::InvocationDefault;

    friend bool operator==(const SelectedIdentity&, const SelectedIdentity&) = default;
};

// Resolutions already made by one backend and its copies.
class IdentityCache {
public:
    struct Key {
        std::optional<std::string> git_dir;  // the repository's Git directory, when there is one
        std::optional<std::string> remote;
        std::string url;

        friend auto operator<=>(const Key&, const Key&) = default;
    };

    std::mutex mutex;  // held for a whole miss
    bool poisoned = false;
    std::map<Key, std::optional<SelectedIdentity>> entries;  // none: ambient
};

// The SSH identity choices of one backend.
struct Selection {
    std::optional<std::filesystem::path> default_identity;
    std::map<std::string, std::filesystem::path> remote_overrides;  // byte order of the names
    std::shared_ptr<IdentityCache> cache;                           // absent for the ambient backend

    // Resolves the request's identity texts against `base` and attaches a fresh cache.
    static Result<Selection> from_options(const std::filesystem::path& base,
                                          const std::optional<protocol::messages::TransportOptions>& options);

    // Checks the default key file, then each override's in remote-name order.
    Result<void> validate_files() const;

    // Refuses an override for a remote that is not one of `names`.
    Result<void> validate_remote_names(const std::vector<std::string>& names) const;
};

// The identity for one remote, through the selection's cache when it has one. `repo` may be
// null and `remote` absent (a bare URL).
Result<std::optional<SelectedIdentity>> for_remote(const Selection& selection, git_repository* repo,
                                                   const std::optional<std::string>& remote, std::string_view url);

// The same, without the cache.
Result<std::optional<SelectedIdentity>> resolve_remote(const Selection& selection, git_repository* repo,
                                                       const std::optional<std::string>& remote,
                                                       std::string_view url);

// An identity text as an absolute path: "~" and "~/…" name the home directory, anything else is
// joined to `base`; made absolute lexically ("." and repeated separators dropped, ".." kept).
Result<std::filesystem::path> resolve_path(const std::filesystem::path& base, std::string_view text);

// The key file must be a readable regular file; its content is not read.
Result<void> validate_file(const std::filesystem::path& path);

// Whether an identity applies to the URL: "ssh://" URLs and scp-like texts.
bool is_ssh_destination(std::string_view url);

// The raw `remote.<name>.qovSshIdentity` of the repository's own configuration.
Result<std::optional<std::string>> configured_identity(const std::filesystem::path& repo, const std::string& remote);

// Writes the key as given, or deletes it for none.
Result<void> set_configured_identity(const std::filesystem::path& repo, const std::string& remote,
                                     const std::optional<std::string>& identity);

}  // namespace qov_core::git
