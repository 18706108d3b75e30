#include "git/checkout_support.hpp"

#include <git2/sys/index.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/repository_support.hpp"
#include "git/status_reuse.hpp"
#include "git/text_support.hpp"
#include "git/worktree_scan.hpp"
#include "model/sha256.hpp"

namespace qov_core::git {

namespace {

constexpr unsigned index_flags = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                 GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned worktree_change_flags =
    GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;

const char* index_code(unsigned s) {
    if (s & GIT_STATUS_INDEX_NEW) return "A";
    if (s & GIT_STATUS_INDEX_MODIFIED) return "M";
    if (s & GIT_STATUS_INDEX_DELETED) return "D";
    if (s & GIT_STATUS_INDEX_RENAMED) return "R";
    if (s & GIT_STATUS_INDEX_TYPECHANGE) return "T";
    return " ";
}

const char* worktree_code(unsigned s) {
    if (s & GIT_STATUS_WT_NEW) return "?";
    if (s & GIT_STATUS_IGNORED) return "!";
    if (s & GIT_STATUS_WT_MODIFIED) return "M";
    if (s & GIT_STATUS_WT_DELETED) return "D";
    if (s & GIT_STATUS_WT_RENAMED) return "R";
    if (s & GIT_STATUS_WT_TYPECHANGE) return "T";
    return " ";
}

// The path Git's own status shows for an entry: the HEAD-side path when the index has a
// record, else the index-side path of the worktree record.
const char* entry_path(const git_status_entry& e) {
    if (e.head_to_index) return e.head_to_index->old_file.path;
    if (e.index_to_workdir) return e.index_to_workdir->old_file.path;
    return nullptr;
}

// Counts an entry with status bits `s`.
void count_entry(GitStatus& status, unsigned s) {
    if (s & index_flags) ++status.staged;
    if (s & worktree_change_flags) ++status.unstaged;
    if (s & GIT_STATUS_WT_NEW) ++status.untracked;
    if (s & GIT_STATUS_IGNORED) ++status.ignored;
    if (s & GIT_STATUS_CONFLICTED) ++status.conflicted;
}

// Anything but ignored files makes a status dirty.
bool has_changes(const GitStatus& status) {
    return status.staged != 0 || status.unstaged != 0 || status.untracked != 0 || status.conflicted != 0;
}

std::optional<GitFileStatus> file_status(const git_status_entry& e) {
    const unsigned s = e.status;
    const char* path = entry_path(e);
    if (!path || !is_valid_utf8(path)) return std::nullopt;
    GitFileStatus out{path, index_code(s), worktree_code(s), std::nullopt};
    if (s & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) {
        const git_diff_delta* rename = e.head_to_index ? e.head_to_index : e.index_to_workdir;
        const char* old_path = rename ? rename->old_file.path : nullptr;
        const char* new_path = rename ? rename->new_file.path : nullptr;
        if (old_path && new_path && is_valid_utf8(old_path) && is_valid_utf8(new_path)) {
            out.old_path = old_path;
            out.path = new_path;
        }
    }
    return out;
}

bool is_checked_artifact_private(std::string_view path) {
    for (std::string_view dir : {std::string_view(".qov/checked-artifacts"), std::string_view(".qov/catalog-final")}) {
        if (path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')) return true;
    }
    return false;
}

// Whether the index holds exactly HEAD's tree, so that comparing the two can find nothing. The
// index's tree comes from the tree cache Git keeps beside the index, whole when nothing was staged
// since it was written; what is missing is hashed into an in-memory object store, so the
// repository is never written. Walking HEAD's tree against a large index costs about a third of a
// status; this costs a few hundredths. Entries a tree does not show (conflicts, intent-to-add)
// always take the full comparison. Any failure answers no: the full comparison then decides.
bool index_is_head_tree(git_repository* repo, git_index* index) {
    if (git_index_read(index, false) < 0 || git_index_has_conflicts(index)) return false;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        if (git_index_get_byindex(index, i)->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) return false;
    }
    git_object* head_tree_raw = nullptr;
    if (git_revparse_single(&head_tree_raw, repo, "HEAD^{tree}") < 0) return false;
    ObjectPtr head_tree(head_tree_raw);

    git_odb* odb_raw = nullptr;
    if (git_odb_new(&odb_raw) < 0) return false;
    OdbPtr odb(odb_raw);
    git_odb_backend* memory = nullptr;
    if (git_mempack_new(&memory) < 0) return false;
    if (git_odb_add_backend(odb.get(), memory, 1) < 0) {
        memory->free(memory);
        return false;
    }
    git_repository* scratch_raw = nullptr;
    if (git_repository_wrap_odb(&scratch_raw, odb.get()) < 0) return false;
    RepoPtr scratch(scratch_raw);
    git_oid index_tree;
    if (git_index_write_tree_to(&index_tree, index, scratch.get()) < 0) return false;
    return git_oid_equal(&index_tree, git_object_id(head_tree.get()));
}

// The status of files modified in the worktree and nothing else.
GitStatus worktree_only_status(const std::vector<std::string>& modified) {
    constexpr unsigned s = GIT_STATUS_WT_MODIFIED;
    GitStatus status;
    for (const std::string& path : modified) {
        count_entry(status, s);
        if (!is_valid_utf8(path)) continue;
        status.entries.push_back(GitFileStatus{path, index_code(s), worktree_code(s), std::nullopt});
    }
    status.dirty = has_changes(status);
    return status;
}

// What a status read rests on besides the worktree: the index file as it stands and the commit
// HEAD names (none when unborn). Nothing when either cannot be read; such a status is never kept.
struct StatusBasis {
    std::string git_dir;
    worktree_scan::IndexStamp index;
    std::optional<std::string> head;
    friend bool operator==(const StatusBasis&, const StatusBasis&) = default;
};

std::optional<StatusBasis> status_basis(git_repository* repo) {
    auto index = worktree_scan::index_stamp(repo);
    if (!index) return std::nullopt;
    std::optional<std::string> head;
    git_oid id;
    const int rc = git_reference_name_to_id(&id, repo, "HEAD");
    if (rc == 0) {
        head = oid_hex(id);
    } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
        git_error_clear();
        return std::nullopt;
    }
    return StatusBasis{git_repository_path(repo), std::move(*index), std::move(head)};
}

struct KeptStatus {
    StatusBasis basis;
    bool include_ignored = false;
    GitStatus status;
};

// Whether reads are kept: from the start of a thread's outermost scope until its end or `stop`.
thread_local bool status_scope = false;
thread_local bool status_scope_open = false;
thread_local std::vector<KeptStatus> kept_statuses;
thread_local std::size_t statuses_reused = 0;

Result<GitStatus> read_status_afresh(git_repository* repo, bool include_ignored);

}  // namespace

