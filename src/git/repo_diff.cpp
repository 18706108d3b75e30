/*
 * Turns a comparison (a mode number plus optional revisions) into trees, runs the matching libgit2
 * diff, and reduces its deltas to a manifest of paths, modes, line counts and rename scores.
 * Control runs from `resolve_comparison` to `build_repo_diff` and then `manifest_of`, which asks
 * `delta_entry` for one patch at a time. `PlainPatches` is a shortcut beside that path: `prove`
 * checks once per diff that no attributes or settings could change how ordinary files are read,
 * and `make` then builds a patch straight from bytes. Whenever the shortcut declines,
 * `delta_entry` has libgit2 build the patch from the diff, so declining costs time but loses no
 * entry.
 */
#include "git/repo_diff.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "git/repository_support.hpp"
#include "git/worktree_scan.hpp"
#include "model/text.hpp"

namespace qov_core::diff::git_diff {

namespace {

using git::libgit2_failure;
using model::RepoDiffComparison;
using model::RepoDiffEntry;
using model::RepoDiffManifest;
using model::RepoDiffOptions;

// Peeling to a tree lets the revision name a commit, an annotated tag or a tree itself; a blob
// fails to peel and gives an error.
Result<std::string> resolve_tree_oid(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, revision.c_str()) < 0) return libgit2_failure();
    git::ObjectPtr object(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_TREE) < 0) return libgit2_failure();
    git::ObjectPtr tree(peeled);
    return git::oid_hex(*git_object_id(tree.get()));
}

// Stricter than `resolve_tree_oid`: a bare tree id resolves but cannot be peeled to a commit, so
// it fails here. A merge base needs history, which only commits have.
Result<git_oid> peel_to_commit(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, revision.c_str()) < 0) return libgit2_failure();
    git::ObjectPtr object(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    git::ObjectPtr commit(peeled);
    return *git_object_id(commit.get());
}

// Both revisions must lead to commits. Histories with no shared ancestor get their own message
// naming the two revisions, while other failures pass on the libgit2 error. The result is the id
// of the base commit's tree, not of the commit.
Result<std::string> merge_base_tree(git_repository* repo, const std::string& a, const std::string& b) {
    const git_oid first = QOV_TRY(peel_to_commit(repo, a));
    const git_oid second = QOV_TRY(peel_to_commit(repo, b));
    git_oid base{};
    const int rc = git_merge_base(&base, repo, &first, &second);
    if (rc == GIT_ENOTFOUND) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("no merge base between '{}' and '{}'", a, b));
    }
    if (rc < 0) return libgit2_failure();
    git::CommitPtr commit = QOV_TRY(git::lookup_commit(repo, base));
    return git::oid_hex(*git_commit_tree_id(commit.get()));
}

// Finds the old side for modes 1 and 2. With an old revision given, `old_revision_tree` records
// that revision's own tree, while `old_tree` is what gets diffed and moves to the merge base with
// HEAD if one was asked for. Without an old revision the old side is HEAD, and `spec.merge_base`
// has no effect.
Result<RepoDiffComparison> resolve_old_tree_side(git_repository* repo, const ComparisonSpec& spec,
                                                 bool unborn_allowed) {
    RepoDiffComparison out;
    if (spec.old_revision) {
        const std::string tree = QOV_TRY(resolve_tree_oid(repo, *spec.old_revision));
        out.old_revision_tree = tree;
        if (spec.merge_base) {
            const std::string base = QOV_TRY(merge_base_tree(repo, *spec.old_revision, "HEAD"));
            out.old_tree = base;
            out.merge_base_tree = base;
        } else {
            out.old_tree = tree;
        }
        return out;
    }
    git_reference* raw = nullptr;
    const int rc = git_repository_head(&raw, repo);
    // HEAD exists as a name but has no commit yet. Returning with `old_tree` unset makes
    // `lookup_tree` yield a null tree, which libgit2 diffs as an empty one, so staged files show
    // up as added.
    if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) {
        if (unborn_allowed) return out;
        return fail(ErrorCode::GitCommandFailed, "cannot diff against HEAD in a repository with no commits");
    }
    if (rc < 0) return libgit2_failure();
    git::ReferencePtr head(raw);
    git_commit* commit_raw = nullptr;
    // The cast holds because the requested type is GIT_OBJECT_COMMIT, so on success the object
    // written is a commit.
    if (git_reference_peel(reinterpret_cast<git_object**>(&commit_raw), head.get(), GIT_OBJECT_COMMIT) < 0) {
        return libgit2_failure();
    }
    git::CommitPtr commit(commit_raw);
    const std::string tree = git::oid_hex(*git_commit_tree_id(commit.get()));
    out.old_tree = tree;
    out.old_revision_tree = tree;
    return out;
}

