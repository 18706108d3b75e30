/*
 * Wraps libgit2: opens repositories, resolves revisions, references and HEAD, and turns library
 * failures into ModelError values. open_repo takes a handle from the thread's RepositoryTurn if
 * the path matches, then from its RepositoryReuse, then from KeptRepositories, and opens afresh
 * last. Those scopes are found through thread-local pointers, so they must be constructed on the
 * thread that does the opening and must outlive the handles they lend. Opening also records the
 * Git directory, from which a later failure can name the index lock in its advice. The lock
 * functions decide whether a leftover ".lock" file may be removed. HEAD and the repository state
 * are answered from plain reads where the layout is simple, and by the library otherwise.
 */
#include "git/repository_support.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <git2/sys/errors.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

// Closes the stream on every way out of a scope. Copying is deleted because two owners would call
// closedir twice on one stream.
class DirCloser {
public:
    explicit DirCloser(DIR* d) : d_(d) {}
    ~DirCloser() {
        if (d_) ::closedir(d_);
    }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;

private:
    DIR* d_;
};

// Refuses 'A' to 'F': parse_full_object_id folds those before it asks, while the checks of commit
// ids and loose references reject them.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The error is a bare errno, so a caller may word it, as head_state does, or take it as a plain
// "no", as the lock checks do.
std::expected<std::string, int> read_small_file(const std::filesystem::path& path, SmallFileRead how) {
    // O_NOFOLLOW concerns the last component of the path alone: a link there fails the open, while
    // links among the parent directories are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (how.follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::unexpected(errno);
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // The content never grows past `how.most`, so the subtraction cannot wrap. With a
            // limit of 128 and 100 bytes read, 28 more are taken and 29 give EFBIG; a file is
            // never returned cut short.
            if (static_cast<std::size_t>(n) > how.most - content.size()) {
                ::close(fd);
                return std::unexpected(EFBIG);
            }
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, because close may set errno itself.
            const int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
    }
    ::close(fd);
    return content;
}

namespace {

// The Git directory of the repository this thread opened last: every operation opens its
// repository afresh and fails before it opens another, so a failure is about this one.
thread_local std::string last_git_directory;

std::string with_lock_advice(const std::string& message, const std::string& file) {
    return fmt::format("{}; another Git process may be working in that repository: if none is, remove '{}', "
                       "which a Git process that was killed leaves behind, and run the command again",
                       message, file);
}

// A lock file that a killed Git process left makes every later writer fail, and libgit2 says
// only that it could not take the lock. Git itself says what to do, and so does this.
std::string with_lock_advice(std::string message) {
    // The path is cut out of the library's wording: "failed to lock file '/r/.git/config.lock' for
    // writing: " yields "/r/.git/config.lock". A message with the opening but without the closing
    // words is passed on unchanged.
    constexpr std::string_view lock_failure = "failed to lock file '";
    std::string file;
    if (const std::size_t at = message.find(lock_failure); at != std::string::npos) {
        const std::size_t start = at + lock_failure.size();
        const std::size_t end = message.find("' for writing", start);
        if (end == std::string::npos) return message;
        file = message.substr(start, end - start);
    } else if (message.starts_with("the index is locked") && !last_git_directory.empty()) {
        // This message names no path, so the lock is looked for in the Git directory recorded for
        // this thread.
        file = (std::filesystem::path(last_git_directory) / "index.lock").native();
    } else {
        return message;
    }
    // The library gives no cause when the lock file is simply there already, which is the case the
    // advice is about: say so rather than leave the cause empty.
    const std::string_view trimmed = std::string_view(message).substr(0, message.find_last_not_of(": ") + 1);
    struct stat st;
    // "... for writing: " loses its trailing colon and space and gains ": the lock file exists",
    // provided the file is still there. A message that does state a cause no longer ends in "for
    // writing" after trimming and keeps its text.
    if (trimmed.size() < message.size() && trimmed.ends_with("for writing") && ::lstat(file.c_str(), &st) == 0) {
        message = std::string(trimmed) + ": the lock file exists";
    }
    return with_lock_advice(std::move(message), file);
}

}  // namespace

// Call this straight after the failing library call and on the same thread: the library keeps one
// last error per thread, and a later failure replaces it. No error, or one without a message,
// becomes an empty text.
ModelError libgit2_error() {
    const git_error* e = git_error_last();
    return ModelError(ErrorCode::GitCommandFailed, with_lock_advice(e && e->message ? e->message : ""));
}

// Makes the index lock advice of libgit2_error name this repository when the next calls work on a
// handle other than the one this thread opened last.
void failures_concern(git_repository* repo) { last_git_directory = git_repository_path(repo); }

ModelError io_error(std::string text) { return ModelError(ErrorCode::IoError, std::move(text)); }

