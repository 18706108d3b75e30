#pragma once

// Proof, without comparing it again, that a finished participant's checkout is still the one a
// full comparison of this invocation found. A rollback checks every participant it already
// finished again at each later step; compared in full, that costs each step as much as all the
// steps before it. Here the last full comparison that matched through the tree scan leaves a
// witness behind: the index file it read (which file, its stat data, its trailing checksum), an
// inotify watch on every worktree directory it listed, set before the directory was listed, and
// the repository kept open, with descriptors of its Git directory and of the files a check reads
// there, within a budget. A later check answers "matches" only when the refs and merge state,
// read afresh (by name, relative to the kept directory once its path is proved to name it still),
// are where they must be, the index is the same file
// with the same checksum, no attributes file appeared outside the worktree, and no watch has
// reported anything since. Untracked paths that the ignore rules hide (a workspace root's member
// repositories) are witnessed too: the directories listed to find them hidden are watched, and
// the ignore files outside the worktree must be the same files with the same bytes. Anything
// else (an event, an overflow of the event queue, a watch that could not be set, the watch
// budget spent, an ignore file named by the configuration, any error or mismatch) runs the full
// check, whose answer and failures are the ones given.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/checkout_proof.hpp"
#include "git/git2_handles.hpp"
#include "git/merge_support_records.hpp"
#include "git/worktree_scan.hpp"
#include "model/result.hpp"

namespace qov_core::git {

class GitRepository;
class CheckoutWitnesses;

// A participant that is finished stands where it was left: no native operation in progress, HEAD
// attached to `branch` at `commit`, the branch at `commit`, and the checkout
// `checkout_matches_commit_with_overlay`. Refs and merge state are read afresh every time; under
// `Witnessed` the checkout comparison of the libgit2 backend over the host's file system may
// answer from the witnesses kept beside that backend (one backend serves one invocation), and
// any other backend is asked in full.
Result<bool> finished_checkout_matches(const std::shared_ptr<const GitRepository>& git,
                                       const filesystem::FileSystem& fs, const std::filesystem::path& repo,
                                       const std::string& branch, const std::string& commit,
                                       const GitCheckoutOverlay& overlay, CheckoutProof proof);

// The same asked in full of `git`'s own questions, one after another.
Result<bool> finished_checkout_in_full(const GitRepository& git, const std::filesystem::path& repo,
                                       const std::string& branch, const std::string& commit,
                                       const GitCheckoutOverlay& overlay);

// For a check whose full form asks other questions than the checkout comparison (a status that
// must be clean), through the witnesses kept beside `git`; any other backend or file system keeps
// none. `finished_checkout_witnessed` is `CheckoutWitnesses::witnessed`, false without a witness;
// `renew_finished_checkout_witness` is `CheckoutWitnesses::renew`, which sets nothing there; and
// `forget_finished_checkout_witness` is `CheckoutWitnesses::forget`.
bool finished_checkout_witnessed(const std::shared_ptr<const GitRepository>& git, const filesystem::FileSystem& fs,
                                 const std::filesystem::path& repo, const std::string& branch,
                                 const std::string& commit);
bool renew_finished_checkout_witness(const std::shared_ptr<const GitRepository>& git,
                                     const filesystem::FileSystem& fs, const std::filesystem::path& repo,
                                     const std::string& branch, const std::string& commit);
void forget_finished_checkout_witness(const std::shared_ptr<const GitRepository>& git,
                                      const filesystem::FileSystem& fs, const std::filesystem::path& repo);

// How many checks through the witnesses kept beside `git` ran the full comparison; none for a
// backend or file system that keeps none.
std::size_t finished_checkout_full_comparisons(const std::shared_ptr<const GitRepository>& git,
                                               const filesystem::FileSystem& fs);

// While one lives on this thread, the checked branch move of `repo` through `git` may take the
// clean checkout it requires before it acts (no operation in progress, HEAD attached to the
// branch, a clean status) from `git`'s witness of that repository, where the witness proves the
// branch checked out at the expected commit exactly as a full comparison of this invocation found
// it; otherwise, or for another repository or backend, it reads the status. For a participant the
// caller has just proved, by that witness or by the full comparison that left it.
class CleanCheckoutWitness {
  public:
    CleanCheckoutWitness(std::shared_ptr<const GitRepository> git, const filesystem::FileSystem& fs,
                         std::filesystem::path repo);
    ~CleanCheckoutWitness();
    CleanCheckoutWitness(const CleanCheckoutWitness&) = delete;
    CleanCheckoutWitness& operator=(const CleanCheckoutWitness&) = delete;

