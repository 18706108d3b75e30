/*
 * Opens the repository anew for each call and passes it to the diff functions, so no handle is
 * shared between calls.
 */
#include "git/backend.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

Result<diff::model::RepoDiffManifest> Git2Repository::diff_manifest(const Path& path,
                                                                    const diff::model::RepoDiffComparison& comparison,
                                                                    const diff::model::RepoDiffOptions& options) const {
    // The local `repo` owns the handle and must outlive the diff, which gets only the raw pointer.
    RepoPtr repo = QOV_TRY(open_repo(path));
    return diff::git_diff::diff_repo(repo.get(), comparison, options);
}

Result<diff::model::RepoDiffComparison> Git2Repository::resolve_comparison(
    const Path& path, const diff::git_diff::ComparisonSpec& comparison) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return diff::git_diff::resolve_comparison(repo.get(), comparison);
}

}  // namespace qov_core::git
