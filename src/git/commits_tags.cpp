#include "git/commits_tags.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "git/git_command.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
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
bool starts_ahead(git_repository* repo, std::set<std::filesystem::path>& common_dirs) {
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

// The repository's tag names, in byte order: what the library's own listing gives, read from the
// tag references alone. Its listing walks every reference of the repository, branches and remote
// branches included, to keep those under "refs/tags/"; the walk here starts there. As there, a
// tag reference that cannot be read (one that names nothing, say), or a walk that fails, gives no
// tags at all rather than a failure, and a name that is not UTF-8 is looked at only then.
Result<Strings> tag_names(git_repository* repo) {
    constexpr std::string_view prefix = "refs/tags/";
    Strings tags;
    const bool read = [&] {
        git_reference_iterator* raw = nullptr;
        if (git_reference_iterator_glob_new(&raw, repo, "refs/tags/*") < 0) return false;
        ReferenceIteratorPtr iterator(raw);
        const char* reference = nullptr;
        int rc = 0;
        while ((rc = git_reference_next_name(&reference, iterator.get())) == 0) {
            const std::string_view full(reference);
            if (!full.starts_with(prefix)) continue;
            git_oid id;
            if (git_reference_name_to_id(&id, repo, reference) < 0) return false;
            tags.emplace_back(full.substr(prefix.size()));
        }
        return rc == GIT_ITEROVER;
    }();
    git_error_clear();
    if (!read) return Strings{};
    for (const auto& name : tags) {
        if (!is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "tag name is not UTF-8");
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

std::vector<std::string> ahead_commit_arguments(const std::filesystem::path& repo, bool all) {
    std::vector<std::string> args{"-c", "maintenance.auto=false"};
    const auto rest = commit_arguments(repo, all);
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

}  // namespace

// Quiet: the summary `git commit` prints once the commit is made is never read, and writing it
// costs a diff of the new commit against its parent in the line of commits made in order.
std::vector<std::string> commit_arguments(const std::filesystem::path& repo, bool all) {
    std::vector<std::string> args{"-C", repo.native(), "commit", "-q"};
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

namespace {

// A child started ahead of its turn, with the HEAD id its repository had before the child started
// (read when asked for, in the opening that judged the repository; absent on an unborn branch),
// or, for a batch that starts no child ahead, only that opening. Without a HEAD to read, the
// opening is kept for the checks after the child's work, with its object store loaded.
struct AheadChild {
    std::optional<WaitingChild> child;
    std::optional<std::string> head_before;
    RepoPtr opening;
};

// Starts processes for a batch of commits or tags on a thread of its own: each repository's
// commit or tag ahead of its turn, where that may be done, and the maintenance of a repository once
// its commit is made. Starting a process holds its starter until the child runs, which in the line
// of commits made one after the other would add two such waits to every commit.
class AheadStarter {
public:
    using Arguments = std::function<std::vector<std::string>(const std::filesystem::path&)>;

    // `arguments` gives the `git` arguments of a repository's child started ahead, which must
    // read its standard input before it changes anything; without it the starter only opens each
    // repository ahead of its turn. With `reads_head` each child comes with the HEAD read before
    // it started, so the line of commits opens the repository once less.
    AheadStarter(const std::vector<std::filesystem::path>& repos, Arguments arguments, std::size_t window,
                 bool reads_head)
        : repos_(repos),
          arguments_(std::move(arguments)),
          window_(window),
          reads_head_(reads_head),
          environment_allows_(!environment_in_the_way()),
          ahead_(repos.size()),
          thread_([this] { work(); }) {}
    AheadStarter(const AheadStarter&) = delete;
    AheadStarter& operator=(const AheadStarter&) = delete;
    ~AheadStarter() {
        discard_ahead();
        settle();
    }

    // Makes `turn` the commit in turn (the starter judges up to `window` repositories from it)
    // and gives its commit started ahead, if it has one.
    std::optional<AheadChild> take(std::size_t turn) {
        std::unique_lock lock(mutex_);
        turn_ = turn;
        changed_.notify_all();
        changed_.wait(lock, [&] { return judged_ > turn; });
        return std::exchange(ahead_[turn], std::nullopt);
    }

    // Waits until every repository up to the window from the commit in turn is judged and every
    // maintenance asked for has started: the state in which the plain commit of one repository
    // after the other used to begin.
    void catch_up() {
        std::unique_lock lock(mutex_);
        const std::size_t until = std::min(repos_.size(), turn_ + window_);
        changed_.wait(lock, [&] { return judged_ >= until && asked_.empty() && !starting_maintenance_; });
    }

    void run_maintenance(const std::filesystem::path& repo) {
        const std::lock_guard lock(mutex_);
        asked_.push_back(repo);
        changed_.notify_all();
    }

    // Awaits every maintenance started so far; their output and status were never part of a
    // commit's result, as `git commit` does not report its own.
    void settle() {
        std::deque<WaitingChild> started;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return asked_.empty() && !starting_maintenance_; });
            started.swap(maintenance_);
        }
        for (WaitingChild& child : started) (void)child.finish();
    }

    // Judges no more repositories and starts the maintenance still asked for. The commits
    // started ahead and not taken are stopped while they wait for their message: none is made.
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void discard_ahead() {
        close();
        ahead_.clear();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return closing_ || !asked_.empty() || (judged_ < repos_.size() && judged_ < turn_ + window_);
            });
            if (!asked_.empty()) {
                const std::filesystem::path repo = std::move(asked_.front());
                asked_.pop_front();
                starting_maintenance_ = true;
                lock.unlock();
                auto started = WaitingChild::start("git", {"-C", repo.native(), "maintenance", "run", "--auto",
                                                           "--no-quiet"}, false);
                lock.lock();
                if (started) maintenance_.push_back(std::move(*started));
                starting_maintenance_ = false;
                changed_.notify_all();
                continue;
            }
            if (closing_) return;
            const std::size_t next = judged_;
            lock.unlock();
            std::optional<AheadChild> child =
                environment_allows_ || !arguments_ ? start_ahead(repos_[next]) : std::nullopt;
            lock.lock();
            ahead_[next] = std::move(child);
            ++judged_;
            changed_.notify_all();
        }
    }

    // A commit that cannot start ahead, or whose HEAD cannot be read, is left to the plain way,
    // which reports what stands in its way.
    std::optional<AheadChild> start_ahead(const std::filesystem::path& path) {
        auto opened = open_repo(path);
        if (!opened) return std::nullopt;
        if (!arguments_) return AheadChild{std::nullopt, std::nullopt, kept_with_objects(std::move(*opened))};
        if (!starts_ahead(opened->get(), common_dirs_)) return std::nullopt;
        std::optional<std::string> head;
        if (reads_head_) {
            auto read = repo_head(opened->get());
            if (!read) return std::nullopt;
            head = std::move(read->oid);
        }
        auto started = WaitingChild::start("git", arguments_(path));
        if (!started) return std::nullopt;
        RepoPtr opening = reads_head_ ? RepoPtr() : kept_with_objects(std::move(*opened));
        return AheadChild{std::move(*started), std::move(head), std::move(opening)};
    }

    // The object store an opening loads at its first read, loaded here, with the commit HEAD
    // names read into the opening's cache of objects: the commit a tag made in turn will name,
    // unless HEAD moves first. Objects never change under their id, so the check after the tag
    // finds in the cache what it would read from the store. Where a read fails, the read in turn
    // meets the failure again and reports it.
    static RepoPtr kept_with_objects(RepoPtr repo) {
        git_odb* odb = nullptr;
        if (git_repository_odb(&odb, repo.get()) < 0) {
            git_error_clear();
            return repo;
        }
        git_odb_free(odb);
        git_object* head = nullptr;
        if (git_revparse_single(&head, repo.get(), "HEAD^{commit}") < 0) {
            git_error_clear();
        } else {
            git_object_free(head);
        }
        return repo;
    }

    const std::vector<std::filesystem::path>& repos_;
    const Arguments arguments_;
    const std::size_t window_;
    const bool reads_head_;
    const bool environment_allows_;
    std::set<std::filesystem::path> common_dirs_;  // the starter's own

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t turn_ = 0;
    std::size_t judged_ = 0;
    bool closing_ = false;
    std::vector<std::optional<AheadChild>> ahead_;
    std::deque<std::filesystem::path> asked_;
    bool starting_maintenance_ = false;
    std::deque<WaitingChild> maintenance_;
    std::thread thread_;  // last: it starts once everything it uses is made
};

}  // namespace

