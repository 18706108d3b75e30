/*
 * Judges whether a repository still stands where an expected merge left it, so that the merge can
 * be aborted, put back or concluded. The yardstick is the same merge redone in memory from the two
 * commit ids: its conflict paths and its index are compared with the live index and worktree. The
 * checks build on one another, from the native merge state through the index to the prepared
 * resolution, and a mismatch is returned as an error. put_back_cut_short_merge is what rewrites
 * the worktree, index and merge state, and it relies on conflict_merge_cut_short having answered
 * true first. A separate pair of overloads refuses checkouts that would pass through a configured
 * foreign filter.
 */
#include "git/recovery_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "git/checkout_support.hpp"
#include "git/merge_support.hpp"
#include "git/native_merge.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"
#include "git/worktree_scan.hpp"

namespace qov_core::git::recovery_support {

namespace {

// Opens a handle of its own from the path, so the status does not depend on what the caller's
// handle has loaded.
Result<GitStatus> status_of(const std::filesystem::path& path) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return read_status(repo.get(), false);
}

Result<std::string_view> state_name(git_repository* repo) {
    return repository_state_name(QOV_TRY(native_state(repo)));
}

// The forced read drops what this handle holds in memory and loads the index file again, so a
// change made by another process is seen.
Result<IndexPtr> live_index(git_repository* repo) {
    IndexPtr index = QOV_TRY(open_index(repo));
    if (git_index_read(index.get(), 1) < 0) return libgit2_failure();
    return index;
}

// Whether a configuration has an entry of that name, whatever its value (an empty one too).
Result<bool> has_config_entry(git_config* config, const std::string& name) {
    git_config_entry* raw = nullptr;
    // Only the entry's presence counts, so its value is not read; the entry belongs to the caller
    // and has to be freed.
    const int rc = git_config_get_entry(&raw, config, name.c_str());
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) return libgit2_failure();
    git_config_entry_free(raw);
    return true;
}

// Names the file and the filter so that the user can find the setting. It is also used with a
// placeholder when the filter name cannot be printed.
ModelError foreign_filter_refusal(std::string_view path, std::string_view filter) {
    return ModelError(ErrorCode::DirtyMember,
                      fmt::format("recovery checkout would rewrite '{}' through configured foreign filter '{}' "
                                  "(filter.{}.clean/process); refusing before any ref or worktree mutation",
                                  path, filter, filter));
}

}  // namespace

// Gives a repository that moved away from the expected state its own code, MergeDrift, distinct
// from dirty files and failed library calls.
ModelError recovery_drift(std::string message) { return ModelError(ErrorCode::MergeDrift, std::move(message)); }

// An unborn branch fails at the first call as a library error. A detached HEAD does resolve, but
// to a reference that is not a branch, and is reported as drift.
Result<std::string> attached_head_ref(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return libgit2_failure();
    ReferencePtr head(raw);
    if (!git_reference_is_branch(head.get())) return fail(recovery_drift("merge recovery requires an attached local branch"));
    const char* name = git_reference_name(head.get());
    if (!name || !is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "HEAD reference name is not UTF-8");
    return std::string(name);
}

// Checks the integration state first, then the branch, then the files, so an unfinished merge is
// reported as such rather than as a dirty worktree.
Result<void> ensure_clean_recovery_state(const std::filesystem::path& path, git_repository* repo,
                                         const std::string& branch) {
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE) {
        return fail(recovery_drift(fmt::format("rollback found integration state {}", QOV_TRY(state_name(repo)))));
    }
    const GitHeadState head = QOV_TRY(repo_head(repo));
    if (head.detached || !head.branch || *head.branch != branch) {
        return fail(recovery_drift(fmt::format("rollback target is not the attached branch '{}'", branch)));
    }
    if (status_dirty_outside_checked_artifact_private(QOV_TRY(status_of(path)))) {
        return fail(ErrorCode::DirtyMember, "rollback requires a clean index and worktree");
    }
    return {};
}

