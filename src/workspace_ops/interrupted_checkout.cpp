/*
 * Decides whether the changes in a dirty checkout all lead toward a given commit, and if so resets
 * it. The status taken beforehand drives both halves: its entries are compared with the target's
 * content, and its untracked entries are later deleted. That status must therefore still describe
 * the checkout when the reset begins.
 */
#include "workspace_ops/interrupted_checkout.hpp"

#include <algorithm>

#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::interrupted_checkout {

namespace {

bool untracked(const git::GitFileStatus& entry) { return entry.worktree_status == "?"; }

}  // namespace

TargetContent content_at_commit(const git::GitRepository& git, const std::filesystem::path& repository,
                                std::string commit) {
    // The path and the commit are copied into the closure but `git` is held by reference, so the
    // repository object must outlive the returned function.
    return [&git, repository, commit = std::move(commit)](const std::string& path) {
        return git.read_file_at_commit(repository, commit, path);
    };
}

Result<bool> changed_only_toward(const filesystem::FileSystem& fs, const git::GitStatus& status,
                                 const std::filesystem::path& repository, const TargetContent& target) {
    if (!status.dirty || status.conflicted != 0) return false;
    // The counters also count entries whose path is not UTF-8, which `entries` leaves out.
    std::size_t staged = 0;
    std::size_t unstaged = 0;
    std::size_t new_files = 0;
    // With a target of "abcdef", a file holding "abc" or nothing passes and "abd" does not. An
    // absent file passes only where the target has none either.
    const auto holds_target = [&](const std::string& path) -> Result<bool> {
        const auto wanted = QOV_TRY(target(path));
        auto present = fs.read(repository / path);
        if (!present) return !wanted && present.error().kind == filesystem::IoErrorKind::NotFound;
        // The library writes each file in place, so a process killed while writing one (another
        // thread's kill lands anywhere) leaves it empty or holding the start of its content.
        return wanted && present->size() <= wanted->size() &&
               std::equal(present->begin(), present->end(), wanted->begin());
    };
    for (const auto& entry : status.entries) {
        if (untracked(entry)) {
            ++new_files;
        } else {
            if (entry.index_status != " ") ++staged;
            if (entry.worktree_status != " ") ++unstaged;
        }
        if (!QOV_TRY(holds_target(entry.path))) return false;
        // A rename touches two paths: the old one must also look as the target has it, usually
        // absent.
        if (entry.old_path && !QOV_TRY(holds_target(*entry.old_path))) return false;
    }
    // An entry missing from the list leaves its count short, for example 2 of 3 untracked, and the
    // answer is then no, since that file was never compared.
    return staged == status.staged && unstaged == status.unstaged && new_files == status.untracked;
}

Result<void> put_back_at_head(const filesystem::FileSystem& fs, const git::GitRepository& git,
                              const std::filesystem::path& repository, const git::GitStatus& status,
                              const std::string& branch) {
    // The hard reset comes first and leaves untracked files alone, hence the loop that follows. It
    // works from the status given, not from a new one.
    QOV_TRY(git.reset_hard(repository, branch, "HEAD"));
    for (const auto& entry : status.entries) {
        if (!untracked(entry)) continue;
        // A file that is already gone is the wanted outcome, so running this again after a partial
        // removal succeeds.
        if (auto removed = fs.remove_file(repository / entry.path);
            !removed && removed.error().kind != filesystem::IoErrorKind::NotFound) {
            return fail(preamble_records::io_error(removed.error()));
        }
    }
    return {};
}

Result<git::GitStatus> status_after_putting_back(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                 const std::filesystem::path& repository, git::GitStatus status,
                                                 const std::string& branch, const std::string& commit) {
    if (!QOV_TRY(changed_only_toward(fs, status, repository, content_at_commit(git, repository, commit)))) return status;
    QOV_TRY(put_back_at_head(fs, git, repository, status, branch));
    // The status passed in is out of date after the reset, so it is read anew.
    return git.status(repository);
}

}  // namespace qov_core::workspace_ops::interrupted_checkout