// Succeeds only when the lock is absent. lstat is used so that a link to nothing counts as
// present, since creating a file exclusively fails on such a link too.
Result<void> refuse_left_index_lock(git_repository* repo) {
    const std::filesystem::path lock = std::filesystem::path(git_repository_path(repo)) / "index.lock";
    struct stat st;
    if (::lstat(lock.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(io_error(fmt::format("{}: {}", lock.native(), std::strerror(errno))));
    }
    return fail(ModelError(ErrorCode::GitCommandFailed,
                           with_lock_advice("the index is locked; this might be due to a concurrent or crashed process",
                                            lock.native())));
}

namespace {

// Whether a process of this user has the file open: some descriptor of some process names the
// same inode. None when the table of processes cannot be read at all.
std::optional<bool> held_open(const struct stat& lock) {
#if defined(__linux__)
    // Entries of /proc with numeric names are processes, and the "fd" directory of each holds one
    // link per open descriptor.
    DIR* processes = ::opendir("/proc");
    if (!processes) return std::nullopt;
    DirCloser closing(processes);
    while (const dirent* process = ::readdir(processes)) {
        // Passes over entries such as "self" and "meminfo", which are not process ids.
        if (!std::all_of(process->d_name, process->d_name + std::strlen(process->d_name),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* descriptors = ::opendir(fds.c_str());
        if (!descriptors) continue;  // gone, or another user's
        DirCloser closing_fds(descriptors);
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st;
            // stat follows the descriptor's link to the open file itself, so device and inode are
            // compared rather than paths. A descriptor closed in the meantime makes stat fail and
            // is passed over.
            if (::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == lock.st_dev &&
                st.st_ino == lock.st_ino) {
                return true;
            }
        }
    }
    // This answer covers the processes whose descriptors could be listed; the others were skipped
    // above.
    return false;
#else
    (void)lock;
    return std::nullopt;
#endif
}

// Whether the lock file is a regular file, `ours` holds of its content, and no process has it
// open.
template <class Ours>
Result<bool> lock_file_is_ours(const std::filesystem::path& lock, Ours&& ours) {
    struct stat st;
    if (::lstat(lock.c_str(), &st) != 0) {
        // No lock, or a parent that is not a directory, is an ordinary "not ours"; other failures
        // are reported as errors.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(io_error(fmt::format("{}: {}", lock.native(), std::strerror(errno))));
    }
    // As lstat does not follow links, a symbolic link is refused here, before its target could be
    // read.
    if (!S_ISREG(st.st_mode)) return false;
    const auto content = read_small_file(lock);
    // The scan of all processes comes last because it costs the most. When it can't tell, the lock
    // counts as held and stays; content that cannot be read, or exceeds the reading limit, also
    // gives false.
    return content && ours(*content) && !held_open(st).value_or(true);
}

// Removes the lock file when `lock_file_is_ours`.
template <class Ours>
Result<bool> settle_lock_file(const std::filesystem::path& lock, Ours&& ours) {
    // False means that nothing was removed, whether the lock is absent or failed the test. True
    // means it is gone, including when someone else unlinked it first, which is why ENOENT is no
    // error below.
    if (!QOV_TRY(lock_file_is_ours(lock, ours))) return false;
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
        return fail(io_error(fmt::format("{}: {}", lock.native(), std::strerror(errno))));
    }
    return true;
}

}  // namespace

// References are shared by all worktrees of a repository, hence the common directory; HEAD and the
// index belong to one worktree and are sought under git_repository_path. "refs/heads/main" gives
// "refs/heads/main.lock" in the common directory.
std::filesystem::path ref_lock_path(git_repository* repo, std::string_view reference) {
    return std::filesystem::path(git_repository_commondir(repo)) / (std::string(reference) + ".lock");
}

namespace {

// Accepts a lock that was created but not yet written, or one holding exactly one of the ids and a
// newline, as a loose reference does. The lambda refers to `ids` without copying it, so the vector
// must outlive it; both callers use it up within their own call.
auto ref_lock_holding(const std::vector<git_oid>& ids) {
    return [&ids](const std::string& content) {
        return content.empty() ||
               std::any_of(ids.begin(), ids.end(), [&](const git_oid& id) { return content == oid_hex(id) + "\n"; });
    };
}

}  // namespace

// A failure other than absence, such as a directory that may not be searched, counts as present,
// so that an unknown state is not mistaken for a free one.
bool lock_file_present(const std::filesystem::path& lock) {
    struct stat st;
    return ::lstat(lock.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Asks without changing anything; settle_own_ref_lock applies the same test and then removes the
// file.
Result<bool> own_ref_lock(git_repository* repo, std::string_view reference, const std::vector<git_oid>& ids) {
    return lock_file_is_ours(ref_lock_path(repo, reference), ref_lock_holding(ids));
}

Result<bool> settle_own_ref_lock(git_repository* repo, std::string_view reference, const std::vector<git_oid>& ids) {
    return settle_lock_file(ref_lock_path(repo, reference), ref_lock_holding(ids));
}

// The lock is accepted when it is empty or repeats what HEAD holds now, so that removing it loses
// no pending change of HEAD. If HEAD itself cannot be read there is nothing to compare with, and
// the lock stays.
Result<bool> settle_own_head_lock(git_repository* repo) {
    const std::filesystem::path head = std::filesystem::path(git_repository_path(repo)) / "HEAD";
    const auto now = read_small_file(head);
    if (!now) return false;
    // `+=` appends to the file name of a copy, giving "HEAD.lock"; `/` would have added a path
    // component.
    return settle_lock_file(std::filesystem::path(head) += ".lock",
                            [&](const std::string& content) { return content.empty() || content == *now; });
}

// The content is not compared, so the decision rests on the file being regular, readable within
// the limit and held open by no process.
Result<bool> settle_own_index_lock(git_repository* repo) {
    return settle_lock_file(std::filesystem::path(git_repository_path(repo)) / "index.lock",
                            [](const std::string&) { return true; });
}

// `name` is relative to the Git directory: "MERGE_MSG" stands for "MERGE_MSG.lock" there. `ours`
// gets the whole content, and is not called when the lock is absent or not a regular file.
Result<bool> settle_own_state_file_lock(git_repository* repo, std::string_view name,
                                        const std::function<bool(const std::string&)>& ours) {
    return settle_lock_file(std::filesystem::path(git_repository_path(repo)) / (std::string(name) + ".lock"), ours);
}

namespace {
// The outermost active scope of this thread, or null. Scopes nested in it stay inactive and leave
// this pointer alone.
thread_local RepositoryReuse* reuse_scope = nullptr;

// Repositories kept open beside an operation: one in 64 of the descriptors the process may open,
// as a repository may hold several packs, and never more than the widest workspaces need.
std::size_t kept_repository_limit() {
    constexpr std::size_t most = 1024;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return most;
    // A soft limit of 1024 descriptors gives 16 and 65536 gives the full 1024. Below 64 the result
    // is 0, and nothing is kept.
    return std::min<std::size_t>(most, static_cast<std::size_t>(limit.rlim_cur) / 64);
}

// The path a repository's working directory, else its Git directory, has after the library
// followed its links, without the final separator.
std::string repository_place(git_repository* repo) {
    // Null for a bare repository.
    const char* workdir = git_repository_workdir(repo);
    std::string place = workdir != nullptr ? workdir : git_repository_path(repo);
    while (place.size() > 1 && place.back() == '/') place.pop_back();
    return place;
}
}  // namespace

// Inside another scope of the same thread this one does nothing, and openings go on collecting in
// the outer one. The keeper is asked for once, here, and stays the same for the whole scope.
RepositoryReuse::RepositoryReuse() {
    if (reuse_scope != nullptr) return;
    reuse_scope = this;
    active_ = true;
    kept_ = KeptRepositories::Reads::current();
}

// Two kinds of ownership end here: handles in open_ belong to the scope and are freed, while those
// in borrowed_ belong to the keeper and merely become available again. A pointer that open_repo
// lent from this scope must not be used afterwards.
RepositoryReuse::~RepositoryReuse() {
    if (!active_) return;
    reuse_scope = nullptr;
    for (auto& [path, repo] : open_) git_repository_free(repo);
    if (kept_ != nullptr && !borrowed_.empty()) kept_->give_back(borrowed_);
}

KeptRepositories::KeptRepositories() : limit_(kept_repository_limit()) {}

KeptRepositories::~KeptRepositories() { forget_all(); }

// Only the source is locked, as no other thread can know the object under construction. The
// exchange leaves the source empty, so its destructor frees none of the moved handles.
KeptRepositories::KeptRepositories(KeptRepositories&& other) noexcept {
    const std::lock_guard lock(other.mutex_);
    limit_ = other.limit_;
    open_ = std::exchange(other.open_, {});
}

KeptRepositories& KeptRepositories::operator=(KeptRepositories&& other) noexcept {
    if (this != &other) {
        // forget_all takes mutex_ itself, so it has to run before both mutexes are locked below.
        // The scoped_lock then takes the two without deadlock even if another thread assigns in
        // the opposite direction.
        forget_all();
        const std::scoped_lock lock(mutex_, other.mutex_);
        limit_ = other.limit_;
        open_ = std::exchange(other.open_, {});
    }
    return *this;
}

std::size_t KeptRepositories::size() const {
    const std::lock_guard lock(mutex_);
    return open_.size();
}

std::size_t KeptRepositories::lent() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(open_, [](const auto& kept) { return kept.second.lent; }));
}

void KeptRepositories::forget(const std::filesystem::path& repo) {
    std::error_code ec;
    // The weak form also resolves a path whose last parts no longer exist, so a repository that
    // was deleted can still be forgotten.
    std::string followed = std::filesystem::weakly_canonical(repo, ec).native();
    // Without a resolved path there is no telling which entries mean this repository, so all of
    // them go. This comes before the lock because forget_all takes it.
    if (ec) return forget_all();
    while (followed.size() > 1 && followed.back() == '/') followed.pop_back();
    const std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& entry) {
        const auto& [path, kept] = entry;
        // The key is the path as it was given at opening, which may be a link or another spelling.
        // An entry under "/w/link" whose working directory is "/data/repo" goes when "/data/repo"
        // is forgotten. Both sides have their trailing separator stripped, or they would not
        // compare equal.
        if (path != repo.native() && repository_place(kept.repo) != followed) return false;
        git_repository_free(kept.repo);
        return true;
    });
}

