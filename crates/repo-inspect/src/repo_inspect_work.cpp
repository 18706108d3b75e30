/*
 * Observes the uncommitted state of one repository: the operation in progress, the stash count,
 * the status of changed paths, and the index entries whose flags hide them from comparison. One
 * observation object is handed from step to step, and a step that cannot read something adds a
 * reason to its unknown list while the others still run; only a repository that does not open
 * makes the whole result unknown. The status walk and the index scan divide the work: the walk
 * ignores the worktree side of skip-worktree paths, and the scan hashes those files itself. The
 * resulting lists are sorted and freed of duplicates, so their order does not depend on libgit2's.
 */
#include "repo_inspect_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "repo_inspect_oid.hpp"

namespace qov_repo_inspect::work {

namespace contract = qov_repo_contract;
using contract::NativeOperation;
using contract::ObjectFormat;
using contract::SuppressedEntry;
using contract::SuppressionFlag;
using contract::UnknownKind;
using contract::UnknownReason;
using contract::WorkEntry;
using contract::WorkKind;
using contract::WorkObservation;
using contract::WorktreeState;

namespace {

using Index = std::unique_ptr<git_index, support::Deleter<git_index, git_index_free>>;
using StatusList = std::unique_ptr<git_status_list, support::Deleter<git_status_list, git_status_list_free>>;

// Entries are ordered by the text of their kind's name, not by the kind's number.
std::string_view name_of(WorkKind kind) {
    // The kind's number is the subscript, so this order must follow the enumerators, and a kind
    // without a name here makes at() throw. Sorting by these texts puts Deleted (8) before Staged
    // (0).
    static constexpr std::array<std::string_view, 9> names = {
        "Staged", "Unstaged", "Untracked", "Ignored", "Conflict", "ModeChange", "LinkChange", "Renamed", "Deleted"};
    return names.at(static_cast<std::size_t>(kind));
}

std::string_view name_of(SuppressionFlag flag) {
    static constexpr std::array<std::string_view, 3> names = {"AssumeUnchanged", "SkipWorktree", "Other"};
    return names.at(static_cast<std::size_t>(flag));
}

// The path is left empty when the failure concerns the repository as a whole, such as its index or
// stash reflog.
UnknownReason unreadable(std::optional<std::string> path, std::string detail) {
    return UnknownReason{UnknownKind::Unreadable, std::move(path), std::move(detail)};
}

std::optional<NativeOperation> native_operation(git_repository* repository) {
    switch (git_repository_state(repository)) {
        case GIT_REPOSITORY_STATE_MERGE:
            return NativeOperation::Merge;
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
            return NativeOperation::Revert;
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
            return NativeOperation::CherryPick;
        case GIT_REPOSITORY_STATE_BISECT:
            return NativeOperation::Bisect;
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
            return NativeOperation::Rebase;
        // The second state is the one where libgit2 cannot tell a mailbox application from a
        // rebase; it is counted as the former.
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
            return NativeOperation::MailboxApplication;
        default:
            return std::nullopt;
    }
}

std::uint64_t native_stash_entries(git_repository* repository, std::vector<UnknownReason>& unknown) {
    // A failed question is read as "no stash": the reflog read below is what can fail loudly.
    if (git_reference_has_log(repository, "refs/stash") != 1) return 0;
    git_reflog* raw = nullptr;
    const int rc = git_reflog_read(&raw, repository, "refs/stash");
    if (rc == GIT_ENOTFOUND) return 0;
    if (rc != 0) {
        // The zero returned here goes with a reason in `unknown`, which sets it apart from the
        // silent zero for a missing reflog.
        unknown.push_back(unreadable(std::nullopt, "the stash reflog could not be read: " + support::libgit2_message()));
        return 0;
    }
    const support::Reflog reflog(raw);
    // Git keeps stashes as reflog entries of this single reference, so three stashes give a count
    // of three.
    return git_reflog_entrycount(reflog.get());
}

// Yes when the first 8000 bytes hold a NUL; absent when the path is no readable regular file.
std::optional<bool> binary_probe(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // The path may have changed since lstat: with O_NOFOLLOW a symbolic link put there meanwhile
    // fails to open instead of having its target probed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 8000> buffer{};
    std::size_t held = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends.
    while (held < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        held += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The search stops at `held` because the rest of the buffer is still zero-filled: a text file
    // of 3 bytes would otherwise be called binary. An empty file gives false.
    return std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(held), '\0') !=
           buffer.begin() + static_cast<std::ptrdiff_t>(held);
}

// A mode of 0 means the file is missing on that side, so additions and deletions add nothing.
// 0100644 to 0100755 gives ModeChange and 0100644 to 0120000 gives LinkChange, while a change to
// or from any other mode, such as a submodule's, adds no kind unless the other side is a link.
void add_mode_kinds(const git_diff_delta* delta, std::vector<WorkKind>& kinds) {
    if (delta == nullptr) return;
    const std::uint32_t before = delta->old_file.mode;
    const std::uint32_t after = delta->new_file.mode;
    if (before == 0 || after == 0 || before == after) return;
    const auto file = [](std::uint32_t mode) { return mode == 0100644 || mode == 0100755; };
    if (before == 0120000 || after == 0120000) {
        kinds.push_back(WorkKind::LinkChange);
    } else if (file(before) && file(after)) {
        kinds.push_back(WorkKind::ModeChange);
    }
}

// The worktree side of status bits.
constexpr unsigned worktree_bits = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                   GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE;

// `skip_worktree`: the path's index entry says its worktree is not to be compared, which Git's own
// status honours and libgit2's does not; the index scan observes such a path itself.
std::vector<WorkKind> kinds_of(const git_status_entry& entry, bool skip_worktree) {
    const unsigned status = static_cast<unsigned>(entry.status);
    // Index-side bits survive the mask: a path with INDEX_MODIFIED and WT_DELETED yields just
    // Staged when its worktree is to be skipped, and Deleted as well when it is not.
    const unsigned s = skip_worktree ? status & ~worktree_bits : status;
    std::vector<WorkKind> kinds;
    if (s & GIT_STATUS_CONFLICTED) kinds.push_back(WorkKind::Conflict);
    if (s & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED)) kinds.push_back(WorkKind::Staged);
    if (s & GIT_STATUS_INDEX_RENAMED) kinds.push_back(WorkKind::Renamed);
    if (s & GIT_STATUS_WT_RENAMED) kinds.push_back(WorkKind::Renamed);
    if (s & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) kinds.push_back(WorkKind::Deleted);
    if (s & GIT_STATUS_WT_MODIFIED) kinds.push_back(WorkKind::Unstaged);
    if (s & GIT_STATUS_WT_NEW) kinds.push_back(WorkKind::Untracked);
    if (s & GIT_STATUS_IGNORED) kinds.push_back(WorkKind::Ignored);
    if (s & (GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE)) kinds.push_back(WorkKind::LinkChange);
    add_mode_kinds(entry.head_to_index, kinds);
    if (!skip_worktree) add_mode_kinds(entry.index_to_workdir, kinds);
    // The same kind can be added twice: a file replaced by a link sets the type-change bit and
    // also differs in mode, giving LinkChange from both. Sorting brings such pairs together, which
    // std::unique needs to drop one.
    std::ranges::sort(kinds, [](WorkKind a, WorkKind b) { return name_of(a) < name_of(b); });
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    return kinds;
}

// The worktree side names the file the binary probe reads; a change only in the index has none.
const char* path_of(const git_status_entry& entry) {
    // The new side carries the name after a rename, so a file renamed from a to b is reported
    // under b.
    if (entry.index_to_workdir != nullptr && entry.index_to_workdir->new_file.path != nullptr) {
        return entry.index_to_workdir->new_file.path;
    }
    if (entry.head_to_index != nullptr && entry.head_to_index->new_file.path != nullptr) {
        return entry.head_to_index->new_file.path;
    }
    return nullptr;
}

void collect_status(git_repository* repository, const std::filesystem::path& workdir, WorkObservation& out) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Untracked directories are listed file by file, but recursion into ignored ones is not
    // requested, so an ignored directory can appear as a single entry; the binary probe then gives
    // no answer for it. No flag asks libgit2 to write a refreshed index back, which keeps the
    // observation read-only.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED |
                    GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX |
                    GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR | GIT_STATUS_OPT_NO_REFRESH |
                    GIT_STATUS_OPT_INCLUDE_UNREADABLE;
    // The flags are written out a second time here, so one added above must be added here and to
    // the number too.
    static_assert((GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED |
                   GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX |
                   GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR | GIT_STATUS_OPT_NO_REFRESH |
                   GIT_STATUS_OPT_INCLUDE_UNREADABLE) == 0x5193);
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository, &options) != 0) {
        out.unknown.push_back(unreadable(std::nullopt, "the status walk failed: " + support::libgit2_message()));
        return;
    }
    const StatusList list(raw);
    git_index* raw_index = nullptr;
    // Without an index nothing is filtered here; the index scan records why it could not be read.
    const Index index(git_repository_index(&raw_index, repository) == 0 ? raw_index : nullptr);
    const auto skips_worktree = [&](const char* path) {
        if (index == nullptr) return false;
        // Stage 0 is the merged entry. A path in conflict has none, so it is not treated as
        // skipped and keeps its worktree bits.
        const git_index_entry* entry = git_index_get_bypath(index.get(), path, 0);
        // This is the same bit the index scan reports as SkipWorktree; the two must agree, or a
        // path would be observed by both passes or by neither.
        return entry != nullptr && (entry->flags_extended & 0x4000) != 0;
    };
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        const char* path = entry != nullptr ? path_of(*entry) : nullptr;
        if (path == nullptr) continue;
        const bool skip_worktree = skips_worktree(path);
        // A skip-worktree path passes this test, since its worktree side is not compared here
        // anyway; its index-side kinds are still collected.
        if ((entry->status & GIT_STATUS_WT_UNREADABLE) && !skip_worktree) {
            out.unknown.push_back(unreadable(path, "the worktree entry could not be read"));
            continue;
        }
        const std::vector<WorkKind> kinds = kinds_of(*entry, skip_worktree);
        // Happens when the mask removed the only bits a path had; leaving here also spares opening
        // the file.
        if (kinds.empty()) continue;
        const std::optional<bool> binary = binary_probe(workdir / path);
        // A path gets one entry per kind, all sharing one probe: a file staged and then edited
        // again gives both Staged and Unstaged.
        for (WorkKind kind : kinds) out.entries.push_back(WorkEntry{path, binary, kind});
    }
    std::ranges::sort(out.entries, [](const WorkEntry& a, const WorkEntry& b) {
        if (a.path != b.path) return a.path < b.path;
        return name_of(a.kind) < name_of(b.kind);
    });
    out.entries.erase(std::unique(out.entries.begin(), out.entries.end()), out.entries.end());
}