Result<void> verify_restored_merge_state(const std::filesystem::path& path, const git_oid& pre_merge_commit) {
    // Declared outside the block so that it survives the repository handle, which is closed before
    // the verification below starts from the path.
    GitHeadState head;
    {
        RepoPtr repo = QOV_TRY(open_repo(path));
        head = QOV_TRY(repo_head(repo.get()));
    }
    if (head.detached || !head.branch) {
        return fail(recovery_drift("repository is detached after restoring the pre-merge state"));
    }
    // The branch name comes from HEAD itself, so this call cannot notice that a different branch
    // is attached; a caller that cares must check that separately.
    return verify_merge_result(path, *head.branch, oid_hex(pre_merge_commit));
}

// Redoes the merge with default options into an index in memory, leaving the repository's own
// index and worktree untouched. Both results come from one merge, so the paths and the index
// agree.
Result<std::pair<ConflictPathSet, IndexPtr>> expected_conflicts_and_index(git_repository* repo, const git_oid& ours,
                                                                          const git_oid& theirs) {
    CommitPtr our_commit = QOV_TRY(lookup_commit(repo, ours));
    CommitPtr their_commit = QOV_TRY(lookup_commit(repo, theirs));
    git_index* raw = nullptr;
    if (git_merge_commits(&raw, repo, our_commit.get(), their_commit.get(), nullptr) < 0) return libgit2_failure();
    IndexPtr merged(raw);
    ConflictPathSet conflicts;
    if (git_index_has_conflicts(merged.get())) {
        git_index_conflict_iterator* it_raw = nullptr;
        if (git_index_conflict_iterator_new(&it_raw, merged.get()) < 0) return libgit2_failure();
        ConflictIteratorPtr it(it_raw);
        for (;;) {
            const git_index_entry* ancestor = nullptr;
            const git_index_entry* our_side = nullptr;
            const git_index_entry* their_side = nullptr;
            const int rc = git_index_conflict_next(&ancestor, &our_side, &their_side, it.get());
            if (rc == GIT_ITEROVER) break;
            if (rc < 0) return libgit2_failure();
            // A side is null where it lacks the file. If we changed a file they deleted, ours
            // names it; the ancestor is the last resort, when both sides lack it.
            const git_index_entry* named = our_side ? our_side : their_side ? their_side : ancestor;
            if (named && named->path) conflicts.insert(named->path);
        }
    }
    return std::pair<ConflictPathSet, IndexPtr>{std::move(conflicts), std::move(merged)};
}

// Reduces an index to path, mode, id and stage. Timestamps and file sizes are left out, because
// they differ between a checked-out index and one made in memory even when the content is the
// same.
std::vector<ComparableIndexEntry> comparable_index_entries(git_index* index, const ConflictPathSet& conflicts) {
    std::vector<ComparableIndexEntry> entries;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        // A conflict path is dropped at each stage, so it does not matter whether the user has
        // resolved it yet.
        if (!e || !e->path || conflicts.contains(e->path)) continue;
        const unsigned char* raw = e->id.id;
        // The id bytes are copied, so the list stays valid after the index is freed.
        entries.push_back(ComparableIndexEntry{e->path, e->mode,
                                               std::vector<unsigned char>(raw, raw + sizeof e->id.id),
                                               GIT_INDEX_ENTRY_STAGE(e)});
    }
    // Both lists get the same order, which lets the caller compare them with a plain inequality.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Outside the conflict paths the live index must equal the redone merge exactly: an extra, missing
// or altered entry fails. The conflict paths are returned so callers can extend the check to the
// worktree.
Result<ConflictPathSet> validate_recovery_index(git_repository* repo, const git_oid& ours, const git_oid& theirs) {
    auto [conflicts, merged] = QOV_TRY(expected_conflicts_and_index(repo, ours, theirs));
    IndexPtr live = QOV_TRY(live_index(repo));
    if (comparable_index_entries(live.get(), conflicts) != comparable_index_entries(merged.get(), conflicts)) {
        return fail(ErrorCode::DirtyMember, "merge index contains changes outside the expected conflict paths");
    }
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(conflicts);
}

