#include "git/stash_save.hpp"

#include <git2/sys/errors.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git2_handles.hpp"

namespace qov_core::git {

namespace {

constexpr std::string_view heads_prefix = "refs/heads/";
constexpr char stash_reference[] = "refs/stash";

// What the stash's worktree tree holds at a path the status reports: the index's entry, the
// worktree's file, or nothing. These are the library's answers for each pair of index and worktree
// changes, including its two odd ones: a file added to the index and then deleted keeps the index's
// entry, and a file deleted from the index but left in the worktree is saved from the worktree.
enum class StashedPath { Index, Worktree, Absent };

std::optional<StashedPath> stashed_path(unsigned status) {
    if (status & GIT_STATUS_WT_DELETED) {
        // The library fails here: it removes the entry and then hashes the missing file.
        if (status & GIT_STATUS_INDEX_TYPECHANGE) return std::nullopt;
        return (status & GIT_STATUS_INDEX_NEW) ? StashedPath::Index : StashedPath::Absent;
    }
    if (status & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE)) return StashedPath::Worktree;
    if (status & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_TYPECHANGE)) {
        return StashedPath::Worktree;
    }
    if ((status & GIT_STATUS_INDEX_DELETED) && (status & GIT_STATUS_WT_NEW)) return StashedPath::Worktree;
    return StashedPath::Index;
}

bool stash_touches_gitlink(const git_diff_delta* delta) {
    return delta != nullptr &&
           (delta->old_file.mode == GIT_FILEMODE_COMMIT || delta->new_file.mode == GIT_FILEMODE_COMMIT);
}

// A worktree file as the library adds it to a stash tree: its blob through the checkout's filters
// and its mode from lstat. Anything but a file or a link is left to the library.
std::optional<git_index_entry> stashed_worktree_file(git_repository* repo, const std::string& workdir,
                                                     const char* path) {
    struct stat st {};
    if (::lstat((workdir + path).c_str(), &st) != 0) return std::nullopt;
    git_index_entry entry{};
    if (S_ISLNK(st.st_mode)) {
        entry.mode = GIT_FILEMODE_LINK;
    } else if (S_ISREG(st.st_mode)) {
        entry.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    } else {
        return std::nullopt;
    }
    if (git_blob_create_from_workdir(&entry.id, repo, path) < 0) return std::nullopt;
    entry.path = path;
    return entry;
}

bool stash_config_is(git_config* config, const char* name, bool fallback) {
    int value = fallback;
    if (git_config_get_bool(&value, config, name) < 0) {
        git_error_clear();
        value = fallback;
    }
    return (value != 0) == fallback;
}

std::optional<git_oid> write_stash_tree(git_repository* repo, git_index* index) {
    git_oid tree;
    if (git_index_write_tree_to(&tree, index, repo) < 0) return std::nullopt;
    return tree;
}

std::optional<git_oid> write_stash_commit(git_repository* repo, const git_signature* stasher,
                                          const std::string& message, const git_oid& tree_id,
                                          std::vector<const git_commit*> parents) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &tree_id) < 0) return std::nullopt;
    const TreePtr tree(raw);
    git_oid commit;
    if (git_commit_create(&commit, repo, nullptr, stasher, stasher, nullptr, message.c_str(), tree.get(),
                          parents.size(), parents.data()) < 0) {
        return std::nullopt;
    }
    return commit;
}

std::optional<CommitPtr> lookup_stash_commit(git_repository* repo, const git_oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &id) < 0) return std::nullopt;
    return CommitPtr(raw);
}

// The base commit and the text every message starts with: "<branch>: <abbreviated id> <summary>\n".
struct StashBase {
    CommitPtr commit;
    std::string text;
};

std::optional<StashBase> stash_base(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return std::nullopt;
    const ReferencePtr head(raw);
    StashBase base;
    const std::string_view name = git_reference_name(head.get());
    if (name == "HEAD") {
        base.text = "(no branch): ";
    } else if (name.starts_with(heads_prefix)) {
        base.text = std::string(name.substr(heads_prefix.size())) + ": ";
    } else {
        return std::nullopt;
    }
    const git_oid* target = git_reference_target(head.get());
    if (target == nullptr) return std::nullopt;
    auto found = lookup_stash_commit(repo, *target);
    if (!found) return std::nullopt;
    base.commit = std::move(*found);
    const char* summary = git_commit_summary(base.commit.get());
    if (summary == nullptr) return std::nullopt;
    base.text += std::string(git_oid_tostr_s(git_commit_id(base.commit.get())), 7) + " " + summary + "\n";
    return base;
}

struct StashChanges {
    struct Change {
        const char* path;
        StashedPath entry;
    };
    StatusListPtr status;  // holds the paths
    std::vector<Change> tracked;
    std::vector<const char*> untracked;
};