// Each `git commit` spends most of its time before it reads its message (starting, reading the
// index and writing it with its trees) and in the maintenance it runs after the commit. Both are
// taken out of the line: a window of commits is started ahead and waits for its messages, which
// are handed over one at a time in order, and each repository's maintenance runs beside the later
// commits; the processes are started on a thread of their own, so the line waits for no start.
// What a commit leaves, and which failure ends the batch, stay as one `git commit` after the
// other gives them; a repository where that cannot be shown is committed the plain way.
Result<Strings> Git2Repository::commit_in_order(const std::vector<Path>& repos, const std::string& message,
                                                bool all) const {
    const std::size_t window = std::max<std::size_t>(2, usable_cores());
    AheadStarter starter(repos, [all](const Path& repo) { return ahead_commit_arguments(repo, all); }, window, true);
    Strings heads;
    heads.reserve(repos.size());
    for (std::size_t i = 0; i < repos.size(); ++i) {
        std::optional<AheadChild> ahead = starter.take(i);
        Result<std::string> head = [&]() -> Result<std::string> {
            if (!ahead) {
                starter.catch_up();
                starter.settle();
                return commit(repos[i], message, all);
            }
            auto output = ahead->child->finish(message);
            const std::optional<std::string> before = std::move(ahead->head_before);
            ahead.reset();
            QOV_TRY(step_finished(output, "git commit"));
            effect_done("git commit");
            starter.run_maintenance(repos[i]);
            return committed_head(repos[i], before);
        }();
        if (!head) {
            ahead.reset();
            starter.discard_ahead();
            starter.settle();
            return std::unexpected(head.error());
        }
        heads.push_back(std::move(*head));
    }
    starter.close();
    starter.settle();
    return heads;
}