// A missing id is no error: it gives a null tree, which the diff calls treat as empty. An id that
// is present must parse and be found in the repository.
Result<git::TreePtr> lookup_tree(git_repository* repo, const std::optional<std::string>& id) {
    if (!id) return git::TreePtr();
    git_oid oid{};
    if (git_oid_fromstrn(&oid, id->data(), id->size()) < 0) return libgit2_failure();
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &oid) < 0) return libgit2_failure();
    return git::TreePtr(raw);
}

// The numbers are the manifest's own status codes, and `delta_entry` relies on 3 meaning renamed.
// Statuses without a code, such as untracked or ignored, give nullopt and the delta is left out of
// the manifest.
std::optional<std::uint8_t> entry_status(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED: return 0;
        case GIT_DELTA_MODIFIED: return 1;
        case GIT_DELTA_DELETED: return 2;
        case GIT_DELTA_RENAMED: return 3;
        case GIT_DELTA_TYPECHANGE: return 4;
        case GIT_DELTA_CONFLICTED: return 5;
        default: return std::nullopt;
    }
}

// The score is read back from the printed patch header, so the whole patch is rendered to text
// first. With no patch there is no text to read, and the files count as identical: 100.
Result<std::uint16_t> rename_similarity(git_patch* patch) {
    if (patch == nullptr) return 100;
    git_buf buffer = GIT_BUF_INIT;
    if (git_patch_to_buf(&buffer, patch) < 0) return libgit2_failure();
    // The text is copied out because the buffer is released before the parsing starts.
    const std::string text(buffer.ptr, buffer.size);
    git_buf_dispose(&buffer);
    return similarity_from_patch_text(text);
}

// A worktree file larger than this is left to the library, which may judge it binary by its size
// without reading it.
constexpr off_t most_plain_bytes = 8 << 20;

// A side that is an ordinary file named by a known id, or, when `worktree`, read from the worktree.
bool plain_side(const git_diff_file& file, bool worktree) {
    // GIT_FILEMODE_BLOB is the mode of a regular, non-executable file, so executables, links and
    // submodules do not pass. A worktree side needs no id because its bytes come from the path,
    // whereas any other side is looked up by id.
    return file.mode == GIT_FILEMODE_BLOB && (worktree || (file.flags & GIT_DIFF_FLAG_VALID_ID) != 0);
}

// A file modified in place, added or deleted whose sides are ordinary files (an added one never read
// from the worktree), not judged binary or text yet.
bool plain_candidate(const git_diff_delta& delta, bool reads_worktree) {
    const git_diff_file& a = delta.old_file;
    const git_diff_file& b = delta.new_file;
    // The null checks come first because a string_view cannot be built from a null pointer. A
    // rename is ruled out by its differing paths.
    if (a.path == nullptr || b.path == nullptr || std::string_view(a.path) != b.path ||
        (delta.flags & (GIT_DIFF_FLAG_BINARY | GIT_DIFF_FLAG_NOT_BINARY)) != 0) {
        return false;
    }
    switch (delta.status) {
        // Only the new side can come from the worktree. The old side is loaded as a blob by
        // `make`, so it must carry a valid id in either case.
        case GIT_DELTA_MODIFIED: return plain_side(a, false) && plain_side(b, reads_worktree);
        case GIT_DELTA_ADDED: return a.mode == 0 && !reads_worktree && plain_side(b, false);
        case GIT_DELTA_DELETED: return plain_side(a, false) && b.mode == 0;
        default: return false;
    }
}

