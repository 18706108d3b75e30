/*
 * Takes, probes and re-proves the lease on a workspace, which is an advisory lock on a file below
 * the root's runtime directory. try_acquire opens the root and Git directories, takes a guard lock
 * in the Git directory, creates and locks the lease file, and re-checks the whole tree before it
 * lets the guard go. The handles move into the lease, so the same checks can be repeated on them
 * through revalidate_workspace_catalog_target. An empty optional means a lock is held elsewhere,
 * as distinct from an error, and runtime_error turns the inner errors into ModelError for the
 * outer functions.
 */
#include "workspace_runtime/runtime_bootstrap.hpp"

#include <fmt/format.h>

#include "workspace_runtime/names.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime {

using paths::RetainedDirectory;
using paths::RuntimeBootstrapError;
using paths::RuntimeResult;
using paths::WorkspaceRuntimePaths;

namespace {

// Serves the reported lock path and the probe in lease_held_elsewhere_in; try_acquire itself
// reaches the file through directory handles.
std::filesystem::path mutator_lock_path(const std::filesystem::path& root) {
    return root / names::runtime_directory / names::locks_directory / names::mutator_lock;
}

}  // namespace

// Each early return drops the locks and handles taken so far, but directories and lock files
// already created stay on disk.
RuntimeResult<std::optional<WorkspaceRuntimeLease>> RuntimeBootstrap::try_acquire(
    const WorkspaceRuntimePaths& paths) const {
    const filesystem::FileSystem& fs = *services_.fs;
    RetainedDirectory root_directory =
        QOV_TRY(paths::retain_ambient_directory_in(fs, paths.root, paths::subject::workspace_root));
    RetainedDirectory git_directory =
        QOV_TRY(paths::retain_ambient_directory_in(fs, paths.git_dir, paths::subject::git_directory));
    // Proves that the two opened directories belong together before anything is created in either.
    // No witness is passed, so the repository is really opened.
    QOV_TRY(paths::revalidate_workspace_repository_in(services_, paths.root, paths.git_dir));

    // The guard lies in the Git directory because that exists already, while the runtime directory
    // may not. Two processes starting on a fresh workspace therefore meet here, before either
    // creates the tree below.
    filesystem::FsFile guard_file =
        QOV_TRY(paths::open_or_create_file(git_directory, names::bootstrap_guard, names::guard_subject));
    std::optional<AdvisoryLock> guard = QOV_TRY(try_advisory_lock(std::move(guard_file)));
    // Another process is taking or checking a lease of this workspace right now.
    if (!guard) return std::optional<WorkspaceRuntimeLease>{};

    // Each level is opened through the handle of the one above, not by its full path, so a root
    // renamed meanwhile cannot divert the later steps into another tree.
    RetainedDirectory runtime_directory = QOV_TRY(
        paths::ensure_child_directory(root_directory, names::runtime_directory, names::runtime_directory_subject));
    RetainedDirectory locks_directory = QOV_TRY(
        paths::ensure_child_directory(runtime_directory, names::locks_directory, names::locks_directory_subject));
    filesystem::FsFile mutator_file =
        QOV_TRY(paths::open_or_create_file(locks_directory, names::mutator_lock, names::mutator_subject));
    std::optional<AdvisoryLock> mutator = QOV_TRY(try_advisory_lock(std::move(mutator_file)));
    // Another operation holds the lease; the guard goes with this return.
    if (!mutator) return std::optional<WorkspaceRuntimeLease>{};

    // Must run after both locks are taken and before the guard is released. If the lock file had
    // been replaced under its name, this lock would exclude nobody: the next process would open
    // and lock the new file.
    QOV_TRY(revalidate_runtime_tree(services_, paths, root_directory, git_directory, runtime_directory,
                                    locks_directory, *mutator, *guard));
    // From here on the mutator lock alone keeps other operations out.
    guard.reset();

    // Members are destroyed in reverse of this order, so the lock goes before the directory
    // handles.
    return std::optional<WorkspaceRuntimeLease>{WorkspaceRuntimeLease{
        .git_dir = paths.git_dir,
        .root = paths.root,
        .locks_directory = std::move(locks_directory),
        .runtime_directory = std::move(runtime_directory),
        .git_directory = std::move(git_directory),
        .root_directory = std::move(root_directory),
        .lock_path = mutator_lock_path(paths.root),
        .lock = std::move(*mutator),
        .services = services_,
    }};
}

Result<std::optional<WorkspaceRuntimeLease>> try_acquire_workspace_runtime_in(
    const operation::OperationServices& services, const std::filesystem::path& root) {
    auto paths = paths::resolve_workspace_paths_in(services, root);
    if (!paths) return fail(runtime_error(paths.error()));
    // Only the filesystem and Git services are passed on, and the lease carries these as its
    // services.
    const RuntimeBootstrap bootstrap(operation::OperationServices{services.fs, services.git});
    auto lease = bootstrap.try_acquire(*paths);
    if (!lease) return fail(runtime_error(lease.error()));
    // Reports the lock under the root as the caller wrote it, not its canonical form. If /link
    // leads to /w, the lock is taken below /w but lock_path starts with /link.
    if (*lease) (*lease)->lock_path = mutator_lock_path(root);
    return std::move(*lease);
}

