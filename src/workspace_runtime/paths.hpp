#pragma once

// The building blocks of the workspace runtime lease: resolving a workspace root and its Git
// directory to canonical paths, keeping directories open with their identities, opening or
// creating child directories and lock files without following symbolic links, and re-checking
// later that each path or directory entry still names the object that was opened. Every step
// is written for a race with other processes: each open is followed by a check that the name
// still refers to the opened object.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/diff_witness.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"

namespace qov_core::checked_artifact::bootstrap::runtime {
class AdvisoryLock;
}

namespace qov_core::checked_artifact::bootstrap::runtime::paths {

// Step labels of failed filesystem or repository steps.
namespace step {
inline constexpr std::string_view observe_ambient = "observe ambient runtime directory";
inline constexpr std::string_view canonicalize_root = "canonicalize workspace root";
inline constexpr std::string_view open_repository = "open workspace Git repository";
inline constexpr std::string_view canonicalize_worktree = "canonicalize Git worktree";
inline constexpr std::string_view canonicalize_git_dir = "canonicalize workspace Git directory";
inline constexpr std::string_view open_retained = "open retained runtime directory";
inline constexpr std::string_view identify_retained = "identify retained runtime directory";
inline constexpr std::string_view reopen_retained = "reopen retained runtime directory";
inline constexpr std::string_view reidentify = "reidentify runtime directory";
inline constexpr std::string_view open_no_follow = "open runtime directory no-follow";
inline constexpr std::string_view reobserve_directory = "reobserve runtime directory";
inline constexpr std::string_view identify_directory = "identify runtime directory";
inline constexpr std::string_view observe_directory = "observe runtime directory";
inline constexpr std::string_view create_directory = "create runtime directory";
inline constexpr std::string_view observe_file = "observe runtime file";
inline constexpr std::string_view open_or_create_file = "open or create runtime file no-follow";
inline constexpr std::string_view reopen_repository = "reopen workspace Git repository";
inline constexpr std::string_view recanonicalize_worktree = "recanonicalize Git worktree";
inline constexpr std::string_view recanonicalize_git_dir = "recanonicalize workspace Git directory";
inline constexpr std::string_view acquire_lock = "acquire runtime advisory lock";
}  // namespace step

// Subjects of rejections; callers pass their own labels for the children they open.
namespace subject {
inline constexpr std::string_view workspace_root = "workspace root";
inline constexpr std::string_view git_directory = "workspace Git directory";
inline constexpr std::string_view git_relationship = "workspace Git relationship";
}  // namespace subject

// Why what was found is not acceptable.
namespace detail {
inline constexpr std::string_view not_directory = "expected a no-follow directory";
inline constexpr std::string_view not_regular_file = "expected a no-follow regular file";
inline constexpr std::string_view bare_repository = "bare Git repositories are not workspaces";
inline constexpr std::string_view not_worktree_root = "path is not the Git worktree root";
inline constexpr std::string_view directory_changed_opening = "directory changed while opening";
inline constexpr std::string_view directory_identity_changed = "directory identity changed";
inline constexpr std::string_view file_changed = "file changed while opening or locking";
inline constexpr std::string_view binding_changed = "worktree or Git-directory binding changed";
}  // namespace detail

// The error of the runtime lease and its building blocks.
struct RuntimeBootstrapError {
    // A filesystem or repository step failed.
    struct Io {
        std::string_view step;
        filesystem::IoError source;
        friend bool operator==(const Io&, const Io&) = default;
    };
    // What was found is not acceptable.
    struct Rejected {
        std::string_view subject;
        std::string_view detail;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // The platform cannot provide the lock.
    struct LockUnsupported {
        std::string text;
        friend bool operator==(const LockUnsupported&, const LockUnsupported&) = default;
    };

    std::variant<Io, Rejected, LockUnsupported> value;

    static RuntimeBootstrapError io(std::string_view step, filesystem::IoError source) {
        return {Io{step, std::move(source)}};
    }
    static RuntimeBootstrapError rejected(std::string_view subject, std::string_view detail) {
        return {Rejected{subject, detail}};
    }
    static RuntimeBootstrapError lock_unsupported(std::string text) { return {LockUnsupported{std::move(text)}}; }