// `path` names nothing: anything else, or what cannot be looked at, counts as present.
bool absent(const std::string& path) {
    struct stat st;
    // Only ENOENT proves absence. A permission error or a path component that is not a directory
    // counts as present, which makes `prove` give up instead of assuming.
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// `path` is a directory or nothing, never a link the library would resolve to another directory.
bool no_link(const std::string& path, bool directory) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return directory ? S_ISDIR(st.st_mode) : !S_ISLNK(st.st_mode);
}

// Only a clear "not found" counts as lacking the path; any other lookup error returns false, as if
// the entry were there. The entry returned by the lookup is owned by the caller, hence the holder.
bool tree_lacks(git_tree* tree, const std::string& path) {
    if (tree == nullptr) return true;
    git_tree_entry* raw = nullptr;
    const int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
    git::TreeEntryPtr entry(raw);
    return rc == GIT_ENOTFOUND;
}

bool index_lacks(git_index* index, const std::string& path) {
    // Stage 0 is the normal entry and stages 1 to 3 are the sides of a merge conflict. An
    // attributes file in conflict has no stage 0 entry, so checking that stage alone would miss
    // it.
    for (int stage = 0; stage <= 3; ++stage) {
        if (git_index_get_bypath(index, path.c_str(), stage) != nullptr) return false;
    }
    return true;
}

// No attributes file for `directory` (empty or ending in '/') in the worktree, the index or either
// tree, and the directory no link.
bool no_attributes_in(const std::string& workdir, git_index* index, git_tree* old_tree, git_tree* new_tree,
                      const std::string& directory) {
    const std::string file = directory + ".gitattributes";
    // The trailing slash is cut off before the link check, "sub/" becoming "sub", because lstat on
    // a path ending in a slash follows the link and would report the directory behind it. The
    // empty directory is the worktree root and is not checked for being a link.
    return (directory.empty() || no_link(workdir + directory.substr(0, directory.size() - 1), true)) &&
           absent(workdir + file) && index_lacks(index, file) && tree_lacks(old_tree, file) &&
           tree_lacks(new_tree, file);
}

// The setting is absent, or a boolean that is false.
bool unset_or_false(git_config* config, const char* name) {
    const char* value = nullptr;
    const int rc = git_config_get_string(&value, config, name);
    if (rc == GIT_ENOTFOUND) return true;
    int on = 0;
    // A value that does not parse as a boolean counts as set. For example, `core.autocrlf=input`
    // fails to parse and returns false here.
    return rc == 0 && git_config_parse_bool(&on, value) == 0 && on == 0;
}

// An ordinary worktree file, read without following a link, as many bytes as its size gives, as the
// library reads it; none when it is not one, is too large, or ends short of its size. Opening
// never waits on a pipe put in the file's place.
std::optional<std::string> read_worktree_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> out;
    // The type is checked on the open descriptor, not on the path, so it describes the very file
    // that is then read. A file of exactly 8388608 bytes is still accepted.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= most_plain_bytes) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // End of file before the expected size, or a real read error, leaves `done` short and
            // the result empty. An interrupted read is retried instead.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // An empty file passes with 0 == 0 and yields an empty string, which is distinct from
        // nullopt.
        if (done == bytes.size()) out = std::move(bytes);
    }
    close(fd);
    return out;
}

// Keeps alive the bytes that a patch made from buffers points into. Lines in such a patch refer to
// the buffers given to libgit2, so this must outlive the patch.
struct PlainSides {
    git::BlobPtr old_blob;
    git::BlobPtr new_blob;
    std::string new_bytes;  // when read from the worktree
};

}  // namespace

