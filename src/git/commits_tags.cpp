#include "git/commits_tags.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "git/git_command.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

// Runs `git` and turns a failed start or an unsuccessful end into the operation's message.
// A `git` run that could not start or did not succeed, as the step's failure.
Result<void> step_finished(const std::expected<ChildOutput, std::string>& output, std::string_view label) {
    if (!output) return fail(ErrorCode::GitCommandFailed, fmt::format("failed to run {}: {}", label, output.error()));
    if (!output->succeeded()) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("{} failed: {}", label, trim_white_space(lossy_utf8(output->standard_error))));
    }
    return {};
}

Result<void> run_git_step(const std::vector<std::string>& arguments, std::string_view label,
                          const ChildInput& input = {}) {
    return step_finished(run_git(arguments, input), label);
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

// The commit a `git commit` made: HEAD born and moved from where it stood before.
Result<std::string> committed_head(const std::filesystem::path& path, const std::optional<std::string>& before) {
    const std::optional<std::string> after = QOV_TRY(head_oid(path));
    if (!after) return fail(ErrorCode::GitCommandFailed, "HEAD is unborn after commit");
    if (after == before) return fail(ErrorCode::GitCommandFailed, "git commit did not advance HEAD");
    return *after;
}

// Settings through which something could see a commit start before its turn or notice that its
// automatic maintenance was started by us: hooks, maintenance itself, includes (which could bring
// either) and the file-system monitor, which `git` asks while it prepares.
bool setting_in_the_way(std::string_view name) {
    constexpr std::string_view prefixes[] = {"core.hookspath", "core.fsmonitor", "hook.", "maintenance.", "include.",
                                             "includeif."};
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool config_in_the_way(git_config* config) {
    git_config_iterator* raw = nullptr;
    if (git_config_iterator_new(&raw, config) < 0) return true;
    bool found = false;
    git_config_entry* entry = nullptr;
    int rc = 0;
    while ((rc = git_config_next(&entry, raw)) == 0) {
        if (setting_in_the_way(entry->name)) {
            found = true;
            break;
        }
    }
    git_config_iterator_free(raw);
    return found || (rc < 0 && rc != GIT_ITEROVER);
}

bool file_config_in_the_way(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return error.value() != 0;
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, file.c_str()) < 0) return true;
    ConfigPtr config(raw);
    return config_in_the_way(config.get());
}

// Variables that point `git` at another repository, index or object store, or give it settings
// this process cannot read as `git` does.
bool environment_in_the_way() {
    constexpr const char* names[] = {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_DIR",
                                     "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                     "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
    return std::ranges::any_of(names, [](const char* name) { return std::getenv(name) != nullptr; });
}

// Whether the commit in this repository may start ahead of its turn, with the automatic
// maintenance that `git commit` runs at its end started by us once it returns: only where no one
// can tell. No hook is installed (a hook would run early, or see the setting that holds
// maintenance back); no configuration file `git` reads, as far as this process can read them all,
// names hooks, maintenance, includes or a file-system monitor; and no earlier repository of the
// batch shares this one's object store, whose maintenance would otherwise overlap.
bool starts_ahead(const std::filesystem::path& path, std::set<std::filesystem::path>& common_dirs) {
    auto opened = open_repo(path);
    if (!opened) return false;
    git_repository* repo = opened->get();
    const std::filesystem::path git_dir = git_repository_path(repo);
    const std::filesystem::path common_dir = std::filesystem::path(git_repository_commondir(repo)).lexically_normal();
    if (!common_dirs.insert(common_dir).second) return false;
    std::error_code error;
    for (std::filesystem::directory_iterator it(common_dir / "hooks", error), end; !error && it != end;
         it.increment(error)) {
        if (!it->path().filename().native().ends_with(".sample")) return false;
    }
    if (error && error != std::errc::no_such_file_or_directory) return false;
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return false;
    ConfigPtr config(raw);
    if (config_in_the_way(config.get())) return false;
    for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
        const char* file = std::getenv(name);
        if (file != nullptr && *file != '\0' && file_config_in_the_way(file)) return false;
    }
    return !file_config_in_the_way(git_dir / "config.worktree");
}

std::vector<std::string> ahead_commit_arguments(const std::filesystem::path& repo, bool all) {
    std::vector<std::string> args{"-c", "maintenance.auto=false"};
    const auto rest = commit_arguments(repo, all);
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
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
    return committed_head(path, before);
}

// Each `git commit` spends most of its time before it reads its message (starting, reading the
// index and writing it with its trees) and in the maintenance it runs after the commit. Both are
// taken out of the line: a window of commits is started ahead and waits for its messages, which
// are handed over one at a time in order, and each repository's maintenance runs beside the later
// commits. What a commit leaves, and which failure ends the batch, stay as one `git commit` after
// the other gives them; a repository where that cannot be shown is committed the plain way.
Result<Strings> Git2Repository::commit_in_order(const std::vector<Path>& repos, const std::string& message,
                                                bool all) const {
    const std::size_t window = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    const bool environment_allows = !environment_in_the_way();
    std::set<Path> common_dirs;
    std::vector<std::optional<WaitingChild>> ahead(repos.size());
    std::size_t assessed = 0;
    std::deque<WaitingChild> maintenance;
    // Maintenance started by us is awaited before the batch answers, whatever it answers, as
    // `git commit` awaits its own; its output and status were never part of a commit's result.
    auto settle = [&] {
        for (WaitingChild& child : maintenance) (void)child.finish();
        maintenance.clear();
    };

    Strings heads;
    heads.reserve(repos.size());
    for (std::size_t i = 0; i < repos.size(); ++i) {
        for (; assessed < repos.size() && assessed < i + window; ++assessed) {
            if (!environment_allows || !starts_ahead(repos[assessed], common_dirs)) continue;
            auto child = WaitingChild::start("git", ahead_commit_arguments(repos[assessed], all));
            // A commit that cannot start ahead is left to the plain way, which reports it.
            if (child) ahead[assessed].emplace(std::move(*child));
        }
        Result<std::string> head = [&]() -> Result<std::string> {
            if (!ahead[i]) {
                settle();
                return commit(repos[i], message, all);
            }
            const std::optional<std::string> before = QOV_TRY(head_oid(repos[i]));
            auto output = ahead[i]->finish(message);
            ahead[i].reset();
            QOV_TRY(step_finished(output, "git commit"));
            effect_done("git commit");
            if (auto started = WaitingChild::start("git", {"-C", repos[i].native(), "maintenance", "run", "--auto",
                                                           "--no-quiet"}, false)) {
                maintenance.push_back(std::move(*started));
            }
            return committed_head(repos[i], before);
        }();
        if (!head) {
            // The commits started ahead are stopped while they wait for their message: none is made.
            ahead.clear();
            settle();
            return std::unexpected(head.error());
        }
        heads.push_back(std::move(*head));
    }
    settle();
    return heads;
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
