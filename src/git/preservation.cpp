/*
 * Saves work before a merge in two forms, a backup reference to a commit and a stash found again
 * by its message, and answers read-only questions about references, index and files. The free
 * functions in `preservation` do the work; the `Git2Repository` methods at the end forward to them
 * and add the filesystem, the kept stash decodings and the crash-point callbacks. The checked
 * variants compare the repository with values the caller persisted, write only on a match and read
 * the result back. Running one again after its effect is in place succeeds, as long as the rest
 * still matches.
 */
#include "git/preservation.hpp"

#include <git2.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/checkout_support.hpp"
#include "git/git2_handles.hpp"
#include "git/merge_support.hpp"
#include "git/preservation_image.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "git/stash_save.hpp"
#include "git/stash_support.hpp"
#include "model/error_code.hpp"

namespace qov_core::git::preservation {

namespace {

constexpr std::string_view target_label = "preservation target";

// The refusal of the checked create and stash steps when the repository disagrees with the
// persisted record. The plain functions and the checked deletion report a moved reference as
// MergeDrift instead, so callers can tell the two apart by code.
ModelError evidence_mismatch(std::string message) {
    return ModelError{ErrorCode::PreservationEvidenceMismatch, std::move(message)};
}

// Called first by each function here that creates or deletes a backup reference, before a
// repository is opened, so a name outside the backup namespace can't reach a write or a removal.
Result<void> check_backup_ref_name(std::string_view name) {
    if (!valid_backup_ref_name(name)) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("preservation ref must be a valid '{}<merge>/<target>/head' name", backup_ref_prefix));
    }
    return {};
}

// The target as the repository's exact full id; the commit itself need not exist.
Result<git_oid> parse_target(git_repository* repo, const std::string& text) {
    auto oid = preservation_root_index::parse_exact_oid(repo, text, target_label);
    if (!oid) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("invalid preservation target '{}': {}: {}", text, error_code_name(oid.error().code),
                                oid.error().message));
    }
    return *oid;
}

// Stricter than `parse_target`: the commit must exist too, because a reference is about to point
// at it or a stash is checked against it. The handle from `lookup_commit` is dropped at once; only
// its failure matters.
Result<git_oid> parse_commit(git_repository* repo, const std::string& text) {
    const git_oid oid = QOV_TRY(parse_target(repo, text));
    QOV_TRY(lookup_commit(repo, oid));
    return oid;
}

// Nothing when the reference does not exist.
Result<ReferencePtr> lookup_reference(git_repository* repo, const std::string& name) {
    // Only GIT_ENOTFOUND counts as absence. Any other negative code is a failure, so a read error
    // can't pass for a missing reference, which the deletion would take as its goal reached.
    // Callers must test the pointer before they use it.
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) return ReferencePtr{};
    if (rc < 0) return libgit2_failure();
    return ReferencePtr(raw);
}

// libgit2 gives a null target for a symbolic reference, so the error message needs a text for that
// case.
std::string rendered_target(const git_reference* reference) {
    const git_oid* target = git_reference_target(reference);
    return target != nullptr ? oid_hex(*target) : std::string("a symbolic ref");
}

// Looks at the direct target only: a symbolic reference doesn't match, even if it would resolve to
// `oid`.
bool points_at(const git_reference* reference, const git_oid& oid) {
    const git_oid* target = git_reference_target(reference);
    return target != nullptr && git_oid_equal(target, &oid);
}

// HEAD must be symbolic and name exactly `branch_ref`, and that branch must point directly at
// `commit`. A detached HEAD, another branch, a branch without commits and a branch that moved all
// get the same refusal; only a failed lookup gives another error.
Result<void> require_attached_head(git_repository* repo, const std::string& branch_ref, const git_oid& commit) {
    const auto lost = [] { return fail(evidence_mismatch("preservation action no longer has its persisted attached HEAD")); };
    const ReferencePtr head = QOV_TRY(lookup_reference(repo, "HEAD"));
    if (!head || git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC ||
        git_reference_symbolic_target(head.get()) != std::string_view(branch_ref)) {
        return lost();
    }
    const ReferencePtr branch = QOV_TRY(lookup_reference(repo, branch_ref));
    if (!branch || !points_at(branch.get(), commit)) return lost();
    return {};
}

// Reads the reference back from the repository instead of relying on the return code of the write.
// The checked creation also ends here when the reference existed already and nothing was written.
Result<void> verify_backup_ref(git_repository* repo, const std::string& name, const git_oid& commit) {
    const ReferencePtr written = QOV_TRY(lookup_reference(repo, name));
    if (!written || !points_at(written.get(), commit)) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("preservation ref '{}' failed post-creation verification", name));
    }
    return {};
}

// Untracked files count only when the stash would take them: with 3 untracked files and nothing
// staged or unstaged, the answer is true with `include_untracked` and false without it.
bool has_work(const GitStatus& status, bool include_untracked) {
    return status.staged > 0 || status.unstaged > 0 || (include_untracked && status.untracked > 0);
}

