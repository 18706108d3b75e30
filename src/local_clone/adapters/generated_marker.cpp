/*
 * Decides whether the configuration-integrity marker in a workspace's root repository is plainly
 * committed, or is a regenerated file that may be left out of the user's work. Both answers rest
 * on HEAD's tree, the index and the bytes on disk agreeing in the required way, and any failure
 * along the way counts as a refusal. Discounting first looks at the observed work, then asks for
 * admission, and edits the observation only once a head has been admitted. The head returned is
 * HEAD's commit id, which a caller can keep and compare with a later admission.
 */
#include "local_clone/adapters/generated_marker.hpp"

#include <array>
#include <memory>
#include <string_view>

#include <sys/stat.h>

#include <git2.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "git/libgit2_init.hpp"
#include "local_clone/adapters/inventory.hpp"
#include "repo_inspect_support.hpp"

namespace qov_core::local_clone::adapters::generated_marker {

namespace fs = std::filesystem;
namespace support = qov_repo_inspect::support;

namespace {

// Git sets this bit when told to assume a file unchanged; a status then does not look at the
// working file.
constexpr std::uint16_t assume_valid_flag = 0x8000;
constexpr std::uint32_t regular_file_mode = 0100644;

using Index = std::unique_ptr<git_index, support::Deleter<git_index, git_index_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, support::Deleter<git_tree_entry, git_tree_entry_free>>;
using Blob = std::unique_ptr<git_blob, support::Deleter<git_blob, git_blob_free>>;

// The repository at the root, its index without conflicts, and HEAD's commit and tree.
struct Opened {
    support::Repository repository;
    Index index;
    support::Commit commit;
    support::Tree tree;
};

support::Repository open_root(const fs::path& root) {
    if (!git::ensure_libgit2_initialized()) return nullptr;
    git_repository* raw = nullptr;
    // Without the no-search flag, libgit2 would climb to a parent directory and could open an
    // enclosing repository, whose HEAD and index say nothing about this root.
    if (git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
        git_error_clear();
        return nullptr;
    }
    return support::Repository(raw);
}

Index open_index(git_repository* repository) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repository) != 0) {
        git_error_clear();
        return nullptr;
    }
    Index index(raw);
    // A conflicted index is refused as a whole, even when the conflict concerns some other path.
    // Null therefore means either unreadable or conflicted.
    if (git_index_has_conflicts(index.get())) return nullptr;
    return index;
}

bool head_tree(git_repository* repository, support::Commit& commit, support::Tree& tree) {
    git_object* object = nullptr;
    // Peeling to a commit is what makes the cast below valid. A HEAD with no commit yet fails here
    // and gives false.
    if (git_revparse_single(&object, repository, "HEAD^{commit}") != 0) {
        git_error_clear();
        return false;
    }
    commit.reset(reinterpret_cast<git_commit*>(object));
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) != 0) {
        git_error_clear();
        return false;
    }
    tree.reset(raw_tree);
    return true;
}

// The index entry at stage 0, when the file is committed unchanged: HEAD's tree has the same blob
// at the path, both regular non-executable files, and the index entry carries no flag that would
// let the working file differ unseen.
const git_index_entry* committed_unchanged(git_index* index, git_tree* tree, std::string_view path) {
    const std::string text(path);
    // The entry belongs to the index, so the pointer returned from here is usable only while the
    // caller keeps that index alive.
    const git_index_entry* entry = git_index_get_bypath(index, text.c_str(), 0);
    if (entry == nullptr) return nullptr;
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, text.c_str()) != 0) {
        git_error_clear();
        return nullptr;
    }
    const TreeEntry committed(raw);
    if (!git_oid_equal(&entry->id, git_tree_entry_id(committed.get()))) return nullptr;
    if (entry->mode != regular_file_mode || git_tree_entry_filemode_raw(committed.get()) != regular_file_mode) {
        return nullptr;
    }
    // The extended flags carry such states as skip-worktree and intent-to-add, so an entry with
    // any of them is refused.
    if ((entry->flags & assume_valid_flag) != 0 || (entry->flags & GIT_INDEX_ENTRY_EXTENDED) != 0 ||
        entry->flags_extended != 0) {
        return nullptr;
    }
    return entry;
}

// Every component of the path below the root exists and none is a symbolic link; the last is a
// regular file.
bool plain_file_path(const fs::path& root, std::string_view relative) {
    // Links are tested at each step because `lstat` spares only the last component from being
    // followed. An empty relative path runs no step, leaves the mode zero and so gives false.
    fs::path current = root;
    struct stat metadata {};
    for (const fs::path& part : fs::path(std::string(relative))) {
        current /= part;
        if (::lstat(current.c_str(), &metadata) != 0 || S_ISLNK(metadata.st_mode)) return false;
    }
    return S_ISREG(metadata.st_mode);
}