    // Whether a scope of this thread lets `git` take `repo` as cleanly checked out on `branch` at
    // `commit`, and its witness proves it.
    static bool proves(const GitRepository& git, const std::filesystem::path& repo, const std::string& branch,
                       const std::string& commit);

  private:
    std::shared_ptr<const GitRepository> git_;
    const filesystem::FileSystem* fs_;
    std::filesystem::path repo_;
    CleanCheckoutWitness* outer_;
};

// Drops the witnesses of every backend that no longer lives.
void release_witnesses_of_gone_backends();

// While one lives, checks through the witnesses kept beside `git` (on any thread) take whether an
// attributes file stands in the library's search paths from one look when it began, rather than
// looking for each repository: for the checks of one observation of many finished participants,
// which all read the same files. Without a scope each check looks for itself.
class WitnessRound {
  public:
    WitnessRound(const std::shared_ptr<const GitRepository>& git, const filesystem::FileSystem& fs);
    ~WitnessRound();
    WitnessRound(const WitnessRound&) = delete;
    WitnessRound& operator=(const WitnessRound&) = delete;

  private:
    std::shared_ptr<CheckoutWitnesses> witnesses_;
};

class CheckoutWitnesses {
  public:
    // Watches at most a quarter of what the user may set, leaving the rest to other programs.
    CheckoutWitnesses();
    // At most `watch_budget` watches at once, and at most `descriptor_budget` descriptors of the
    // witnessed Git directories and their files kept open (beyond it a check reads them by path).
    explicit CheckoutWitnesses(std::size_t watch_budget);
    CheckoutWitnesses(std::size_t watch_budget, std::size_t descriptor_budget);
    ~CheckoutWitnesses();
    CheckoutWitnesses(const CheckoutWitnesses&) = delete;
    CheckoutWitnesses& operator=(const CheckoutWitnesses&) = delete;

    // `finished_checkout_matches` for `git`, whose questions the checks ask, over `fs`.
    Result<bool> finished_checkout_matches(const GitRepository& git, const filesystem::FileSystem& fs,
                                           const std::filesystem::path& repo, const std::string& branch,
                                           const std::string& commit, const GitCheckoutOverlay& overlay,
                                           CheckoutProof proof);

    // Whether the witness of `repo` proves, comparing nothing, that it still stands attached to
    // `branch` at `commit` with exactly the checkout its witness was set on. False where there is
    // none or it cannot prove it; a witness that failed once is not asked again.
    bool witnessed(const std::filesystem::path& repo, const std::string& branch, const std::string& commit);

    // Sets a new witness of `repo` where it stands attached to `branch` at `commit` and the
    // index's stat data alone prove that its checkout is exactly that commit's tree with nothing
    // untracked; no file's contents are compared. Whether one was set. The watches are set
    // before anything the witness rests on is read, so a check that reads the repository after
    // this returns reads nothing the witness would not see change.
    bool renew(const GitRepository& git, const std::filesystem::path& repo, const std::string& branch,
               const std::string& commit);

    // Drops the witness of `repo`, if there is one.
    void forget(const std::filesystem::path& repo);

    // How many checks ran the full comparison.
    std::size_t full_comparisons() const;

    // WitnessRound's: the search paths looked at once for the checks until the round ends.
    void begin_round();
    void end_round();

