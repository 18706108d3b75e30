// The backend's read-and-prove side of merge preservation: the pre-images of uncommitted work
// and the workspace root's managed index. Each operation opens the repository afresh and
// forwards to the module that owns the rule.

#include "git/backend.hpp"
#include "git/preservation_image.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

// The digest is a SHA-256 over the encoded index stages and worktree states, with the private
// paths left out. Without `include_untracked`, a new untracked file changes neither the digest nor
// its untracked flag. Conflicted entries, or flags such as assume-valid, give an error, not a
// digest.
Result<GitPreimageDigest> Git2Repository::preservation_image(const Path& path, bool include_untracked) const {
    return preservation_image::capture(*fs_, path, include_untracked);
}

// Untracked files always count here. The index entries and contents `form` gives for its three
// managed paths replace the live ones before encoding, so edits to those files leave the digest
// alone. An excluded path covers what lies below it: "a" drops "a/b" but keeps "ab".
Result<GitPreimageDigest> Git2Repository::root_preservation_image(const Path& root, const GitRootManagedForm& form,
                                                                  const Strings& excluded_paths) const {
    return preservation_image::capture_normalized(*fs_, root, form, excluded_paths);
}

Result<bool> Git2Repository::checkout_matches_commit_with_overlay(const Path& path, const std::string& commit,
                                                                  const GitCheckoutOverlay& overlay) const {
    return preservation_image::checkout_matches_commit_with_overlay(*fs_, path, commit, overlay);
}

// `paths` is ignored in both the index and the worktree, while the overlay form above takes a
// separate list for each.
Result<bool> Git2Repository::checkout_matches_commit_except(const Path& path, const std::string& commit,
                                                            const Strings& paths) const {
    return preservation_image::checkout_matches_commit_except(*fs_, path, commit, paths);
}

Result<void> Git2Repository::validate_root_preservation_spec(const Path& root,
                                                             const GitRootPreservationSpec& spec) const {
    RepoPtr repo = QOV_TRY(open_repo(root));
    return preservation_root_index::validate_spec(repo.get(), spec);
}

Result<bool> Git2Repository::root_managed_index_matches(const Path& root, const GitRootManagedIndexFact& marker,
                                                        const GitRootManagedIndexFact& lock,
                                                        const GitRootManagedIndexFact& integrity) const {
    // The three facts share one type and are told apart by position alone, so a swapped pair would
    // still compile.
    return preservation_root_index::observe(*fs_, root, {marker, lock, integrity});
}

Result<void> Git2Repository::rewrite_root_managed_index_checked(const Path& root, const GitRootManagedIndexFact& marker,
                                                                const GitRootManagedIndexFact& lock,
                                                                const GitRootManagedIndexFact& integrity) const {
    // The callback holds a bare pointer to this backend and must not outlive it.
    return preservation_root_index::rewrite(*fs_, root, {marker, lock, integrity},
                                            [this] { effect_done("git preservation index write"); });
}

}  // namespace qov_core::git
