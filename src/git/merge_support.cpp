/*
 * Classifies the merge of a source commit into a target, performs it in memory, and decides
 * whether a frozen merge plan still fits the repository. Validation first checks the repository
 * state, the branch and the worktree, then classifies the two commits afresh, and for a true merge
 * repeats the merge and compares the outcome with the plan. Conflicts confined to generated root
 * metadata can be settled in the target's favour when both sides hold the same workspace manifest.
 * The merges run on in-memory indexes, though settling such conflicts also writes a tree object to
 * the object database. A plan that no longer fits is reported through one shared mismatch error,
 * while a moved branch or a dirty worktree keeps an error code of its own.
 */
#include "git/merge_support.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "git/checkout_support.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git::merge_support {

namespace {

// The length of a valid UTF-8 sequence at the start of the bytes with its code point, or
// nothing when the first byte does not begin one (overlong forms, surrogates and values above
// U+10FFFF are not valid).
std::optional<std::pair<std::size_t, char32_t>> decode_utf8(std::string_view bytes) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass the
    // ASCII test below; hence the cast.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Reads the first byte unconditionally, so the input must not be empty. The loops in
    // `render_git_path` guarantee that by stopping at the end of the path.
    const unsigned char lead = b(0);
    if (lead < 0x80) return std::pair<std::size_t, char32_t>{1, lead};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the sequence length and its low bits start the code point.
    // The minimum is the smallest code point that needs this length, which exposes overlong forms:
    // C0 80 decodes to 0, below 0x80.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes would be
    // read.
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The range checks need the finished code point: ED A0 80 has well-formed bytes but decodes to
    // the surrogate 0xD800.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair<std::size_t, char32_t>{length, cp};
}

// Covers the control characters below 0x20, the quote, the backslash, and 0x7F to 0x9F. Other
// non-ASCII characters stay readable.
bool needs_escape(char32_t c) { return c < 0x20 || c == '"' || c == '\\' || (c >= 0x7F && c <= 0x9F); }

void append_hex_escape(std::string& out, unsigned char byte) { out += fmt::format("\\x{:02X}", byte); }

// Accepts the two generated paths themselves and whatever lies below the markers path.
bool is_generated_root_metadata(std::string_view path) {
    if (path == generated_lock_path || path == generated_markers_path) return true;
    // The size test comes first so that the index one past the prefix is in range. Requiring a
    // slash there keeps out a sibling whose name merely starts with the same text.
    return path.size() > generated_markers_path.size() && path.starts_with(generated_markers_path) &&
           path[generated_markers_path.size()] == '/';
}

Result<bool> index_has_conflicts(git_index* index) { return git_index_has_conflicts(index) != 0; }

// The tree of the index's merge result must equal the recorded tree: any difference, also in
// modes, counts.
Result<bool> tree_differs_from_index(git_repository* repo, const git_tree* tree, git_index* index) {
    // The const_cast satisfies libgit2's signature; the diff just reads the tree. Null options
    // leave the comparison unrestricted by path.
    git_diff* raw = nullptr;
    if (git_diff_tree_to_index(&raw, repo, const_cast<git_tree*>(tree), index, nullptr) < 0) return libgit2_failure();
    DiffPtr diff(raw);
    return git_diff_num_deltas(diff.get()) != 0;
}

}  // namespace

// ------------------------------------------------------------------ repository preconditions

Result<void> require_no_integration_operation(git_repository* repo) {
    const GitRepositoryState state = QOV_TRY(native_state(repo));
    if (state == GitRepositoryState::Clean) return {};
    return fail(ErrorCode::GitCommandFailed,
                fmt::format("repository has an integration operation in progress: {}", repository_state_name(state)));
}

Result<void> require_clean_worktree(const std::filesystem::path& path) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return require_clean_worktree(repo.get());
}