// Settles for a whole diff whether patches may be built from raw bytes. One doubtful setting,
// attributes file or link near a candidate gives nullopt, and errors do the same instead of being
// reported, since the caller can still use libgit2's own patches. `options` and `configure` should
// match those given to `build_repo_diff`, or the patches would be printed differently from the
// diff.
std::optional<PlainPatches> PlainPatches::prove(git_repository* repo, ::git_diff* diff,
                                                const RepoDiffComparison& comparison, const RepoDiffOptions& options,
                                                const ConfigureDiff& configure) {
    const char* workdir_text = git_repository_workdir(repo);
    // A bare repository has no worktree, so the paths checked below would have no root.
    if (workdir_text == nullptr) return std::nullopt;
    const std::string workdir = workdir_text;
    PlainPatches out;
    out.repo_ = repo;
    // Modes 0 and 2 have the worktree as their new side; modes 1 and 3 compare only stored blobs.
    out.reads_worktree_ = comparison.mode == 0 || comparison.mode == 2;
    Git2DiffOptions made(options);
    if (configure) configure(made.get());
    out.options_ = made.get();
    // The pathspec points into strings owned by `made`, which is destroyed on return. A patch of
    // two buffers has no paths to select, so dropping it loses nothing.
    out.options_.pathspec = {};
    // A reversed diff swaps its sides and prefixes as it is made; binary patches are not printed
    // from buffers here.
    constexpr std::uint32_t library_only = GIT_DIFF_REVERSE | GIT_DIFF_SHOW_BINARY | GIT_DIFF_FORCE_BINARY;
    if ((out.options_.flags & library_only) != 0) return std::nullopt;
    // Prefixes are copied into owned strings, as the pointers set by `configure` may not last as
    // long as this object. An unset prefix stays unset, so `make` passes null and libgit2 uses its
    // default.
    if (out.options_.old_prefix) out.old_prefix_ = out.options_.old_prefix;
    if (out.options_.new_prefix) out.new_prefix_ = out.options_.new_prefix;

    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) < 0) return std::nullopt;
    const git::ConfigPtr config(raw_config);
    const char* abbrev = nullptr;
    // `core.abbrev` changes the length of ids in printed patches, and `git_patch_from_buffers` is
    // given no repository to read it from. Anything but "not found" therefore ends the attempt, a
    // failed read included.
    if (git_config_get_string(&abbrev, config.get(), "core.abbrev") != GIT_ENOTFOUND) return std::nullopt;
    // Line-ending conversion would make the bytes on disk differ from those libgit2 compares, and
    // `read_worktree_file` does no conversion. It has no bearing when both sides are blobs.
    if (out.reads_worktree_ && !unset_or_false(config.get(), "core.autocrlf")) return std::nullopt;
    if (!git::worktree_scan::no_attributes_outside_worktree(repo, config.get())) return std::nullopt;

    Result<git::TreePtr> old_tree = lookup_tree(repo, comparison.old_tree);
    Result<git::TreePtr> new_tree = lookup_tree(repo, comparison.mode == 3 ? comparison.new_tree : std::nullopt);
    if (!old_tree || !new_tree) return std::nullopt;
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) < 0) return std::nullopt;
    const git::IndexPtr index(raw_index);

    // Directories already checked, so files sharing a parent do not repeat the lookups on disk, in
    // the index and in the trees.
    std::set<std::string, std::less<>> proved;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        // `make` applies the same test and refuses these deltas, so their directories need no
        // proof.
        if (!plain_candidate(*delta, out.reads_worktree_)) continue;
        const std::string_view path = delta->new_file.path;
        // The library resolves the file's path, its last part too, before walking its directories;
        // a worktree file read here is opened without following a link.
        const bool read_here = out.reads_worktree_ && delta->status != GIT_DELTA_DELETED;
        if (!read_here && !no_link(workdir + std::string(path), false)) return std::nullopt;
        // Visits the root and then each parent directory. For "a/b/c.txt", `end` is 0, 1 and 3,
        // giving "", "a/" and "a/b/"; the next search finds no slash and the loop stops before the
        // file name.
        for (std::size_t end = 0; end != std::string_view::npos; end = path.find('/', end + 1)) {
            std::string directory(path.substr(0, end == 0 ? 0 : end + 1));
            if (proved.contains(directory)) continue;
            if (!no_attributes_in(workdir, index.get(), old_tree->get(), new_tree->get(), directory)) {
                return std::nullopt;
            }
            proved.insert(std::move(directory));
        }
    }
    return out;
}