void KeptRepositories::forget_all() {
    const std::lock_guard lock(mutex_);
    for (const auto& [path, kept] : open_) git_repository_free(kept.repo);
    open_.clear();
}

// A handle has one borrower at a time. Null stands both for a path not kept and for one lent
// already; open_repo then opens the repository afresh.
git_repository* KeptRepositories::borrow(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = open_.find(path);
    if (found == open_.end() || found->second.lent) return nullptr;
    found->second.lent = true;
    return found->second.repo;
}

// True passes ownership of `repo` to this table, where it enters already lent to the caller.
// False, at the limit or when the path has an entry, leaves the caller to free it.
bool KeptRepositories::keep_lent(const std::string& path, git_repository* repo) {
    const std::lock_guard lock(mutex_);
    if (open_.size() >= limit_) return false;
    return open_.try_emplace(path, Kept{repo, true}).second;
}

void KeptRepositories::give_back(const std::vector<std::pair<std::string, git_repository*>>& repos) {
    const std::lock_guard lock(mutex_);
    for (const auto& [path, repo] : repos) {
        const auto found = open_.find(path);
        // The entry may have been forgotten since, and another handle kept under the same path;
        // comparing the handle avoids marking that one as free while someone else uses it.
        if (found != open_.end() && found->second.repo == repo) found->second.lent = false;
    }
}

