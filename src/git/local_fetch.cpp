// The anonymous fetch between two local repositories of one machine: no identity, no
// credentials, no transport attempt.

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/git_command.hpp"
#include "git/remote_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

// libgit2's local transport walks every reference of the receiving repository as a commit, so
// a reference there that names a tree or blob fails the whole fetch with this message; the Git
// program has no such limit.
constexpr std::string_view libgit2_non_commit_ref_failure = "object is not a committish";

Result<void> fetch_with_git_program(const Path& repo, const std::string& peer_url, const Strings& refspecs) {
    // "--" ends the options, so that no refspec can be read as one.
    std::vector<std::string> arguments{"-C", repo.native(), "fetch", "--no-write-fetch-head", "--no-tags", "--",
                                       peer_url};
    arguments.insert(arguments.end(), refspecs.begin(), refspecs.end());
    auto output = run_git(arguments);
    if (!output) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("failed to run Git local import fallback: {}", output.error()));
    }
    if (!output->succeeded()) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("Git local import fallback failed: {}",
                                trim_white_space(lossy_utf8(output->standard_error))));
    }
    return {};
}

}  // namespace

Result<std::string> Git2Repository::fetch_anonymous(const Path& repo_path, const std::string& peer,
                                                    const Strings& refspecs) const {
    const std::string peer_url = QOV_TRY(admitted_local_peer(peer));
    if (refspecs.empty()) return fail(ErrorCode::InvalidRequest, "anonymous local fetch requires explicit refspecs");
    {
        RepoPtr repo = QOV_TRY(open_repo(repo_path));
        git_remote* raw = nullptr;
        if (git_remote_create_anonymous(&raw, repo.get(), peer_url.c_str()) < 0) return libgit2_failure();
        RemotePtr remote(raw);
        git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
        options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
        options.update_fetchhead = 0;
        const StrArray specs(refspecs);
        if (git_remote_fetch(remote.get(), specs.get(), &options, "qov local import") == 0) return peer;
        ModelError error = libgit2_error();
        if (error.message != libgit2_non_commit_ref_failure) return fail(std::move(error));
    }
    QOV_TRY(fetch_with_git_program(repo_path, peer_url, refspecs));
    return peer;
}

}  // namespace qov_core::git