// Asks the same of a captured image. There is no `include_untracked` here because that choice is
// handed to the capture that makes the image.
bool shows_work(const GitPreimageDigest& image) { return image.staged || image.unstaged || image.untracked; }

std::uint32_t stash_flags(bool include_untracked) {
    return include_untracked ? GIT_STASH_INCLUDE_UNTRACKED : GIT_STASH_DEFAULT;
}

// Keeps the order and the `index` of the full list, so a returned entry still names its position
// there. Several matches are possible and are left for the caller to judge.
std::vector<GitStashEntry> stashes_of(const std::vector<GitStashEntry>& all, std::string_view message) {
    std::vector<GitStashEntry> found;
    for (const auto& entry : all) {
        if (preservation_image::canonical_stash_message(entry.message, message)) found.push_back(entry);
    }
    return found;
}

// Every entry of the index, grouped by path.
std::map<std::string, std::vector<const git_index_entry*>> entries_by_path(git_index* index) {
    // The pointers belong to the index and hold only while it is open and unchanged. Each path
    // maps to a list because a conflicted path has up to three entries, one for each stage.
    std::map<std::string, std::vector<const git_index_entry*>> grouped;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        grouped[entry->path].push_back(entry);
    }
    return grouped;
}

// The `std::get` relies on `present_fact` answering with the `Present` alternative; any other
// would throw instead of returning an error.
Result<git_oid> blob_id(git_repository* repo, const GitCandidateFile& file) {
    const GitRootManagedIndexFact fact = QOV_TRY(preservation_root_index::present_fact(repo, file));
    return object_id_in_repo(repo, std::get<GitRootManagedIndexFact::Present>(fact.fact).object_id);
}

// Whether each candidate is its path's only entry, stage 0, mode 100644 and its blob, with no
// entry flags when `strict`, and no absent path has an entry.
Result<bool> index_holds(git_repository* repo, git_index* index, const std::vector<GitCandidateFile>& candidates,
                         const std::vector<std::string>& absent, bool strict) {
    const auto grouped = entries_by_path(index);
    for (const auto& candidate : candidates) {
        const auto found = grouped.find(candidate.path);
        // A path conflicted in stages 1, 2 and 3 has three entries and fails here. One left with a
        // single entry at stage 2 gets past this test and fails the stage test below.
        if (found == grouped.end() || found->second.size() != 1) return false;
        const git_index_entry* entry = found->second.front();
        if (git_index_entry_stage(entry) != 0 || entry->mode != 0100644) return false;
        // The first flag is Git's assume-unchanged bit; the extended ones include skip-worktree
        // and intent-to-add. They change how Git compares an entry with the worktree, so a strict
        // match refuses them even when mode and blob are right.
        if (strict && ((entry->flags & (GIT_INDEX_ENTRY_VALID | GIT_INDEX_ENTRY_EXTENDED)) != 0 ||
                       entry->flags_extended != 0)) {
            return false;
        }
        const git_oid expected = QOV_TRY(blob_id(repo, candidate));
        if (!git_oid_equal(&entry->id, &expected)) return false;
    }
    // Any entry counts against an absent path, whatever its stage: a path that is only in conflict
    // isn't absent.
    for (const auto& path : absent) {
        if (grouped.contains(path)) return false;
    }
    return true;
}

// The forced read drops what libgit2 holds in memory and loads the index file again, so a change
// made by another process is seen.
Result<IndexPtr> fresh_index(git_repository* repo) {
    IndexPtr index = QOV_TRY(open_index(repo));
    if (git_index_read(index.get(), true) < 0) return libgit2_failure();
    return index;
}

}  // namespace

bool valid_backup_ref_name(std::string_view name) {
    // The length test keeps prefix and suffix from sharing characters. With prefix `a/` and suffix
    // `/b`, the name `a/b` passes both of the other tests, but it has 3 characters where 4 are
    // needed, so it is refused.
    if (name.size() < backup_ref_prefix.size() + backup_ref_suffix.size() || !name.starts_with(backup_ref_prefix) ||
        !name.ends_with(backup_ref_suffix)) {
        return false;
    }
    int valid = 0;
    const std::string text(name);
    // The copy above gives libgit2 the terminated string it needs, which a `string_view` doesn't
    // promise. A failed call and an answer of 0 both count as not valid.
    return git_reference_name_is_valid(&valid, text.c_str()) == 0 && valid == 1;
}

// This text is the key by which a later run finds the stash of an earlier one, so a change of
// wording would cut off stashes already saved. The id `42` gives `qov:stash_42: merge
// preservation`.
std::string stash_message(std::string_view preservation_id) {
    return fmt::format("qov:stash_{}: merge preservation", preservation_id);
}

// ------------------------------------------------------------------ backup references