Result<void> require_clean_worktree(git_repository* repo) {
    const GitStatus status = QOV_TRY(read_status(repo, false));
    // Untracked files count as dirt too. `clean_or_part_way` tells this refusal from a failed
    // status read by its DirtyMember code, so that code has to stay distinct.
    if (status.staged != 0 || status.unstaged != 0 || status.untracked != 0 || status.conflicted != 0) {
        return fail(ErrorCode::DirtyMember, "merge requires a clean index and worktree");
    }
    return {};
}

// ------------------------------------------------------------------ classification and conflicts

Result<GitMergeClass> classify_merge(git_repository* repo, const git_oid& target, const git_oid& source) {
    // libgit2 does not count a commit as its own descendant, so equal commits must be caught
    // before the graph queries.
    if (git_oid_equal(&target, &source)) return GitMergeClass::UpToDate;
    // The query answers 1 for yes, 0 for no and a negative value for an error. A target that
    // already descends from the source has nothing to merge.
    int rc = git_graph_descendant_of(repo, &target, &source);
    if (rc < 0) return libgit2_failure();
    if (rc == 1) return GitMergeClass::UpToDate;
    rc = git_graph_descendant_of(repo, &source, &target);
    if (rc < 0) return libgit2_failure();
    if (rc == 1) return GitMergeClass::FastForward;
    git_oid base;
    // The base itself is not used. The lookup separates diverged commits from unrelated histories,
    // which get a message of their own.
    rc = git_merge_base(&base, repo, &target, &source);
    if (rc == GIT_ENOTFOUND) return fail(ErrorCode::GitCommandFailed, "target and source do not share a merge base");
    if (rc < 0) return libgit2_failure();
    return GitMergeClass::TrueMerge;
}

// Merges the three trees without touching the repository's index or worktree. Conflicts are not an
// error here: they are recorded in the returned index, and the caller has to ask for them. Where
// several merge bases exist, the one libgit2 picks is used.
Result<IndexPtr> in_memory_merge_index(git_repository* repo, const git_oid& target, const git_oid& source) {
    git_oid base;
    if (git_merge_base(&base, repo, &target, &source) < 0) return libgit2_failure();
    TreePtr base_tree = QOV_TRY(commit_tree(repo, base));
    TreePtr target_tree = QOV_TRY(commit_tree(repo, target));
    TreePtr source_tree = QOV_TRY(commit_tree(repo, source));
    git_index* raw = nullptr;
    if (git_merge_trees(&raw, repo, base_tree.get(), target_tree.get(), source_tree.get(), nullptr) < 0) {
        return libgit2_failure();
    }
    return IndexPtr(raw);
}