StatusReuse::StatusReuse() {
    if (status_scope_open) return;
    status_scope_open = true;
    status_scope = true;
    active_ = true;
    statuses_reused = 0;
}

StatusReuse::~StatusReuse() {
    if (!active_) return;
    status_scope_open = false;
    status_scope = false;
    kept_statuses.clear();
}

void StatusReuse::stop() {
    status_scope = false;
    kept_statuses.clear();
}

std::size_t StatusReuse::reused() { return statuses_reused; }

Result<GitStatus> read_status(git_repository* repo, bool include_ignored) {
    if (!status_scope) return read_status_afresh(repo, include_ignored);
    // Taken before the scan: a change while it runs makes the next read's basis differ.
    std::optional<StatusBasis> basis = status_basis(repo);
    if (!basis) return read_status_afresh(repo, include_ignored);
    const auto same_question = [&](const KeptStatus& kept) {
        return kept.basis.git_dir == basis->git_dir && kept.include_ignored == include_ignored;
    };
    const auto found = std::ranges::find_if(kept_statuses, same_question);
    if (found != kept_statuses.end() && found->basis == *basis) {
        ++statuses_reused;
        return found->status;
    }
    GitStatus status = QOV_TRY(read_status_afresh(repo, include_ignored));
    std::erase_if(kept_statuses, same_question);
    kept_statuses.push_back(KeptStatus{std::move(*basis), include_ignored, status});
    return status;
}

