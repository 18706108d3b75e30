#include "git/checkout_witness.hpp"

#include <git2/sys/errors.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/preservation_image.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_scan.hpp"

namespace qov_core::git {

namespace {

// Whatever changes a directory's listing, a file in it, or the directory itself. Reading sends
// none of these, so the comparison's own reads never count as a change.
constexpr std::uint32_t watched_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                         IN_DONT_FOLLOW;

// Releasing an inotify instance waits for the kernel to retire the watches it held, a grace period
// of 10-20 ms whatever their number, which every command that kept a witness would otherwise spend
// at its very end. Nothing reads the instance any more and releasing it changes nothing on disk, so
// the last reference goes to a thread of its own: the descriptor is sent over a socket pair and
// closed here at once (the queued message still holds the instance, so this close only drops the
// descriptor), and the thread closes the pair, which releases the message and the instance with it.
// The descriptor is gone from the process when this returns, as a plain close leaves it. Where the
// pair or the thread cannot be had, the instance is closed here.
void release_watches_aside(int inotify) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        close(inotify);
        return;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &inotify, sizeof(int));
    const bool sent = sendmsg(pair[0], &message, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
    close(inotify);
    if (sent) {
        try {
            std::thread([pair] {
                close(pair[0]);
                close(pair[1]);
            }).detach();
            return;
        } catch (const std::system_error&) {
        }
    }
    close(pair[0]);
    close(pair[1]);
}

std::size_t quarter_of_user_watches() {
    std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
    std::size_t most = 0;
    if (!(limit >> most)) return 0;
    return most / 4;
}

// A quarter of the descriptors the process may hold, leaving the rest to everything else.
std::size_t quarter_of_descriptors() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return static_cast<std::size_t>(limit.rlim_cur) / 4;
}

// Descriptors one kept directory may hold: the directory, HEAD, the branch and the index.
constexpr std::size_t descriptors_per_directory = 4;

// The entries of a Git directory whose presence makes the library answer that an operation is in
// progress (see native_state); looked up by name, as the library looks them up.
constexpr std::array<const char*, 6> state_entries = {"rebase-merge", "rebase-apply",     "MERGE_HEAD",
                                                      "REVERT_HEAD",  "CHERRY_PICK_HEAD", "BISECT_LOG"};

bool same_file(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}


// HEAD attached to `branch` at `commit` as Git writes it (`plainly_attached_target`); anything
// else is left to the library.
bool plainly_attached(git_repository* repo, const std::string& branch, const std::string& commit) {
    const std::optional<git_oid> target = plainly_attached_target(repo, branch);
    return target && oid_hex(*target) == commit;
}

// The part of the check that does not look at files, read through an open repository. HEAD,
// attached, is read by resolving the branch it names: standing on `branch` at `commit` it has just
// read that branch at `commit`, so the branch is not read a second time.
Result<bool> attached_at(git_repository* repo, const std::string& branch, const std::string& commit) {
    if (QOV_TRY(native_state(repo)) != GitRepositoryState::Clean) return false;
    if (plainly_attached(repo, branch, commit)) return true;
    const GitHeadState head = QOV_TRY(repo_head(repo));
    return !head.detached && head.branch == branch && head.oid == commit;
}

// The configuration a witness reads for as long as it lives: the one of the repository it keeps,
// as that repository was opened. Null where it cannot be had, and then nothing is witnessed.
ConfigPtr config_of(git_repository* repo) {
    git_config* raw = nullptr;
    if (repo == nullptr || git_repository_config_snapshot(&raw, repo) < 0) {
        git_error_clear();
        return ConfigPtr();
    }
    return ConfigPtr(raw);
}

Result<bool> attached_at(const GitRepository& git, const std::filesystem::path& repo, const std::string& branch,
                         const std::string& commit) {
    if (QOV_TRY(git.repository_state(repo)) != GitRepositoryState::Clean) return false;
    const GitHeadState head = QOV_TRY(git.head(repo));
    if (head.detached || head.branch != branch || head.oid != commit) return false;
    return QOV_TRY(git.read_ref(repo, "refs/heads/" + branch)) == commit;
}