Result<void> create_backup_ref(const std::filesystem::path& path, const std::string& name, const std::string& target) {
    QOV_TRY(check_backup_ref_name(name));
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid oid = QOV_TRY(parse_commit(repo.get(), target));
    const ReferencePtr existing = QOV_TRY(lookup_reference(repo.get(), name));
    if (existing) {
        // An earlier call got this far, so a repeated one succeeds without writing. A reference
        // that points elsewhere may be the only hold on other work and is left as it is.
        if (points_at(existing.get(), oid)) return {};
        return fail(ErrorCode::MergeDrift, fmt::format("preservation ref '{}' points to '{}' instead of '{}'", name,
                                                       rendered_target(existing.get()), target));
    }
    git_reference* raw = nullptr;
    // The 0 means no force: if another process creates the name after the lookup above, this call
    // fails instead of overwriting it.
    if (git_reference_create(&raw, repo.get(), name.c_str(), &oid, 0, std::string(reflog_message).c_str()) < 0) {
        return libgit2_failure();
    }
    ReferencePtr created(raw);
    return verify_backup_ref(repo.get(), name, oid);
}

// The order matters: leftover locks are settled, the locks are taken, HEAD and the branch are
// checked under them, and only then is the reference written. `locked` runs right before the write
// with the locks held, `written` right after the commit; neither runs when the reference is
// already there.
Result<void> create_backup_ref_checked(const std::filesystem::path& path, const std::string& branch,
                                       const std::string& persisted_head, const std::string& name,
                                       const std::string& target, const Written& written, const Written& locked) {
    QOV_TRY(check_backup_ref_name(name));
    // The backup has to save the very commit the branch was recorded at. The two are compared as
    // text, before the repository is opened or either is parsed as an id.
    if (persisted_head != target) {
        return fail(evidence_mismatch("backup-ref target differs from its persisted attached HEAD"));
    }
    const std::string branch_ref = branch_reference(branch);
    int valid = 0;
    // Checked here so that a bad branch name is reported as an invalid request and not as a
    // libgit2 failure from the lookups and locks below.
    if (git_reference_name_is_valid(&valid, branch_ref.c_str()) < 0 || valid != 1) {
        return fail(ErrorCode::InvalidRequest, fmt::format("invalid preservation branch '{}'", branch));
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid oid = QOV_TRY(parse_commit(repo.get(), target));
    // A run killed while it held its locks leaves lock files behind, and
    // `git_transaction_lock_ref` would fail on them. Only the backup reference is passed a target,
    // `oid`, since it is the only one this step writes; HEAD and the branch are just locked.
    QOV_TRY(settle_own_ref_lock(repo.get(), "HEAD", {}));
    QOV_TRY(settle_own_ref_lock(repo.get(), branch_ref, {}));
    QOV_TRY(settle_own_ref_lock(repo.get(), name, {oid}));

    // HEAD and the branch stay locked while they are checked, so the reference is written only
    // for the checkout the record persisted. The transaction releases its locks when freed.
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    if (git_transaction_lock_ref(transaction.get(), "HEAD") < 0 ||
        git_transaction_lock_ref(transaction.get(), branch_ref.c_str()) < 0 ||
        git_transaction_lock_ref(transaction.get(), name.c_str()) < 0) {
        return libgit2_failure();
    }
    QOV_TRY(require_attached_head(repo.get(), branch_ref, oid));
    // Looked up with the lock held, so nobody who respects the lock can create or move the
    // reference between this answer and the write.
    const ReferencePtr existing = QOV_TRY(lookup_reference(repo.get(), name));
    if (existing) {
        // A record that names this commit and a reference that holds another can't both be right,
        // so nothing is overwritten. A match skips the write and goes on to the common check at
        // the end.
        if (!points_at(existing.get(), oid)) {
            return fail(evidence_mismatch(fmt::format("preservation ref '{}' points to '{}' instead of persisted target '{}'",
                                                      name, rendered_target(existing.get()), target)));
        }
    } else {
        if (locked) locked();
        // The null signature makes libgit2 take the reflog identity from the configuration.
        // Setting the target only queues the change; the commit writes it.
        if (git_transaction_set_target(transaction.get(), name.c_str(), &oid, nullptr,
                                       std::string(reflog_message).c_str()) < 0 ||
            git_transaction_commit(transaction.get()) < 0) {
            return libgit2_failure();
        }
        if (written) written();
    }
    // Gives up the locks still held, those of HEAD and the branch among them, before the
    // read-back.
    transaction.reset();
    return verify_backup_ref(repo.get(), name, oid);
}

// The reference is removed only while it points at `recorded`. It is compared once without a lock,
// to refuse early, and once under the lock, which is the comparison that counts. `locked` runs
// between taking the lock and that second look, `deleted` between the commit and the final
// read-back; neither runs when the reference was already gone.
Result<void> delete_backup_ref_checked(const std::filesystem::path& path, const std::string& name,
                                       const std::string& recorded, const Written& deleted, const Written& locked) {
    QOV_TRY(check_backup_ref_name(name));
    RepoPtr repo = QOV_TRY(open_repo(path));
    // A deletion killed after the reference went leaves its lock, and one killed before it leaves
    // the lock and the reference: either is this step's own.
    QOV_TRY(settle_own_ref_lock(repo.get(), name, {}));
    // A ref already gone is the goal reached, whatever the record says it pointed to: a record of
    // another object format than the repository's can still be collected.
    const ReferencePtr existing = QOV_TRY(lookup_reference(repo.get(), name));
    if (!existing) return {};
    // Uses `parse_target` and not `parse_commit`, since only ids are compared and the commit
    // needn't be loaded.
    const git_oid oid = QOV_TRY(parse_target(repo.get(), recorded));
    if (!points_at(existing.get(), oid)) {
        return fail(ErrorCode::MergeDrift,
                    fmt::format("preservation ref '{}' no longer points to recorded commit '{}'", name, recorded));
    }
    git_transaction* transaction_raw = nullptr;
    if (git_transaction_new(&transaction_raw, repo.get()) < 0) return libgit2_failure();
    TransactionPtr transaction(transaction_raw);
    if (git_transaction_lock_ref(transaction.get(), name.c_str()) < 0) return libgit2_failure();
    if (locked) locked();
    // Checked again under the lock: the reference is removed only as the record names it.
    const ReferencePtr locked_ref = QOV_TRY(lookup_reference(repo.get(), name));
    // Unlike the first lookup, a reference missing here is drift and not success: it was there a
    // moment ago, so something else removed it.
    if (!locked_ref || !points_at(locked_ref.get(), oid)) {
        return fail(ErrorCode::MergeDrift,
                    fmt::format("preservation ref '{}' no longer points to recorded commit '{}'", name, recorded));
    }
    if (git_transaction_remove(transaction.get(), name.c_str()) < 0 || git_transaction_commit(transaction.get()) < 0) {
        return libgit2_failure();
    }
    transaction.reset();
    if (deleted) deleted();
    // The lookup covers packed references as well as loose ones, so a name that survives in either
    // place is reported as an error.
    const ReferencePtr again = QOV_TRY(lookup_reference(repo.get(), name));
    if (again) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("preservation ref '{}' still exists after deletion", name));
    }
    return {};
}