// Returns a path of valid, unescaped characters as it is, and otherwise a quoted form with
// escapes. A name made of a, a tab and b becomes "a\tb" with its quotes, while one containing é is
// returned unchanged.
std::string render_git_path(std::string_view path) {
    bool plain = true;
    // This first pass just decides whether quoting is needed, and ends at the first character or
    // byte that requires it.
    for (std::size_t i = 0; i < path.size() && plain;) {
        const auto decoded = decode_utf8(path.substr(i));
        if (!decoded || needs_escape(decoded->second)) plain = false;
        else i += decoded->first;
    }
    if (plain) return std::string(path);

    std::string out = "\"";
    for (std::size_t i = 0; i < path.size();) {
        const auto decoded = decode_utf8(path.substr(i));
        // A byte that starts no valid sequence is escaped alone and decoding resumes at the next
        // one, so C3 28 becomes \xC3 followed by an ordinary parenthesis.
        if (!decoded) {
            append_hex_escape(out, static_cast<unsigned char>(path[i]));
            ++i;
            continue;
        }
        const auto [length, cp] = *decoded;
        switch (cp) {
            case 0x00: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Controls without a short form are escaped byte by byte, not by code point:
                // U+0085 is stored as C2 85 and is written \xC2\x85.
                if (needs_escape(cp)) {
                    for (std::size_t k = 0; k < length; ++k) append_hex_escape(out, static_cast<unsigned char>(path[i + k]));
                } else {
                    out.append(path.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

// Lists the conflicting paths in rendered form, sorted and without repeats. An index without
// conflicts gives an empty list.
Result<std::vector<std::string>> conflict_paths(git_index* index) {
    std::vector<std::string> paths;
    if (!git_index_has_conflicts(index)) return paths;
    git_index_conflict_iterator* raw = nullptr;
    if (git_index_conflict_iterator_new(&raw, index) < 0) return libgit2_failure();
    ConflictIteratorPtr it(raw);
    for (;;) {
        // A side that is absent from a conflict stays null; a file added on both sides, for
        // instance, has no ancestor.
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        const int rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return libgit2_failure();
        // The three sides usually carry the same path, so one conflict can add it three times; the
        // duplicates are removed after the loop.
        for (const git_index_entry* side : {ancestor, ours, theirs}) {
            if (side && side->path) paths.push_back(render_git_path(side->path));
        }
    }
    // Sorting has to come first, since std::unique drops adjacent duplicates and no others.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // Conflicts were reported at the top, so an empty list here is a contradiction. Passed on, it
    // would look like an index without conflicts to the caller.
    if (paths.empty()) {
        return fail(ErrorCode::GitCommandFailed, "Git index reports conflicts but exposes no conflict paths");
    }
    return paths;
}

// Gives the resulting tree id, or nothing when the conflicts are not of the kind that may be
// settled here. Both of those refusals come before the first change, so the merged index is then
// still as it was passed in; on success it has been modified.
Result<std::optional<git_oid>> reconcile_generated_root_metadata_conflicts(git_repository* repo, const git_oid& target,
                                                                            const git_oid& source, git_index* merged) {
    const std::vector<std::string> paths = QOV_TRY(conflict_paths(merged));
    // One conflict outside the generated metadata rules out the whole reconciliation. An empty
    // list passes this test.
    if (!std::all_of(paths.begin(), paths.end(), is_generated_root_metadata)) return std::nullopt;
    TreePtr target_tree = QOV_TRY(commit_tree(repo, target));
    TreePtr source_tree = QOV_TRY(commit_tree(repo, source));
    // The target's copies replace the conflicting entries only where both sides have the same
    // manifest; otherwise the conflict is left standing.
    if (!QOV_TRY(same_workspace_manifest(target_tree.get(), source_tree.get()))) return std::nullopt;
    for (const std::string& path : paths) {
        QOV_TRY(reset_generated_conflict_to_target(repo, merged, target_tree.get(), path));
    }
    // libgit2 cannot write a tree from an index that still has conflicts, so a leftover is
    // reported here with a clearer message.
    if (QOV_TRY(index_has_conflicts(merged))) {
        return fail(ErrorCode::GitCommandFailed, "generated root metadata reconciliation left index conflicts");
    }
    git_oid tree;
    // The merged index exists in memory and belongs to no repository, so the one that receives the
    // tree objects has to be named.
    if (git_index_write_tree_to(&tree, merged, repo) < 0) return libgit2_failure();
    return tree;
}

// Replaces whatever the index holds for the path with the target tree's entry. If the target lacks
// the path, the path ends up removed.
Result<void> reset_generated_conflict_to_target(git_repository* repo, git_index* index, const git_tree* target_tree,
                                                const std::string& path) {
    // Stage 0 is the ordinary entry, and 1 to 3 are ancestor, ours and theirs. A conflict need not
    // have all of them, so a missing stage is no failure. Any stage from 1 to 3 left behind would
    // keep the path in conflict.
    for (int stage = 0; stage <= 3; ++stage) {
        const int rc = git_index_remove(index, path.c_str(), stage);
        if (rc < 0 && rc != GIT_ENOTFOUND) return libgit2_failure();
    }
    git_tree_entry* raw = nullptr;
    const int rc = git_tree_entry_bypath(&raw, target_tree, path.c_str());
    // The target does not have this file, so taking the target's side means leaving it deleted.
    if (rc == GIT_ENOTFOUND) return {};
    if (rc < 0) return libgit2_failure();
    TreeEntryPtr entry(raw);
    git_blob* blob_raw = nullptr;
    if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())) < 0) return libgit2_failure();
    BlobPtr blob(blob_raw);
    const git_object_size_t size = git_blob_rawsize(blob.get());
    // The index entry stores the size in 32 bits. Without this limit the cast below would wrap,
    // and a blob of 4 GiB plus 5 bytes would be recorded with size 5.
    if (size >= (git_object_size_t{1} << 32)) {
        return fail(ErrorCode::GitCommandFailed, "generated root metadata blob is too large for the index");
    }
    // Zeroed flags mean stage 0, which makes the entry a resolved one. The path pointer is
    // borrowed from the argument, and libgit2 copies it when adding.
    git_index_entry added{};
    added.path = path.c_str();
    // The mode comes from the target's tree as well, so an executable bit survives.
    added.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
    added.id = *git_tree_entry_id(entry.get());
    added.file_size = static_cast<std::uint32_t>(size);
    if (git_index_add(index, &added) < 0) return libgit2_failure();
    return {};
}

// Compares object ids and file modes, so the contents need not be read. A manifest missing on
// either side, or on both, counts as not the same, and so does an entry that is not a blob.
Result<bool> same_workspace_manifest(const git_tree* target_tree, const git_tree* source_tree) {
    const std::string path(workspace_manifest_path);
    git_tree_entry* target_raw = nullptr;
    int rc = git_tree_entry_bypath(&target_raw, target_tree, path.c_str());
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) return libgit2_failure();
    TreeEntryPtr target_entry(target_raw);
    git_tree_entry* source_raw = nullptr;
    rc = git_tree_entry_bypath(&source_raw, source_tree, path.c_str());
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) return libgit2_failure();
    TreeEntryPtr source_entry(source_raw);
    return git_tree_entry_type(target_entry.get()) == GIT_OBJECT_BLOB &&
           git_tree_entry_type(source_entry.get()) == GIT_OBJECT_BLOB &&
           git_oid_equal(git_tree_entry_id(target_entry.get()), git_tree_entry_id(source_entry.get())) &&
           git_tree_entry_filemode(target_entry.get()) == git_tree_entry_filemode(source_entry.get());
}