// The witnesses of each live backend, dropped once the backend is gone: a backend is never asked
// to keep them, as a backend keeps no state about a repository of its own.
struct Kept {
    std::weak_ptr<const GitRepository> backend;
    std::shared_ptr<CheckoutWitnesses> witnesses;
};
std::mutex kept_mutex;
std::vector<Kept> kept;

std::shared_ptr<CheckoutWitnesses> witnesses_of(const std::shared_ptr<const GitRepository>& git) {
    const std::lock_guard lock(kept_mutex);
    std::erase_if(kept, [](const Kept& k) { return k.backend.expired(); });
    for (const Kept& k : kept) {
        if (!k.backend.owner_before(git) && !git.owner_before(k.backend)) return k.witnesses;
    }
    kept.push_back(Kept{git, std::make_shared<CheckoutWitnesses>()});
    return kept.back().witnesses;
}

// Only the library's own questions, over the host's file system whose changes a watch reports,
// are known to be the ones a witness proves.
bool keeps_witnesses(const GitRepository& git, const filesystem::FileSystem& fs) {
    return typeid(git) == typeid(Git2Repository) && filesystem::native::is_native(fs);
}

std::string key_of(const std::filesystem::path& repo) { return repo.lexically_normal().native(); }

}  // namespace

void release_witnesses_of_gone_backends() {
    std::vector<Kept> gone;
    {
        const std::lock_guard lock(kept_mutex);
        const auto first = std::stable_partition(kept.begin(), kept.end(), [](const Kept& k) { return !k.backend.expired(); });
        std::move(first, kept.end(), std::back_inserter(gone));
        kept.erase(first, kept.end());
    }
}

Result<bool> finished_checkout_matches(const std::shared_ptr<const GitRepository>& git,
                                       const filesystem::FileSystem& fs, const std::filesystem::path& repo,
                                       const std::string& branch, const std::string& commit,
                                       const GitCheckoutOverlay& overlay, CheckoutProof proof) {
    if (!keeps_witnesses(*git, fs)) return finished_checkout_in_full(*git, repo, branch, commit, overlay);
    return witnesses_of(git)->finished_checkout_matches(*git, fs, repo, branch, commit, overlay, proof);
}

bool finished_checkout_witnessed(const std::shared_ptr<const GitRepository>& git, const filesystem::FileSystem& fs,
                                 const std::filesystem::path& repo, const std::string& branch,
                                 const std::string& commit) {
    return keeps_witnesses(*git, fs) && witnesses_of(git)->witnessed(repo, branch, commit);
}

bool renew_finished_checkout_witness(const std::shared_ptr<const GitRepository>& git,
                                     const filesystem::FileSystem& fs, const std::filesystem::path& repo,
                                     const std::string& branch, const std::string& commit) {
    return keeps_witnesses(*git, fs) && witnesses_of(git)->renew(*git, repo, branch, commit);
}

void forget_finished_checkout_witness(const std::shared_ptr<const GitRepository>& git,
                                      const filesystem::FileSystem& fs, const std::filesystem::path& repo) {
    if (keeps_witnesses(*git, fs)) witnesses_of(git)->forget(repo);
}

std::size_t finished_checkout_full_comparisons(const std::shared_ptr<const GitRepository>& git,
                                               const filesystem::FileSystem& fs) {
    return keeps_witnesses(*git, fs) ? witnesses_of(git)->full_comparisons() : 0;
}

namespace {

thread_local CleanCheckoutWitness* clean_checkout_scope = nullptr;

}  // namespace

CleanCheckoutWitness::CleanCheckoutWitness(std::shared_ptr<const GitRepository> git, const filesystem::FileSystem& fs,
                                           std::filesystem::path repo)
    : git_(std::move(git)), fs_(&fs), repo_(std::move(repo)), outer_(clean_checkout_scope) {
    clean_checkout_scope = this;
}

CleanCheckoutWitness::~CleanCheckoutWitness() { clean_checkout_scope = outer_; }