// Only a probe: it creates nothing and takes no lease, and its answer may be outdated as soon as
// it returns.
Result<bool> lease_held_elsewhere_in(const operation::OperationServices& services, const std::filesystem::path& root) {
    auto file = services.fs->open_file(mutator_lock_path(root));
    if (!file) {
        // try_acquire creates the file before locking it, so no file means no holder. Other
        // failures to open stay errors rather than being reported as a free lease.
        if (file.error().kind == filesystem::IoErrorKind::NotFound) return false;
        return fail(runtime_error(RuntimeBootstrapError::io(paths::step::acquire_lock, std::move(file).error())));
    }
    auto held = services.fs->lock_held_elsewhere(*file);
    if (!held) return fail(runtime_error(RuntimeBootstrapError::io(paths::step::acquire_lock, std::move(held).error())));
    return *held;
}

// Works from the outside in and stops at the first mismatch. A child is looked up in its parent's
// retained handle, which says something about the workspace path only once that parent is known to
// be still in place. With a null repository_binding the repository is opened afresh.
RuntimeResult<void> revalidate_workspace_catalog_target(const operation::OperationServices& services,
                                                        const WorkspaceRuntimePaths& paths,
                                                        const RetainedDirectory& root_directory,
                                                        const RetainedDirectory& git_directory,
                                                        const RetainedDirectory& runtime_directory,
                                                        const RetainedDirectory& locks_directory,
                                                        const AdvisoryLock& mutator_lock,
                                                        const paths::RepositoryBindingWitness* repository_binding) {
    QOV_TRY(paths::revalidate_ambient_directory(paths.root, root_directory, paths::subject::workspace_root));
    QOV_TRY(paths::revalidate_ambient_directory(paths.git_dir, git_directory, paths::subject::git_directory));
    QOV_TRY(paths::revalidate_workspace_repository_in(services, paths.root, paths.git_dir, repository_binding));
    QOV_TRY(paths::revalidate_child_directory(root_directory, names::runtime_directory, runtime_directory.identity,
                                              names::runtime_directory_subject));
    QOV_TRY(paths::revalidate_child_directory(runtime_directory, names::locks_directory, locks_directory.identity,
                                              names::locks_directory_subject));
    return paths::revalidate_file(locks_directory, mutator_lock);
}

RuntimeResult<void> revalidate_runtime_tree(const operation::OperationServices& services,
                                            const WorkspaceRuntimePaths& paths,
                                            const RetainedDirectory& root_directory,
                                            const RetainedDirectory& git_directory,
                                            const RetainedDirectory& runtime_directory,
                                            const RetainedDirectory& locks_directory,
                                            const AdvisoryLock& mutator_lock, const AdvisoryLock& guard) {
    QOV_TRY(revalidate_workspace_catalog_target(services, paths, root_directory, git_directory, runtime_directory,
                                                locks_directory, mutator_lock));
    // The guard is compared here, apart from the shared check, because a lease already handed out
    // no longer has one.
    const filesystem::FileSystem& fs = *git_directory.directory.file_system();
    auto same = fs.file_entry_matches(git_directory.directory, names::bootstrap_guard, guard.file());
    if (!same) return std::unexpected(RuntimeBootstrapError::io(paths::step::observe_file, std::move(same).error()));
    if (!*same) {
        return std::unexpected(RuntimeBootstrapError::rejected(names::guard_subject, paths::detail::file_changed));
    }
    return {};
}

// A rejection of the workspace root reads "workspace runtime bootstrap rejected workspace root:
// directory identity changed". Rejections and failed steps share IoError, so only the text tells
// them apart, while a missing lock facility has its own code and keeps its text unchanged.
ModelError runtime_error(const RuntimeBootstrapError& error) {
    struct Visitor {
        ModelError operator()(const RuntimeBootstrapError::Io& io) const {
            return ModelError(ErrorCode::IoError,
                              fmt::format("workspace runtime bootstrap {}: {}", io.step, io.source.text()));
        }
        ModelError operator()(const RuntimeBootstrapError::Rejected& rejected) const {
            return ModelError(ErrorCode::IoError, fmt::format("workspace runtime bootstrap rejected {}: {}",
                                                              rejected.subject, rejected.detail));
        }
        ModelError operator()(const RuntimeBootstrapError::LockUnsupported& unsupported) const {
            return ModelError(ErrorCode::UnsupportedOperation, unsupported.text);
        }
    };
    // A new alternative in the variant does not compile until Visitor handles it.
    return std::visit(Visitor{}, error.value);
}

}  // namespace qov_core::checked_artifact::bootstrap::runtime