// Takes any reference name, not just backup ones, and follows no symbolic reference. Missing gives
// the default observation, symbolic gives NotDirect with an empty id, and direct gives the full
// hex id.
Result<GitDirectRefObservation> observe_direct_ref(const std::filesystem::path& path, const std::string& name) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const ReferencePtr reference = QOV_TRY(lookup_reference(repo.get(), name));
    if (!reference) return GitDirectRefObservation{};
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) return GitDirectRefObservation{GitDirectRefObservation::Kind::NotDirect, {}};
    return GitDirectRefObservation{GitDirectRefObservation::Kind::Direct, oid_hex(*target)};
}

// ------------------------------------------------------------------ preservation stashes

Result<GitStashEntry> stash_for_merge_preservation(const std::filesystem::path& path,
                                                   const std::string& preservation_id, bool include_untracked,
                                                   const Written& saved) {
    QOV_TRY(check_preservation_id(preservation_id));
    const std::string message = stash_message(preservation_id);
    RepoPtr repo = QOV_TRY(open_repo(path));
    const GitStatus status = QOV_TRY(read_status(repo.get(), false));
    // Unresolved entries can't be written as a tree, which a stash needs for its index part. A
    // merge or similar operation under way is refused as well, even when its index has no
    // conflicts.
    if (status.conflicted > 0 || QOV_TRY(native_state(repo.get())) != GitRepositoryState::Clean) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    "merge preservation requires a clean integration state and an index without unresolved entries");
    }
    // Looked for before the work is judged: after a finished run the checkout has no work left,
    // and the test for eligible work below would refuse the repeated call.
    const auto existing = stashes_of(QOV_TRY(stash_entries(repo.get())), message);
    // The message alone can't tell which of several stashes holds the work, so none is picked.
    if (existing.size() > 1) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("multiple native stashes use preservation id 'stash_{}'", preservation_id));
    }
    if (existing.size() == 1) {
        const bool dirty = status.staged + status.unstaged + status.untracked + status.conflicted > 0;
        if (dirty) {
            return fail(ErrorCode::MergeDrift,
                        fmt::format("repository contains new work after preservation stash '{}'", existing.front().oid));
        }
        // Returns the message as built here and not the entry's stored text, so the first call and
        // a repeated one give the same value.
        return GitStashEntry{existing.front().index, existing.front().oid, message};
    }
    if (!has_work(status, include_untracked)) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    "repository has no eligible staged, unstaged, or untracked work to preserve");
    }
    const SignaturePtr stasher = QOV_TRY(merge_support::merge_signature(repo.get()));
    git_oid stashed;
    if (stash_save(&stashed, repo.get(), stasher.get(), message.c_str(), stash_flags(include_untracked)) < 0) {
        return libgit2_failure();
    }
    if (saved) saved();
    const std::string saved_hex = oid_hex(stashed);
    // The list is read again to confirm the new stash and to learn its index. The match is by id
    // because another entry may bear the same message.
    for (const auto& entry : stashes_of(QOV_TRY(stash_entries(repo.get())), message)) {
        if (entry.oid == saved_hex) return GitStashEntry{entry.index, entry.oid, message};
    }
    return fail(ErrorCode::StashIncomplete, fmt::format("preservation stash '{}' was not verified after creation", saved_hex));
}