namespace {

Result<GitStatus> read_status_afresh(git_repository* repo, bool include_ignored) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
    if (!include_ignored) {
        if (auto modified = worktree_scan::changes_when_nothing_staged(repo)) return worktree_only_status(*modified);
    }
    git_index* index_raw = nullptr;
    const bool has_index = git_repository_index(&index_raw, repo) == 0;
    IndexPtr index(index_raw);
    if (has_index && index_is_head_tree(repo, index.get())) {
        // Nothing staged: only the worktree's side is read, against the very index just checked
        // (not one reloaded because someone staged something meanwhile).
        options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
        options.flags |= GIT_STATUS_OPT_NO_REFRESH;
    }
    if (include_ignored) options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &options) < 0) return libgit2_failure();
    StatusListPtr list(raw);

    GitStatus status;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        count_entry(status, e->status);
        if (auto entry = file_status(*e)) status.entries.push_back(std::move(*entry));
    }
    status.dirty = has_changes(status);
    return status;
}

}  // namespace

bool status_dirty_outside_checked_artifact_private(const GitStatus& status) {
    std::size_t private_untracked = 0;
    for (const GitFileStatus& e : status.entries) {
        if (e.worktree_status == "?" && is_checked_artifact_private(e.path)) ++private_untracked;
    }
    return status.staged != 0 || status.unstaged != 0 || status.conflicted != 0 || private_untracked < status.untracked;
}

Result<void> verify_checkout_state(const std::filesystem::path& path, const git_oid& expected) {
    RepoPtr repo = QOV_TRY(open_repo_afresh(path));
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo.get()) < 0) return libgit2_failure();
    ReferencePtr head(head_raw);
    git_object* commit_raw = nullptr;
    if (git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr commit(commit_raw);
    const git_oid* actual = git_object_id(commit.get());
    if (!git_oid_equal(actual, &expected)) {
        return fail(ErrorCode::GitCommandFailed,
                    fmt::format("post-update HEAD {} does not match target {}", oid_hex(*actual), oid_hex(expected)));
    }
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = 0;
    git_status_list* list_raw = nullptr;
    if (git_status_list_new(&list_raw, repo.get(), &options) < 0) return libgit2_failure();
    StatusListPtr list(list_raw);
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        if (git_status_byindex(list.get(), i)->status & (index_flags | worktree_change_flags)) {
            return fail(ErrorCode::GitCommandFailed, "post-update worktree does not match the target tree");
        }
    }
    return {};
}

Result<void> verify_merge_result(const std::filesystem::path& path, const std::string& branch,
                                 const std::string& expected_head) {
    // One opening answers all three questions: HEAD and the merge state files are read from disk
    // at each, and the status reads the index and the worktree afresh, with nothing written
    // between them.
    RepoPtr repo = QOV_TRY(open_repo(path));
    const GitHeadState head = QOV_TRY(repo_head(repo.get()));
    const GitStatus status = QOV_TRY(read_status(repo.get(), false));
    bool matches = !head.detached && head.branch == branch && head.oid == expected_head &&
                   !status_dirty_outside_checked_artifact_private(status);
    if (matches) matches = git_repository_state(repo.get()) == GIT_REPOSITORY_STATE_NONE;
    if (!matches) {
        return fail(ErrorCode::GitCommandFailed, "post-merge branch, HEAD, worktree, or native state did not match");
    }
    return {};
}

void report_checkout_steps(git_checkout_options& options, const CheckoutStep& step) {
    if (!step) return;
    // The library reports once before the first file, with no path.
    options.progress_cb = [](const char* path, std::size_t, std::size_t, void* payload) {
        if (path != nullptr) (*static_cast<const CheckoutStep*>(payload))();
    };
    options.progress_payload = const_cast<CheckoutStep*>(&step);
}