    friend bool operator==(const RuntimeBootstrapError&, const RuntimeBootstrapError&) = default;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeBootstrapError>;

// An open directory together with the identity its handle had right after it was opened. The
// handle stays open while the value lives.
struct RetainedDirectory {
    filesystem::FsDirectory directory;
    filesystem::FsIdentity identity;
};

// The canonical workspace root and the canonical Git directory of its repository.
struct WorkspaceRuntimePaths {
    std::filesystem::path root;
    std::filesystem::path git_dir;
    friend bool operator==(const WorkspaceRuntimePaths&, const WorkspaceRuntimePaths&) = default;
};

// The canonical root and Git directory of a workspace root that is exactly the working tree of a
// non-bare repository. A subdirectory is refused, never walked up.
RuntimeResult<WorkspaceRuntimePaths> resolve_workspace_paths_in(const operation::OperationServices& services,
                                                                const std::filesystem::path& root);

// Refuses a path that is not itself a directory (a symbolic link to one included).
RuntimeResult<void> reject_non_directory_or_symlink(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& path);

// Opens the directory at a path that is itself a directory, and checks at once that the path
// still names what was opened.
RuntimeResult<RetainedDirectory> retain_ambient_directory_in(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& path,
                                                             std::string_view subject);

// The path still names the retained directory.
RuntimeResult<void> revalidate_ambient_directory(const std::filesystem::path& path, const RetainedDirectory& retained,
                                                 std::string_view subject);

// Opens a child directory by name, never following a link, and checks the parent's entry still
// names it.
RuntimeResult<RetainedDirectory> open_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                      std::string_view subject);

// As open_child_directory, creating the directory first when the name is missing.
RuntimeResult<RetainedDirectory> ensure_child_directory(const RetainedDirectory& parent, std::string_view name,
                                                        std::string_view subject);

// The child of that name is still the directory with the expected identity.
RuntimeResult<void> revalidate_child_directory(const RetainedDirectory& parent, std::string_view name,
                                               const filesystem::FsIdentity& expected, std::string_view subject);

// Opens the named regular file for reading and writing, creating it when it is missing, never
// following a link; the parent's entry must still name the opened file. Its content is never
// read or written: only its identity and its lock matter.
RuntimeResult<filesystem::FsFile> open_or_create_file(const RetainedDirectory& parent, std::string_view name,
                                                      std::string_view subject);

// The entry "workspace-mutator.lock" of the locks directory is still the locked file.
RuntimeResult<void> revalidate_file(const RetainedDirectory& locks_directory, const AdvisoryLock& mutator_lock);

// What the repository of a workspace root was found through when its binding was last proven by
// opening it: the root's ".git" and the root's own repository markers, the Git directory's
// markers (HEAD by identity), configuration and common-directory link, each with its stat data. While every one is
// as it was (and was older than the clock when that opening began), opening the repository again
// finds the same Git directory and working tree, so a revalidation takes the paths it found then
// and canonicalizes them afresh. Shared by the revalidations of one lease, side by side too.
class RepositoryBindingWitness {
  public:
    // The paths found by the last opening of the repository at root, while nothing they were
    // found through changed.
    std::optional<git::GitRepositoryPaths> found(const std::filesystem::path& root) const;
    // Keeps what an opening of the repository at root found, `begun` noted right before it
    // began, when every file it was found through can be vouched for.
    void keep(diff::git_diff::ReadWitness begun, const std::filesystem::path& root,
              const git::GitRepositoryPaths& paths) const;

  private:
    // A place whose kind matters (and, for the root's ".git" and each HEAD, which object it is).
    struct Marker {
        std::string path;
        int kind = 0;  // the file-type bits, or 0 when absent
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const Marker&, const Marker&) = default;
    };
    static std::optional<Marker> look(std::string path, bool identity);
    struct Proof {
        std::filesystem::path root;
        git::GitRepositoryPaths paths;
        std::vector<Marker> markers;
        diff::git_diff::ReadWitness files;  // whose content matters
    };
    mutable std::mutex mutex_;
    mutable std::optional<Proof> proof_;
};

// The paths of the repository at root: those the witness keeps while it vouches for them, else
// those an opening finds, which the witness then keeps. Without a witness, always an opening.
Result<git::GitRepositoryPaths> witnessed_repository_paths(const git::GitRepository& git,
                                                          const std::filesystem::path& root,
                                                          const RepositoryBindingWitness* witness);

// The root is still the working tree of a repository whose Git directory is git_dir. With a
// witness, the repository is opened only when something it was found through changed.
RuntimeResult<void> revalidate_workspace_repository_in(const operation::OperationServices& services,
                                                       const std::filesystem::path& root,
                                                       const std::filesystem::path& git_dir,
                                                       const RepositoryBindingWitness* witness = nullptr);

}  // namespace qov_core::checked_artifact::bootstrap::runtime::paths