namespace {
thread_local PackRetention* retention_scope = nullptr;
}  // namespace

PackRetention::PackRetention() {
    if (retention_scope != nullptr) return;
    retention_scope = this;
    active_ = true;
    limit_ = kept_repository_limit();
}

PackRetention::~PackRetention() {
    if (active_) retention_scope = nullptr;
}

PackRetention* PackRetention::current() { return retention_scope; }

// Makes a scope that was begun on one thread current on another, where openings then feed it as
// well. It does nothing for a null scope or on a thread that has one already. The scope must
// outlive the join.
PackRetention::Join::Join(PackRetention* scope) {
    if (scope == nullptr || retention_scope != nullptr) return;
    retention_scope = scope;
    joined_ = true;
}

PackRetention::Join::~Join() {
    if (joined_) retention_scope = nullptr;
}

void PackRetention::keep(const std::string& path, git_repository* repo) {
    {
        const std::lock_guard lock(mutex_);
        // An early check that saves opening a database that would not be kept. The mutex is
        // released before the opening, so threads that share the scope do not wait for one
        // another's disk reads.
        if (kept_.size() >= limit_ || kept_.contains(path)) return;
    }
    // The database the opening would load at its first read anyway; a failure here is met again,
    // and reported, by the read that needs it.
    git_odb* raw = nullptr;
    // The library hands out a counted reference, so the database remains after the repository
    // handle is freed.
    if (git_repository_odb(&raw, repo) < 0) {
        // Cleared so that this ignored failure is not reported as the cause of a later one.
        git_error_clear();
        return;
    }
    OdbPtr odb(raw);
    const std::lock_guard lock(mutex_);
    // Checked again, since other threads may have filled the scope in the meantime. If the path
    // has an entry by now, try_emplace leaves `odb` as it was, and it is released on return, after
    // the mutex.
    if (kept_.size() < limit_) kept_.try_emplace(path, std::move(odb));
}

namespace {
thread_local RepositoryTurn* turn_scope = nullptr;
}  // namespace

TurnOpening::~TurnOpening() {
    if (repo_ != nullptr) git_repository_free(repo_);
}

TurnOpening::TurnOpening(TurnOpening&& other) noexcept
    : path_(std::move(other.path_)), repo_(std::exchange(other.repo_, nullptr)) {}

TurnOpening& TurnOpening::operator=(TurnOpening&& other) noexcept {
    if (this != &other) {
        if (repo_ != nullptr) git_repository_free(repo_);
        path_ = std::move(other.path_);
        repo_ = std::exchange(other.repo_, nullptr);
    }
    return *this;
}