// One status read tells what changed: it trusts an index entry whose stat data matches and is not
// racy against the index file, and hashes every other one. Untracked files are listed also without
// include-untracked, for a file deleted from the index but left in the worktree. Nothing when the
// library is to answer, also when there is nothing to stash (it refuses with its own message).
std::optional<StashChanges> stash_changes(git_repository* repo, bool untracked, bool ignored) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES | GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    if (untracked) options.flags |= GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    if (ignored) options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_RECURSE_IGNORED_DIRS;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &options) < 0) return std::nullopt;
    StashChanges changes{StatusListPtr(raw), {}, {}};

    bool anything = false;
    const std::size_t count = git_status_list_entrycount(changes.status.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* e = git_status_byindex(changes.status.get(), i);
        const unsigned s = e->status;
        if (s & (GIT_STATUS_CONFLICTED | GIT_STATUS_WT_UNREADABLE)) return std::nullopt;
        if (stash_touches_gitlink(e->head_to_index) || stash_touches_gitlink(e->index_to_workdir)) return std::nullopt;
        const git_diff_delta* delta = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
        const char* path = delta->new_file.path;
        const bool listed_untracked = (s & GIT_STATUS_WT_NEW) != 0;
        const bool listed_ignored = (s & GIT_STATUS_IGNORED) != 0;
        if ((s & ~(GIT_STATUS_WT_NEW | GIT_STATUS_IGNORED)) != 0 || (untracked && listed_untracked) ||
            (ignored && listed_ignored)) {
            anything = true;
        }
        const bool directory = delta->new_file.mode == GIT_FILEMODE_TREE;
        if (untracked && listed_untracked && !directory) changes.untracked.push_back(path);
        if (ignored && listed_ignored) {
            if (directory) return std::nullopt;
            changes.untracked.push_back(path);
        }
        const auto entry = stashed_path(s);
        if (!entry) return std::nullopt;
        if (*entry != StashedPath::Index) changes.tracked.push_back({path, *entry});
    }
    if (!anything) return std::nullopt;
    return changes;
}

// Whether every index entry is one the trees here are built from as the library builds them: no
// unresolved entry, no intent-to-add or skip-worktree entry, and every gitlink as HEAD has it.
bool plain_index(git_index* index, git_commit* base) {
    if (git_index_has_conflicts(index)) return false;
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, base) < 0) return false;
    const TreePtr base_tree(raw_tree);
    const std::size_t entries = git_index_entrycount(index);
    for (std::size_t i = 0; i < entries; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) return false;
        if (e->mode != GIT_FILEMODE_COMMIT) continue;
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, base_tree.get(), e->path) < 0) {
            git_error_clear();
            return false;
        }
        const TreeEntryPtr head_entry(raw);
        if (git_tree_entry_filemode(head_entry.get()) != GIT_FILEMODE_COMMIT ||
            !git_oid_equal(git_tree_entry_id(head_entry.get()), &e->id)) {
            return false;
        }
    }
    return true;
}

// The untracked tree: the listed files alone.
std::optional<git_oid> untracked_tree(git_repository* repo, const std::string& workdir,
                                      const std::vector<const char*>& paths) {
    git_index* raw = nullptr;
    if (git_index_new(&raw) < 0) return std::nullopt;
    const IndexPtr files(raw);
    for (const char* path : paths) {
        const auto entry = stashed_worktree_file(repo, workdir, path);
        if (!entry || git_index_add(files.get(), &*entry) < 0) return std::nullopt;
    }
    return write_stash_tree(repo, files.get());
}

// The worktree tree: the index's tree with every changed path as the worktree has it.
std::optional<git_oid> worktree_tree(git_repository* repo, const std::string& workdir, const git_oid& index_tree,
                                     const std::vector<StashChanges::Change>& changes) {
    git_index* raw = nullptr;
    if (git_index_new(&raw) < 0) return std::nullopt;
    const IndexPtr tree_index(raw);
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo, &index_tree) < 0) return std::nullopt;
    const TreePtr tree(raw_tree);
    if (git_index_read_tree(tree_index.get(), tree.get()) < 0) return std::nullopt;
    for (const StashChanges::Change& change : changes) {
        if (change.entry == StashedPath::Absent) {
            if (git_index_find(nullptr, tree_index.get(), change.path) == 0 &&
                git_index_remove(tree_index.get(), change.path, 0) < 0) {
                return std::nullopt;
            }
            git_error_clear();
            continue;
        }
        const auto entry = stashed_worktree_file(repo, workdir, change.path);
        if (!entry || git_index_add(tree_index.get(), &*entry) < 0) return std::nullopt;
    }
    return write_stash_tree(repo, tree_index.get());
}