// The index check covers staged changes and the status covers unstaged ones; both tolerate edits
// to conflict paths, since an abort discards those anyway.
Result<void> validate_abort_index_and_worktree(const std::filesystem::path& path, git_repository* repo,
                                               const git_oid& ours, const git_oid& theirs) {
    const ConflictPathSet conflicts = QOV_TRY(validate_recovery_index(repo, ours, theirs));
    const GitStatus status = QOV_TRY(status_of(path));
    const bool outside = std::any_of(status.entries.begin(), status.entries.end(), [&](const GitFileStatus& e) {
        return e.worktree_status != " " && !conflicts.contains(e.path);
    });
    // Untracked files are counted rather than matched against the conflict paths, so a single one
    // blocks the abort wherever it lies.
    if (outside || status.untracked != 0) {
        return fail(ErrorCode::DirtyMember, "merge abort would overwrite work outside the expected conflict paths");
    }
    return {};
}

namespace {

// The bytes the native merge's checkout writes into the conflicted file `path`: the three sides
// merged in the default style with the labels that merge gives them (HEAD, and the merged commit's
// id), through the path's worktree filters. None where a configured conflict style could make
// them other bytes: no file is then proved to be the merge's.
Result<std::optional<std::string>> conflicted_file_output(git_repository* repo, git_index* merged,
                                                          const std::string& path, const git_oid& theirs) {
    git_config* config_raw = nullptr;
    if (git_repository_config_snapshot(&config_raw, repo) < 0) return libgit2_failure();
    ConfigPtr config(config_raw);
    // The mere presence of the setting is enough to give up, even if it names the default style.
    if (QOV_TRY(has_config_entry(config.get(), "merge.conflictstyle"))) return std::nullopt;
    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* their_side = nullptr;
    if (git_index_conflict_get(&ancestor, &ours, &their_side, merged, path.c_str()) < 0) return libgit2_failure();
    // A deletion on one side or differing paths leave no single file whose content could be
    // predicted. The ancestor may be null, as when both sides added the file.
    if (!ours || !their_side || std::string_view(ours->path) != their_side->path) return std::nullopt;
    // Kept in a named variable because the options hold only a pointer to its characters.
    const std::string their_label = oid_hex(theirs);
    git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
    options.our_label = "HEAD";
    options.their_label = their_label.c_str();
    git_merge_file_result result{};
    if (git_merge_file_from_index(&result, repo, ancestor, ours, their_side, &options) < 0) return libgit2_failure();
    // The struct itself lives on the stack; the deleter releases only the buffers libgit2 put
    // inside it, on each return below.
    const std::unique_ptr<git_merge_file_result, decltype(&git_merge_file_result_free)> owned(
        &result, git_merge_file_result_free);
    // No path or no mode means the file merge could not settle on one, so there is no definite
    // file to predict.
    if (result.path == nullptr || result.mode == 0) return std::nullopt;
    git_filter_list* filters_raw = nullptr;
    if (git_filter_list_load(&filters_raw, repo, nullptr, result.path, GIT_FILTER_TO_WORKTREE, GIT_FILTER_DEFAULT) <
        0) {
        return libgit2_failure();
    }
    const std::unique_ptr<git_filter_list, decltype(&git_filter_list_free)> filters(filters_raw,
                                                                                   git_filter_list_free);
    // A null list means that no filter applies to this path, and the merged bytes go to disk
    // unchanged.
    if (!filters) return std::optional<std::string>(std::string(result.ptr, result.len));
    git_buf out = GIT_BUF_INIT;
    if (git_filter_list_apply_to_buffer(&out, filters.get(), result.ptr, result.len) < 0) {
        git_buf_dispose(&out);
        return libgit2_failure();
    }
    // Copied before the buffer is disposed; a null pointer stands for empty output.
    std::string bytes(out.ptr ? out.ptr : "", out.size);
    git_buf_dispose(&out);
    return std::optional<std::string>(std::move(bytes));
}

// Whether the untracked `path` is the lock file beside a conflicted file that the merge's checkout
// writes it through (then renames into place): a regular file beside a conflict path, named by no
// side of the merge, holding the start of what the merge writes there.
Result<bool> conflicted_file_being_written(git_repository* repo, git_index* merged, const ConflictPathSet& conflicts,
                                           const std::string& path, const git_oid& theirs) {
    constexpr std::string_view suffix = ".lock";
    // For a.txt.lock the conflict path must be a.txt. The cheap name tests come first, so the file
    // merge is redone only for a plausible candidate.
    if (!path.ends_with(suffix)) return false;
    const std::string conflict = path.substr(0, path.size() - suffix.size());
    // A stage 0 entry of that name means the merge has a real file called so, which is then judged
    // as an ordinary path and not as a lock.
    if (!conflicts.contains(conflict) || git_index_get_bypath(merged, path.c_str(), 0) != nullptr) return false;
    const std::filesystem::path file = std::filesystem::path(git_repository_workdir(repo)) / path;
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link with the right name is rejected.
    // The error code overload turns a vanished file into false instead of an exception.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return false;
    const auto held = read_small_file(file, SmallFileRead{.follow_links = false});
    if (!held) return false;
    const std::optional<std::string> output = QOV_TRY(conflicted_file_output(repo, merged, conflict, theirs));
    // A prefix is enough, because writing may have stopped at any byte. An empty lock file
    // therefore matches, while an output that could not be predicted matches nothing.
    return output && output->starts_with(*held);
}

}  // namespace

