#pragma once

// The small repository routines every operation stands on: opening and creating repositories,
// mapping library and I/O failures, reading HEAD, finding remotes, checking a clone
// destination and parsing commit ids.

#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/git2_handles.hpp"
#include "git/thread_scope.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git {

// `GitCommandFailed` with the library's message of the failure that just happened on this
// thread, unchanged.
// How `read_small_file` reads: whether a link in the file's place is followed (else ELOOP), and
// the most bytes it takes (a longer file is EFBIG).
struct SmallFileRead {
    bool follow_links = true;
    std::size_t most = std::numeric_limits<std::size_t>::max();
};

// The whole content of a small file inside a repository's Git directory, or the errno of the
// failure. Git's own state files are read here until the filesystem layer offers the same read.
std::expected<std::string, int> read_small_file(const std::filesystem::path& path, SmallFileRead how = {});

ModelError libgit2_error();
inline std::unexpected<ModelError> libgit2_failure() { return std::unexpected(libgit2_error()); }

// A failure's advice names a file of the repository this thread opened last. An operation that
// opened others since it opened the one it now works on says so first.
void failures_concern(git_repository* repo);

// `IoError` with the error's text.
ModelError io_error(std::string text);

// The library writes the worktree's files first and the index last, so with an index lock a killed
// process left behind, a checkout or reset changes every file and then fails: the worktree is at
// one commit and the index at another, which nothing recognises as an update cut short. Asked
// before such an operation, this fails as the library would, with the same advice, while nothing
// has been touched yet.
Result<void> refuse_left_index_lock(git_repository* repo);

// Removes the lock file `<reference>.lock` that a killed write of the caller's own journalled step
// left: the caller owns the workspace's mutation lease and its record names exactly this reference
// and step, so no process of ours holds the lock now. It is taken for that step's only when it is a
// regular file that is empty (the library takes a reference's lock empty and writes it only at the
// commit) or holds one of `ids` (the ids the step writes, cut short before the rename), and no
// process has it open (read from the kernel's table of open files, as far as this user may read
// it; where that table cannot be read at all, nothing is proved). Anything else is left for the
// library's lock failure and its advice. True when a lock was removed.
Result<bool> settle_own_ref_lock(git_repository* repo, std::string_view reference, const std::vector<git_oid>& ids);
// Whether `settle_own_ref_lock` would take that lock for the step's, removing nothing.
Result<bool> own_ref_lock(git_repository* repo, std::string_view reference, const std::vector<git_oid>& ids);
// Where the lock file of `reference` stands, and whether something stands at a lock file's name
// (anything but a name that is not there).
std::filesystem::path ref_lock_path(git_repository* repo, std::string_view reference);
bool lock_file_present(const std::filesystem::path& lock);
// The same for HEAD's lock file when it is empty or holds what HEAD already holds: a HEAD move
// killed before its rename, over a HEAD that was already where it was going (a fast-forward
// points HEAD at its branch again), whose rename would change nothing.
Result<bool> settle_own_head_lock(git_repository* repo);
// The same for the index's lock file, whatever it holds: the library writes the whole new index
// into it before the rename, so a killed write leaves any start of an index there.
Result<bool> settle_own_index_lock(git_repository* repo);
// The same for the lock file of one of the repository's own state files (`<Git directory>/<name>.lock`:
// ORIG_HEAD, MERGE_HEAD and the like) when `ours` holds of its content.
Result<bool> settle_own_state_file_lock(git_repository* repo, std::string_view name,
                                        const std::function<bool(const std::string&)>& ours);

// Opens the repository at exactly this path (a working directory or a Git directory); parent
// directories are never searched. Inside a `RepositoryReuse` scope of this thread, a path opened
// before in the scope is lent again instead, and inside a `RepositoryTurn` of this thread, the
// turn's repository.
Result<RepoPtr> open_repo(const std::filesystem::path& path);

// Opens the repository anew even inside a `RepositoryTurn`: for the checks after a write that
// must see what a later opening of the repository will see, not what the writer's opening keeps.
Result<RepoPtr> open_repo_afresh(const std::filesystem::path& path);

// One repository's turn in a command that changes several one after another (a branch created
// and switched to, then its HEAD and status read for the answer): while the turn lives, every
// opening of its path on this thread lends one repository, so the turn opens it once, not once
// per step. Unlike a `RepositoryReuse` scope, a turn spans writes: they are made through the lent
// repository itself, which keeps what it holds of the repository (its index, its configuration)
// in step with them, and references are read from disk at every question. Nothing else (another
// thread, a `git` process) may write to the repository while the turn lives; a check that must
// see what a fresh opening sees takes `open_repo_afresh`. A turn inside another is refused by
// doing nothing: the outer one holds.
//
// A turn given a `TurnOpening` lends the repository kept there, if it holds one of the same path,
// and leaves its own there at its end instead of freeing it: the reads that plan every repository
// before any changes (side by side, on spare threads) open each one, and its turn later, on the
// calling thread, goes on with that opening. The library reads references and the worktree from
// disk at every question, and the turn reads the index again when its file changed, so what was
// changed by hand in between is seen; only the configuration's core settings stay as read at the
// opening.
class TurnOpening {
  public:
    TurnOpening() = default;
    ~TurnOpening();
    TurnOpening(TurnOpening&& other) noexcept;
    TurnOpening& operator=(TurnOpening&& other) noexcept;