// A configuration that cannot be read, or lacks the key, counts as disabled. Missing skip-worktree
// files are then listed as suppressed with the state Absent instead of as sparse.
bool sparse_checkout_enabled(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) != 0) return false;
    const support::Config config(raw);
    int value = 0;
    return git_config_get_bool(&value, config.get(), "core.sparseCheckout") == 0 && value != 0;
}

// Git's blob id of bytes fed in pieces after the "blob <size>\0" header.
class BlobHasher {
  public:
    // The size is hashed ahead of the content, so it must be known beforehand, and the pieces fed
    // later must add up to it for the digest to be that of a blob.
    BlobHasher(ObjectFormat format, std::uint64_t size) : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        const EVP_MD* md = format == ObjectFormat::Sha256 ? EVP_sha256() : EVP_sha1();
        const std::string header = fmt::format("blob {}", size);
        // The extra byte is the string's terminating NUL, which ends the header: for 12 bytes of
        // content, "blob 12" and the NUL make 8 bytes. The null test comes first so that OpenSSL
        // is not handed a missing context.
        ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(context_.get(), header.c_str(), header.size() + 1) == 1;
    }
    void update(const char* bytes, std::size_t size) {
        // A failure sticks: later pieces are ignored and finish() returns nothing, so callers need
        // to check only there.
        ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes, size) == 1;
    }
    // Returns the raw digest, 20 bytes for SHA-1 or 32 for SHA-256, not hex text. Call it once,
    // since finalising ends the hash.
    std::optional<std::string> finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{nullptr, &EVP_MD_CTX_free};
    bool ok_ = false;
};