// Requires the branch to be at the expected commit and HEAD to be attached to that branch at the
// same commit. A detached HEAD is refused even when it sits on the right commit.
Result<void> validate_checked_merge_head(git_repository* repo, const std::string& branch, const git_oid& expected_head) {
    const git_oid at = QOV_TRY(branch_commit(repo, branch));
    const GitHeadState head = QOV_TRY(repo_head(repo));
    const std::string expected = oid_hex(expected_head);
    const bool matches = git_oid_equal(&at, &expected_head) && !head.detached &&
                         head.branch == branch && head.oid == expected;
    if (!matches) {
        return fail(ErrorCode::MergeDrift,
                    fmt::format("target branch '{}' changed before merge preparation; expected {}", branch, expected));
    }
    return {};
}

// ------------------------------------------------------------------ frozen plans

ModelError prepared_merge_mismatch(std::string_view detail) {
    // Gives plan mismatches one error code and one opening text, so callers add just the detail.
    // Signature checks on frozen commits use it too.
    return ModelError(ErrorCode::MergeRecoveryRequired,
                      fmt::format("prepared merge intent no longer matches the repository: {}", detail));
}

namespace {

// The tree a plan checks out: the source's for a fast-forward, the frozen one for a merge commit
// (none when it is malformed or missing: the class checks refuse that plan); none for the plans
// that check nothing out.
Result<std::optional<TreePtr>> tree_the_plan_checks_out(git_repository* repo, const git_oid& source,
                                                        const GitPreparedMerge& plan) {
    git_oid id;
    if (std::holds_alternative<GitPreparedMerge::FastForward>(plan.plan)) {
        git_commit* raw = nullptr;
        const int rc = git_commit_lookup(&raw, repo, &source);
        if (rc == GIT_ENOTFOUND) return std::nullopt;
        if (rc < 0) return libgit2_failure();
        CommitPtr commit(raw);
        id = *git_commit_tree_id(commit.get());
    } else if (const auto* commit = std::get_if<GitPreparedCommit>(&plan.plan)) {
        // The id must have the repository's full length: git_oid_fromstrn would accept a shorter
        // text and fill the rest with zeros.
        const std::optional<std::string> text = parse_full_object_id(commit->tree_oid, object_id_hex_length(repo));
        if (!text || git_oid_fromstrn(&id, text->data(), text->size()) < 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    git_tree* raw = nullptr;
    const int rc = git_tree_lookup(&raw, repo, &id);
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    if (rc < 0) return libgit2_failure();
    return std::optional<TreePtr>(TreePtr(raw));
}

// Clean (false), or part way from the expected head's tree to the tree the plan checks out (true);
// anything else keeps the refusal of `require_clean_worktree`.
Result<bool> clean_or_part_way(git_repository* repo, const git_oid& expected_head, const git_oid& source,
                               const GitPreparedMerge& plan) {
    // The caller's opening reads the index and the worktree from disk as a new one would.
    Result<void> clean = require_clean_worktree(repo);
    if (clean) return false;
    // Only a dirty worktree can be the trace of an interrupted checkout. Other errors, such as a
    // failed status read, are passed on at once.
    if (clean.error().code != ErrorCode::DirtyMember) return std::unexpected(std::move(clean).error());
    const std::optional<TreePtr> to = QOV_TRY(tree_the_plan_checks_out(repo, source, plan));
    // Without a destination tree there is nothing to measure progress against, so the original
    // dirty refusal stands.
    if (!to) return std::unexpected(std::move(clean).error());
    TreePtr from = QOV_TRY(commit_tree(repo, expected_head));
    if (QOV_TRY(checkout_part_way(repo, from.get(), to->get()))) return true;
    return std::unexpected(std::move(clean).error());
}

}  // namespace

// Tests the plan kind and the repository state first; the closer look at the interrupted merge is
// taken only for a conflict plan in a repository that is in the merge state.
Result<bool> conflict_plan_cut_short(const std::filesystem::path& path, git_repository* repo,
                                     const git_oid& expected_head, const git_oid& source,
                                     const GitPreparedMerge& plan) {
    return std::holds_alternative<GitPreparedMerge::Conflict>(plan.plan) &&
           QOV_TRY(native_state(repo)) == GitRepositoryState::Merge &&
           QOV_TRY(recovery_support::conflict_merge_cut_short(path, repo, expected_head, source));
}

Result<ValidatedUpstream> validate_prepared_merge_upstream_in_repo(const std::filesystem::path& path,
                                                                  git_repository* repo, const std::string& branch,
                                                                  const git_oid& expected_head, const git_oid& source,
                                                                  const GitPreparedMerge& plan) {
    // A conflicting merge cut short before its index was written is where its plan starts again:
    // execution puts it back and merges anew.
    const bool conflict_cut_short = QOV_TRY(conflict_plan_cut_short(path, repo, expected_head, source, plan));
    // A merge in progress is accepted in the cut-short case alone; otherwise the repository must
    // have no operation under way.
    if (!conflict_cut_short) QOV_TRY(require_no_integration_operation(repo));
    QOV_TRY(validate_checked_merge_head(repo, branch, expected_head));
    // The cut-short case counts as part way without the cleanliness test, which its half-finished
    // state could fail.
    const bool part_way = conflict_cut_short || QOV_TRY(clean_or_part_way(repo, expected_head, source, plan));
    // The source has to exist as a commit before the graph is queried; its tree is needed again in
    // the fast-forward case.
    CommitPtr source_commit = QOV_TRY(lookup_commit(repo, source));
    const GitMergeClass class_found = QOV_TRY(classify_merge(repo, expected_head, source));
    const ValidatedUpstream found{class_found, part_way};

    const bool up_to_date = std::holds_alternative<GitPreparedMerge::UpToDate>(plan.plan);
    const bool fast_forward = std::holds_alternative<GitPreparedMerge::FastForward>(plan.plan);
    const bool conflict = std::holds_alternative<GitPreparedMerge::Conflict>(plan.plan);
    const GitPreparedCommit* commit = std::get_if<GitPreparedCommit>(&plan.plan);

    // The class found now, not the one assumed when the plan was frozen, selects the checks, and
    // the kind of plan has to agree with it.
    switch (class_found) {
        case GitMergeClass::UpToDate:
            if (!up_to_date) return fail(prepared_merge_mismatch("up-to-date result class changed"));
            return found;
        case GitMergeClass::FastForward:
            if (fast_forward) return found;
            // A plan holding a commit is also valid here: it is a merge commit made although a
            // fast-forward was possible. Up-to-date and conflict plans are refused.
            if (!commit) return fail(prepared_merge_mismatch("fast-forward result class changed"));
            QOV_TRY(validate_prepared_commit(*commit));
            // The target is an ancestor of the source, so merging changes nothing in the source's
            // tree. Comparing the ids is enough, and no merge has to be run.
            if (oid_hex(*git_commit_tree_id(source_commit.get())) != commit->tree_oid) {
                return fail(prepared_merge_mismatch("forced merge-commit tree does not match the source tree"));
            }
            return found;
        case GitMergeClass::TrueMerge:
            break;
    }
    if (up_to_date || fast_forward) return fail(prepared_merge_mismatch("true-merge result class changed"));
    if (conflict) {
        IndexPtr merged = QOV_TRY(in_memory_merge_index(repo, expected_head, source));
        // It is enough that the merge still conflicts; which paths conflict is not compared with
        // anything.
        if (!QOV_TRY(index_has_conflicts(merged.get()))) {
            return fail(prepared_merge_mismatch("prepared conflict merge is now clean"));
        }
        return found;
    }
    // The other plan kinds have returned above, and the dereference relies on that: what remains
    // is a plan that holds a commit.
    QOV_TRY(validate_prepared_commit(*commit));
    const std::optional<std::string> tree_text = parse_full_object_id(commit->tree_oid, object_id_hex_length(repo));
    git_oid tree_oid;
    if (!tree_text || git_oid_fromstrn(&tree_oid, tree_text->data(), tree_text->size()) < 0) {
        return fail(prepared_merge_mismatch("recorded tree object id is malformed"));
    }
    git_tree* tree_raw = nullptr;
    // A failed lookup is reported as a plan mismatch rather than a plain libgit2 failure, because
    // without the recorded tree the plan cannot be carried out.
    if (git_tree_lookup(&tree_raw, repo, &tree_oid) < 0) {
        return fail(prepared_merge_mismatch("recorded tree object is unavailable"));
    }
    TreePtr tree(tree_raw);
    IndexPtr merged = QOV_TRY(in_memory_merge_index(repo, expected_head, source));
    // Conflicts do not yet disprove a commit plan, since its tree may stem from reconciled
    // metadata. The reconciliation is repeated, and the tree it yields must have exactly the
    // recorded id.
    if (QOV_TRY(index_has_conflicts(merged.get()))) {
        const std::optional<git_oid> reconciled =
            QOV_TRY(reconcile_generated_root_metadata_conflicts(repo, expected_head, source, merged.get()));
        if (!reconciled || oid_hex(*reconciled) != commit->tree_oid) {
            return fail(prepared_merge_mismatch("prepared clean merge now has conflicts"));
        }
        return found;
    }
    // Without conflicts the recorded tree is compared with the merged index directly, so no tree
    // object has to be written for the check.
    if (QOV_TRY(tree_differs_from_index(repo, tree.get(), merged.get()))) {
        return fail(prepared_merge_mismatch("clean merge tree changed after intent persistence"));
    }
    return found;
}

}  // namespace qov_core::git::merge_support