bool CleanCheckoutWitness::proves(const GitRepository& git, const std::filesystem::path& repo,
                                  const std::string& branch, const std::string& commit) {
    for (const CleanCheckoutWitness* scope = clean_checkout_scope; scope != nullptr; scope = scope->outer_) {
        if (scope->git_.get() == &git && key_of(scope->repo_) == key_of(repo)) {
            return finished_checkout_witnessed(scope->git_, *scope->fs_, repo, branch, commit);
        }
    }
    return false;
}

Result<bool> finished_checkout_in_full(const GitRepository& git, const std::filesystem::path& repo,
                                       const std::string& branch, const std::string& commit,
                                       const GitCheckoutOverlay& overlay) {
    if (!QOV_TRY(attached_at(git, repo, branch, commit))) return false;
    return git.checkout_matches_commit_with_overlay(repo, commit, overlay);
}

WitnessRound::WitnessRound(const std::shared_ptr<const GitRepository>& git, const filesystem::FileSystem& fs) {
    if (!keeps_witnesses(*git, fs)) return;
    witnesses_ = witnesses_of(git);
    witnesses_->begin_round();
}

WitnessRound::~WitnessRound() {
    if (witnesses_) witnesses_->end_round();
}

CheckoutWitnesses::CheckoutWitnesses() : CheckoutWitnesses(quarter_of_user_watches()) {}

CheckoutWitnesses::CheckoutWitnesses(std::size_t watch_budget)
    : CheckoutWitnesses(watch_budget, quarter_of_descriptors()) {}

CheckoutWitnesses::CheckoutWitnesses(std::size_t watch_budget, std::size_t descriptor_budget)
    : budget_(watch_budget), descriptor_budget_(descriptor_budget) {}

CheckoutWitnesses::KeptDirectory::~KeptDirectory() {
    for (const int held : {fd, head.fd, branch.fd, index.fd}) {
        if (held >= 0) close(held);
    }
    if (descriptors != nullptr) descriptors->fetch_sub(descriptors_per_directory);
}

void CheckoutWitnesses::begin_round() {
    // Looked at before the round counts, so no check of it takes a look older than its start.
    const bool clear = worktree_scan::no_attributes_in_search_paths();
    const std::lock_guard lock(mutex_);
    ++rounds_;
    search_paths_clear_.store(clear ? 1 : 0);
}

void CheckoutWitnesses::end_round() {
    const std::lock_guard lock(mutex_);
    if (--rounds_ == 0) search_paths_clear_.store(-1);
}

bool CheckoutWitnesses::no_attributes_in_search_paths() const {
    const int clear = search_paths_clear_.load();
    if (clear >= 0) return clear == 1;
    return worktree_scan::no_attributes_in_search_paths();
}

std::unique_ptr<CheckoutWitnesses::KeptDirectory> CheckoutWitnesses::keep_directory(git_repository* repo,
                                                                                   git_config* config) {
    if (repo == nullptr) return nullptr;
    const std::string path = git_repository_path(repo);
    // The branch is read in the common directory: kept only where that is the Git directory.
    if (path != git_repository_commondir(repo)) return nullptr;
    if (descriptors_.fetch_add(descriptors_per_directory) + descriptors_per_directory > descriptor_budget_) {
        descriptors_.fetch_sub(descriptors_per_directory);
        return nullptr;
    }
    auto directory = std::make_unique<KeptDirectory>();
    directory->descriptors = &descriptors_;
    directory->path = path;
    directory->fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (directory->fd < 0 || fstat(directory->fd, &st) != 0) return nullptr;
    directory->device = static_cast<std::uint64_t>(st.st_dev);
    directory->inode = static_cast<std::uint64_t>(st.st_ino);
    const char* named = nullptr;
    directory->no_attributes_file_named =
        config != nullptr && git_config_get_string(&named, config, "core.attributesfile") == GIT_ENOTFOUND;
    return directory;
}