// Tells whether the checkout is what a stash leaves when it is killed during its own reset, with
// the work already in the stash commit but the files only partly put back. With `finish` false it
// only answers; with true it also completes that reset. False means the state doesn't fit, and
// errors are kept for failed reads and writes.
Result<bool> stash_reset_stopped(git_repository* repo, const std::string& stash_hex, bool finish) {
    const git_oid stash_oid = QOV_TRY(parse_commit(repo, stash_hex));
    CommitPtr stash = QOV_TRY(lookup_commit(repo, stash_oid));
    const unsigned parents = git_commit_parentcount(stash.get());
    // A stash commit has the base commit as first parent and a commit of the index as second; a
    // third, when there is one, holds the untracked files. With fewer than two it can't be a
    // stash.
    if (parents < 2) return false;
    const GitHeadState head = QOV_TRY(repo_head(repo));
    // The reset goes back to the commit the stash was made on, so a HEAD on another commit can't
    // belong to it. A detached HEAD or one without a commit is turned down too.
    if (head.detached || !head.oid || *head.oid != oid_hex(*git_commit_parent_id(stash.get(), 0))) return false;
    // The base tree is where the reset was heading; the trees read after it are the states it
    // started from, for the worktree and the index.
    TreePtr to = QOV_TRY(commit_tree(repo, *git_commit_parent_id(stash.get(), 0)));
    TreePtr worktree = QOV_TRY(commit_tree(repo, stash_oid));
    TreePtr index = QOV_TRY(commit_tree(repo, *git_commit_parent_id(stash.get(), 1)));
    // Declared outside the `if` because `worktree_from` holds plain pointers, and the tree must
    // stay alive until `stash_reset_part_way` has used them.
    TreePtr untracked_tree;
    std::vector<const git_tree*> worktree_from{worktree.get()};
    if (parents > 2) {
        untracked_tree = QOV_TRY(commit_tree(repo, *git_commit_parent_id(stash.get(), 2)));
        worktree_from.push_back(untracked_tree.get());
    }
    std::vector<std::string> untracked;
    if (!QOV_TRY(stash_reset_part_way(repo, to.get(), {index.get()}, worktree_from, &untracked))) return false;
    if (!finish) return true;
    // The stash holds every one of these files, which its reset would have removed.
    const std::filesystem::path workdir = git_repository_workdir(repo);
    for (const std::string& path : untracked) {
        // A file already gone counts as removed, so finishing can itself be interrupted and run
        // again. Any other failure stops before the tracked files are touched.
        if (::unlink((workdir / path).c_str()) != 0 && errno != ENOENT) {
            return fail(io_error(fmt::format("{}: {}", (workdir / path).native(), std::strerror(errno))));
        }
    }
    QOV_TRY(finish_checkout(repo, to.get()));
    return true;
}

// The live image, captured on a spare thread while `beside()` reads on this one, where the file
// system is the native one; any other (a test's wrapper) sees `beside()` and then the capture, one
// read after another. Both only read the repository: the caller takes what `beside()` found before
// the capture's answer, so the first refusal is the one the reads in the step's order meet.
Result<GitPreimageDigest> capture_beside(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                         bool include_untracked, const std::function<void()>& beside) {
    // Empty until the capture fills it. The dereference at the end relies on `share_runs_beside`
    // coming back only when the capture is done, and the lambdas use locals by reference for the
    // same reason.
    std::optional<Result<GitPreimageDigest>> image;
    const auto capture = [&](std::size_t, std::size_t) {
        image.emplace(preservation_image::capture(fs, path, include_untracked));
    };
    if (filesystem::native::is_native(fs)) {
        // Two bounds describe one run, from 0 to 1. The capture ignores the numbers it is handed,
        // as there is nothing to split.
        const std::size_t one_run[] = {0, 1};
        share_runs_beside(one_run, 1, capture, beside);
    } else {
        beside();
        capture(0, 1);
    }
    return std::move(*image);
}