// Recognises a conflicting merge that recorded its state and began writing files but did not get
// to write the index. That holds if the index still equals our tree and each changed path can be
// explained by the merge's own checkout. False means not proved; an error means a lookup failed.
Result<bool> conflict_merge_cut_short(const std::filesystem::path& path, git_repository* repo, const git_oid& ours,
                                      const git_oid& theirs) {
    // A failed validation of whatever kind becomes a plain false here, since it only means that
    // this is not the expected merge.
    if (!validate_expected_native_merge(repo, ours, theirs)) return false;
    IndexPtr live = QOV_TRY(live_index(repo));
    // Conflict entries in the index mean the merge got as far as writing it, which is not the case
    // looked for.
    if (git_index_has_conflicts(live.get())) return false;
    TreePtr our_tree = QOV_TRY(commit_tree(repo, ours));
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_index(&diff_raw, repo, our_tree.get(), live.get(), nullptr) < 0) return libgit2_failure();
    DiffPtr staged(diff_raw);
    // One difference from our tree means that something was staged, by the merge or by someone
    // else.
    if (git_diff_num_deltas(staged.get()) != 0) return false;
    auto [conflicts, merged] = QOV_TRY(expected_conflicts_and_index(repo, ours, theirs));
    // A merge without conflicts is outside what this function answers for.
    if (conflicts.empty()) return false;
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return false;
    const GitStatus status = QOV_TRY(status_of(path));
    if (status.entries.size() != status.unstaged + status.untracked || status.staged != 0 || status.conflicted != 0) {
        return false;  // a path that cannot be named, or a change staged by someone
    }
    for (const GitFileStatus& entry : status.entries) {
        if (conflicts.contains(entry.path)) continue;
        if (entry.worktree_status == "?" &&
            QOV_TRY(conflicted_file_being_written(repo, merged.get(), conflicts, entry.path, theirs))) {
            continue;
        }
        // Stage 0 holds the settled result for a path. Null means the merge result has no such
        // file.
        const git_index_entry* wanted = git_index_get_bypath(merged.get(), entry.path.c_str(), 0);
        const std::filesystem::path file = std::filesystem::path(workdir) / entry.path;
        std::error_code missing;
        const bool present = std::filesystem::is_regular_file(std::filesystem::symlink_status(file, missing));
        if (wanted == nullptr) {
            // Where the merge result has no such file, the only state accepted is that nothing is
            // there, not even a directory or a link.
            if (present || std::filesystem::exists(std::filesystem::symlink_status(file, missing))) return false;
            continue;
        }
        if (!present) {
            // The merge removes a file it replaces before it writes the new one: gone, where ours
            // has it with other content, is the merge's own.
            git_tree_entry* ours_raw = nullptr;
            // If our side has no such file, the merge had nothing to remove before writing, and a
            // status entry for a missing file is left unexplained.
            if (git_tree_entry_bypath(&ours_raw, our_tree.get(), entry.path.c_str()) != 0) return false;
            TreeEntryPtr ours_entry(ours_raw);
            // With equal ids the merge had no new content to write, so the file was deleted by
            // someone else.
            if (git_oid_equal(git_tree_entry_id(ours_entry.get()), &wanted->id)) return false;
            continue;
        }
        git_blob* blob_raw = nullptr;
        if (git_blob_lookup(&blob_raw, repo, &wanted->id) < 0) return libgit2_failure();
        BlobPtr blob(blob_raw);
        const auto* content = static_cast<const char*>(git_blob_rawcontent(blob.get()));
        const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
        const auto held = read_small_file(file);
        if (!held) return false;
        // A partly written file must be a prefix of the merge's blob: for a blob hello, the bytes
        // hel pass and help fails. The length test has to come first, or the comparison would read
        // past the end of the blob. The blob is compared raw, without worktree filters.
        if (held->size() > size || !std::equal(held->begin(), held->end(), content)) return false;
    }
    return true;
}

