/*
 * Ties a workspace root, its Git directory and the lock files to filesystem objects, and checks
 * later that the same names still lead to them. A root is resolved to canonical paths, directories
 * are opened and kept with their identity, and children are reached through the open parent. The
 * `revalidate_` functions look again and compare with what was kept. An I/O failure names the step
 * that could not be done, a rejection the subject found to be wrong. `RepositoryBindingWitness`
 * spares a repeated Git open while its recorded evidence holds.
 */
#include "workspace_runtime/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "workspace_runtime/advisory_lock.hpp"
#include "workspace_runtime/names.hpp"
#include "git/repository.hpp"
#include "model/error_code.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime::paths {

namespace {

using filesystem::FileSystem;
using filesystem::FsFile;
using filesystem::FsIdentity;
using filesystem::FsKind;
using filesystem::IoError;
using filesystem::IoErrorKind;

// How many times a lock file may vanish or appear under us before giving up.
constexpr int creation_budget = 16;

std::unexpected<RuntimeBootstrapError> io_failure(std::string_view step, IoError source) {
    return std::unexpected(RuntimeBootstrapError::io(step, std::move(source)));
}

std::unexpected<RuntimeBootstrapError> rejection(std::string_view subject, std::string_view detail) {
    return std::unexpected(RuntimeBootstrapError::rejected(subject, detail));
}

// A repository error carried as an I/O error's text: the code's name, ": " and the message.
IoError repository_io_error(const ModelError& error) {
    return IoError::with_message(IoErrorKind::Other,
                                 fmt::format("{}: {}", model::error_code_name(error.code), error.message));
}

// What the filesystem reports for an entry that is not a directory, or for a name that is not
// one plain component.
bool names_no_directory(const IoError& error) {
    return error.kind == IoErrorKind::NotADirectory || error.kind == IoErrorKind::InvalidInput;
}

// A no-follow look at the path itself: it must be a directory, not a link to one.
RuntimeResult<void> require_directory_path(const FileSystem& fs, const std::filesystem::path& path,
                                           std::string_view subject) {
    auto meta = fs.metadata(path);
    if (!meta) return io_failure(step::observe_ambient, std::move(meta).error());
    if (meta->kind != FsKind::Directory) return rejection(subject, detail::not_directory);
    return {};
}

}  // namespace

RuntimeResult<WorkspaceRuntimePaths> resolve_workspace_paths_in(const operation::OperationServices& services,
                                                                const std::filesystem::path& root) {
    const FileSystem& fs = *services.fs;
    // Has to come before the canonical path is taken, which resolves links: afterwards a root that
    // is itself a link could no longer be told from a plain directory.
    QOV_TRY(require_directory_path(fs, root, subject::workspace_root));

    auto canonical_root = fs.canonical_path(root);
    if (!canonical_root) return io_failure(step::canonicalize_root, std::move(canonical_root).error());

    auto repository = services.git->repository_paths(*canonical_root);
    if (!repository) return io_failure(step::open_repository, repository_io_error(repository.error()));
    if (!repository->workdir) return rejection(subject::workspace_root, detail::bare_repository);

    // Both sides are made canonical, so another spelling of the same directory is no mismatch.
    // With a worktree at `/w`, the root `/w` passes and `/w/sub` is refused.
    auto worktree = fs.canonical_path(*repository->workdir);
    if (!worktree) return io_failure(step::canonicalize_worktree, std::move(worktree).error());
    // Component by component: a subdirectory of the worktree is refused, never walked up.
    if (*worktree != *canonical_root) return rejection(subject::workspace_root, detail::not_worktree_root);

    auto git_dir = fs.canonical_path(repository->git_dir);
    if (!git_dir) return io_failure(step::canonicalize_git_dir, std::move(git_dir).error());
    // The Git directory may lie outside the root, as with a linked worktree, so the directory
    // check on the root says nothing about it.
    QOV_TRY(reject_non_directory_or_symlink(fs, *git_dir));

    return WorkspaceRuntimePaths{std::move(*canonical_root), std::move(*git_dir)};
}

RuntimeResult<void> reject_non_directory_or_symlink(const FileSystem& fs, const std::filesystem::path& path) {
    return require_directory_path(fs, path, subject::git_directory);
}

