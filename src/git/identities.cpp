// The backend operations that only concern SSH identities.

#include "git/backend.hpp"
#include "git/identity_selection.hpp"
#include "git/remote_support.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

Result<void> Git2Repository::validate_transport_remotes(const Strings& remote_names) const {
    return selection_.validate_remote_names(remote_names);
}

Result<std::optional<std::string>> Git2Repository::remote_identity(const Path& repo, const std::string& remote) const {
    return configured_identity(repo, remote);
}

Result<void> Git2Repository::set_remote_identity(const Path& repo, const std::string& remote,
                                                 const std::optional<std::string>& identity) const {
    QOV_TRY(set_configured_identity(repo, remote, identity));
    effect_done("git config write");
    return {};
}

Result<void> Git2Repository::validate_remote_identity(const Path& repo_path, const std::string& remote,
                                                      bool push) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo.get(), remote.c_str()) < 0) return libgit2_failure();
    RemotePtr handle(raw);
    std::optional<std::string> url;
    if (push) url = QOV_TRY(remote_push_url_text(handle.get()));
    if (!url) url = QOV_TRY(remote_url_text(handle.get()));
    QOV_TRY(for_remote(selection_, repo.get(), remote, *url));
    return {};
}

Result<void> Git2Repository::validate_url_identity(const std::optional<Path>& repo_path,
                                                   const std::optional<std::string>& remote,
                                                   const std::string& url) const {
    RepoPtr repo;
    if (repo_path) repo = QOV_TRY(open_repo(*repo_path));
    QOV_TRY(for_remote(selection_, repo.get(), remote, url));
    return {};
}

}  // namespace qov_core::git
