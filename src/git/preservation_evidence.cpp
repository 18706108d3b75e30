// The backend's read-and-prove side of merge preservation: the pre-images of uncommitted work
// and the workspace root's managed index. Each operation opens the repository afresh and
// forwards to the module that owns the rule.

#include "git/backend.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

Result<void> Git2Repository::validate_root_preservation_spec(const Path& root,
                                                             const GitRootPreservationSpec& spec) const {
    RepoPtr repo = QOV_TRY(open_repo(root));
    return preservation_root_index::validate_spec(repo.get(), spec);
}

Result<bool> Git2Repository::root_managed_index_matches(const Path& root, const GitRootManagedIndexFact& marker,
                                                        const GitRootManagedIndexFact& lock) const {
    return preservation_root_index::observe(*fs_, root, marker, lock);
}

Result<void> Git2Repository::rewrite_root_managed_index_checked(const Path& root, const GitRootManagedIndexFact& marker,
                                                                const GitRootManagedIndexFact& lock) const {
    return preservation_root_index::rewrite(*fs_, root, marker, lock);
}

}  // namespace qov_core::git