// Names the stash in refs/stash with its reflog entry and resets the checkout, as the library does.
int publish_stash(git_repository* repo, const git_oid& stash, std::string reflog_message, const git_commit* reset_to,
                  std::uint32_t flags) {
    while (!reflog_message.empty() && reflog_message.back() != '\0' &&
           std::strchr(" \t\n\v\f\r", reflog_message.back()) != nullptr) {
        reflog_message.pop_back();
    }
    if (const int rc = git_reference_ensure_log(repo, stash_reference); rc < 0) return rc;
    git_reference* raw = nullptr;
    if (const int rc = git_reference_create(&raw, repo, stash_reference, &stash, 1, reflog_message.c_str()); rc < 0) {
        return rc;
    }
    git_reference_free(raw);
    if (flags & GIT_STASH_KEEP_ALL) return 0;
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (flags & GIT_STASH_INCLUDE_UNTRACKED) checkout.checkout_strategy |= GIT_CHECKOUT_REMOVE_UNTRACKED;
    if (flags & GIT_STASH_INCLUDE_IGNORED) checkout.checkout_strategy |= GIT_CHECKOUT_REMOVE_IGNORED;
    return git_checkout_tree(repo, reinterpret_cast<const git_object*>(reset_to), &checkout);
}

bool default_file_config(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return false;
    const ConfigPtr config(raw);
    return stash_config_is(config.get(), "core.filemode", true) &&
           stash_config_is(config.get(), "core.symlinks", true) &&
           stash_config_is(config.get(), "core.ignorecase", false);
}

}  // namespace

// Everything up to the reference update may still be left to the library: what was written so far
// are objects it writes the same way, or that nothing names.
std::optional<int> stash_save_from_status(git_oid* out, git_repository* repo, const git_signature* stasher,
                                          const char* message, std::uint32_t flags) {
    const auto leave = [] {
        git_error_clear();
        return std::nullopt;
    };
    const bool untracked = (flags & GIT_STASH_INCLUDE_UNTRACKED) != 0;
    const bool ignored = (flags & GIT_STASH_INCLUDE_IGNORED) != 0;
    const char* workdir = git_repository_workdir(repo);
    // Ignored files without the untracked ones are found by another walk than this status read's.
    if (git_repository_is_bare(repo) || workdir == nullptr || (ignored && !untracked) || !default_file_config(repo)) {
        return leave();
    }
    const auto base = stash_base(repo);
    if (!base) return leave();
    const auto changes = stash_changes(repo, untracked, ignored);
    if (!changes) return leave();
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) < 0) return leave();
    const IndexPtr index(raw_index);
    if (!plain_index(index.get(), base->commit.get())) return leave();

    const auto index_tree = write_stash_tree(repo, index.get());
    if (!index_tree) return leave();
    const auto index_id =
        write_stash_commit(repo, stasher, "index on " + base->text + "\n", *index_tree, {base->commit.get()});
    if (!index_id) return leave();
    const auto index_commit = lookup_stash_commit(repo, *index_id);
    if (!index_commit) return leave();
    std::vector<const git_commit*> parents{base->commit.get(), index_commit->get()};

    std::optional<CommitPtr> untracked_commit;
    if (untracked) {
        const auto tree = untracked_tree(repo, workdir, changes->untracked);
        if (!tree) return leave();
        const auto id = write_stash_commit(repo, stasher, "untracked files on " + base->text + "\n", *tree, {});
        if (!id) return leave();
        untracked_commit = lookup_stash_commit(repo, *id);
        if (!untracked_commit) return leave();
        parents.push_back(untracked_commit->get());
    }

    const std::string worktree_message =
        message == nullptr ? "WIP on " + base->text
                           : "On " + base->text.substr(0, base->text.find(':')) + ": " + message + "\n";
    const auto tree = worktree_tree(repo, workdir, *index_tree, changes->tracked);
    if (!tree) return leave();
    const auto stash = write_stash_commit(repo, stasher, worktree_message, *tree, parents);
    if (!stash) return leave();
    *out = *stash;
    // From here on the stash is being published: a failure is reported, never retried by the library.
    const git_commit* reset_to = (flags & GIT_STASH_KEEP_INDEX) ? index_commit->get() : base->commit.get();
    return publish_stash(repo, *stash, worktree_message, reset_to, flags);
}

int stash_save(git_oid* out, git_repository* repo, const git_signature* stasher, const char* message,
               std::uint32_t flags) {
    if (const auto saved = stash_save_from_status(out, repo, stasher, message, flags)) return *saved;
    return git_stash_save(out, repo, stasher, message, flags);
}

}  // namespace qov_core::git