// Carries the proof over to another handle without running the checks again, so `repo` must be
// open on the same repository and worktree as the handle that was proved.
PlainPatches PlainPatches::on(git_repository* repo) const {
    PlainPatches out = *this;
    out.repo_ = repo;
    return out;
}

// Loads both sides of one delta, builds a patch from them and keeps it only if it agrees with the
// diff. Each nullopt means "let libgit2 do it", never a reported failure.
std::optional<PlainPatch> PlainPatches::make(::git_diff* diff, std::size_t index) const {
    const git_diff_delta* delta = git_diff_get_delta(diff, index);
    if (delta == nullptr || !plain_candidate(*delta, reads_worktree_)) return std::nullopt;
    auto sides = std::make_shared<PlainSides>();
    const auto blob = [&](const git_oid& id) {
        git_blob* raw = nullptr;
        // A blob that cannot be loaded leaves `raw` null and leads to the fallback. Clearing the
        // error keeps it from lingering as the last libgit2 error after a later success.
        if (git_blob_lookup(&raw, repo_, &id) < 0) git_error_clear();
        return git::BlobPtr(raw);
    };
    const auto bytes_of = [](const git::BlobPtr& from) {
        return std::pair(git_blob_rawcontent(from.get()), static_cast<std::size_t>(git_blob_rawsize(from.get())));
    };
    // A null pointer with length 0 stands for a side that does not exist. It is how the patch
    // comes out as added or deleted.
    std::pair<const void*, std::size_t> old_side{nullptr, 0};
    std::pair<const void*, std::size_t> new_side{nullptr, 0};
    if (delta->status != GIT_DELTA_ADDED) {
        sides->old_blob = blob(delta->old_file.id);
        if (!sides->old_blob) return std::nullopt;
        old_side = bytes_of(sides->old_blob);
    }
    const bool has_new = delta->status != GIT_DELTA_DELETED;
    if (has_new && reads_worktree_) {
        std::optional<std::string> bytes = read_worktree_file(git_repository_workdir(repo_) + std::string(delta->new_file.path));
        // The library refuses a file whose size is no longer the one the diff saw.
        if (!bytes || ((delta->new_file.flags & GIT_DIFF_FLAG_VALID_SIZE) != 0 && bytes->size() != delta->new_file.size)) {
            return std::nullopt;
        }
        sides->new_bytes = std::move(*bytes);
        // The pointer is taken only after the string has reached its final place in `sides`. A
        // short string keeps its characters inside the object, so a pointer taken before the move
        // would dangle. Moving the shared pointer later does not move the struct.
        new_side = {sides->new_bytes.data(), sides->new_bytes.size()};
    } else if (has_new) {
        sides->new_blob = blob(delta->new_file.id);
        if (!sides->new_blob) return std::nullopt;
        new_side = bytes_of(sides->new_blob);
    }
    git_diff_options options = options_;
    // The prefixes are pointed at this object's own strings on each call, because a copy of
    // `options_` may still hold pointers from the object it was copied from or from `configure`.
    options.old_prefix = old_prefix_ ? old_prefix_->c_str() : nullptr;
    options.new_prefix = new_prefix_ ? new_prefix_->c_str() : nullptr;
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, old_side.first, old_side.second, delta->old_file.path, new_side.first,
                               new_side.second, delta->new_file.path, &options) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    git::PatchPtr patch(raw);
    // Bytes other than those the diff saw, or a side the library would take for none (an empty
    // file), are left to the library, which makes of them what it does.
    const git_diff_delta* made = git_patch_get_delta(patch.get());
    // Ids are compared only where the diff has a valid one. A worktree side may not have been
    // hashed yet, and then only its mode is compared here.
    const auto same = [](const git_diff_file& ours, const git_diff_file& diffs) {
        return ours.mode == diffs.mode &&
               ((diffs.flags & GIT_DIFF_FLAG_VALID_ID) == 0 || git_oid_equal(&ours.id, &diffs.id));
    };
    if (made->status != delta->status || !same(made->old_file, delta->old_file) ||
        !same(made->new_file, delta->new_file)) {
        return std::nullopt;
    }
    return PlainPatch{std::move(sides), std::move(patch)};
}