// Ties the thread to one path. After construction own_.path_ is set whichever way it went, and a
// null own_.repo_ means that open_repo opens the repository at first use.
RepositoryTurn::RepositoryTurn(const std::filesystem::path& path, TurnOpening* kept) {
    if (turn_scope != nullptr) return;
    turn_scope = this;
    active_ = true;
    kept_ = kept;
    // Paths are compared as text, so another spelling of the same directory is not matched.
    if (kept_ == nullptr || kept_->repo_ == nullptr || kept_->path_ != path.native()) {
        own_.path_ = path.native();
        return;
    }
    // The move empties `*kept_`, which leaves the handle one owner for the length of the turn.
    own_ = std::move(*kept_);
    // The library reads its index again only where asked to; some writes (a stash's apply) take
    // the one it holds as it is. A `git commit` by hand since the opening replaced the file: its
    // index is read again now, and when that fails, the turn opens the repository afresh.
    git_index* raw = nullptr;
    if (git_repository_index(&raw, own_.repo_) == 0) {
        IndexPtr index(raw);
        // Without force, the file is read again only if it changed on disk since the last read.
        if (git_index_read(index.get(), false) == 0) return;
    }
    git_error_clear();
    // The exchange leaves null behind, which is what makes open_repo open the path anew.
    git_repository_free(std::exchange(own_.repo_, nullptr));
}

// Hands the opening on to the next turn. The assignment frees an opening of another path that was
// still waiting there.
RepositoryTurn::~RepositoryTurn() {
    if (!active_) return;
    turn_scope = nullptr;
    // Without a place to leave it, the opening is freed with the turn.
    if (own_.repo_ != nullptr && kept_ != nullptr) *kept_ = std::move(own_);
}

Result<RepoPtr> open_repo_afresh(const std::filesystem::path& path) {
    git_repository* raw = nullptr;
    // Without a search, `path` must itself be the repository; a plain directory inside one is an
    // error and does not resolve to the parent.
    if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
        return libgit2_failure();
    }
    last_git_directory = git_repository_path(raw);
    if (retention_scope != nullptr) retention_scope->keep(path.native(), raw);
    return RepoPtr(raw);
}

Result<RepoPtr> open_repo(const std::filesystem::path& path) {
    // A turn comes before any reuse scope, but for its own path alone; other paths fall through to
    // the code below.
    if (turn_scope != nullptr && turn_scope->own_.path_ == path.native()) {
        TurnOpening& own = turn_scope->own_;
        // Opened at most once per turn. `release` gives the handle to the turn, and callers
        // receive a pointer that is marked as lent and doesn't free it.
        if (own.repo_ == nullptr) own.repo_ = QOV_TRY(open_repo_afresh(path)).release();
        last_git_directory = git_repository_path(own.repo_);
        return RepoPtr(own.repo_, RepoRelease{true});
    }
    KeptRepositories* kept = reuse_scope != nullptr ? reuse_scope->kept_ : nullptr;
    const auto lend = [](git_repository* repo) {
        last_git_directory = git_repository_path(repo);
        return RepoPtr(repo, RepoRelease{true});
    };
    if (reuse_scope != nullptr) {
        // Within one scope a path keeps the handle of its first opening, so repeated calls get the
        // same repository object.
        for (const auto* lent : {&reuse_scope->open_, &reuse_scope->borrowed_}) {
            for (const auto& [opened, repo] : *lent) {
                if (opened == path.native()) return lend(repo);
            }
        }
        if (kept != nullptr) {
            if (git_repository* repo = kept->borrow(path.native())) {
                reuse_scope->borrowed_.emplace_back(path.native(), repo);
                return lend(repo);
            }
        }
    }
    RepoPtr fresh = QOV_TRY(open_repo_afresh(path));
    // With no scope to hold it, the caller owns the handle and frees it.
    if (reuse_scope == nullptr) return fresh;
    git_repository* raw = fresh.release();
    // The keeper refuses at its limit, and also when its entry for this path is lent to another
    // scope. The handle then belongs to this scope and is freed at its end.
    if (kept != nullptr && kept->keep_lent(path.native(), raw)) {
        reuse_scope->borrowed_.emplace_back(path.native(), raw);
    } else {
        reuse_scope->open_.emplace_back(path.native(), raw);
    }
    return RepoPtr(raw, RepoRelease{true});
}

Result<std::filesystem::path> create_repository(const std::filesystem::path& path) {
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // A missing directory is created along with its parents, while a repository already there is
    // an error and is not initialised again.
    options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE |
                    GIT_REPOSITORY_INIT_NO_REINIT;
    options.initial_head = "main";
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, path.c_str(), &options) < 0) return libgit2_failure();
    RepoPtr repo(raw);
    // Done before the path is returned, so the settings are in place before a caller can add or
    // check out a file.
    QOV_TRY(pin_creation_time_filter_neutralization(repo.get()));
    return path;
}

Result<void> pin_creation_time_filter_neutralization(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) < 0) return libgit2_failure();
    ConfigPtr config(raw);
    git_config* local_raw = nullptr;
    // The configuration obtained above merges all levels; opening the local one makes the writes
    // go to the repository's own file, which overrides the user's settings without changing them.
    if (git_config_open_level(&local_raw, config.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) return libgit2_failure();
    ConfigPtr local(local_raw);
    // A global core.autocrlf of true would otherwise convert line endings when files are added or
    // checked out.
    if (git_config_set_bool(local.get(), "core.autocrlf", 0) < 0) return libgit2_failure();
    if (git_config_set_string(local.get(), "core.eol", "lf") < 0) return libgit2_failure();
    return {};
}

