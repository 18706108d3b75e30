// Scoped evidence commits on the workspace root: exactly a given set of files below "qov.conf/"
// (or the staged managed bootstrap files) committed on top of a recorded head, proved exactly
// afterwards, re-checked later and rolled back. The tree is built in an index held in memory from
// the parent's tree, so the root's own index and worktree are never read or written; only the
// branch moves, last, inside a locked reference transaction.
//
// A commit or a rollback that finds its own completed result answers it instead of refusing, so a
// step interrupted by a crash can be repeated; the result is recognised by its parent, message
// and candidate tree, which is everything the step asked for.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/scoped_support.hpp"

namespace qov_core::git {

namespace {

using scoped_support::candidate_hashes;

// The closed list that a bootstrap request is checked against. A path is compared whole and as
// spelled, so "./AGENTS.md" or "agents.md" does not count as managed.
constexpr std::array<std::string_view, 6> managed_bootstrap_paths{
    "AGENTS.md", "AGENTS_QOV.md", "qov.conf/qov.yml", "qov.conf/qov.lock.yml", ".claude/settings.json",
    root_integrity_marker_path};

// Picks where the shared commit routine parts ways. Composition settles locks left by a killed run
// and treats an unchanged tree as no reason to stop; Bootstrap first requires a root without a
// native operation or conflicts, and answers nothing when the tree would not change.
enum class Variant { Composition, Bootstrap };

// This text goes to the branch's reflog, not into the commit, so recognising a completed commit by
// its message does not depend on it.
const char* reflog_message(Variant variant) {
    return variant == Variant::Composition ? "qov merge composition" : "qov init --update --commit";
}

// The crash labels of the two physical effects: the commit object written, the branch moved.
struct EffectLabels {
    std::string_view commit;
    std::string_view branch;
};

EffectLabels effect_labels(Variant variant) {
    if (variant == Variant::Composition) return {"git evidence commit write", "git evidence branch write"};
    return {"git bootstrap commit write", "git bootstrap branch write"};
}

// Reports a physical effect on the repository right after it happened.
using EffectDone = std::function<void(std::string_view label)>;

// No id means a step without a parent commit, while an id that names no existing commit is an
// error. The two must stay apart, or a mistyped parent would be read as a request for a root
// commit.
Result<std::optional<git_oid>> parse_optional_commit(git_repository* repo, const std::optional<std::string>& id) {
    if (!id) return std::optional<git_oid>();
    return std::optional<git_oid>(QOV_TRY(parse_existing_commit(repo, *id)));
}

// The tree of the parent commit, or none for a commit without parent.
Result<TreePtr> optional_commit_tree(git_repository* repo, const std::optional<git_oid>& commit) {
    // The null handle is an answer, not a failure: callers pass its null pointer on to the tree
    // check as "no parent tree".
    if (!commit) return TreePtr();
    return commit_tree(repo, *commit);
}

// The commit has exactly the expected parent (or none), the message, and a tree that is the
// parent's tree with the candidates in it.
Result<GitScopedCommitResult> match_composition_commit(git_repository* repo, const git_oid& commit,
                                                       const std::optional<git_oid>& parent,
                                                       const std::vector<GitCandidateFile>& candidates,
                                                       const std::string& message) {
    CommitPtr loaded = QOV_TRY(lookup_commit(repo, commit));
    const unsigned parents = git_commit_parentcount(loaded.get());
    // The parent count is part of the match. With a recorded parent A, a merge of A and B has two
    // parents and fails although its first one is right; without a recorded parent only a root
    // commit passes.
    const bool parent_matches =
        parent ? parents == 1 && git_oid_equal(git_commit_parent_id(loaded.get(), 0), &*parent) : parents == 0;
    // The raw message is compared because the library's ordinary getter drops leading newlines,
    // which would let a different message pass as equal.
    const char* loaded_message = git_commit_message_raw(loaded.get());
    if (!parent_matches || !loaded_message || message != loaded_message) {
        return fail(recovery_support::recovery_drift("root HEAD is not the recorded merge composition commit"));
    }
    TreePtr parent_tree = QOV_TRY(optional_commit_tree(repo, parent));
    TreePtr tree = QOV_TRY(commit_tree(repo, commit));
    // Whatever the reason the tree check fails, the answer is the same drift error, so callers see
    // one kind of refusal for a commit that is not the recorded one.
    if (!scoped_support::verify_scoped_candidate_tree(repo, parent_tree.get(), tree.get(), candidates)) {
        return fail(recovery_support::recovery_drift("root composition candidate tree changed"));
    }
    return GitScopedCommitResult{oid_hex(commit), oid_hex(*git_tree_id(tree.get())), candidate_hashes(candidates)};
}

// The branch's commit when it is this step's completed result: the commit asked for, already
// published. A bootstrap commit never leaves the tree unchanged, so such a commit is not one.
Result<std::optional<GitScopedCommitResult>> completed_commit(git_repository* repo, const std::string& reference,
                                                              const std::optional<git_oid>& expected_head,
                                                              const std::vector<GitCandidateFile>& candidates,
                                                              const std::string& message, Variant variant) {
    git_oid observed;
    // A branch that cannot be resolved, such as an unborn one, cannot carry the completed commit.
    // Answering none lets the caller return its own drift error.
    if (git_reference_name_to_id(&observed, repo, reference.c_str()) < 0) return std::nullopt;
    auto matched = match_composition_commit(repo, observed, expected_head, candidates, message);
    // A mismatch only says that the branch stands at some other commit. Its error is dropped here
    // because the caller still holds the one that explains the refusal.
    if (!matched) return std::nullopt;
    // Without an expected head there is no parent tree to compare with, so the unchanged-tree test
    // applies only when one was given.
    if (variant == Variant::Bootstrap && expected_head) {
        CommitPtr parent = QOV_TRY(lookup_commit(repo, *expected_head));
        if (oid_hex(*git_commit_tree_id(parent.get())) == matched->tree) return std::nullopt;
    }
    git_oid tree;
    if (git_oid_fromstr(&tree, matched->tree.c_str()) < 0) return libgit2_failure();
    // Unlike the mismatch above, a failure here is passed on: the commit is the one asked for, so
    // a publication that does not check out is an error and not a reason to answer none.
    QOV_TRY(scoped_support::verify_scoped_commit_publication(repo, reference, observed, tree, candidates));
    return std::move(*matched);
}

// The one commit routine of both variants; the candidates are validated and in candidate order.
Result<std::optional<GitScopedCommitResult>> commit_candidates(const Path& path,
                                                               const std::optional<std::string>& expected_head,
                                                               const std::vector<GitCandidateFile>& candidates,
                                                               const std::string& message, Variant variant,
                                                               const EffectDone& effect_done) {
    RepoPtr repo_handle = QOV_TRY(open_repo(path));
    git_repository* repo = repo_handle.get();
    // The bootstrap caller made the same test through its own opening while reading the staged
    // files. It is repeated because this routine may open the repository anew, after time in which
    // an operation could have begun.
    if (variant == Variant::Bootstrap) {
        IndexPtr index = QOV_TRY(open_index(repo));
        if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE || git_index_has_conflicts(index.get())) {
            return fail(recovery_support::recovery_drift(
                "scoped commit requires a resolved root outside a native Git operation"));
        }
    }
    // The branch name read here is provisional, since no lock is held yet. It decides which
    // reference to lock and is compared again once the locks are taken.
    const std::string reference = QOV_TRY(scoped_support::scoped_attached_head_ref(repo));
    const std::optional<git_oid> parent = QOV_TRY(parse_optional_commit(repo, expected_head));
    // Say the expected head is A. If the branch stands at C, whose parent is A and whose message
    // and tree match the request, C is answered as this step's result. If it stands at an
    // unrelated D, the drift error found here is returned. Errors other than drift skip the search
    // for a completed commit.
    if (auto at_expected = scoped_support::validate_scoped_expected_head(repo, reference, parent); !at_expected) {
        if (at_expected.error().code == ErrorCode::MergeDrift) {
            auto done = QOV_TRY(completed_commit(repo, reference, parent, candidates, message, variant));
            if (done) {
                // Killed after the branch moved, the step still held HEAD's lock.
                if (variant == Variant::Composition) QOV_TRY(settle_own_head_lock(repo));
                return done;
            }
        }
        return fail(at_expected.error());
    }