  private:
    friend class RepositoryTurn;
    friend Result<RepoPtr> open_repo(const std::filesystem::path& path);
    std::string path_;
    git_repository* repo_ = nullptr;
};

class RepositoryTurn {
  public:
    explicit RepositoryTurn(const std::filesystem::path& path, TurnOpening* kept = nullptr);
    ~RepositoryTurn();
    RepositoryTurn(const RepositoryTurn&) = delete;
    RepositoryTurn& operator=(const RepositoryTurn&) = delete;

  private:
    friend Result<RepoPtr> open_repo(const std::filesystem::path& path);
    bool active_ = false;
    // The turn's path and, once opened or taken over, its repository.
    TurnOpening own_;
    TurnOpening* kept_ = nullptr;
};

class KeptRepositories;

// A run of reads that asks several questions of the same repositories opens each once. The
// library keeps what it has read of an open repository (its index, its configuration), so a scope
// spans reads only: nothing may write to a repository it has lent, from this thread or another,
// until the scope ends. The outermost scope of a thread holds; an inner one changes nothing.
class RepositoryReuse {
  public:
    RepositoryReuse();
    ~RepositoryReuse();
    RepositoryReuse(const RepositoryReuse&) = delete;
    RepositoryReuse& operator=(const RepositoryReuse&) = delete;

  private:
    friend Result<RepoPtr> open_repo(const std::filesystem::path& path);
    bool active_ = false;
    KeptRepositories* kept_ = nullptr;
    std::vector<std::pair<std::string, git_repository*>> open_;
    // The kept repositories this scope has been lent, given back when it ends.
    std::vector<std::pair<std::string, git_repository*>> borrowed_;
};

// The repositories a run of read-only observations opens, kept open from one observation to the
// next for the rest of one command, so that planning every owner again at every step does not
// open and free each owner's repository each time. Refs, merge state, stash logs and files are
// still read from disk at every question, and the index again whenever its stat data changed; a
// kept repository only carries its configuration, as read at opening, and its object database
// (objects never change). Whatever the command writes to a repository, by whichever road, makes
// it `forget` that repository first, so the next read opens it afresh. At most as many are kept
// as leave most of the descriptor limit free (packs hold one each); past that, scopes open and
// free as before. A library repository must not be used by two threads at once: each kept one is
// lent to one thread's outermost scope at a time, and a scope of another thread that asks for it
// meanwhile opens one of its own for its reads, freed when that scope ends. The spare threads that
// read for a thread standing under `Reads` read under the same kept repositories.
class KeptRepositories {
  public:
    KeptRepositories();
    ~KeptRepositories();
    KeptRepositories(KeptRepositories&& other) noexcept;
    KeptRepositories& operator=(KeptRepositories&& other) noexcept;

    // Frees every kept repository of the working directory (or Git directory) `repo`, compared
    // both as given and with its symbolic links followed.
    void forget(const std::filesystem::path& repo);
    void forget_all();
    // How many are open.
    std::size_t size() const;
    // How many are lent to a scope now.
    std::size_t lent() const;

    // While it lives, an outermost `RepositoryReuse` scope of this thread begun under it lends
    // from `kept` and adds what it opens to it, instead of freeing it at its end; none changes
    // nothing. `current()` gives the kept repositories the calling thread reads under, or none.
    using Reads = ThreadScope<KeptRepositories>;

  private:
    friend Result<RepoPtr> open_repo(const std::filesystem::path& path);
    friend class RepositoryReuse;

    struct Kept {
        git_repository* repo;
        bool lent = false;
    };

    // The kept repository of `path`, now lent to the caller, or none when there is none or it is
    // lent already (then the caller reads through one of its own).
    git_repository* borrow(const std::string& path);
    // Keeps `repo`, just opened at `path`, lent to the caller, when there is room and none of that
    // path is kept; whether it did.
    bool keep_lent(const std::string& path, git_repository* repo);
    void give_back(const std::vector<std::pair<std::string, git_repository*>>& repos);

    mutable std::mutex mutex_;
    std::size_t limit_ = 0;
    // By the path they were opened at: the reads of every owner side by side borrow and give back
    // one each under the lock, so finding one must not walk all of them.
    std::unordered_map<std::string, Kept> open_;
};

// Freeing a repository frees its object database, and with it the last hold on its pack files,
// which are unmapped; every unmapping interrupts each core a thread of the process runs on. Reads
// that open the same repositories afresh again and again (a check of every completed participant
// at every step of a rollback) spent more time there, and on the library's pack lock, than
// reading. While a scope lives, the object database of each repository opened fresh under it is
// kept, so the library's packs stay open and mapped for the next opening of that repository.
// Nothing read is carried over: every opening still lists its packs and reads its references,
// index and files afresh; a kept database only keeps packs in memory, and Git never rewrites a
// pack in place (its name is its content's hash). The scope is its thread's and that of the
// threads that join it; the outermost scope of a thread holds. Each kept database holds a
// descriptor per pack, so only as many are kept as leave most of the descriptor limit free.
class PackRetention {
  public:
    PackRetention();
    ~PackRetention();
    PackRetention(const PackRetention&) = delete;
    PackRetention& operator=(const PackRetention&) = delete;