RuntimeResult<RetainedDirectory> retain_ambient_directory_in(const FileSystem& fs, const std::filesystem::path& path,
                                                             std::string_view subject) {
    QOV_TRY(require_directory_path(fs, path, subject));
    auto directory = fs.open_directory(path);
    if (!directory) return io_failure(step::open_retained, std::move(directory).error());
    // The identity is read from the opened directory, not from the path, so it describes the
    // object that is really held.
    auto identity = fs.directory_identity(*directory);
    if (!identity) return io_failure(step::identify_retained, std::move(identity).error());
    RetainedDirectory retained{std::move(*directory), *identity};
    // Between the look at the path and the open, the path may have been swapped.
    QOV_TRY(revalidate_ambient_directory(path, retained, subject));
    return retained;
}

RuntimeResult<void> revalidate_ambient_directory(const std::filesystem::path& path, const RetainedDirectory& retained,
                                                 std::string_view subject) {
    const FileSystem& fs = *retained.directory.file_system();
    QOV_TRY(require_directory_path(fs, path, subject));
    // The path is opened anew because the retained handle says nothing about where the path leads
    // now. Equal identities show that both reach the same directory.
    auto fresh = fs.open_directory(path);
    if (!fresh) return io_failure(step::reopen_retained, std::move(fresh).error());
    auto identity = fs.directory_identity(*fresh);
    if (!identity) return io_failure(step::reidentify, std::move(identity).error());
    if (*identity != retained.identity) return rejection(subject, detail::directory_identity_changed);
    return {};
}

RuntimeResult<RetainedDirectory> open_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                      std::string_view subject) {
    const FileSystem& fs = *parent.directory.file_system();
    // The name is looked up relative to the open parent, so a change to the path that led to the
    // parent does not redirect it.
    auto child = fs.open_directory_at(parent.directory, name);
    if (!child) {
        // An entry of the wrong kind is a rejection of the subject; other failures, a missing
        // entry among them, stay I/O failures.
        if (names_no_directory(child.error())) return rejection(subject, detail::not_directory);
        return io_failure(step::open_no_follow, std::move(child).error());
    }
    // Asks whether the name still refers to the directory just opened. Without this, a swap during
    // the opening would leave the caller working in a directory that others no longer reach by
    // that name.
    auto same = fs.directory_entry_matches(parent.directory, name, *child);
    if (!same) return io_failure(step::reobserve_directory, std::move(same).error());
    if (!*same) return rejection(subject, detail::directory_changed_opening);
    auto identity = fs.directory_identity(*child);
    if (!identity) return io_failure(step::identify_directory, std::move(identity).error());
    return RetainedDirectory{std::move(*child), *identity};
}

RuntimeResult<RetainedDirectory> ensure_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                        std::string_view subject) {
    const FileSystem& fs = *parent.directory.file_system();
    // The probe only tells whether the directory has to be created; its handle is not returned. An
    // existing, a new and a concurrently created directory all go through `open_child_directory`
    // below, which checks the entry and reads the identity.
    auto probe = fs.open_directory_at(parent.directory, name);
    if (!probe) {
        const IoError& error = probe.error();
        if (error.kind == IoErrorKind::NotFound) {
            auto created = fs.create_directory_at(parent.directory, name);
            // Another process creating it first is as good as creating it.
            if (!created && created.error().kind != IoErrorKind::AlreadyExists) {
                return io_failure(step::create_directory, std::move(created).error());
            }
        } else if (names_no_directory(error)) {
            return rejection(subject, detail::not_directory);
        } else {
            return io_failure(step::observe_directory, std::move(probe).error());
        }
    }
    // There is no second attempt: if the directory vanishes between its creation and this open,
    // the caller gets the I/O failure.
    return open_child_directory(parent, name, subject);
}

RuntimeResult<void> revalidate_child_directory(const RetainedDirectory& parent, std::string_view name,
                                               const FsIdentity& expected, std::string_view subject) {
    // Goes through the complete child open, so a name that is now missing or a plain file fails
    // here, before identities are compared.
    const RetainedDirectory fresh = QOV_TRY(open_child_directory(parent, name, subject));
    if (fresh.identity != expected) return rejection(subject, detail::directory_identity_changed);
    return {};
}