// Decides between two cases by the stashes already decoded for this id. With none, the checkout
// must still match the persisted digest, is checked again right before the write, and is then
// stashed. With one that matches, the earlier result is returned, after an interrupted reset has
// been finished. `saved` runs only when this call wrote the stash itself.
Result<GitStashEntry> stash_for_merge_preservation_checked(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& path,
                                                           const std::string& preservation_id,
                                                           const std::string& branch,
                                                           const std::string& persisted_head,
                                                           const std::string& persisted_digest,
                                                           bool include_untracked, const Written& saved,
                                                           preservation_image::DecodedStashes* decoded_stashes) {
    QOV_TRY(check_preservation_id(preservation_id));
    const std::string branch_ref = branch_reference(branch);
    // Kept outside the block because the same id is compared with HEAD again right before the
    // write, through the second handle.
    git_oid head;
    {
        RepoPtr repo = QOV_TRY(open_repo(path));
        head = QOV_TRY(parse_commit(repo.get(), persisted_head));
        QOV_TRY(require_attached_head(repo.get(), branch_ref, head));
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    if (QOV_TRY(native_state(repo.get())) != GitRepositoryState::Clean) {
        return fail(evidence_mismatch("preservation stash no longer has a clean native Git state"));
    }
    const std::string message = stash_message(preservation_id);
    // The status listing, the stash list and its decoding are read while the live image is
    // captured beside them; each stops where its answer would refuse.
    std::optional<Result<GitStatus>> listed;
    // Optional because the reads below may stop early and leave the later ones empty.
    std::optional<Result<std::vector<GitStashEntry>>> listed_stashes;
    std::optional<Result<std::vector<GitPreservationStashEvidence>>> decoded_stashes_read;
    // Results are stored, not returned, because an error can't leave the enclosing function from
    // inside the lambda. With 2 conflicted paths only `listed` gets filled.
    auto captured = capture_beside(fs, path, include_untracked, [&] {
        listed.emplace(read_status(repo.get(), false));
        if (!*listed || (*listed)->conflicted > 0) return;
        listed_stashes.emplace(stash_entries(repo.get()));
        if (!*listed_stashes) return;
        decoded_stashes_read.emplace(preservation_image::decode_stashes(path, preservation_id, decoded_stashes));
    });
    // These have to be unpacked in the order they were filled. In the case of conflicts the next
    // line returns before `listed_stashes`, still empty, is dereferenced; moving a later one up
    // would break that. The capture comes last for the same reason of order, though it is always
    // filled.
    const GitStatus status = QOV_TRY(std::move(*listed));
    if (status.conflicted > 0) return fail(evidence_mismatch("preservation stash has unresolved index entries"));

    const auto snapshot = QOV_TRY(std::move(*listed_stashes));
    const auto decoded = QOV_TRY(std::move(*decoded_stashes_read));
    const GitPreimageDigest live = QOV_TRY(std::move(captured));
    // The message alone isn't proof: base commit and digest must agree too, so a stash with the
    // right id made from other work or on another commit is refused.
    const auto is_ours = [&](const GitPreservationStashEvidence& stash) {
        return stash.message == message && stash.base_oid == persisted_head && stash.preimage.digest == persisted_digest;
    };

    if (!decoded.empty()) {
        // The step ran before and its stash is in place: answer with it and write nothing. Killed
        // inside the stash's own reset, the step left its work in the stash and the checkout part
        // way back, which is finished first.
        bool clean = !shows_work(live);
        // `stash_reset_stopped` is called with `finish` true and changes the checkout, so it
        // stands last in the condition and is reached only for a single matching stash with work
        // still showing.
        if (decoded.size() == 1 && is_ours(decoded.front()) && !clean &&
            QOV_TRY(stash_reset_stopped(repo.get(), decoded.front().stash_oid, true))) {
            // Captured anew because `live` describes the checkout from before the reset was
            // finished. If work still shows, it isn't from that reset, and the refusal below
            // follows.
            clean = !shows_work(QOV_TRY(preservation_image::capture(fs, path, include_untracked)));
        }
        if (decoded.size() == 1 && is_ours(decoded.front()) && clean) {
            // The list read earlier supplies the index to return. If it has no entry with this id,
            // the loop ends and the step is refused.
            for (const auto& entry : snapshot) {
                if (entry.oid == decoded.front().stash_oid) return GitStashEntry{entry.index, entry.oid, message};
            }
        }
        return fail(evidence_mismatch("native preservation stash is missing, duplicated, or disagrees with the persisted action"));
    }
    if (!has_work(status, include_untracked)) {
        return fail(evidence_mismatch("repository has no eligible work matching the persisted stash action"));
    }
    // A matching digest isn't enough. An image that shows no work is refused too, even if the
    // persisted digest describes just such an image, as there would be nothing to stash.
    if (live.digest != persisted_digest || !shows_work(live)) {
        return fail(evidence_mismatch("preservation checkout no longer matches the persisted stash preimage"));
    }

    // Everything again right before the write: another process may have moved the checkout or
    // the stash list since the observations above.
    const SignaturePtr stasher = QOV_TRY(merge_support::merge_signature(repo.get()));
    // Same test as at the start, with the same `head`. The signature is made beforehand, so a
    // failure to get one shows up before these last reads.
    QOV_TRY(require_attached_head(repo.get(), branch_ref, head));
    const auto changed = [] {
        return fail(evidence_mismatch("preservation checkout or stash set changed at the native mutation boundary"));
    };
    if (QOV_TRY(native_state(repo.get())) != GitRepositoryState::Clean) return changed();
    // Compares the whole list and not just this id's entries: a stash pushed or dropped by someone
    // else shifts the positions and counts as a change.
    if (QOV_TRY(stash_entries(repo.get())) != snapshot) return changed();
    // The earlier decoding was empty or this point wouldn't be reached, so any stash found now is
    // new.
    if (!QOV_TRY(preservation_image::decode_stashes(path, preservation_id, decoded_stashes)).empty()) return changed();
    // The digest is compared with the persisted one and not with `live`; the two were equal above,
    // so this also catches an edit made since then.
    if (QOV_TRY(preservation_image::capture(fs, path, include_untracked)).digest != persisted_digest) return changed();

    git_oid stashed;
    if (stash_save(&stashed, repo.get(), stasher.get(), message.c_str(), stash_flags(include_untracked)) < 0) {
        return libgit2_failure();
    }
    if (saved) saved();
    const std::string saved_hex = oid_hex(stashed);
    // The new stash's decoding is kept for the observations that ask for it next; the checkout
    // it left is captured beside it.
    std::optional<Result<std::vector<GitPreservationStashEvidence>>> decoded_after;
    // Both reads follow the save and none of the answers from before it is used again, since the
    // stash has changed list and checkout alike.
    auto captured_after = capture_beside(fs, path, include_untracked, [&] {
        decoded_after.emplace(preservation_image::decode_stashes(path, preservation_id, decoded_stashes));
    });
    const auto after = QOV_TRY(std::move(*decoded_after));
    const GitPreimageDigest left = QOV_TRY(std::move(captured_after));
    // All must hold: one stash for this id, it is the one just saved, its message, base and digest
    // fit the record, and the checkout shows no work. The last part catches a stash that was
    // written while its reset left changes behind. The stash isn't dropped on refusal, so the work
    // stays in it.
    if (after.size() != 1 || after.front().stash_oid != saved_hex || !is_ours(after.front()) || shows_work(left)) {
        return fail(evidence_mismatch("preservation stash failed exact post-mutation verification"));
    }
    // A new stash goes on top of the list, hence index 0.
    return GitStashEntry{0, saved_hex, message};
}

// ------------------------------------------------------------------ observations

Result<bool> checkout_matches_commit(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                     const std::string& branch, const std::string& commit) {
    const RepositoryReuse reuse;
    RepoPtr repo = QOV_TRY(open_repo(path));
    // A difference gives false; errors are left for reads that fail. The short tests on state,
    // HEAD and branch come first, and the comparison of the whole checkout runs only when they
    // pass.
    if (QOV_TRY(native_state(repo.get())) != GitRepositoryState::Clean) return false;
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    // A branch without commits has no `oid`, which compares unequal to any commit and so gives
    // false.
    if (head.detached || head.branch != branch || head.oid != commit) return false;
    const ReferencePtr reference = QOV_TRY(lookup_reference(repo.get(), branch_reference(branch)));
    if (!reference) return false;
    ReferencePtr resolved;
    {
        // Resolving follows a symbolic branch reference to a direct one, so the target read below
        // isn't null. A branch that leads nowhere gives false and not an error.
        git_reference* raw = nullptr;
        if (git_reference_resolve(&raw, reference.get()) < 0) return false;
        resolved.reset(raw);
    }
    if (oid_hex(*git_reference_target(resolved.get())) != commit) return false;
    // The empty list excepts no path from the comparison.
    return preservation_image::checkout_matches_commit_except(fs, path, commit, {});
}

Result<bool> index_matches_candidate_files(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                           const std::vector<GitCandidateFile>& candidates,
                                           const std::vector<std::string>& absent) {
    // Index and files on disk must both agree with the candidates. The index is tested first and
    // without `strict`, so entry flags such as assume-unchanged don't matter here.
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(fresh_index(repo.get()));
    if (!QOV_TRY(index_holds(repo.get(), index.get(), candidates, absent, false))) return false;
    for (const auto& candidate : candidates) {
        const std::filesystem::path full = path / candidate.path;
        const auto metadata = fs.metadata(full);
        if (!metadata) {
            // A missing file is a plain mismatch. With any other failure, such as denied access,
            // nothing is known about the file, so it can't be answered with false.
            if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return false;
            return fail(io_error(metadata.error().text()));
        }
        // An executable file would be mode 100755 in Git, which disagrees with the 100644 the
        // index was just found to hold.
        if (metadata->kind != filesystem::FsKind::File || metadata->executable) return false;
        auto file = fs.open_file(full);
        if (!file) return fail(io_error(file.error().text()));
        const auto content = fs.read_all(*file);
        if (!content) return fail(io_error(content.error().text()));
        if (*content != candidate.contents) return false;
    }
    for (const auto& absent_path : absent) {
        // The reverse of the loop above: here metadata that can be read is the mismatch, whatever
        // kind of thing is there, and NotFound is what is wanted.
        const auto metadata = fs.metadata(path / absent_path);
        if (metadata) return false;
        if (metadata.error().kind != filesystem::IoErrorKind::NotFound) return fail(io_error(metadata.error().text()));
    }
    return true;
}

// Looks at the index alone, so files on disk may differ and the answer still be true. In return it
// is stricter about entries: one marked assume-unchanged passes `index_matches_candidate_files`
// and fails here.
Result<bool> index_entries_match_candidate_files(const std::filesystem::path& path,
                                                 const std::vector<GitCandidateFile>& candidates,
                                                 const std::vector<std::string>& absent) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(fresh_index(repo.get()));
    return index_holds(repo.get(), index.get(), candidates, absent, true);
}

}  // namespace qov_core::git::preservation

