// Pushes: plans and plain refspecs sent to a remote with the request's SSH identity and one
// recorded transport attempt, and the anonymous push between two local repositories of one
// machine, which resolves no identity and records nothing.

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/credentials.hpp"
#include "git/identity_selection.hpp"
#include "git/push_plan.hpp"
#include "git/remote_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

ModelError rejected(std::string_view who, std::string_view reference, std::string_view status) {
    return ModelError(ErrorCode::RemoteRejected, fmt::format("{} rejected {}: {}", who, reference, status));
}

// The plan's remote as configured, when it still pushes to the plan's URL; otherwise none, and
// the plan goes to its own URL through an anonymous remote.
RemotePtr remote_still_at_plan_url(git_repository* repo, const GitPreparedPush& plan) {
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, plan.remote.c_str()) < 0) return nullptr;
    RemotePtr remote(raw);
    std::optional<std::string> url;
    if (auto push_url = remote_push_url_text(remote.get()); push_url && *push_url) {
        url = **push_url;
    } else if (auto fetch_url = remote_url_text(remote.get())) {
        url = *fetch_url;
    }
    if (url != plan.url) return nullptr;
    return remote;
}

Result<GitPushResult> perform_push(const Git2Repository& git, git_repository* repo, git_remote* remote,
                                   const Path& repo_path, const GitPreparedPush& plan) {
    auto identity = QOV_TRY(for_remote(git.identity_selection(), repo, plan.remote, plan.url));
    // Nothing to push: the remote is not contacted and no attempt is recorded.
    if (plan.refspecs.empty()) return GitPushResult{plan.remote, ""};
    auto attempt = git.transport_observations()->begin(repo_path, plan.remote, TransportOperation::Push, identity);

    TransportCallbacks callbacks;
    callbacks.credentials = CredentialState{git.credential_helpers_allowed(), std::move(identity), attempt, 0};
    PushRejections rejections;
    const git_push_options options = remote_push_options(callbacks, rejections);
    const StrArray specs(plan.refspecs);
    if (const int rc = git_remote_push(remote, specs.get(), &options); rc < 0) {
        ModelError error = libgit2_error();
        if (rc == GIT_ENONFASTFORWARD) error.code = ErrorCode::RemoteRejected;
        return fail(std::move(error));
    }
    // The transport worked even when the remote refused references.
    attempt->succeeded();
    if (!rejections.empty()) {
        return fail(rejected(plan.remote, rejections.front().first, rejections.front().second));
    }
    std::string pushed;
    for (std::size_t i = 0; i < plan.refspecs.size(); ++i) {
        if (i > 0) pushed += ' ';
        pushed += plan.refspecs[i];
    }
    return GitPushResult{plan.remote, std::move(pushed)};
}

}  // namespace

Result<GitPreparedPush> Git2Repository::prepare_push(const Path& repo, const std::string& remote,
                                                     const std::string& refspec) const {
    return push_plan::prepare(*this, repo, remote, refspec);
}

Result<GitPushResult> Git2Repository::push(const Path& repo_path, const std::string& remote,
                                           const std::string& refspec) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    RemotePtr handle = QOV_TRY(find_remote(repo.get(), remote));
    std::string url = QOV_TRY(push_destination_url(handle.get()));
    // The refspec goes to libgit2 exactly as given, without planning.
    const GitPreparedPush plan{remote, std::move(url), {refspec}};
    return perform_push(*this, repo.get(), handle.get(), repo_path, plan);
}

Result<GitPushResult> Git2Repository::push_prepared(const Path& repo_path, const GitPreparedPush& plan) const {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    RemotePtr remote = remote_still_at_plan_url(repo.get(), plan);
    if (!remote) {
        git_remote* raw = nullptr;
        if (git_remote_create_anonymous(&raw, repo.get(), plan.url.c_str()) < 0) return libgit2_failure();
        remote.reset(raw);
    }
    return perform_push(*this, repo.get(), remote.get(), repo_path, plan);
}

Result<GitPushResult> Git2Repository::push_anonymous(const Path& repo_path, const std::string& peer,
                                                     const std::string& refspec) const {
    const std::string peer_url = QOV_TRY(admitted_local_peer(peer));
    if (trim_white_space(refspec).empty()) {
        return fail(ErrorCode::InvalidRequest, "anonymous local push requires an explicit refspec");
    }
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    git_remote* raw = nullptr;
    if (git_remote_create_anonymous(&raw, repo.get(), peer_url.c_str()) < 0) return libgit2_failure();
    RemotePtr remote(raw);

    // Only the rejection collector: a local peer needs no credentials.
    PushRejections rejections;
    TransportCallbacks callbacks;
    callbacks.rejections = &rejections;
    git_push_options options = GIT_PUSH_OPTIONS_INIT;
    options.callbacks.push_update_reference = collect_push_rejection;
    options.callbacks.payload = &callbacks;
    const Strings refspecs{refspec};
    const StrArray specs(refspecs);
    if (const int rc = git_remote_push(remote.get(), specs.get(), &options); rc < 0) {
        ModelError error = libgit2_error();
        if (rc == GIT_ENONFASTFORWARD) return fail(rejected(peer, refspec, error.message));
        return fail(std::move(error));
    }
    if (!rejections.empty()) return fail(rejected(peer, rejections.front().first, rejections.front().second));
    return GitPushResult{peer, refspec};
}

}  // namespace qov_core::git