// What was found in the worktree, in the two terms an index entry is compared by: raw digest bytes
// and Git's file mode.
struct Hashed {
    std::string digest;
    std::uint32_t mode = 0;
};

// The worktree state of one flagged index entry.
WorktreeState observe_flagged(const git_index_entry& entry, const std::filesystem::path& full, ObjectFormat format,
                              std::vector<UnknownReason>& unknown) {
    // Records the reason and returns the state in one go, so each failing step can simply return
    // its result.
    const auto fail = [&](std::string error) {
        unknown.push_back(unreadable(entry.path, fmt::format("{}: {}", full.string(), error)));
        return WorktreeState::Unobserved;
    };
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) {
        if (errno == ENOENT) return WorktreeState::Absent;
        return fail(support::os_error_text(errno));
    }
    Hashed hashed;
    if (S_ISREG(status.st_mode)) {
        // Git stores just two modes for regular files, so any execute bit selects the executable
        // one: 0710 becomes 0100755 and 0640 becomes 0100644.
        hashed.mode = (status.st_mode & 0111) != 0 ? 0100755 : 0100644;
        const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(support::os_error_text(errno));
        // The header takes the size lstat gave, before anything is read. If that was 10 and 12
        // bytes arrive, the digest is meaningless, which is why the total is compared further
        // down.
        BlobHasher hasher(format, static_cast<std::uint64_t>(status.st_size));
        std::array<char, 65536> buffer{};
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                return fail(support::os_error_text(error));
            }
            if (n == 0) break;
            hasher.update(buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        auto digest = hasher.finish();
        if (!digest) return fail("the blob hash could not be computed");
        // A file that changed size while it was read has no single content; it is not the index's.
        if (total != static_cast<std::uint64_t>(status.st_size)) return WorktreeState::Differs;
        hashed.digest = std::move(*digest);
    } else if (S_ISLNK(status.st_mode)) {
        hashed.mode = 0120000;
        // readlink adds no terminator and returns the length it wrote, so the string is cut to
        // that length before hashing. For a 5-byte target the buffer has 6 bytes, and the spare
        // one must not reach the hash.
        std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0) return fail(support::os_error_text(errno));
        target.resize(static_cast<std::size_t>(n));
        BlobHasher hasher(format, target.size());
        hasher.update(target.data(), target.size());
        auto digest = hasher.finish();
        if (!digest) return fail("the blob hash could not be computed");
        hashed.digest = std::move(*digest);
    } else {
        // Directories, sockets and the like have no blob content to hash, so they differ without
        // being opened.
        return WorktreeState::Differs;
    }
    const auto expected = oid::to_contract_oid(format, entry.id);
    if (!expected) return fail(expected.error());
    // Both parts must agree: a file with the indexed content but a newly set execute bit still
    // differs.
    return expected->bytes() == hashed.digest && entry.mode == hashed.mode ? WorktreeState::Matches
                                                                            : WorktreeState::Differs;
}