// Opens first and creates only when the file is missing, so an existing lock file is reused. The
// entry check at the end applies to opened and created files alike.
RuntimeResult<FsFile> open_or_create_file(const RetainedDirectory& parent, std::string_view name,
                                          std::string_view subject) {
    const FileSystem& fs = *parent.directory.file_system();
    int creations = 0;
    for (;;) {
        auto opened = fs.open_lock_file_at(parent.directory, name);
        if (!opened) {
            const IoError& error = opened.error();
            if (error.kind == IoErrorKind::IsADirectory || error.kind == IoErrorKind::InvalidInput) {
                return rejection(subject, detail::not_regular_file);
            }
            if (error.kind != IoErrorKind::NotFound) return io_failure(step::observe_file, std::move(opened).error());
            // `error` refers into `opened`, so it must not be read after this assignment has
            // replaced the value.
            opened = fs.create_file_at(parent.directory, name);
            if (!opened) {
                // Counts failed creations only. The first fifteen lost races start over and the
                // sixteenth is returned as the failure, so the loop ends even if the file keeps
                // appearing and vanishing.
                ++creations;
                const IoErrorKind kind = opened.error().kind;
                // Another process created or removed the file in between: look again.
                if ((kind == IoErrorKind::AlreadyExists || kind == IoErrorKind::NotFound) &&
                    creations < creation_budget) {
                    std::this_thread::yield();
                    continue;
                }
                return io_failure(step::open_or_create_file, std::move(opened).error());
            }
        }
        auto same = fs.file_entry_matches(parent.directory, name, *opened);
        if (!same) return io_failure(step::observe_file, std::move(same).error());
        // A mismatch is final, unlike a lost creation race: the file in hand is not the one the
        // name leads to, and the caller must not lock it.
        if (!*same) return rejection(subject, detail::file_changed);
        return std::move(*opened);
    }
}

// An advisory lock belongs to the open file, not to its name. If the file were replaced, another
// process could lock the new one at the same time, so the lease means something only while the
// name still leads to the locked file.
RuntimeResult<void> revalidate_file(const RetainedDirectory& locks_directory, const AdvisoryLock& mutator_lock) {
    const FileSystem& fs = *locks_directory.directory.file_system();
    auto same = fs.file_entry_matches(locks_directory.directory, names::mutator_lock, mutator_lock.file());
    if (!same) return io_failure(step::observe_file, std::move(same).error());
    if (!*same) return rejection(names::mutator_subject, detail::file_changed);
    return {};
}

std::optional<RepositoryBindingWitness::Marker> RepositoryBindingWitness::look(std::string path, bool identity) {
    struct stat data {};
    if (::lstat(path.c_str(), &data) != 0) {
        // Absence is an observation of its own: the marker carries just the path, so a later
        // appearance of the entry shows as a difference. Failures that leave the state unknown
        // give no marker.
        if (errno == ENOENT || errno == ENOTDIR) return Marker{std::move(path)};
        return std::nullopt;
    }
    // Only the file type is kept, not the permission bits, so a change of mode alone does not
    // count as a difference.
    Marker marker{std::move(path), static_cast<int>(data.st_mode & S_IFMT)};
    if (identity) {
        marker.device = data.st_dev;
        marker.inode = data.st_ino;
    }
    return marker;
}

// Gives the recorded paths back only while the root, the files read and the markers all match. An
// empty result is no error: the caller opens the repository as usual.
std::optional<git::GitRepositoryPaths> RepositoryBindingWitness::found(const std::filesystem::path& root) const {
    const std::lock_guard lock(mutex_);
    if (!proof_ || proof_->root != root || !proof_->files.still_holds()) return std::nullopt;
    for (const Marker& then : proof_->markers) {
        // A non-zero device or inode shows that the identity was recorded, and the new look has to
        // ask for it too, or an unchanged entry would compare as different. A look that cannot
        // tell gives an empty optional, which differs from every marker and so also ends the
        // shortcut.
        if (look(then.path, then.device != 0 || then.inode != 0) != then) return std::nullopt;
    }
    return proof_->paths;
}