namespace {

// HEAD's state, leaving the reference HEAD resolves to in `resolved` when there is one.
Result<GitHeadState> head_state(git_repository* repo, ReferencePtr* resolved) {
    git_reference* raw = nullptr;
    const int rc = git_repository_head(&raw, repo);
    // The library cannot resolve a branch without commits, so its name is read from the HEAD file:
    // "ref: refs/heads/main" gives "main". `oid` stays empty, and so does `branch` when HEAD
    // points outside refs/heads/.
    if (rc == GIT_EUNBORNBRANCH) {
        const std::filesystem::path head_file = std::filesystem::path(git_repository_path(repo)) / "HEAD";
        auto content = read_small_file(head_file);
        if (!content) return std::unexpected(io_error(os_error_text(content.error())));
        constexpr std::string_view prefix = "ref: refs/heads/";
        const std::string_view trimmed = trim_white_space(*content);
        GitHeadState state;
        if (trimmed.starts_with(prefix)) state.branch = std::string(trimmed.substr(prefix.size()));
        return state;
    }
    if (rc < 0) return libgit2_failure();
    ReferencePtr ref(raw);
    GitHeadState state;
    if (git_reference_is_branch(ref.get())) {
        const char* name = nullptr;
        if (git_branch_name(&name, ref.get()) < 0) return libgit2_failure();
        if (!is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "branch name is not UTF-8");
        state.branch = name;
    } else {
        state.detached = true;
    }
    if (const git_oid* target = git_reference_target(ref.get())) state.oid = oid_hex(*target);
    // Moved out last, because `ref` is still read above.
    if (resolved != nullptr) *resolved = std::move(ref);
    return state;
}

}  // namespace

Result<GitHeadState> repo_head(git_repository* repo) { return head_state(repo, nullptr); }

// Answers from two small file reads when HEAD and the branch have their simplest form. No value
// doesn't mean that HEAD is elsewhere, just that the library has to be asked.
std::optional<git_oid> plainly_attached_target(git_repository* repo, std::string_view branch) {
    const std::string name = fmt::format("refs/heads/{}", branch);
    int valid = 0;
    // The name becomes part of a file path below. A valid reference name contains no "..", so the
    // path cannot climb out of the Git directory.
    if (!is_valid_utf8(branch) || git_reference_name_is_valid(&valid, name.c_str()) < 0 || valid != 1) {
        git_error_clear();
        return std::nullopt;
    }
    const auto head =
        read_small_file(std::string(git_repository_path(repo)) + "HEAD", {.follow_links = false, .most = 512});
    // HEAD must match to the byte, including the single space and the final newline; a detached
    // HEAD or another branch fails here.
    if (!head || *head != fmt::format("ref: {}\n", name)) return std::nullopt;
    // A branch that exists only in packed-refs has no such file and is left to the library.
    const auto target = read_small_file(std::string(git_repository_commondir(repo)) + name,
                                        {.follow_links = false, .most = 128});
    const std::size_t length = object_id_hex_length(repo);
    // In a SHA-1 repository the file must be 41 bytes: 40 lowercase digits and a newline. The size
    // is tested first, so `back` is never called on an empty string. A symbolic reference fails
    // this test.
    if (!target || target->size() != length + 1 || target->back() != '\n' ||
        !std::all_of(target->begin(), target->end() - 1, is_lower_hex)) {
        return std::nullopt;
    }
    auto oid = parse_oid(std::string_view(*target).substr(0, length));
    if (!oid) return std::nullopt;
    return *oid;
}

// `branch_target` is set only if HEAD is attached to `branch` and the object it names exists;
// otherwise it stays empty and `head` still tells where HEAD is.
Result<GitAttachedHead> repo_attached_head(git_repository* repo, std::string_view branch) {
    ReferencePtr resolved;
    // Points into `plain` or `resolved`, both of which therefore live until the function returns.
    const git_oid* named = nullptr;
    GitAttachedHead attached;
    const std::optional<git_oid> plain = plainly_attached_target(repo, branch);
    if (plain) {
        attached.head.branch = std::string(branch);
        attached.head.oid = oid_hex(*plain);
        named = &*plain;
    } else {
        attached.head = QOV_TRY(head_state(repo, &resolved));
        const GitHeadState& head = attached.head;
        if (head.detached || !head.oid || head.branch != branch || !resolved) return attached;
        named = git_reference_target(resolved.get());
    }
    // What a revision lookup of the branch adds to its reference: the object it names must exist.
    git_object* raw = nullptr;
    const int rc = git_object_lookup(&raw, repo, named, GIT_OBJECT_ANY);
    // A reference to a missing object is not an error here: `head.oid` is set and `branch_target`
    // is not.
    if (rc == GIT_ENOTFOUND) return attached;
    if (rc < 0) return libgit2_failure();
    ObjectPtr object(raw);
    attached.branch_target = oid_hex(*git_object_id(object.get()));
    return attached;
}

