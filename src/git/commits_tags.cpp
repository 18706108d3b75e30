#include "git/commits_tags.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/git_command.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

// Runs `git` and turns a failed start or an unsuccessful end into the operation's message.
Result<void> run_git_step(const std::vector<std::string>& arguments, std::string_view label,
                          const ChildInput& input = {}) {
    auto output = run_git(arguments, input);
    if (!output) return fail(ErrorCode::GitCommandFailed, fmt::format("failed to run {}: {}", label, output.error()));
    if (!output->succeeded()) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("{} failed: {}", label, trim_white_space(lossy_utf8(output->standard_error))));
    }
    return {};
}

ChildInput message_input(std::string message) {
    ChildInput input;
    input.standard_input = std::move(message);
    return input;
}

Result<std::optional<std::string>> head_oid(const std::filesystem::path& path) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    return head.oid;
}

}  // namespace

std::vector<std::string> commit_arguments(const std::filesystem::path& repo, bool all) {
    std::vector<std::string> args{"-C", repo.native(), "commit"};
    if (all) args.push_back("-a");
    args.push_back("-F");
    args.push_back("-");
    return args;
}

std::vector<std::string> tag_create_arguments(const std::filesystem::path& repo, const std::string& name, bool message,
                                              bool sign) {
    std::vector<std::string> args{"-C", repo.native(), "tag"};
    if (sign) {
        args.push_back("-s");
    } else if (message) {
        args.push_back("-a");
    }
    if (message) {
        args.push_back("-F");
        args.push_back("-");
    }
    args.push_back("--");
    args.push_back(name);
    return args;
}

std::vector<std::string> tag_delete_arguments(const std::filesystem::path& repo, const std::string& name) {
    return {"-C", repo.native(), "tag", "-d", "--", name};
}

Result<std::optional<std::string>> head_commit_message(const std::filesystem::path& path) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    git_object* raw = nullptr;
    const int rc = git_revparse_single(&raw, repo.get(), "HEAD^{commit}");
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return std::nullopt;
    if (rc < 0) return libgit2_failure();
    ObjectPtr commit(raw);
    const char* message = git_commit_message_raw(reinterpret_cast<git_commit*>(commit.get()));
    return std::string(message ? message : "");
}

Result<std::string> Git2Repository::commit(const Path& path, const std::string& message, bool all) const {
    const std::optional<std::string> before = QOV_TRY(head_oid(path));
    QOV_TRY(run_git_step(commit_arguments(path, all), "git commit", message_input(message)));
    effect_done("git commit");
    const std::optional<std::string> after = QOV_TRY(head_oid(path));
    if (!after) return fail(ErrorCode::GitCommandFailed, "HEAD is unborn after commit");
    if (after == before) return fail(ErrorCode::GitCommandFailed, "git commit did not advance HEAD");
    return *after;
}

Result<GitTagCreation> Git2Repository::tag_create(const Path& path, const std::string& name,
                                                  const std::optional<std::string>& message, bool sign) const {
    QOV_TRY(run_git_step(tag_create_arguments(path, name, message.has_value(), sign), "git tag",
                         message_input(message.value_or(""))));
    const Strings tags = QOV_TRY(tag_list(path));
    if (std::find(tags.begin(), tags.end(), name) == tags.end()) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("tag '{}' missing after creation", name));
    }
    const std::optional<std::string> commit = QOV_TRY(read_ref(path, fmt::format("refs/tags/{}^{{commit}}", name)));
    if (!commit) return fail(ErrorCode::GitCommandFailed, fmt::format("tag '{}' did not resolve", name));
    return GitTagCreation{name, *commit};
}

Result<void> Git2Repository::tag_delete(const Path& path, const std::string& name) const {
    QOV_TRY(run_git_step(tag_delete_arguments(path, name), "git tag -d"));
    const Strings tags = QOV_TRY(tag_list(path));
    if (std::find(tags.begin(), tags.end(), name) != tags.end()) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("tag '{}' still present after delete", name));
    }
    return {};
}

Result<Strings> Git2Repository::tag_list(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    OwnedStrArray names;
    if (git_tag_list(names.out(), repo.get()) < 0) return libgit2_failure();
    Strings tags;
    tags.reserve(names.get().count);
    for (std::size_t i = 0; i < names.get().count; ++i) {
        const char* name = names.get().strings[i];
        if (!is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "tag name is not UTF-8");
        tags.emplace_back(name);
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

}  // namespace qov_core::git