// Copies the pathspecs because libgit2 wants an array of mutable C strings. `options_` points into
// `pointers_`, which points into `pathspecs_`, so this object must stay alive and its strings
// unchanged while the options are in use.
Git2DiffOptions::Git2DiffOptions(const RepoDiffOptions& options) : pathspecs_(options.pathspecs) {
    git_diff_options_init(&options_, GIT_DIFF_OPTIONS_VERSION);
    // Clears as well as sets, so the caller's choice wins over whatever the initialised defaults
    // contain.
    const auto set = [&](std::uint32_t flag, bool on) {
        if (on) {
            options_.flags |= flag;
        } else {
            options_.flags &= ~flag;
        }
    };
    set(GIT_DIFF_REVERSE, options.reverse);
    set(GIT_DIFF_INCLUDE_TYPECHANGE, options.include_typechange);
    set(GIT_DIFF_FORCE_TEXT, options.force_text);
    // Unset differs from zero: unset keeps libgit2's default, while 0 asks for no context at all.
    if (options.context_lines) options_.context_lines = *options.context_lines;
    if (options.interhunk_lines) options_.interhunk_lines = *options.interhunk_lines;
    // Other algorithm values add no flag and leave libgit2's default algorithm in place.
    if (options.algorithm == 2) options_.flags |= GIT_DIFF_MINIMAL;
    if (options.algorithm == 3) options_.flags |= GIT_DIFF_PATIENCE;
    switch (options.whitespace) {
        case 1: options_.flags |= GIT_DIFF_IGNORE_WHITESPACE; break;
        case 2: options_.flags |= GIT_DIFF_IGNORE_WHITESPACE_CHANGE; break;
        case 3: options_.flags |= GIT_DIFF_IGNORE_WHITESPACE_EOL; break;
        case 4: options_.flags |= GIT_DIFF_IGNORE_BLANK_LINES; break;
        default: break;
    }
    pointers_.reserve(pathspecs_.size());
    for (std::string& text : pathspecs_) pointers_.push_back(text.data());
    options_.pathspec.strings = pointers_.data();
    options_.pathspec.count = pointers_.size();
}

// Mode 0 compares the index with the worktree and needs no tree. Mode 1 compares a tree with the
// index and mode 2 a tree with the worktree; only mode 1 accepts a repository without commits. Any
// other value compares two trees, with HEAD standing in for a revision not given.
Result<RepoDiffComparison> resolve_comparison(git_repository* repo, const ComparisonSpec& spec) {
    RepoDiffComparison out;
    switch (spec.mode) {
        case 0: break;
        case 1: out = QOV_TRY(resolve_old_tree_side(repo, spec, true)); break;
        case 2: out = QOV_TRY(resolve_old_tree_side(repo, spec, false)); break;
        default: {
            const std::string a = spec.old_revision.value_or("HEAD");
            const std::string b = spec.new_revision.value_or("HEAD");
            const std::string old_tree = QOV_TRY(resolve_tree_oid(repo, a));
            const std::string new_tree = QOV_TRY(resolve_tree_oid(repo, b));
            out.old_revision_tree = old_tree;
            out.new_tree = new_tree;
            out.new_revision_tree = new_tree;
            if (spec.merge_base) {
                // Suppose `a` and `b` both branched from C: `old_tree` becomes C's tree, so the
                // diff shows only what `b` changed since then, while `old_revision_tree` still
                // records the tree of `a`.
                const std::string base = QOV_TRY(merge_base_tree(repo, a, b));
                out.old_tree = base;
                out.merge_base_tree = base;
            } else {
                out.old_tree = old_tree;
            }
            break;
        }
    }
    // Set last, because modes 1 and 2 replace `out` as a whole in the switch.
    out.mode = spec.mode;
    return out;
}