    // The scope the calling thread stands in, or none.
    static PackRetention* current();

    // Makes `scope` (none is allowed) the calling thread's until it ends, when the thread stands
    // in none of its own.
    class Join {
      public:
        explicit Join(PackRetention* scope);
        ~Join();
        Join(const Join&) = delete;
        Join& operator=(const Join&) = delete;

      private:
        bool joined_ = false;
    };

  private:
    friend Result<RepoPtr> open_repo_afresh(const std::filesystem::path& path);
    void keep(const std::string& path, git_repository* repo);

    bool active_ = false;
    std::size_t limit_ = 0;
    std::mutex mutex_;
    std::unordered_map<std::string, OdbPtr> kept_;
};

// Creates a repository whose HEAD is the unborn branch "main", refusing to reinitialise one.
Result<std::filesystem::path> create_repository(const std::filesystem::path& path);

// Pins line endings to be left alone in the repository's own configuration.
Result<void> pin_creation_time_filter_neutralization(git_repository* repo);

Result<GitHeadState> repo_head(git_repository* repo);
// HEAD as `repo_head` reads it and, when it is attached to `branch` with a commit, the branch's
// target as `revision_id` answers for "refs/heads/<branch>": taken from the resolution that read
// HEAD (the same reference file), so the branch is not looked up again. Like the revision, the
// target must name an object of the repository, else there is none.
Result<GitAttachedHead> repo_attached_head(git_repository* repo, std::string_view branch);
// The commit of HEAD attached to `branch` as Git writes them, read afresh from the two files: HEAD
// naming the branch and the branch's loose reference naming a full id in lower case, each on one
// line. The library reads a loose reference before the packed ones and takes such a line as that
// id, so these two files alone answer as it would. Anything else (another text, a branch only
// packed, a link in either place, a name the library would refuse) is nullopt, left to the library.
std::optional<git_oid> plainly_attached_target(git_repository* repo, std::string_view branch);

// `MissingRemote` "missing remote '{}'" when the remote is not configured.
Result<RemotePtr> find_remote(git_repository* repo, const std::string& name);

// Accepts a missing path and an empty directory; refuses anything else with `PathCollision`.
Result<void> ensure_clone_target_is_empty(const std::filesystem::path& path);

// The commit a revision names.
// The commit a revision names, annotated for merge analysis and rebase.
Result<AnnotatedCommitPtr> annotated_revision(git_repository* repo, const std::string& revision);

Result<git_oid> resolve_commit_oid(git_repository* repo, const std::string& revision);

// The id of the object a revision names; none when it names nothing or an unborn branch.
Result<std::optional<std::string>> revision_id(git_repository* repo, const std::string& revision);

// The full, lower-case id of an existing commit, in the repository's object format.
Result<git_oid> parse_existing_commit(git_repository* repo, const std::string& id);

Result<CommitPtr> lookup_commit(git_repository* repo, const git_oid& oid);

// The tree of a commit.
Result<TreePtr> commit_tree(git_repository* repo, const git_oid& commit);

// The commit a local branch (short name) points to.
Result<git_oid> branch_commit(git_repository* repo, const std::string& branch);

// The repository's index as the library holds it.
Result<IndexPtr> open_index(git_repository* repo);

// The library's native operation state of the repository.
Result<GitRepositoryState> native_state(git_repository* repo);

// A short branch name's reference.
std::string branch_reference(const std::string& name);

// The number of hexadecimal digits of a full object id in the repository's object format: 40
// for SHA-1, 64 for SHA-256.
std::size_t object_id_hex_length(git_repository* repo);

// A full object id read from a file Git wrote (MERGE_HEAD, a recorded tree id): exactly
// `hex_length` hexadecimal digits of either case, answered in lower case; nothing when the text
// is anything else. Kept apart from the library's parser so that ids of either object format
// are read the same way whatever the library was built for.
std::optional<std::string> parse_full_object_id(std::string_view text, std::size_t hex_length);

// Whether the text has the form of a full id of some object format (40 or 64 hexadecimal
// digits), for checking an id argument before the repository is opened.
bool looks_like_full_object_id(std::string_view text);

// `GitCommandFailed` "object id '{}' is not a full id in the repository object format".
ModelError malformed_object_id(std::string_view text);

// The library's id for a full id text of the repository's object format; `GitCommandFailed`
// with the library's message, or "object id '{}' is not a full id in the repository object
// format", otherwise.
Result<git_oid> object_id_in_repo(git_repository* repo, std::string_view text);

// The library's id for a caller's id text, read as the library reads one: hexadecimal, at most a
// full id; `GitCommandFailed` with the library's message otherwise.
Result<git_oid> parse_oid(std::string_view text);

}  // namespace qov_core::git