// Whether `file` holds open the very file `named` (the stat data of `name` in the kept directory,
// just looked up) describes, opening it again once the name stands for another one.
bool CheckoutWitnesses::hold(KeptDirectory& directory, const char* name, KeptFile& file, const struct stat& named) {
    if (file.fd >= 0 && same_file(named, file.device, file.inode)) return true;
    if (file.fd >= 0) close(file.fd);
    file.fd = openat(directory.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened;
    if (file.fd < 0 || fstat(file.fd, &opened) != 0 ||
        !same_file(opened, static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino))) {
        return false;
    }
    file.device = static_cast<std::uint64_t>(opened.st_dev);
    file.inode = static_cast<std::uint64_t>(opened.st_ino);
    return true;
}

// Whether the file `name` of the kept directory holds exactly `expected`, read afresh: the name
// looked up now, and its bytes read through the descriptor kept of that very file (opened again
// once the name stands for another one). False for anything else, which the library then reads.
bool CheckoutWitnesses::kept_file_reads(KeptDirectory& directory, const char* name, KeptFile& file,
                                        std::string_view expected) {
    struct stat st;
    if (fstatat(directory.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != expected.size()) {
        return false;
    }
    if (!hold(directory, name, file, st)) return false;
    // One byte more than expected: a regular file's read stops short only at its end.
    std::string bytes(expected.size() + 1, '\0');
    const ssize_t n = pread(file.fd, bytes.data(), bytes.size(), 0);
    return n == static_cast<ssize_t>(expected.size()) && std::string_view(bytes.data(), expected.size()) == expected;
}

CheckoutWitnesses::~CheckoutWitnesses() {
    if (inotify_ >= 0) release_watches_aside(inotify_);
}

std::size_t CheckoutWitnesses::full_comparisons() const {
    const std::lock_guard lock(mutex_);
    return full_;
}

Result<bool> CheckoutWitnesses::finished_checkout_matches(const GitRepository& git, const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& repo, const std::string& branch,
                                                          const std::string& commit, const GitCheckoutOverlay& overlay,
                                                          CheckoutProof proof) {
    if (proof == CheckoutProof::Witnessed && witnessed(repo, branch, commit)) return true;
    return full(git, fs, repo, key_of(repo), branch, commit, overlay);
}

bool CheckoutWitnesses::witnessed(const std::filesystem::path& repo, const std::string& branch,
                                  const std::string& commit) {
    const std::string key = key_of(repo);
    Witness* witness = take(key, commit);
    if (witness == nullptr) return false;
    const bool facts = proven(*witness, branch, commit);
    // Whatever happened while the facts were read is in the watches' queue by now: a reading of
    // the queue that began after them, by this check or by any other, has marked it.
    const std::uint64_t began_after = drains_.load() + 1;
    const std::lock_guard lock(mutex_);
    if (facts && drains_.load() < began_after) drain();
    const auto found = witnesses_.find(key);
    if (found == witnesses_.end()) return false;
    found->second.busy = false;
    const bool held = facts && !found->second.changed;
    if (!held) found->second.changed = true;
    return held;
}

bool CheckoutWitnesses::renew(const GitRepository& git, const std::filesystem::path& repo, const std::string& branch,
                              const std::string& commit) {
    const std::string key = key_of(repo);
    {
        const std::lock_guard lock(mutex_);
        drop(key);
    }
    const Result<bool> attached = attached_at(git, repo, branch, commit);
    if (!attached || !*attached) return false;
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, repo.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
        git_error_clear();
        return false;
    }
    RepoPtr kept(raw);
    const char* workdir = git_repository_workdir(kept.get());
    if (workdir == nullptr) return false;
    ConfigPtr config = config_of(kept.get());
    if (!config) return false;
    const auto oid = preservation_root_index::parse_exact_oid(kept.get(), commit, "checkout commit");
    if (!oid) return false;
    const auto tree = commit_tree(kept.get(), *oid);
    if (!tree) return false;
    std::optional<bool> watched;
    worktree_scan::TreeCheckoutBasis basis;
    const bool exact = worktree_scan::checkout_is_tree(
        kept.get(), *git_tree_id(tree->get()),
        [&](const worktree_scan::TreeCheckoutBasis& listed) {
            watched = watched.value_or(true) && arm(key, workdir, listed.directories);
        },
        basis);

    const std::lock_guard lock(mutex_);
    drain();
    const auto found = witnesses_.find(key);
    if (found == witnesses_.end()) return false;
    Witness& witness = found->second;
    witness.busy = false;
    if (!exact || basis.untracked || !watched.value_or(false)) {
        drop(key);
        return false;
    }
    witness.commit = commit;
    witness.index = std::move(basis.index);
    witness.config = std::move(config);
    witness.directory = keep_directory(kept.get(), witness.config.get());
    witness.repo = std::move(kept);
    return !witness.changed;
}