// Expects a comparison whose tree ids are already resolved, as `resolve_comparison` returns them.
// `configure` runs after the plain options are applied, so it can override them.
Result<git::DiffPtr> build_repo_diff(git_repository* repo, const RepoDiffComparison& comparison,
                                     const RepoDiffOptions& options, const ConfigureDiff& configure) {
    Git2DiffOptions git2_options(options);
    if (configure) configure(git2_options.get());
    git::TreePtr old_tree = QOV_TRY(lookup_tree(repo, comparison.old_tree));
    ::git_diff* raw = nullptr;
    int rc = 0;
    // The repository's index is read again when the file changed since the handle loaded it, so a
    // handle kept from planning to rendering sees the index as it is now.
    git::IndexPtr index;
    if (comparison.mode <= 2) {
        index = QOV_TRY(git::open_index(repo));
        if (git_index_read(index.get(), 0) < 0) return libgit2_failure();
    }
    switch (comparison.mode) {
        case 0:
        case 1: {
            rc = comparison.mode == 0
                     ? git_diff_index_to_workdir(&raw, repo, index.get(), &git2_options.get())
                     : git_diff_tree_to_index(&raw, repo, old_tree.get(), index.get(), &git2_options.get());
            break;
        }
        // This call takes no index argument because libgit2 uses the repository's own, which is
        // why the refresh above covers mode 2 as well.
        case 2: rc = git_diff_tree_to_workdir_with_index(&raw, repo, old_tree.get(), &git2_options.get()); break;
        default: {
            git::TreePtr new_tree = QOV_TRY(lookup_tree(repo, comparison.new_tree));
            rc = git_diff_tree_to_tree(&raw, repo, old_tree.get(), new_tree.get(), &git2_options.get());
            break;
        }
    }
    if (rc < 0) return libgit2_failure();
    git::DiffPtr diff(raw);
    if (options.find_renames) {
        git_diff_find_options find{};
        git_diff_find_options_init(&find, GIT_DIFF_FIND_OPTIONS_VERSION);
        find.flags = GIT_DIFF_FIND_RENAMES;
        if (options.rename_threshold) find.rename_threshold = *options.rename_threshold;
        if (options.rename_limit) find.rename_limit = static_cast<std::size_t>(*options.rename_limit);
        // Rewrites the diff in place, joining a deleted and an added file into one renamed delta.
        // Delta positions change with it, so it has to run before anything refers to a delta by
        // index.
        if (git_diff_find_similar(diff.get(), &find) < 0) return libgit2_failure();
    }
    return diff;
}