namespace {

// The library's checkout records fresh stat data for every file it writes but leaves the root of
// the index's tree cache invalid, and without a whole cache every later status compares HEAD with
// the whole index and walks the worktree through the library. When the index holds exactly the
// tree just checked out, reading that tree back in keeps each entry (the library copies the stat
// data of an entry with the same mode and id) and makes the cache whole, as git leaves its index
// after a checkout. An index with anything a tree does not show (conflicts, their records,
// intent-to-add or skip-worktree flags) is left as the checkout wrote it, and so is one after any
// failure here: the cache only spares later reads work.
void restore_tree_cache(git_repository* repo, const git_object* treeish) {
    git_object* tree_raw = nullptr;
    if (git_object_peel(&tree_raw, treeish, GIT_OBJECT_TREE) < 0) return;
    ObjectPtr tree(tree_raw);
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, repo) < 0) return;
    IndexPtr index(index_raw);
    if (git_index_read(index.get(), false) < 0 || git_index_has_conflicts(index.get()) ||
        git_index_reuc_entrycount(index.get()) != 0 || git_index_name_entrycount(index.get()) != 0) {
        return;
    }
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        if (git_index_get_byindex(index.get(), i)->flags_extended != 0) return;
    }
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_index(&diff_raw, repo, reinterpret_cast<git_tree*>(tree.get()), index.get(), nullptr) < 0) {
        return;
    }
    DiffPtr diff(diff_raw);
    if (git_diff_num_deltas(diff.get()) != 0) return;
    if (git_index_read_tree(index.get(), reinterpret_cast<const git_tree*>(tree.get())) < 0) {
        // The in-memory index may be half replaced: what is on disk holds.
        git_index_read(index.get(), true);
        return;
    }
    if (git_index_write(index.get()) < 0) git_index_read(index.get(), true);
}

}  // namespace

namespace {

// Whether the library's filters would pass every file a safe checkout of `treeish` writes through
// unchanged: no line-ending conversion configured, no attributes file that could give a written
// path an attribute, and none among the written paths themselves (the library reads one it has
// just written for the files after it). The files a safe checkout writes are those where HEAD's
// tree and `treeish` differ. Asking the filters costs an attributes lookup for every file, which
// resolves the file's whole path; anything that cannot be told leaves them on.
bool checkout_writes_blobs_as_they_are(git_repository* repo, const git_object* treeish) {
    git_object* target_raw = nullptr;
    if (git_object_peel(&target_raw, treeish, GIT_OBJECT_TREE) < 0) return false;
    const ObjectPtr target(target_raw);
    ObjectPtr head;
    git_object* head_raw = nullptr;
    const int rc = git_revparse_single(&head_raw, repo, "HEAD^{tree}");
    if (rc == 0) {
        head.reset(head_raw);
    } else {
        git_error_clear();
        if (git_repository_head_unborn(repo) != 1) return false;
    }
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_tree(&diff_raw, repo, reinterpret_cast<git_tree*>(head.get()),
                              reinterpret_cast<git_tree*>(target.get()), nullptr) < 0) {
        git_error_clear();
        return false;
    }
    const DiffPtr diff(diff_raw);
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        for (const char* path : {delta->old_file.path, delta->new_file.path}) {
            if (path == nullptr) continue;
            const std::string_view name(path);
            const std::size_t slash = name.rfind('/');
            if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".gitattributes") return false;
        }
    }
    return worktree_scan::no_conversion_outside_worktree(repo) &&
           worktree_scan::no_attributes_file_above_written_paths(repo, diff.get());
}

}  // namespace

Result<void> checkout_safely(git_repository* repo, const git_object* treeish, const CheckoutStep& step) {
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    options.disable_filters = checkout_writes_blobs_as_they_are(repo, treeish) ? 1 : 0;
    report_checkout_steps(options, step);
    QOV_TRY(refuse_left_index_lock(repo));
    if (git_checkout_tree(repo, treeish, &options) < 0) return libgit2_failure();
    restore_tree_cache(repo, treeish);
    return {};
}

namespace {

// A path's entry as a tree, the index or the worktree holds it: its mode and blob id, or none
// when it is absent there.
struct PathEntry {
    std::uint32_t mode = 0;
    git_oid id{};
    friend bool operator==(const PathEntry& a, const PathEntry& b) {
        return a.mode == b.mode && git_oid_equal(&a.id, &b.id);
    }
};
using MaybeEntry = std::optional<PathEntry>;

Result<MaybeEntry> tree_entry_at(const git_tree* tree, const char* path) {
    git_tree_entry* raw = nullptr;
    const int rc = git_tree_entry_bypath(&raw, tree, path);
    if (rc == GIT_ENOTFOUND) return MaybeEntry{};
    if (rc < 0) return libgit2_failure();
    TreeEntryPtr entry(raw);
    return MaybeEntry{PathEntry{static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get())),
                                *git_tree_entry_id(entry.get())}};
}