void CheckoutWitnesses::forget(const std::filesystem::path& repo) {
    const std::lock_guard lock(mutex_);
    drop(key_of(repo));
}

CheckoutWitnesses::Witness* CheckoutWitnesses::take(const std::string& key, const std::string& commit) {
    const std::lock_guard lock(mutex_);
    const auto found = witnesses_.find(key);
    if (found == witnesses_.end()) return nullptr;
    Witness& witness = found->second;
    if (witness.busy || witness.changed || witness.commit != commit || !witness.repo) return nullptr;
    witness.busy = true;
    return &witness;
}

bool CheckoutWitnesses::proven(Witness& witness, const std::string& branch, const std::string& commit) {
    if (witness.directory) return proven_in(witness, *witness.directory, branch, commit);
    const Result<bool> attached = attached_at(witness.repo.get(), branch, commit);
    if (!attached || !*attached) return false;
    const std::optional<worktree_scan::IndexStamp> index = worktree_scan::index_stamp(witness.repo.get());
    if (!index || *index != witness.index) return false;
    if (!worktree_scan::no_attributes_outside_worktree(witness.repo.get(), witness.config.get())) return false;
    return !witness.ignore || worktree_scan::ignore_stamp(witness.repo.get()) == witness.ignore;
}

bool CheckoutWitnesses::proven_in(Witness& witness, KeptDirectory& directory, const std::string& branch,
                                  const std::string& commit) {
    // The name still stands for the directory held: else every read below would be of another one.
    struct stat st;
    if (stat(directory.path.c_str(), &st) != 0 || !same_file(st, directory.device, directory.inode)) return false;
    git_repository* repo = witness.repo.get();
    const bool no_state = std::ranges::all_of(state_entries, [&](const char* name) {
        return fstatat(directory.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    });
    if (!no_state) {
        const Result<GitRepositoryState> state = native_state(repo);
        if (!state || *state != GitRepositoryState::Clean) return false;
    }
    const bool plain = kept_file_reads(directory, "HEAD", directory.head, "ref: refs/heads/" + branch + "\n") &&
                       kept_file_reads(directory, ("refs/heads/" + branch).c_str(), directory.branch, commit + "\n");
    if (!plain) {
        const Result<GitHeadState> head = repo_head(repo);
        if (!head || head->detached || head->branch != branch || head->oid != commit) return false;
    }

    // The index: the same file, by its name now, with the same trailing checksum read from it.
    const worktree_scan::IndexStamp& index = witness.index;
    if (fstatat(directory.fd, "index", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !same_file(st, index.device, index.inode) || static_cast<std::uint64_t>(st.st_size) != index.size ||
        index.size < index.checksum.size() || !hold(directory, "index", directory.index, st)) {
        return false;
    }
    std::vector<std::uint8_t> checksum(index.checksum.size());
    if (pread(directory.index.fd, checksum.data(), checksum.size(),
              static_cast<off_t>(index.size - checksum.size())) != static_cast<ssize_t>(checksum.size()) ||
        worktree_scan::stamp_of(st, checksum) != index) {
        return false;
    }

    // Attributes outside the worktree: the setting as the kept repository was opened, the
    // repository's own file looked for now, and the search paths as the round found them.
    if (!directory.no_attributes_file_named) return false;
    if (fstatat(directory.fd, "info/attributes", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    if (!no_attributes_in_search_paths()) return false;
    return !witness.ignore || worktree_scan::ignore_stamp(repo) == witness.ignore;
}

Result<bool> CheckoutWitnesses::full(const GitRepository& git, const filesystem::FileSystem& fs,
                                     const std::filesystem::path& repo, const std::string& key,
                                     const std::string& branch, const std::string& commit,
                                     const GitCheckoutOverlay& overlay) {
    {
        const std::lock_guard lock(mutex_);
        drop(key);
        ++full_;
    }
    if (!QOV_TRY(attached_at(git, repo, branch, commit))) return false;

    // The repository a witness keeps for the refs of later checks, opened before anything it
    // proves is read.
    git_repository* raw = nullptr;
    RepoPtr kept;
    if (git_repository_open_ext(&raw, repo.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
        kept.reset(raw);
    } else {
        git_error_clear();
    }
    const char* workdir = kept ? git_repository_workdir(kept.get()) : nullptr;
    ConfigPtr config = config_of(kept.get());
    // The ignore rules read from outside the worktree, taken before the comparison reads them: an
    // untracked path they hide stays hidden while they and every watched directory stay the same.
    const std::optional<worktree_scan::IgnoreStamp> ignore = kept ? worktree_scan::ignore_stamp(kept.get()) : std::nullopt;
    std::optional<bool> watched;
    const auto before_scan = [&](const worktree_scan::TreeCheckoutBasis& basis) {
        watched = watched.value_or(true) && workdir != nullptr && arm(key, workdir, basis.directories);
    };
    auto compared = preservation_image::compare_checkout(fs, repo, commit, overlay, before_scan);

    const std::lock_guard lock(mutex_);
    drain();
    const auto found = witnesses_.find(key);
    const bool keep = compared && compared->matches && compared->proof && config &&
                      (!compared->proof->untracked || ignore) && watched.value_or(false) && found != witnesses_.end();
    if (!keep) {
        if (found != witnesses_.end()) {
            found->second.busy = false;
            drop(key);
        }
    } else {
        Witness& witness = found->second;
        witness.commit = commit;
        witness.index = std::move(compared->proof->index);
        if (compared->proof->untracked) witness.ignore = ignore;
        witness.config = std::move(config);
        witness.directory = keep_directory(kept.get(), witness.config.get());
        witness.repo = std::move(kept);
        witness.busy = false;
    }
    if (!compared) return std::unexpected(std::move(compared).error());
    return compared->matches;
}

bool CheckoutWitnesses::arm(const std::string& key, const std::string& workdir,
                            const std::vector<std::string>& directories) {
    const std::lock_guard lock(mutex_);
    if (!inotify_tried_) {
        inotify_tried_ = true;
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (inotify_ < 0) return false;
    Witness& witness = witnesses_[key];
    witness.busy = true;
    for (const std::string& directory : directories) {
        if (watching_ >= budget_) return false;
        const int wd = inotify_add_watch(inotify_, (workdir + directory).c_str(), watched_events);
        if (wd < 0) return false;
        if (const auto owner = owners_.find(wd); owner != owners_.end()) {
            // Already watched for another repository: both stop being witnessed.
            if (owner->second != key) {
                if (const auto other = witnesses_.find(owner->second); other != witnesses_.end()) other->second.changed = true;
                return false;
            }
            continue;
        }
        owners_.emplace(wd, key);
        witness.watches.push_back(wd);
        ++watching_;
    }
    return true;
}

void CheckoutWitnesses::drop(const std::string& key) {
    const auto found = witnesses_.find(key);
    if (found == witnesses_.end()) return;
    if (found->second.busy) {
        found->second.changed = true;
        return;
    }
    for (const int wd : found->second.watches) {
        owners_.erase(wd);
        inotify_rm_watch(inotify_, wd);
        --watching_;
    }
    witnesses_.erase(found);
}

void CheckoutWitnesses::drain() {
    if (inotify_ < 0) return;
    drains_.store(drains_.load() + 1);
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                for (auto& [key, witness] : witnesses_) witness.changed = true;
                continue;
            }
            const auto owner = owners_.find(event.wd);
            if (owner == owners_.end()) continue;
            if (const auto witness = witnesses_.find(owner->second); witness != witnesses_.end()) {
                witness->second.changed = true;
            }
        }
    }
}

}  // namespace qov_core::git