// Builds the manifest entry for one delta and returns it with its patch, so a caller can render
// the patch without making it again. nullopt means the status has no manifest code; it is not an
// error. `plain` may be null, which turns the shortcut off.
Result<std::optional<DeltaEntry>> delta_entry(::git_diff* diff, std::size_t index, const PlainPatches* plain) {
    const git_diff_delta* delta = git_diff_get_delta(diff, index);
    const std::optional<std::uint8_t> status = entry_status(delta->status);
    if (!status) return std::nullopt;
    RepoDiffEntry entry;
    entry.status = *status;
    if (delta->old_file.path) entry.old_path = qov_core::model::lossy_utf8(delta->old_file.path);
    if (delta->new_file.path) entry.new_path = qov_core::model::lossy_utf8(delta->new_file.path);
    // A mode is recorded only for a side that exists, so an added file has no old mode and a
    // deleted one no new mode.
    if (delta->old_file.flags & GIT_DIFF_FLAG_EXISTS) entry.old_mode = delta->old_file.mode;
    if (delta->new_file.flags & GIT_DIFF_FLAG_EXISTS) entry.new_mode = delta->new_file.mode;

    // Declared before `patch` so that it is destroyed after it: on an early return the patch goes
    // first, while the bytes it refers to are still there.
    std::shared_ptr<const void> sides;
    git::PatchPtr patch;
    if (std::optional<PlainPatch> made = plain ? plain->make(diff, index) : std::nullopt) {
        sides = std::move(made->sides);
        patch = std::move(made->patch);
    } else {
        git_patch* patch_raw = nullptr;
        if (git_patch_from_diff(&patch_raw, diff, index) < 0) return libgit2_failure();
        patch.reset(patch_raw);
    }
    // Whether a file is binary is often known only once its content has been loaded, so the
    // patch's delta is asked rather than the diff's. libgit2 may produce no patch at all, and then
    // the diff's own delta has to serve.
    const git_diff_delta* patch_delta = patch ? git_patch_get_delta(patch.get()) : delta;
    entry.binary = (patch_delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
    if (!entry.binary) {
        std::size_t additions = 0;
        std::size_t deletions = 0;
        // Without a patch both counts stay 0. For a binary file they are left unset, which keeps
        // "not counted" apart from "no lines changed".
        if (patch && git_patch_line_stats(nullptr, &additions, &deletions, patch.get()) < 0) {
            return libgit2_failure();
        }
        entry.additions = additions;
        entry.deletions = deletions;
    }
    if (entry.status == 3) entry.similarity = QOV_TRY(rename_similarity(patch.get()));
    return DeltaEntry{std::move(entry), std::move(sides), std::move(patch)};
}

// Holds one patch at a time: each is freed at the end of its round unless `each` takes it over.
// Totals leave out binary files, and an error from a delta or from `each` ends the run with no
// manifest.
Result<RepoDiffManifest> manifest_of(::git_diff* diff, const EachEntry& each, const PlainPatches* plain) {
    RepoDiffManifest manifest;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<DeltaEntry> found = QOV_TRY(delta_entry(diff, i, plain));
        if (!found) continue;
        // Called before the entry is moved into the manifest, so the callback sees it complete.
        // `i` is the position in the diff, not in `entries`: if delta 1 is skipped, delta 2 is
        // passed as 2 but stored at position 1.
        if (each) QOV_TRY(each(i, *found));
        if (!found->entry.binary) {
            manifest.total_additions += found->entry.additions.value_or(0);
            manifest.total_deletions += found->entry.deletions.value_or(0);
        }
        manifest.entries.push_back(std::move(found->entry));
    }
    return manifest;
}

// For callers that need only the manifest: the diff is freed on return, so no patch can be made
// from it afterwards.
Result<RepoDiffManifest> diff_repo(git_repository* repo, const RepoDiffComparison& comparison,
                                   const RepoDiffOptions& options, const ConfigureDiff& configure) {
    git::DiffPtr diff = QOV_TRY(build_repo_diff(repo, comparison, options, configure));
    return manifest_of(diff.get());
}

// Takes the first usable "similarity index" line and caps it at 100. "similarity index 95%" gives
// 95, the digits ending at the percent sign, and "250%" gives 100. Changed and context lines in a
// patch start with a marker character, so file content holding the same words does not match.
std::uint16_t similarity_from_patch_text(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        constexpr std::string_view keyword = "similarity index ";
        if (!line.starts_with(keyword)) continue;
        line.remove_prefix(keyword.size());
        std::uint32_t value = 0;
        std::size_t digits = 0;
        bool fits = true;
        for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
            value = value * 10 + static_cast<std::uint32_t>(line[digits] - '0');
            // Checked after each digit, so `value` never exceeds 655359 before the loop stops and
            // cannot overflow 32 bits. A number such as 70000 makes the line count as unreadable,
            // and the search goes on.
            if (value > 65535) {
                fits = false;
                break;
            }
        }
        if (digits == 0 || !fits) continue;
        return static_cast<std::uint16_t>(value > 100 ? 100 : value);
    }
    // No readable line was found, as in a patch without a similarity header, so the files are
    // taken as identical, matching the null case in `rename_similarity`.
    return 100;
}

}  // namespace qov_core::diff::git_diff