// Compares raw bytes with no checkout filters applied: a blob holding `a\n` does not equal a file
// holding `a\r\n`, even where line-ending conversion would make Git call it unmodified.
bool file_equals_blob(git_repository* repository, const fs::path& file, const git_oid& id) {
    const auto bytes = inventory::read_file_bytes(file);
    if (!bytes || !*bytes) return false;
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository, &id) != 0) {
        git_error_clear();
        return false;
    }
    const Blob blob(raw);
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    return std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())), size) == **bytes;
}

std::string oid_hex(const git_oid* id) {
    // The extra byte holds the terminating NUL, so the longest id is not cut short.
    std::array<char, GIT_OID_MAX_HEXSIZE + 1> text{};
    git_oid_tostr(text.data(), text.size(), id);
    return text.data();
}

}  // namespace

// Here the marker on disk must equal the committed blob, unlike `admitted_marker_head`, which
// accepts a marker that differs from the commit if it is the canonical one.
bool source_marker_is_committed(const fs::path& root) {
    const support::Repository repository = open_root(root);
    if (!repository) return false;
    const Index index = open_index(repository.get());
    if (!index) return false;
    support::Commit commit;
    support::Tree tree;
    if (!head_tree(repository.get(), commit, tree)) return false;
    const git_index_entry* entry = committed_unchanged(index.get(), tree.get(), artifact::conf_integrity_file);
    if (entry == nullptr) return false;
    // The marker's components are checked one by one: a linked `qov.conf` is not the committed file.
    fs::path current = root;
    for (const fs::path& part : fs::path(std::string(artifact::conf_integrity_file))) {
        current /= part;
        struct stat metadata {};
        if (::lstat(current.c_str(), &metadata) != 0 || S_ISLNK(metadata.st_mode)) return false;
    }
    return file_equals_blob(repository.get(), root / artifact::conf_integrity_file, entry->id);
}

std::optional<std::string> admitted_marker_head(const filesystem::FileSystem& file_system, const fs::path& root) {
    const support::Repository repository = open_root(root);
    if (!repository) return std::nullopt;
    // A merge, rebase or similar operation in progress refuses admission, since HEAD and the index
    // are then in passing states.
    if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) return std::nullopt;
    support::Commit commit;
    support::Tree tree;
    if (!head_tree(repository.get(), commit, tree)) return std::nullopt;
    const Index index = open_index(repository.get());
    if (!index) return std::nullopt;
    for (const std::string_view path : {artifact::manifest_file, artifact::lock_file, artifact::conf_integrity_file}) {
        if (!plain_file_path(root, path)) return std::nullopt;
        const git_index_entry* entry = committed_unchanged(index.get(), tree.get(), path);
        if (entry == nullptr) return std::nullopt;
        // The manifest and lock must match their committed bytes on disk. The marker is exempt
        // because a regenerated one is expected to differ from its blob; its content is tested
        // against the canonical bytes below instead.
        if (path != artifact::conf_integrity_file && !file_equals_blob(repository.get(), root / path, entry->id)) {
            return std::nullopt;
        }
    }
    const auto canonical =
        artifact::canonical_conf_integrity_marker_in(file_system, root);
    if (!canonical || !*canonical) return std::nullopt;
    const auto marker = inventory::read_file_bytes(root / artifact::conf_integrity_file);
    // An exact byte comparison: a marker edited by hand, even by one trailing newline, is not
    // admitted.
    if (!marker || !*marker || **marker != **canonical) return std::nullopt;
    return oid_hex(git_commit_id(commit.get()));
}

// On nullopt the observation is left untouched. With an unstaged marker and an untracked
// `notes.txt`, an admitted marker is dropped, `notes.txt` stays, and the head is returned.
std::optional<std::string> discount_generated_marker(
    const filesystem::FileSystem& file_system, const fs::path& root, qov_repo_contract::Observation<qov_repo_contract::WorkObservation>& observation) {
    if (!observation.is_known()) return std::nullopt;
    const qov_repo_contract::WorkObservation& work = observation.value();
    // Any suppressed, sparse or unknown item, or a native operation under way, means the entries
    // may not tell the whole state, so nothing is discounted.
    if (!work.suppressed.empty() || !work.sparse_absent.empty() || !work.unknown.empty() || work.native_operation ||
        work.entries.empty()) {
        return std::nullopt;
    }
    bool marker_entry = false;
    for (const auto& entry : work.entries) {
        if (entry.path != artifact::conf_integrity_file) continue;
        // An entry of another kind for the marker, such as a staged one, refuses the discount even
        // if an unstaged entry was already seen.
        if (entry.kind != qov_repo_contract::WorkKind::Unstaged) return std::nullopt;
        marker_entry = true;
    }
    if (!marker_entry) return std::nullopt;
    auto head = admitted_marker_head(file_system, root);
    if (!head) return std::nullopt;
    // A copy is edited because `work` refers into the observation that the assignment below
    // replaces.
    qov_repo_contract::WorkObservation kept = work;
    std::erase_if(kept.entries, [](const auto& entry) { return entry.path == artifact::conf_integrity_file; });
    observation = qov_repo_contract::Observation<qov_repo_contract::WorkObservation>::known(std::move(kept));
    return head;
}

}  // namespace qov_core::local_clone::adapters::generated_marker