// Call only after conflict_merge_cut_short answered true for the same commits. HEAD is not moved;
// the function restores files and index to our commit, then ends the merge.
Result<void> put_back_cut_short_merge(git_repository* repo, const git_oid& ours) {
    CommitPtr our_commit = QOV_TRY(lookup_commit(repo, ours));
    TreePtr our_tree = QOV_TRY(commit_tree(repo, ours));
    // Forced over the merge's own files, and removing the untracked ones, which are the files it
    // added and the lock files of the conflicted ones it was writing (conflict_merge_cut_short
    // proved that no other is there).
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
    if (git_checkout_tree(repo, reinterpret_cast<const git_object*>(our_commit.get()), &options) < 0) {
        return libgit2_failure();
    }
    IndexPtr index = QOV_TRY(open_index(repo));
    // Replaces the entries with exactly our tree and saves them; without the write, only the copy
    // in memory would change.
    if (git_index_read_tree(index.get(), our_tree.get()) < 0 || git_index_write(index.get()) < 0) {
        return libgit2_failure();
    }
    // Comes last because it removes MERGE_HEAD and the other merge files. If an earlier step
    // fails, the repository still reports a merge in progress.
    if (git_repository_state_cleanup(repo) < 0) return libgit2_failure();
    return {};
}

// Stricter than the abort check: the index may differ from the redone merge only at conflict
// paths, and the worktree must match the index there too.
Result<void> validate_resolution_index_and_worktree(const std::filesystem::path& path, git_repository* repo,
                                                    const git_oid& ours, const git_oid& theirs) {
    QOV_TRY(validate_recovery_index(repo, ours, theirs));
    const GitStatus status = QOV_TRY(status_of(path));
    // Staged changes are not counted here, because the resolution itself is staged; the index
    // check above already confined them to the conflict paths.
    if (status.unstaged != 0 || status.untracked != 0 || status.conflicted != 0) {
        return fail(ErrorCode::DirtyMember,
                    "merge resolution must be fully resolved and staged with no unrelated worktree changes");
    }
    return {};
}

// Compares three things in turn: the repository state, the commit of the attached branch and
// MERGE_HEAD. All are only read, so it can be repeated before each step.
Result<void> validate_expected_native_merge(git_repository* repo, const git_oid& expected_head,
                                            const git_oid& expected_merge_head) {
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE) {
        return fail(recovery_drift(fmt::format("expected native merge state, observed {}", QOV_TRY(state_name(repo)))));
    }
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return libgit2_failure();
    ReferencePtr head(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, head.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr peeled(peeled_raw);
    const git_oid* observed = git_object_id(peeled.get());
    // A detached HEAD fails even when it points at the expected commit, since concluding the merge
    // has to move a branch.
    if (!git_reference_is_branch(head.get()) || !git_oid_equal(observed, &expected_head)) {
        return fail(recovery_drift(
            fmt::format("merge target changed; expected {}, observed {}", oid_hex(expected_head), oid_hex(*observed))));
    }
    auto text = read_merge_head_file(repo);
    if (!text) return fail(recovery_drift(fmt::format("failed to read expected MERGE_HEAD: {}", text.error())));
    const std::vector<std::string_view> lines = merge_head_lines(*text);
    const std::string expected = oid_hex(expected_merge_head);
    // Exactly one line is required, so a merge of several heads is refused. A line that does not
    // parse gives an empty optional, which compares unequal to the expected id.
    const bool matches = lines.size() == 1 && parse_full_object_id(lines.front(), object_id_hex_length(repo)) == expected;
    if (!matches) return fail(recovery_drift(fmt::format("MERGE_HEAD changed; expected {}", expected)));
    return {};
}