Result<RemotePtr> find_remote(git_repository* repo, const std::string& name) {
    git_remote* raw = nullptr;
    const int rc = git_remote_lookup(&raw, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) return fail(ErrorCode::MissingRemote, fmt::format("missing remote '{}'", name));
    if (rc < 0) return libgit2_failure();
    return RemotePtr(raw);
}

Result<void> ensure_clone_target_is_empty(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to an empty directory is accepted as a target.
    if (::stat(path.c_str(), &st) != 0) {
        // A link to nothing would have the clone made wherever it points.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(ErrorCode::PathCollision, "clone target is a symbolic link to nothing; name a directory that "
                                                  "does not exist or is empty");
        }
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return fail(ErrorCode::PathCollision, "clone target exists and is not a directory");
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(io_error(os_error_text(errno)));
    DirCloser closer(dir);
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return std::unexpected(io_error(os_error_text(errno)));
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The first real entry decides, hidden ones such as ".git" included.
        return fail(ErrorCode::PathCollision, "clone target is not empty");
    }
}

// Takes any revision syntax, but the id goes to the lookup unpeeled, unlike in resolve_commit_oid.
Result<AnnotatedCommitPtr> annotated_revision(git_repository* repo, const std::string& revision) {
    git_object* object_raw = nullptr;
    if (git_revparse_single(&object_raw, repo, revision.c_str()) < 0) return libgit2_failure();
    ObjectPtr object(object_raw);
    git_annotated_commit* annotated_raw = nullptr;
    if (git_annotated_commit_lookup(&annotated_raw, repo, git_object_id(object.get())) < 0) return libgit2_failure();
    return AnnotatedCommitPtr(annotated_raw);
}

// A revision that names nothing gives an empty optional, and other failures give an error. The id
// is that of the object as named: for an annotated tag it is the tag's, not the commit's.
Result<std::optional<std::string>> revision_id(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    const int rc = git_revparse_single(&raw, repo, revision.c_str());
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return std::optional<std::string>();
    if (rc < 0) return libgit2_failure();
    ObjectPtr object(raw);
    return std::optional<std::string>(oid_hex(*git_object_id(object.get())));
}

namespace {

// libgit2 names its own buffer for a reference name past its limit, and sets no message at all
// for some revisions it cannot find (":/text" that matches no commit message).
constexpr std::size_t max_revision_bytes = 1023;

std::unexpected<ModelError> revision_failure(const std::string& revision, int rc) {
    if (revision.size() > max_revision_bytes) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("revision '{}...' is too long: a Git reference name holds at most {} bytes",
                                revision.substr(0, 64), max_revision_bytes));
    }
    const git_error* error = git_error_last();
    // Depending on its version, the library reports "no error" as a null pointer or as an error of
    // class NONE, so both are tested.
    if (error == nullptr || error->klass == GIT_ERROR_NONE) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("revision '{}' {}", revision,
                                rc == GIT_ENOTFOUND ? "names no commit here" : "is not one Git can resolve"));
    }
    return libgit2_failure();
}

}  // namespace

Result<git_oid> resolve_commit_oid(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    if (const int rc = git_revparse_single(&raw, repo, revision.c_str()); rc < 0) return revision_failure(revision, rc);
    ObjectPtr object(raw);
    git_object* peeled_raw = nullptr;
    // Follows an annotated tag to its commit; a revision that names a blob or a tree fails here.
    if (git_object_peel(&peeled_raw, object.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr peeled(peeled_raw);
    // Returned by value, since the id lies inside the object that `peeled` frees on return.
    return *git_object_id(peeled.get());
}

Result<git_oid> parse_existing_commit(git_repository* repo, const std::string& id) {
    const std::size_t expected_length = git_repository_oid_type(repo) == GIT_OID_SHA1 ? 40 : 64;
    // Abbreviated and uppercase ids are refused before parsing, because parse_oid does not check
    // for a full length.
    if (id.size() != expected_length || !std::all_of(id.begin(), id.end(), is_lower_hex)) {
        return fail(ErrorCode::GitCommandFailed, "commit id is not a complete lowercase id in the repository object format");
    }
    const git_oid oid = QOV_TRY(parse_oid(id));
    git_commit* raw = nullptr;
    // The commit is looked up to prove that the id exists and names a commit; the object is
    // released at once.
    if (git_commit_lookup(&raw, repo, &oid) < 0) return libgit2_failure();
    CommitPtr commit(raw);
    return oid;
}

std::string branch_reference(const std::string& name) { return "refs/heads/" + name; }

Result<CommitPtr> lookup_commit(git_repository* repo, const git_oid& oid) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &oid) < 0) return libgit2_failure();
    return CommitPtr(raw);
}