namespace qov_core::git {

Result<void> Git2Repository::create_backup_ref(const Path& path, const std::string& name,
                                               const std::string& target) const {
    return preservation::create_backup_ref(path, name, target);
}

// The callbacks capture `this` and run only during the call. Their two labels let a test stop
// either with the locks held and nothing written, or right after the reference is written.
Result<void> Git2Repository::create_backup_ref_checked(const Path& path, const std::string& branch,
                                                       const std::string& persisted_head, const std::string& name,
                                                       const std::string& target) const {
    return preservation::create_backup_ref_checked(path, branch, persisted_head, name, target,
                                                   [this] { effect_done("git backup ref create"); },
                                                   [this] { effect_done("git backup ref create lock"); });
}

Result<void> Git2Repository::delete_backup_ref_checked(const Path& path, const std::string& name,
                                                       const std::string& recorded) const {
    return preservation::delete_backup_ref_checked(path, name, recorded,
                                                   [this] { effect_done("git backup ref delete"); },
                                                   [this] { effect_done("git backup ref delete lock"); });
}

// Only asks and changes no file, as `finish` is false. While a merge or similar is under way it
// answers false before the stash id is even parsed, so a bad id is an error only in a clean state.
Result<bool> Git2Repository::stash_stopped_part_way(const Path& path, const std::string& stash) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    if (QOV_TRY(native_state(repo.get())) != GitRepositoryState::Clean) return false;
    return preservation::stash_reset_stopped(repo.get(), stash, false);
}