  private:
    // A file of a kept Git directory held open while the name still stands for it.
    struct KeptFile {
        int fd = -1;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    // The Git directory a witness reads, held open with the files each check reads in it, so that
    // a check walks one path from the root (proving the name still stands for that directory) and
    // reads everything else relative to it, afresh.
    struct KeptDirectory {
        std::string path;
        int fd = -1;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        KeptFile head;
        KeptFile branch;
        KeptFile index;
        // Whether the configuration the witness keeps names no attributes file of its own.
        bool no_attributes_file_named = false;
        std::atomic<std::size_t>* descriptors = nullptr;
        KeptDirectory() = default;
        KeptDirectory(const KeptDirectory&) = delete;
        KeptDirectory& operator=(const KeptDirectory&) = delete;
        ~KeptDirectory();
    };

    struct Witness {
        std::string commit;
        worktree_scan::IndexStamp index;
        // Where the comparison left untracked paths to the ignore rules, the files outside the
        // worktree they were read from.
        std::optional<worktree_scan::IgnoreStamp> ignore;
        std::vector<int> watches;
        // Whether an attributes file is named is asked of the configuration as the kept
        // repository was opened; the files themselves are looked for afresh.
        ConfigPtr config;
        RepoPtr repo;
        // Null where the repository's references live in another directory (a linked worktree)
        // or the descriptor budget is spent: then its files are read by path.
        std::unique_ptr<KeptDirectory> directory;
        bool changed = false;
        bool busy = false;
    };

    // The key's witness, marked busy, when it stands for `commit` and nothing it has been told
    // of has changed.
    Witness* take(const std::string& key, const std::string& commit);
    // Whether the facts a witness rests on, read afresh, are still the ones it was set on; the
    // watches' events are the caller's to read after this.
    bool proven(Witness& witness, const std::string& branch, const std::string& commit);
    // The same read through the witness's kept directory.
    bool proven_in(Witness& witness, KeptDirectory& directory, const std::string& branch, const std::string& commit);
    // Whether no attributes file stands in the search paths: the round's look, or a look now.
    bool no_attributes_in_search_paths() const;
    // The kept directory of `repo`, whose configuration the witness reads is `config`; null where
    // none is kept.
    std::unique_ptr<KeptDirectory> keep_directory(git_repository* repo, git_config* config);
    bool hold(KeptDirectory& directory, const char* name, KeptFile& file, const struct stat& named);
    bool kept_file_reads(KeptDirectory& directory, const char* name, KeptFile& file, std::string_view expected);
    Result<bool> full(const GitRepository& git, const filesystem::FileSystem& fs, const std::filesystem::path& repo,
                      const std::string& key, const std::string& branch, const std::string& commit,
                      const GitCheckoutOverlay& overlay);
    // Watches `directories` of `workdir` for the key's witness, in the making; whether all are.
    bool arm(const std::string& key, const std::string& workdir, const std::vector<std::string>& directories);
    // These two with the mutex held. A drain reads every event queued when it begins, and counts
    // itself in `drains_` first: a check whose facts were read before a drain began need not read
    // the queue again. Checks side by side then mostly take the mutex without a call to the
    // kernel inside.
    void drop(const std::string& key);
    void drain();

    mutable std::mutex mutex_;
    int inotify_ = -1;
    bool inotify_tried_ = false;
    std::size_t budget_ = 0;
    std::size_t watching_ = 0;
    std::size_t full_ = 0;
    std::size_t descriptor_budget_ = 0;
    std::atomic<std::size_t> descriptors_{0};
    std::size_t rounds_ = 0;
    // Under a round: 1 when its look found no attributes file in the search paths, 0 when it did.
    std::atomic<int> search_paths_clear_{-1};
    std::atomic<std::uint64_t> drains_{0};
    std::map<std::string, Witness> witnesses_;
    std::unordered_map<int, std::string> owners_;
};

}  // namespace qov_core::git