namespace {

// The tag a `git tag` that succeeded made: listed, and naming a commit. Both checks read one
// opening of the repository.
Result<GitTagCreation> made_tag_in(git_repository* repo, const std::string& name) {
    failures_concern(repo);
    const Strings tags = QOV_TRY(tag_names(repo));
    if (std::find(tags.begin(), tags.end(), name) == tags.end()) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("tag '{}' missing after creation", name));
    }
    const std::optional<std::string> commit = QOV_TRY(revision_id(repo, fmt::format("refs/tags/{}^{{commit}}", name)));
    if (!commit) return fail(ErrorCode::GitCommandFailed, fmt::format("tag '{}' did not resolve", name));
    return GitTagCreation{name, *commit};
}

Result<GitTagCreation> made_tag(const std::filesystem::path& path, const std::string& name) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return made_tag_in(repo.get(), name);
}

// The checks after a tag on the opening made ahead of its turn when there is one. Both read only
// references and objects, which the library reads from disk at every question (it rescans the
// object store on a miss; an object it already holds is the same under its id), so an opening
// from before the `git tag` sees what a fresh one would; the opening has read no index, and its
// configuration is the one read when it was made.
Result<GitTagCreation> made_tag_on(const RepoPtr& ahead, const std::filesystem::path& path, const std::string& name) {
    if (ahead) return made_tag_in(ahead.get(), name);
    return made_tag(path, name);
}

}  // namespace

Result<GitTagCreation> Git2Repository::tag_create(const Path& path, const std::string& name,
                                                  const std::optional<std::string>& message, bool sign) const {
    QOV_TRY(run_git_step(tag_create_arguments(path, name, message.has_value(), sign), "git tag",
                         message_input(message.value_or(""))));
    return made_tag(path, name);
}

// A `git tag` with a message reads it before it looks at the repository, so a window of them is
// started ahead as the commits of `commit_in_order` are and handed the message in order; one not
// reached because an earlier tag failed is stopped while it waits, with nothing made. A
// lightweight tag reads no input, so nothing could hold it back: each runs in its turn.
Result<std::vector<GitTagCreation>> Git2Repository::tag_create_in_order(const std::vector<Path>& repos,
                                                                        const std::string& name,
                                                                        const std::optional<std::string>& message,
                                                                        bool sign) const {
    std::vector<GitTagCreation> made;
    made.reserve(repos.size());
    const std::size_t window = std::max<std::size_t>(2, usable_cores());
    if (!message) {
        AheadStarter opener(repos, nullptr, window, false);
        for (std::size_t i = 0; i < repos.size(); ++i) {
            QOV_TRY(run_git_step(tag_create_arguments(repos[i], name, false, sign), "git tag"));
            std::optional<AheadChild> ahead = opener.take(i);
            const RepoPtr opening = ahead ? std::move(ahead->opening) : RepoPtr();
            made.push_back(QOV_TRY(made_tag_on(opening, repos[i], name)));
        }
        opener.close();
        return made;
    }
    AheadStarter starter(
        repos, [&](const Path& repo) { return tag_create_arguments(repo, name, true, sign); }, window, false);
    for (std::size_t i = 0; i < repos.size(); ++i) {
        std::optional<AheadChild> ahead = starter.take(i);
        Result<GitTagCreation> tag = [&]() -> Result<GitTagCreation> {
            if (!ahead) return tag_create(repos[i], name, message, sign);
            auto output = ahead->child->finish(*message);
            const RepoPtr opening = std::move(ahead->opening);
            ahead.reset();
            QOV_TRY(step_finished(output, "git tag"));
            return made_tag_on(opening, repos[i], name);
        }();
        if (!tag) return std::unexpected(tag.error());
        made.push_back(std::move(*tag));
    }
    starter.close();
    return made;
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
    return tag_names(repo.get());
}

}  // namespace qov_core::git