void collect_suppressed(git_repository* repository, const std::filesystem::path& workdir, ObjectFormat format,
                        WorkObservation& out) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repository) != 0) {
        out.unknown.push_back(unreadable(std::nullopt, "the index could not be read: " + support::libgit2_message()));
        return;
    }
    const Index index(raw);
    const bool sparse = sparse_checkout_enabled(repository);
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        // Entries at a merge stage other than 0 are passed over; they belong to conflicts, which
        // the status walk reports.
        if (entry == nullptr || (entry->flags & 0x3000) != 0) continue;
        std::vector<SuppressionFlag> flags;
        if (entry->flags & 0x8000) flags.push_back(SuppressionFlag::AssumeUnchanged);
        if (entry->flags_extended & 0x4000) flags.push_back(SuppressionFlag::SkipWorktree);
        if (entry->flags_extended & 0x2000) flags.push_back(SuppressionFlag::Other);
        if (flags.empty()) continue;
        // Observed once per entry, before the flags are spread out, so a file is hashed a single
        // time however many flags it has.
        const WorktreeState state = observe_flagged(*entry, workdir / entry->path, format, out.unknown);
        // With sparse checkout on, a missing skip-worktree file is the expected state. The path
        // goes to its own list and gets no suppressed entry, not even for another flag it carries.
        if (state == WorktreeState::Absent && sparse &&
            std::ranges::find(flags, SuppressionFlag::SkipWorktree) != flags.end()) {
            out.sparse_absent.emplace_back(entry->path);
            continue;
        }
        // An entry with both AssumeUnchanged and SkipWorktree gives two records with the same path
        // and state.
        for (SuppressionFlag flag : flags) out.suppressed.push_back(SuppressedEntry{entry->path, flag, state});
    }
    std::ranges::sort(out.sparse_absent);
    out.sparse_absent.erase(std::unique(out.sparse_absent.begin(), out.sparse_absent.end()), out.sparse_absent.end());
    std::ranges::sort(out.suppressed, [](const SuppressedEntry& a, const SuppressedEntry& b) {
        if (a.path != b.path) return a.path < b.path;
        return name_of(a.flag) < name_of(b.flag);
    });
    out.suppressed.erase(std::unique(out.suppressed.begin(), out.suppressed.end()), out.suppressed.end());
}

}  // namespace