Result<TreePtr> commit_tree(git_repository* repo, const git_oid& commit_oid) {
    CommitPtr commit = QOV_TRY(lookup_commit(repo, commit_oid));
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit.get()) < 0) return libgit2_failure();
    // The tree is an object of its own and stays valid after `commit` is freed here.
    return TreePtr(raw);
}

// Looks up the full name under refs/heads/, so a tag with the same name cannot be taken for the
// branch, as a revision lookup might do.
Result<git_oid> branch_commit(git_repository* repo, const std::string& branch) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, branch_reference(branch).c_str()) < 0) return libgit2_failure();
    ReferencePtr ref(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, ref.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr peeled(peeled_raw);
    return *git_object_id(peeled.get());
}

// This is the index the repository handle itself holds, by a counted reference, not a private
// copy: on a reused handle, changes in memory are seen by whoever asks for it next.
Result<IndexPtr> open_index(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) return libgit2_failure();
    return IndexPtr(raw);
}

namespace {

// The entries of a Git directory whose presence is what the library's state looks for: without
// any of them it answers no operation in progress, after nine lookups of their paths.
constexpr std::array<std::string_view, 6> state_entries = {"rebase-merge", "rebase-apply",     "MERGE_HEAD",
                                                           "REVERT_HEAD",  "CHERRY_PICK_HEAD", "BISECT_LOG"};

bool names_state_entry(std::string_view name) {
    // Compared without case: on a volume that folds case, the library's lookup of "MERGE_HEAD"
    // finds "merge_head".
    const auto same = [&](std::string_view entry) {
        // The sizes must be compared first, as std::equal is given no end for `name`. The casts
        // are needed because tolower is undefined for negative char values.
        return entry.size() == name.size() && std::equal(entry.begin(), entry.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    return std::ranges::any_of(state_entries, same);
}

// Whether one listing of the Git directory shows none of those entries; none when it cannot be
// listed, and then the library looks for each.
std::optional<bool> lists_no_state_entry(const char* git_dir) {
    const int fd = ::open(git_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Aligned because the records are read in place as dirent64.
    alignas(dirent64) char buffer[16384];
    std::optional<bool> none = true;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // A listing that broke off cannot prove that an entry is absent, so the answer becomes
            // unknown.
            none.reset();
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (names_state_entry(entry->d_name)) none = false;
            // Records vary in length with the name, and d_reclen leads to the next one; the kernel
            // returns whole records, so `at` ends exactly at `n`.
            at += entry->d_reclen;
        }
        if (none == false) break;
    }
    ::close(fd);
    return none;
}

}  // namespace

Result<GitRepositoryState> native_state(git_repository* repo) {
    // The state is read at every observation of every owner: one listing answers the common case.
    if (lists_no_state_entry(git_repository_path(repo)) == true) return GitRepositoryState::Clean;
    const int state = git_repository_state(repo);
    // The cast below relies on GitRepositoryState numbering its values as the library does, so a
    // value outside the known range is refused first.
    if (state < GIT_REPOSITORY_STATE_NONE || state > GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("unknown repository state {}", state));
    }
    return static_cast<GitRepositoryState>(state);
}

// Two hex digits per byte: 20 bytes for SHA-1, 32 for SHA-256.
std::size_t object_id_hex_length(git_repository* repo) {
    return git_repository_oid_type(repo) == GIT_OID_SHA1 ? 40 : 64;
}

std::optional<std::string> parse_full_object_id(std::string_view text, std::size_t hex_length) {
    if (text.size() != hex_length) return std::nullopt;
    std::string lower;
    lower.reserve(text.size());
    for (const char c : text) {
        if (c >= 'A' && c <= 'F') {
            // Folds to lowercase, so 'B' becomes 'b'; ids given in either case then compare equal
            // as text.
            lower.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (is_lower_hex(c)) {
            lower.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return lower;
}

// For use without a repository at hand, so both lengths pass. It judges the form alone: forty
// times 'a' passes whether or not such an object exists.
bool looks_like_full_object_id(std::string_view text) {
    return parse_full_object_id(text, 40).has_value() || parse_full_object_id(text, 64).has_value();
}

ModelError malformed_object_id(std::string_view text) {
    return ModelError(ErrorCode::GitCommandFailed,
                      fmt::format("object id '{}' is not a full id in the repository object format", text));
}

// Accepts uppercase digits and does not look the object up, in contrast to parse_existing_commit.
Result<git_oid> object_id_in_repo(git_repository* repo, std::string_view text) {
    const std::optional<std::string> parsed = parse_full_object_id(text, object_id_hex_length(repo));
    if (!parsed) return fail(malformed_object_id(text));
    return parse_oid(*parsed);
}

Result<git_oid> parse_oid(std::string_view text) {
    git_oid oid;
    // The size is passed because a string_view need not end in a null. The library also takes
    // fewer digits than a full id, so the callers here check the length beforehand.
    if (git_oid_fromstrn(&oid, text.data(), text.size()) < 0) return libgit2_failure();
    return oid;
}

}  // namespace qov_core::git