// Uses the same label as the checked variant, since both mark the same effect.
Result<GitStashEntry> Git2Repository::stash_for_merge_preservation(const Path& path, const std::string& id,
                                                                   bool include_untracked) const {
    return preservation::stash_for_merge_preservation(path, id, include_untracked,
                                                      [this] { effect_done("git preservation stash"); });
}

// The pointer from `decoded_stashes_` is lent for the call and stays owned by this object.
// Decodings kept there carry over from one call to the next.
Result<GitStashEntry> Git2Repository::stash_for_merge_preservation_checked(const Path& path, const std::string& id,
                                                                           const std::string& branch,
                                                                           const std::string& persisted_head,
                                                                           const std::string& persisted_digest,
                                                                           bool include_untracked) const {
    return preservation::stash_for_merge_preservation_checked(*fs_, path, id, branch, persisted_head,
                                                              persisted_digest, include_untracked,
                                                              [this] { effect_done("git preservation stash"); },
                                                              decoded_stashes_.get());
}

Result<GitDirectRefObservation> Git2Repository::observe_direct_ref(const Path& path, const std::string& name) const {
    return preservation::observe_direct_ref(path, name);
}

// Goes through `fs_`, so files are read by the filesystem this object was given, a test's wrapper
// included.
Result<bool> Git2Repository::checkout_matches_commit(const Path& path, const std::string& branch,
                                                     const std::string& commit) const {
    return preservation::checkout_matches_commit(*fs_, path, branch, commit);
}

Result<bool> Git2Repository::index_matches_candidate_files(const Path& path,
                                                           const std::vector<GitCandidateFile>& candidates,
                                                           const Strings& absent_paths) const {
    return preservation::index_matches_candidate_files(*fs_, path, candidates, absent_paths);
}

// Needs no filesystem, unlike the method above, because the worktree isn't looked at.
Result<bool> Git2Repository::index_entries_match_candidate_files(const Path& path,
                                                                 const std::vector<GitCandidateFile>& candidates,
                                                                 const Strings& absent_paths) const {
    return preservation::index_entries_match_candidate_files(path, candidates, absent_paths);
}

}  // namespace qov_core::git