std::expected<support::Repository, std::string> open(const std::filesystem::path& git_dir) {
    git_repository* raw = nullptr;
    // The path must be the Git directory itself: libgit2 neither climbs to parent folders nor
    // tries a ".git" below it, so a wrong path fails instead of opening some other repository.
    const unsigned flags = GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT;
    if (git_repository_open_ext(&raw, git_dir.c_str(), flags, nullptr) != 0) {
        return std::unexpected(support::libgit2_message());
    }
    return support::Repository(raw);
}

contract::Observation<WorkObservation> observe_work(const contract::RepositoryInfo& info) {
    auto repository = open(info.git_dir);
    if (!repository) {
        return contract::Observation<WorkObservation>::unknown(
            {unreadable(std::nullopt, fmt::format("{}: {}", info.git_dir.string(), repository.error()))});
    }
    // Borrowed: `repository` keeps ownership until the function returns, and the workdir text
    // below lives no longer than it does.
    git_repository* repo = repository->get();
    WorkObservation out;
    out.native_operation = native_operation(repo);
    out.native_stash_entries = native_stash_entries(repo, out.unknown);
    const char* workdir = git_repository_workdir(repo);
    // Without a worktree there is nothing to compare, so the result is known, with the operation
    // and stash count filled in and the path lists empty.
    if (git_repository_is_bare(repo) || workdir == nullptr) return contract::Observation<WorkObservation>::known(out);
    // If the index cannot be loaded, this step runs without its skip-worktree filter, and the next
    // one adds the reason.
    collect_status(repo, workdir, out);
    collect_suppressed(repo, workdir, info.object_format, out);
    return contract::Observation<WorkObservation>::known(std::move(out));
}

}  // namespace qov_repo_inspect::work