// Goes from cheap to costly: ids, attached branch, branch commit, merge state, and last the index
// check that redoes the merge. The parsed ids are returned so that callers need not parse them
// again.
Result<std::pair<git_oid, git_oid>> validate_expected_resolution_repository_state(
    const std::filesystem::path& path, git_repository* repo, const std::string& branch,
    const std::string& expected_head, const std::string& expected_merge_head) {
    const git_oid head = QOV_TRY(parse_existing_commit(repo, expected_head));
    const git_oid merge_head = QOV_TRY(parse_existing_commit(repo, expected_merge_head));
    const std::string reference = branch_reference(branch);
    if (QOV_TRY(attached_head_ref(repo)) != reference) {
        return fail(recovery_drift(fmt::format("merge target changed; expected attached branch '{}'", branch)));
    }
    git_reference* raw = nullptr;
    // Looks the branch up by its own name, so a moved branch is reported with its name and both
    // ids before the general merge check runs.
    if (git_reference_lookup(&raw, repo, reference.c_str()) < 0) return libgit2_failure();
    ReferencePtr ref(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, ref.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr peeled(peeled_raw);
    if (!git_oid_equal(git_object_id(peeled.get()), &head)) {
        return fail(recovery_drift(fmt::format("merge target branch '{}' changed; expected {}, observed {}", branch,
                                               expected_head, oid_hex(*git_object_id(peeled.get())))));
    }
    QOV_TRY(validate_expected_native_merge(repo, head, merge_head));
    QOV_TRY(validate_resolution_index_and_worktree(path, repo, head, merge_head));
    return std::pair<git_oid, git_oid>{head, merge_head};
}

Result<ValidatedPreparedMergeResolution> validate_prepared_merge_resolution_in_repo(
    const std::filesystem::path& path, git_repository* repo, const std::string& branch,
    const std::string& expected_head, const std::string& expected_merge_head, const GitPreparedCommit& plan) {
    // Repeats the whole repository check, since the branch, MERGE_HEAD or files may have changed
    // after the plan was made.
    const auto [head, merge_head] =
        QOV_TRY(validate_expected_resolution_repository_state(path, repo, branch, expected_head, expected_merge_head));
    SignaturePtr author = QOV_TRY(merge_support::signature_from_prepared(plan.author));
    SignaturePtr committer = QOV_TRY(merge_support::signature_from_prepared(plan.committer));
    const std::optional<std::string> tree_text = parse_full_object_id(plan.tree_oid, object_id_hex_length(repo));
    git_oid tree_oid;
    // The empty optional is tested first, so the conversion runs only on text that parsed.
    if (!tree_text || git_oid_fromstrn(&tree_oid, tree_text->data(), tree_text->size()) < 0) {
        return fail(merge_support::prepared_merge_mismatch("recorded resolution tree object id is malformed"));
    }
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo, &tree_oid) < 0) {
        return fail(merge_support::prepared_merge_mismatch("recorded resolution tree object is unavailable"));
    }
    TreePtr tree(tree_raw);
    IndexPtr live = QOV_TRY(live_index(repo));
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_index(&diff_raw, repo, tree.get(), live.get(), nullptr) < 0) return libgit2_failure();
    DiffPtr diff(diff_raw);
    // The recorded tree must equal the live index path by path. A resolution edited and staged
    // again after planning shows up as a delta and is refused, so the commit cannot hold other
    // content than recorded.
    if (git_diff_num_deltas(diff.get()) != 0) {
        return fail(merge_support::prepared_merge_mismatch("resolved index tree changed after intent persistence"));
    }
    // The caller takes over the signatures and the tree, and can build the commit from these
    // checked objects without looking them up again.
    return ValidatedPreparedMergeResolution{std::move(author), std::move(committer), std::move(tree), head, merge_head};
}

// The direction matters: the new side of each delta describes after, which is what a checkout
// would write. The casts are there because libgit2 takes non-const trees it does not modify.
Result<DiffPtr> tree_changes(git_repository* repo, const git_tree* before, const git_tree* after) {
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(before), const_cast<git_tree*>(after), nullptr) < 0) {
        return libgit2_failure();
    }
    return DiffPtr(raw);
}