    TreePtr parent_tree = QOV_TRY(optional_commit_tree(repo, parent));
    git_index* index_raw = nullptr;
    if (git_index_new(&index_raw) < 0) return libgit2_failure();
    IndexPtr index(index_raw);
    // Starting from the parent's tree carries over each path that is not a candidate. Without a
    // parent the index stays empty and the new tree holds the candidates alone.
    if (parent_tree && git_index_read_tree(index.get(), parent_tree.get()) < 0) return libgit2_failure();
    for (const GitCandidateFile& candidate : candidates) {
        // The index entry stores the size in 32 bits. 4294967295 bytes still fit, while 4294967296
        // would be cast to 0, so larger contents are refused before the blob is written.
        if (candidate.contents.size() > std::numeric_limits<std::uint32_t>::max()) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("candidate '{}' is too large for a Git blob entry", candidate.path));
        }
        git_oid blob;
        // Blobs and the tree are written before any reference is locked. A failure after this
        // point leaves at most unreferenced objects behind, and the branch does not move.
        if (git_blob_create_from_buffer(&blob, repo, candidate.contents.data(), candidate.contents.size()) < 0) {
            return libgit2_failure();
        }
        // Zeroing leaves the stage at 0 and the flags clear, as an ordinary entry needs. The path
        // pointer is only borrowed from the candidate, which is enough because adding copies the
        // entry, and an entry already at that path is replaced.
        git_index_entry entry{};
        entry.path = candidate.path.c_str();
        entry.mode = GIT_FILEMODE_BLOB;
        entry.id = blob;
        entry.file_size = static_cast<std::uint32_t>(candidate.contents.size());
        if (git_index_add(index.get(), &entry) < 0) return libgit2_failure();
    }
    git_oid tree_oid;
    // The in-memory index belongs to no repository, so the one that receives the tree objects has
    // to be named.
    if (git_index_write_tree_to(&tree_oid, index.get(), repo) < 0) return libgit2_failure();
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo, &tree_oid) < 0) return libgit2_failure();
    TreePtr tree(tree_raw);
    QOV_TRY(scoped_support::verify_scoped_candidate_tree(repo, parent_tree.get(), tree.get(), candidates));
    // Stops before any lock is taken or commit created. The empty answer means success with
    // nothing to commit, and callers must not read it as a failure.
    if (variant == Variant::Bootstrap && parent_tree && git_oid_equal(git_tree_id(parent_tree.get()), &tree_oid)) {
        return std::nullopt;
    }

    // The merge's evidence commit killed before it moved the branch left HEAD's lock and the
    // branch's, both taken empty for the whole step (the branch's holds the new commit's id only
    // in the moment before its rename). With the root where the step starts, empty ones that no
    // process holds open are the killed run's; any other is left for the library's lock failure.
    if (variant == Variant::Composition) {
        QOV_TRY(settle_own_head_lock(repo));
        QOV_TRY(settle_own_ref_lock(repo, reference, {}));
    }
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    // HEAD is locked before the branch, here and in the rollback, so the two take their locks in
    // the same order. The handle releases both when it is freed, which covers each early return
    // below.
    if (git_transaction_lock_ref(transaction.get(), "HEAD") < 0 ||
        git_transaction_lock_ref(transaction.get(), reference.c_str()) < 0) {
        return libgit2_failure();
    }
    // HEAD could have been switched between the first reading and the lock. Without this second
    // look the commit could land on a branch that is no longer checked out.
    if (QOV_TRY(scoped_support::scoped_attached_head_ref(repo)) != reference) {
        return fail(recovery_support::recovery_drift("workspace root HEAD changed before scoped commit publication"));
    }
    // The same second look for the branch's tip: the earlier check ran unlocked, and another
    // commit may have arrived since.
    QOV_TRY(scoped_support::validate_scoped_expected_head(repo, reference, parent));
    git_signature* signature_raw = nullptr;
    // The identity comes from the Git configuration, so a missing user name or email fails here,
    // while the branch still stands at the parent.
    if (git_signature_default(&signature_raw, repo) < 0) return libgit2_failure();
    SignaturePtr signature(signature_raw);
    CommitPtr parent_commit;
    if (parent) parent_commit = QOV_TRY(lookup_commit(repo, *parent));
    // For a root commit the single slot is null, which is harmless because the parent count passed
    // below is then 0.
    const git_commit* parents[] = {parent_commit.get()};
    git_oid created;
    // The null reference name makes the library write only the commit object. The branch is locked
    // by this transaction, so its move has to go through the transaction as well.
    if (git_commit_create(&created, repo, nullptr, signature.get(), signature.get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents) < 0) {
        return libgit2_failure();
    }
    // A process killed at this point leaves an unreferenced commit and an unmoved branch, so a
    // repeated step starts again from the parent and creates its own commit.
    effect_done(effect_labels(variant).commit);
    // Checked before the branch is given its new target, so a commit that differs from the request
    // is never published.
    QOV_TRY(scoped_support::verify_scoped_commit_object(repo, created, parent, tree_oid, message, signature.get()));
    // Setting the target only queues the change; the commit of the transaction writes it. HEAD is
    // given no target, so its lock just guards it and its content stays as it is.
    if (git_transaction_set_target(transaction.get(), reference.c_str(), &created, signature.get(),
                                   reflog_message(variant)) < 0 ||
        git_transaction_commit(transaction.get()) < 0) {
        return libgit2_failure();
    }
    effect_done(effect_labels(variant).branch);
    transaction.reset();
    // The branch has already moved, so a failure here reports but does not undo. A repeated call
    // finds the commit on the branch and goes through the completed-result path.
    QOV_TRY(scoped_support::verify_scoped_commit_publication(repo, reference, created, tree_oid, candidates));
    return GitScopedCommitResult{oid_hex(created), oid_hex(tree_oid), candidate_hashes(candidates)};
}

}  // namespace