// The worktree's file at the path as Git would stage it; a directory or anything else that is not
// a file or a link holds no entry a tree could hold, and is none of them (mode 0).
Result<MaybeEntry> worktree_entry_at(git_repository* repo, const char* path) {
    const std::filesystem::path full = std::filesystem::path(git_repository_workdir(repo)) / path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return MaybeEntry{};
        return fail(ErrorCode::IoError, fmt::format("{}: {}", full.native(), std::strerror(errno)));
    }
    PathEntry entry;
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0) return fail(ErrorCode::IoError, fmt::format("{}: {}", full.native(), std::strerror(errno)));
        if (git_odb_hash(&entry.id, target.data(), static_cast<std::size_t>(n), GIT_OBJECT_BLOB) < 0) {
            return libgit2_failure();
        }
        entry.mode = GIT_FILEMODE_LINK;
        return MaybeEntry{entry};
    }
    if (!S_ISREG(st.st_mode)) return MaybeEntry{PathEntry{}};
    if (git_repository_hashfile(&entry.id, repo, full.c_str(), GIT_OBJECT_BLOB, path) < 0) return libgit2_failure();
    entry.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    return MaybeEntry{entry};
}

// The library writes each file of a checkout in place, so a process killed while it wrote one
// leaves the file empty or holding the start of its new content.
Result<bool> written_part_way(git_repository* repo, const char* path, const MaybeEntry& after) {
    if (!after || (after->mode != GIT_FILEMODE_BLOB && after->mode != GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
    const std::filesystem::path full = std::filesystem::path(git_repository_workdir(repo)) / path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, &after->id) < 0) return libgit2_failure();
    BlobPtr blob(raw);
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    if (static_cast<std::size_t>(st.st_size) >= size) return false;
    const auto held = read_small_file(full);
    if (!held) return fail(ErrorCode::IoError, fmt::format("{}: {}", full.native(), std::strerror(held.error())));
    const auto* content = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return held->size() < size && std::equal(held->begin(), held->end(), content);
}

}  // namespace

namespace {

// Asks `holds` (path, index) of every path the status lists, untracked files included and ignored
// ones not: true when it holds for each. With `conflicts` false, any conflict is false at once.
template <class Holds>
Result<bool> every_changed_path(git_repository* repo, bool conflicts, Holds&& holds) {
    // Initialised by call: the brace form warns of its unnamed fields inside a template.
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* list_raw = nullptr;
    if (git_status_list_new(&list_raw, repo, &options) < 0) return libgit2_failure();
    StatusListPtr list(list_raw);
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, repo) < 0) return libgit2_failure();
    IndexPtr index(index_raw);
    if (!conflicts && git_index_has_conflicts(index.get())) return false;

    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (!conflicts && (e->status & GIT_STATUS_CONFLICTED)) return false;
        const git_diff_delta* delta = e->head_to_index ? e->head_to_index : e->index_to_workdir;
        if (!delta) continue;
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (!QOV_TRY(holds(path, index.get()))) return false;
    }
    return true;
}

MaybeEntry staged_entry(git_index* index, const char* path) {
    if (const git_index_entry* entry = git_index_get_bypath(index, path, 0)) return PathEntry{entry->mode, entry->id};
    return {};
}

}  // namespace

Result<bool> checkout_part_way(git_repository* repo, const git_tree* from, const git_tree* to) {
    return every_changed_path(repo, false, [&](const char* path, git_index* index) -> Result<bool> {
        const MaybeEntry before = QOV_TRY(tree_entry_at(from, path));
        const MaybeEntry after = QOV_TRY(tree_entry_at(to, path));
        const MaybeEntry worktree = QOV_TRY(worktree_entry_at(repo, path));
        const auto on_the_way = [&](const MaybeEntry& held) { return held == before || held == after; };
        if (!on_the_way(staged_entry(index, path))) return false;
        if (on_the_way(worktree)) return true;
        return written_part_way(repo, path, after);
    });
}

