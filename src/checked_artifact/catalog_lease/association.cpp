/*
 * Checks that a retained repository association still holds. Each retained directory is first
 * compared with its recorded binding, then the repository is looked up again from the request path
 * and its directories are compared with the recorded ones. The first mismatch or failed query ends
 * the check with an error, and nothing recorded is updated.
 */
#include "checked_artifact/catalog_lease/association.hpp"

#include "checked_artifact/catalog_lease/target.hpp"
#include "checked_artifact/capability/checked_fs_error.hpp"
#include "git/repository.hpp"

namespace qov_core::checked_artifact::catalog_lease::association {

namespace {

using capability::CheckedFsError;
using capability::HostPlatform;

constexpr std::string_view request_label = "catalog repository/worktree request";
constexpr std::string_view worktree_label = "catalog worktree";
constexpr std::string_view actual_label = "catalog actual Git directory";
constexpr std::string_view common_label = "catalog common Git directory";

CheckedResult<void> require_directory(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                      std::string_view operation, std::string_view label) {
    auto metadata = fs.metadata(path);
    if (!metadata) return std::unexpected(CheckedFsError::io(operation, metadata.error()));
    // A failed query is reported as an I/O error, but an entry of another kind as ambiguous under
    // the caller's label.
    if (metadata->kind != filesystem::FsKind::Directory) {
        return std::unexpected(CheckedFsError::ambiguous(label, "expected a no-follow directory"));
    }
    return {};
}

}  // namespace

CheckedResult<void> RetainedAssociationDirectoryV1::revalidate(const CatalogAssociationDirectoryBindingV1& binding,
                                                               std::string_view label) const {
    // Ties the recorded path to the retained directory. The facts below are queried through the
    // retained directory alone, so without this step they would say nothing about the path.
    if (auto ambient = paths::revalidate_ambient_directory(binding.path, directory, label); !ambient) {
        return std::unexpected(checked_error(ambient.error()));
    }
    const auto fact = QOV_TRY(HostPlatform::dir_identity(directory.directory));
    const auto changed = [label] {
        return std::unexpected(CheckedFsError::ambiguous(label, "stable or live association binding changed"));
    };
    // A binding not marked stable is refused even when both identities match.
    if (!binding.stable || fact.identity != binding.identity || fact.invocation != binding.invocation) {
        return changed();
    }
    // The rename domain and lookup mode are compared as well, so a directory with an unchanged
    // identity is still refused if either differs.
    if (QOV_TRY(HostPlatform::rename_domain(directory.directory)) != binding.rename_domain) return changed();
    if (QOV_TRY(HostPlatform::parent_mode(directory.directory)) != binding.lookup_mode) return changed();
    return {};
}

CheckedResult<void> RetainedCatalogGitAssociationV1::revalidate() const {
    QOV_TRY(request.revalidate(binding.request, request_label));
    if (binding.worktree && worktree) QOV_TRY(worktree->revalidate(*binding.worktree, worktree_label));
    QOV_TRY(actual_git_directory.revalidate(binding.actual_git_directory, actual_label));
    QOV_TRY(common_git_directory.revalidate(binding.common_git_directory, common_label));

    // Asks Git afresh, because unchanged directories do not show that they still belong to the
    // same repository.
    auto repository = services.git->repository_paths(binding.request.path);
    if (!repository) {
        return std::unexpected(capability::git_backend_failure(
            "open catalog target repository", repository.error()));
    }
    const auto& fs = *services.fs;
    // Reported paths go through canonical_directory before the comparison, so another spelling of
    // the same directory is not taken for a change.
    const auto actual = QOV_TRY(canonical_directory(fs, repository->git_dir, actual_label));
    const auto common = QOV_TRY(canonical_directory(fs, repository->common_dir, common_label));
    std::optional<std::filesystem::path> reported_worktree;
    if (repository->workdir) reported_worktree = QOV_TRY(canonical_directory(fs, *repository->workdir, worktree_label));

    // An absent worktree stays an empty optional. Two empty values compare equal, while a worktree
    // on one side only counts as a changed relationship.
    const std::optional<std::filesystem::path> recorded_worktree =
        binding.worktree ? std::optional(binding.worktree->path) : std::nullopt;
    if (actual != binding.actual_git_directory.path || common != binding.common_git_directory.path ||
        reported_worktree != recorded_worktree) {
        return std::unexpected(CheckedFsError::ambiguous("catalog repository/worktree membership",
                                                         "actual, common, or worktree relationship changed"));
    }
    return {};
}

CheckedResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path, std::string_view label) {
    QOV_TRY(require_directory(fs, path, "observe catalog association input", label));
    // Tests the path as given, before it is resolved, so an input that is not a directory is
    // refused under this first operation name.
    auto canonical = fs.canonical_path(path);
    if (!canonical) {
        return std::unexpected(CheckedFsError::io("canonicalize catalog association directory", canonical.error()));
    }
    // The resolved path may differ from the one tested above, so it has to pass the same test
    // before it is returned.
    QOV_TRY(require_directory(fs, *canonical, "observe catalog association", label));
    return std::move(*canonical);
}

}  // namespace qov_core::checked_artifact::catalog_lease::association