Result<GitScopedCommitResult> Git2Repository::commit_qov_paths_checked(const Path& path,
                                                                       const std::optional<std::string>& expected_head,
                                                                       const std::vector<GitCandidateFile>& candidates,
                                                                       const std::string& message) const {
    // The validated list is the one to use from here on, since the commit routine relies on its
    // order.
    const std::vector<GitCandidateFile> ordered = QOV_TRY(scoped_support::validate_scoped_candidates(candidates, message));
    std::optional<GitScopedCommitResult> result =
        QOV_TRY(commit_candidates(path, expected_head, ordered, message, Variant::Composition,
                          [this](std::string_view label) { effect_done(label); }));
    // Only the bootstrap variant answers without a result, so an empty one here would mean a
    // broken assumption in this file and not a state of the repository.
    if (!result) return fail(ErrorCode::InternalError, "missing scoped commit");
    return std::move(*result);
}

Result<std::optional<GitScopedCommitResult>> Git2Repository::commit_bootstrap_paths_checked(
    const Path& path, const std::optional<std::string>& expected_head, const Strings& paths,
    const std::string& message) const {
    // Duplicates show as a difference in size: three paths with "AGENTS.md" given twice make a set
    // of two, and the request is refused.
    const std::set<std::string> unique(paths.begin(), paths.end());
    const bool managed = std::all_of(paths.begin(), paths.end(), [](const std::string& p) {
        return std::find(managed_bootstrap_paths.begin(), managed_bootstrap_paths.end(), p) != managed_bootstrap_paths.end();
    });
    // The empty list needs its own test because the managed check holds trivially for it. A NUL in
    // the message is refused because the message is handed to the library as a C string and would
    // be cut off there.
    if (paths.empty() || message.find('\0') != std::string::npos || !managed || unique.size() != paths.size()) {
        return fail(ErrorCode::InvalidRequest, "bootstrap commit requires unique managed bootstrap paths");
    }
    std::vector<GitCandidateFile> candidates;
    {
        RepoPtr repo = QOV_TRY(open_repo(path));
        IndexPtr index = QOV_TRY(open_index(repo.get()));
        if (git_repository_state(repo.get()) != GIT_REPOSITORY_STATE_NONE || git_index_has_conflicts(index.get())) {
            return fail(recovery_support::recovery_drift(
                "bootstrap commit requires a resolved index and no native Git operation"));
        }
        for (const std::string& p : paths) {
            // Stage 0 is the resolved entry. The content committed is what the index holds, so
            // later unstaged edits in the worktree stay out of the commit.
            const git_index_entry* entry = git_index_get_bypath(index.get(), p.c_str(), 0);
            if (!entry) return fail(recovery_support::recovery_drift(fmt::format("bootstrap path is not staged: {}", p)));
            // Executables and symbolic links have other modes and are refused. So are entries
            // marked assume-unchanged, skip-worktree or intent-to-add, since for those the index
            // may not reflect the file a user sees.
            if (entry->mode != GIT_FILEMODE_BLOB || (entry->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
                (entry->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0) {
                return fail(recovery_support::recovery_drift(
                    fmt::format("bootstrap path is not an ordinary unsuppressed file: {}", p)));
            }
            git_blob* raw = nullptr;
            if (git_blob_lookup(&raw, repo.get(), &entry->id) < 0) return libgit2_failure();
            BlobPtr blob(raw);
            const auto* bytes = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob.get()));
            // The bytes are copied because the blob, which owns them, is freed at the end of each
            // pass.
            candidates.push_back(
                GitCandidateFile{p, Bytes(bytes, bytes + static_cast<std::size_t>(git_blob_rawsize(blob.get())))});
        }
    }
    // This path does not go through the candidate validation, so it puts the list in order itself.
    // Comparison is by byte: ".claude/settings.json" comes before "AGENTS.md", and
    // "qov.conf/qov.lock.yml" before "qov.conf/qov.yml".
    std::sort(candidates.begin(), candidates.end(),
              [](const GitCandidateFile& a, const GitCandidateFile& b) { return a.path < b.path; });
    return commit_candidates(path, expected_head, candidates, message, Variant::Bootstrap,
                             [this](std::string_view label) { effect_done(label); });
}