Result<bool> merge_abort_part_way(git_repository* repo, const git_tree* head, git_index* merged,
                                  const std::map<std::string, std::string>& conflict_files) {
    // Every stage's entry at the path, in stage order.
    using Stages = std::vector<std::pair<int, PathEntry>>;
    const auto stages = [](git_index* in, const char* path) {
        Stages out;
        for (int stage = 0; stage <= 3; ++stage) {
            if (const git_index_entry* entry = git_index_get_bypath(in, path, stage)) {
                out.emplace_back(stage, PathEntry{entry->mode, entry->id});
            }
        }
        return out;
    };
    return every_changed_path(repo, true, [&](const char* path, git_index* index) -> Result<bool> {
        const MaybeEntry before = QOV_TRY(tree_entry_at(head, path));
        Stages at_head;
        if (before) at_head.emplace_back(0, *before);
        const Stages live = stages(index, path);
        const Stages merge = stages(merged, path);
        const bool index_at_merge = live == merge;
        if (!index_at_merge && live != at_head) return false;

        const MaybeEntry worktree = QOV_TRY(worktree_entry_at(repo, path));
        if (worktree == before || QOV_TRY(written_part_way(repo, path, before))) return true;
        if (!index_at_merge) return false;
        if (!merge.empty() && merge.front().first == 0 && worktree == merge.front().second) return true;
        const auto recorded = conflict_files.find(path);
        if (recorded == conflict_files.end() || !worktree ||
            (worktree->mode != GIT_FILEMODE_BLOB && worktree->mode != GIT_FILEMODE_BLOB_EXECUTABLE)) {
            return false;
        }
        const auto held = read_small_file(std::filesystem::path(git_repository_workdir(repo)) / path);
        return held && model::hex_digest(model::sha256(*held)) == recorded->second;
    });
}

Result<bool> stash_reset_part_way(git_repository* repo, const git_tree* to, const std::vector<const git_tree*>& index_from,
                                  const std::vector<const git_tree*>& worktree_from, std::vector<std::string>* untracked) {
    const auto held_by = [](const std::vector<const git_tree*>& trees, const char* path,
                            const MaybeEntry& held) -> Result<bool> {
        for (const git_tree* tree : trees) {
            if (QOV_TRY(tree_entry_at(tree, path)) == held) return true;
        }
        return false;
    };
    return every_changed_path(repo, false, [&](const char* path, git_index* index) -> Result<bool> {
        const MaybeEntry after = QOV_TRY(tree_entry_at(to, path));
        const MaybeEntry staged = staged_entry(index, path);
        if (staged != after && !QOV_TRY(held_by(index_from, path, staged))) return false;
        const MaybeEntry worktree = QOV_TRY(worktree_entry_at(repo, path));
        if (worktree == after || QOV_TRY(written_part_way(repo, path, after))) return true;
        if (!QOV_TRY(held_by(worktree_from, path, worktree))) return false;
        if (!after && !staged && untracked) untracked->push_back(path);
        return true;
    });
}

Result<void> finish_checkout(git_repository* repo, const git_tree* to, const CheckoutStep& step) {
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_FORCE;
    report_checkout_steps(options, step);
    if (git_checkout_tree(repo, reinterpret_cast<const git_object*>(to), &options) < 0) return libgit2_failure();
    restore_tree_cache(repo, reinterpret_cast<const git_object*>(to));
    return {};
}

// ------------------------------------------------------------------ interface operations

Result<GitStatus> Git2Repository::status(const Path& repo) const { return status_with_options(repo, false); }

Result<GitStatus> Git2Repository::status_with_options(const Path& path, bool include_ignored) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return read_status(repo.get(), include_ignored);
}

Result<GitHeadState> Git2Repository::head(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return repo_head(repo.get());
}

Result<GitAttachedHead> Git2Repository::attached_head(const Path& path, const std::string& branch) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return repo_attached_head(repo.get(), branch);
}

}  // namespace qov_core::git