// An opening with the search switched off finds the repository at the root itself (a HEAD file,
// objects and refs directories there) or through the root's ".git", a directory or a file naming
// one, whose markers it checks the same way; it reads the Git directory's common-directory link
// and its configuration (the working tree and whether it is bare). Of the markers the kind counts,
// and for HEAD which file it is; the files read count with their stat data. A repository reached through a file or a
// common-directory link is not vouched for.
void RepositoryBindingWitness::keep(diff::git_diff::ReadWitness begun, const std::filesystem::path& root,
                                    const git::GitRepositoryPaths& paths) const {
    const std::lock_guard lock(mutex_);
    // Cleared before the checks, so that each early return below leaves no evidence at all instead
    // of an older proof.
    proof_.reset();
    // For the root `/r` only `/r/.git` is admitted. A linked worktree at `/w` with the Git
    // directory `/r/.git/worktrees/w` fails here and is opened in full each time.
    if (paths.common_dir != paths.git_dir || paths.git_dir != root / ".git") return;
    std::vector<Marker> markers;
    // Two places with three names each give six markers, and `.git` below makes seven. Those
    // directly in the root are normally absent; they are recorded so that the root turning into a
    // repository of its own is noticed.
    for (const std::filesystem::path& place : {root, paths.git_dir}) {
        for (const std::string_view name : {"HEAD", "objects", "refs"}) {
            // Git moves HEAD by renaming a new file over it, so its identity shows a moved HEAD.
            auto marker = look((place / name).native(), name == "HEAD");
            if (!marker) return;
            markers.push_back(std::move(*marker));
        }
        for (const char* name : {"commondir", "config", "config.worktree"}) begun.note((place / name).native());
    }
    // Looked at with its identity, so that replacing the whole `.git` directory with another of
    // the same layout is noticed.
    auto dot_git = look((root / ".git").native(), true);
    if (!dot_git || dot_git->kind != S_IFDIR) return;
    markers.push_back(std::move(*dot_git));
    proof_.emplace(Proof{root, paths, std::move(markers), std::move(begun)});
}

Result<git::GitRepositoryPaths> witnessed_repository_paths(const git::GitRepository& git,
                                                          const std::filesystem::path& root,
                                                          const RepositoryBindingWitness* witness) {
    if (witness) {
        if (auto found = witness->found(root)) return std::move(*found);
    }
    // Begun before the open, since the evidence has to cover the reads that the open is about to
    // make; begun afterwards, it could miss a change made in between.
    auto begun = diff::git_diff::ReadWitness::begin_reads();
    auto repository = git.repository_paths(root);
    if (repository && witness) witness->keep(std::move(begun), root, *repository);
    return repository;
}

// `root` and `git_dir` are compared as given, so they have to be canonical already, as
// `resolve_workspace_paths_in` returns them.
RuntimeResult<void> revalidate_workspace_repository_in(const operation::OperationServices& services,
                                                       const std::filesystem::path& root,
                                                       const std::filesystem::path& git_dir,
                                                       const RepositoryBindingWitness* witness) {
    auto repository = witnessed_repository_paths(*services.git, root, witness);
    if (!repository) return io_failure(step::reopen_repository, repository_io_error(repository.error()));
    if (!repository->workdir) return rejection(subject::workspace_root, detail::bare_repository);
    filesystem::CanonicalWalk walk(*services.fs);
    // Worked out anew even when the witness supplied the repository paths, so a link replaced on
    // the way is still found. The witness spares the Git open and nothing else.
    auto worktree = walk.canonical(*repository->workdir);
    if (!worktree) return io_failure(step::recanonicalize_worktree, std::move(worktree).error());
    auto canonical_git_dir = walk.canonical(repository->git_dir);
    if (!canonical_git_dir) return io_failure(step::recanonicalize_git_dir, std::move(canonical_git_dir).error());
    // Both halves have to match: the same worktree bound to another Git directory is refused just
    // like a moved worktree.
    if (*worktree != root || *canonical_git_dir != git_dir) {
        return rejection(subject::git_relationship, detail::binding_changed);
    }
    return {};
}

}  // namespace qov_core::checked_artifact::bootstrap::runtime::paths