Result<GitScopedCommitResult> Git2Repository::verify_qov_paths_commit(const Path& path, const std::string& commit,
                                                                      const std::optional<std::string>& base,
                                                                      const std::vector<GitCandidateFile>& candidates,
                                                                      const std::string& message) const {
    const std::vector<GitCandidateFile> ordered = QOV_TRY(scoped_support::validate_scoped_candidates(candidates, message));
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid commit_oid = QOV_TRY(parse_existing_commit(repo.get(), commit));
    const std::optional<git_oid> parent = QOV_TRY(parse_optional_commit(repo.get(), base));
    // Proves the commit object by itself, wherever the branches stand; the check of the attached
    // branch follows separately.
    GitScopedCommitResult result = QOV_TRY(match_composition_commit(repo.get(), commit_oid, parent, ordered, message));
    const std::string reference = QOV_TRY(scoped_support::scoped_attached_head_ref(repo.get()));
    // The commit must also be the tip of the attached branch. One that a later commit has been
    // built on still matches as an object but fails here.
    QOV_TRY(scoped_support::validate_scoped_expected_head(repo.get(), reference, commit_oid));
    return result;
}

Result<void> Git2Repository::rollback_qov_paths_commit_checked(const Path& path, const std::string& branch,
                                                               const std::string& commit,
                                                               const std::optional<std::string>& base,
                                                               const std::vector<GitCandidateFile>& candidates,
                                                               const std::string& message) const {
    const std::string target = branch_reference(branch);
    // Reads HEAD again through the ordinary query instead of trusting the writes. With no base,
    // the expected state is an attached branch without an id, so both sides of the id comparison
    // are empty.
    const auto restored = [&]() -> Result<void> {
        const GitHeadState after = QOV_TRY(head(path));
        if (after.detached || after.branch != branch || after.oid != base) {
            return fail(ErrorCode::GitCommandFailed,
                        "checked composition evidence rollback did not restore the expected root HEAD");
        }
        return {};
    };
    QOV_TRY(scoped_support::validate_scoped_candidates(candidates, message));
    {
        // Rolled back already: the target is attached and stands at the parent (unborn without one).
        RepoPtr repo = QOV_TRY(open_repo(path));
        // The commit has to exist even when the rollback is already done, so a wrong id is refused
        // and not answered with success.
        QOV_TRY(parse_existing_commit(repo.get(), commit));
        const std::optional<git_oid> parent = QOV_TRY(parse_optional_commit(repo.get(), base));
        auto attached = scoped_support::scoped_attached_head_ref(repo.get());
        // Neither failure is reported here. It only means the rollback is not done yet, and the
        // full verification below decides whether it may go ahead.
        if (attached && *attached == target && scoped_support::validate_scoped_expected_head(repo.get(), target, parent)) {
            return restored();
        }
    }
    // A first pass without locks, so that a root that has moved on is refused before any lock file
    // is created.
    QOV_TRY(verify_qov_paths_commit(path, commit, base, candidates, message));
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid commit_oid = QOV_TRY(parse_existing_commit(repo.get(), commit));
    const std::optional<git_oid> parent = QOV_TRY(parse_optional_commit(repo.get(), base));
    // The verification accepts whichever branch HEAD is attached to, so the branch the caller
    // named has to be compared separately.
    if (QOV_TRY(scoped_support::scoped_attached_head_ref(repo.get())) != target) {
        return fail(recovery_support::recovery_drift("scoped evidence rollback requires the attached target branch"));
    }
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    if (git_transaction_lock_ref(transaction.get(), "HEAD") < 0 ||
        git_transaction_lock_ref(transaction.get(), target.c_str()) < 0) {
        return libgit2_failure();
    }
    if (QOV_TRY(scoped_support::scoped_attached_head_ref(repo.get())) != target) {
        return fail(recovery_support::recovery_drift("workspace root HEAD changed before scoped evidence rollback"));
    }
    // From here the checks repeat under the locks, because what was proved before them could have
    // changed until they were taken.
    QOV_TRY(scoped_support::validate_scoped_expected_head(repo.get(), target, commit_oid));
    QOV_TRY(verify_qov_paths_commit(path, commit, base, candidates, message));
    // With a parent the branch is set back to it. Without one the commit was the branch's first,
    // so the reference itself is removed; HEAD still names it and the branch is unborn again.
    const int moved = parent ? git_transaction_set_target(transaction.get(), target.c_str(), &*parent, nullptr,
                                                          "qov checked composition evidence rollback")
                             : git_transaction_remove(transaction.get(), target.c_str());
    // Covers both the queued change and its writing; if either fails, the error is returned and
    // the effect is not reported.
    if (moved < 0 || git_transaction_commit(transaction.get()) < 0) return libgit2_failure();
    transaction.reset();
    // Reported as soon as the branch has moved, before the final check. If the process dies in
    // between, a repeated rollback ends in the early return above.
    effect_done("git evidence rollback");
    return restored();
}

}  // namespace qov_core::git