// Builds the list of changes and keeps it alive while the overload below goes through it.
Result<void> refuse_foreign_filtered_rewrites(git_repository* repo, const git_tree* before, const git_tree* after) {
    const DiffPtr changes = QOV_TRY(tree_changes(repo, before, after));
    return refuse_foreign_filtered_rewrites(repo, changes.get());
}

// Must run before refs or files are touched, as the refusal text promises. It looks only at paths
// the change would write and stops at the first one with a configured filter.
Result<void> refuse_foreign_filtered_rewrites(git_repository* repo, const git_diff* changes) {
    // Most repositories have no attributes file at all: one look at each place a file could be
    // answers for every path at once.
    if (worktree_scan::no_attributes_for_written_paths(repo, changes)) return {};
    // Loaded on the first filter name that needs it, so a change without such names does not read
    // the configuration.
    ConfigPtr snapshot;
    std::map<std::string, bool> foreign;  // filter name -> configured
    const std::size_t count = git_diff_num_deltas(changes);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(changes, i);
        // A deleted path has no content to write, so no filter would run for it.
        if (delta->status == GIT_DELTA_DELETED || !delta->new_file.path) continue;
        const std::string path = delta->new_file.path;
        const char* value = nullptr;
        // Attributes in the worktree take precedence, with the index as the fallback.
        if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter") < 0) {
            return libgit2_failure();
        }
        // Only a string value, as in filter=foo, names a filter. A path where the attribute is
        // unspecified, switched off or merely set is passed over.
        if (git_attr_value(value) != GIT_ATTR_VALUE_STRING) continue;
        const std::string name = value;
        // This one name is exempt from the refusal, whether or not it is configured.
        if (name == "lfs") continue;
        if (!is_valid_utf8(name)) return fail(foreign_filter_refusal(path, "<non-utf8 filter name>"));
        auto known = foreign.find(name);
        if (known == foreign.end()) {
            if (!snapshot) {
                git_config* config_raw = nullptr;
                if (git_repository_config_snapshot(&config_raw, repo) < 0) return libgit2_failure();
                snapshot.reset(config_raw);
            }
            // For a filter foo this looks up filter.foo.clean and then filter.foo.process; either
            // one is enough. A name that attributes mention but the configuration lacks is
            // remembered as harmless to this check, so many paths with the same filter cost one
            // lookup.
            bool configured = QOV_TRY(has_config_entry(snapshot.get(), fmt::format("filter.{}.clean", name)));
            if (!configured) configured = QOV_TRY(has_config_entry(snapshot.get(), fmt::format("filter.{}.process", name)));
            known = foreign.emplace(name, configured).first;
        }
        if (known->second) return fail(foreign_filter_refusal(path, name));
    }
    return {};
}

// Computes the id the merge commit would have without adding it to the object database. Any
// difference in signature, message, tree or parents gives another id, so the inputs must be
// exactly those of the real commit.
Result<git_oid> unwritten_merge_commit_id(git_repository* repo, const git_signature* author,
                                          const git_signature* committer, const std::string& message,
                                          const git_tree* tree, const git_commit* first, const git_commit* second) {
    // The order is part of the hashed bytes: swapping the two parents would give a different id.
    const git_commit* parents[] = {first, second};
    git_buf bytes = GIT_BUF_INIT;
    if (git_commit_create_buffer(&bytes, repo, author, committer, nullptr, message.c_str(), tree, 2, parents) < 0) {
        return libgit2_failure();
    }
    git_oid id;
#ifdef GIT_EXPERIMENTAL_SHA256
    // The hash follows the repository's own object format, so the id has the right kind and length
    // for it.
    const int hashed = git_odb_hash(&id, bytes.ptr, bytes.size, GIT_OBJECT_COMMIT, git_repository_oid_type(repo));
#else
    const int hashed = git_odb_hash(&id, bytes.ptr, bytes.size, GIT_OBJECT_COMMIT);
#endif
    // Released before the result is examined, so the failure path does not leak the buffer.
    git_buf_dispose(&bytes);
    if (hashed < 0) return libgit2_failure();
    return id;
}

}  // namespace qov_core::git::recovery_support
