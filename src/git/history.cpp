// Staging and the history and layout queries of the backend.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/file_descriptor.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "git/text_support.hpp"
#include "git/worktree_scan.hpp"

namespace qov_core::git {

namespace {

// Metadata of a working-tree path, following symbolic links. Kept local until the filesystem
// layer offers the same query.
bool stat_follow(const std::filesystem::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_regular_working_file(const std::filesystem::path& path) {
    struct stat st {};
    return stat_follow(path, st) && S_ISREG(st.st_mode);
}

// The repository-relative form of a committed file path, or nothing when the path is absolute,
// climbs with "..", or begins with a "." component. Repeated separators and later "."
// components are dropped.
std::optional<std::string> normalized_committed_path(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        if (component == "..") return std::nullopt;
        if (component == ".") {
            if (first) return std::nullopt;
            continue;
        }
        first = false;
        if (!out.empty()) out.push_back('/');
        out.append(component);
    }
    return out;
}

std::filesystem::path without_trailing_separator(const char* text) {
    std::string s = text;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

namespace {

// A repository's index with the paths added in memory (their blobs written), not yet written out.
struct PreparedStage {
    RepoPtr repo;
    IndexPtr index;
    // The index file the preparation read, held open until the staging is released. Writing the
    // new index renames it over this one; while the old file is open, the file system frees its
    // blocks (slow where freed blocks are discarded) at the close, beside the ordered writes,
    // instead of in the rename that the next repository's write waits for.
    Fd replaced;
};

// Whether the library's own walk over a diff would pass the delta by: what the diff's options
// did not ask to include.
bool left_out_of_walk(const git_diff_delta& delta) {
    return delta.status == GIT_DELTA_UNMODIFIED || delta.status == GIT_DELTA_IGNORED ||
           delta.status == GIT_DELTA_UNREADABLE;
}

// Adds to the index what the library's "add all" would, with the same calls in the same order:
// one diff of the index against the working tree (untracked directories walked to their files,
// ignored ones left alone), then, for every delta the pathspecs match, the working file added or
// its entry removed when the file is gone. The library walks that diff with a patch built for every
// delta, which reads the old blob, filters the working file and diffs their lines only to throw
// the patch away; walking the deltas themselves leaves that out and stages the same entries.
Result<void> add_all(git_repository* repo, git_index* index, const Strings& paths) {
    StrArray pathspecs(paths);
    // A bare repository is refused by the library's call, with its own message.
    if (git_repository_is_bare(repo)) {
        if (git_index_add_all(index, pathspecs.get(), GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) < 0) {
            return libgit2_failure();
        }
        return {};
    }
    git_pathspec* pathspec_raw = nullptr;
    if (git_pathspec_new(&pathspec_raw, pathspecs.get()) < 0) return libgit2_failure();
    const PathspecPtr pathspec(pathspec_raw);
    const std::uint32_t match_flags =
        (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) ? GIT_PATHSPEC_IGNORE_CASE : GIT_PATHSPEC_DEFAULT;

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    git_diff* diff_raw = nullptr;
    if (git_diff_index_to_workdir(&diff_raw, repo, index, &options) < 0) return libgit2_failure();
    const DiffPtr diff(diff_raw);
    const std::size_t deltas = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < deltas; ++i) {
        const git_diff_delta& delta = *git_diff_get_delta(diff.get(), i);
        if (left_out_of_walk(delta)) continue;
        if (git_pathspec_matches_path(pathspec.get(), match_flags, delta.old_file.path) != 1) continue;
        const int rc = (delta.new_file.flags & GIT_DIFF_FLAG_EXISTS) == 0
                           ? git_index_remove_bypath(index, delta.old_file.path)
                           : git_index_add_bypath(index, delta.new_file.path);
        if (rc < 0) return libgit2_failure();
    }
    return {};
}

Result<PreparedStage> prepare_stage(const std::filesystem::path& path, const Strings& paths) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    const char* index_path = git_index_path(index.get());
    Fd replaced(index_path != nullptr ? ::open(index_path, O_RDONLY | O_CLOEXEC) : -1);
    QOV_TRY(add_all(repo.get(), index.get(), paths));
    return PreparedStage{std::move(repo), std::move(index), std::move(replaced)};
}

std::string index_file(const PreparedStage& stage) {
    const char* path = git_index_path(stage.index.get());
    return path != nullptr ? path : std::string();
}

// What the index written to disk holds, read again from it: no conflicts, and every named regular
// file. The entries are parsed again only when the checksum that ends the file on disk is not the
// one just written; when it is, the entries in memory are what the file holds.
Result<std::size_t> staged_count(const PreparedStage& stage, const std::filesystem::path& path, const Strings& paths) {
    if (git_index_read(stage.index.get(), false) < 0) return libgit2_failure();
    if (git_index_has_conflicts(stage.index.get())) {
        return fail(ErrorCode::GitCommandFailed, "index has conflicts after staging");
    }
    std::size_t count = 0;
    for (const std::string& p : paths) {
        if (!is_regular_working_file(path / p)) continue;
        if (!git_index_get_bypath(stage.index.get(), p.c_str(), 0)) {
            return fail(ErrorCode::GitCommandFailed, fmt::format("staged path missing from index after write: {}", p));
        }
        ++count;
    }
    return count;
}

// Writes the prepared index and checks what it wrote.
Result<std::size_t> write_stage(const PreparedStage& stage, const std::filesystem::path& path, const Strings& paths,
                                const std::function<void()>& written) {
    failures_concern(stage.repo.get());
    if (git_index_write(stage.index.get()) < 0) return libgit2_failure();
    written();
    return staged_count(stage, path, paths);
}

}  // namespace

Result<std::size_t> Git2Repository::stage_paths(const Path& path, const Strings& paths) const {
    const PreparedStage stage = QOV_TRY(prepare_stage(path, paths));
    return write_stage(stage, path, paths, [this] { effect_done("git index write"); });
}

// Most of staging a repository is finding what changed (an index read and a stat of every tracked
// file) and hashing it into blobs, all before its index is written. That part runs side by side,
// up to a window of repositories ahead of the one whose index is written; the indexes are written
// and checked one after another in order, each as soon as it is prepared, and the first failure in
// order ends the batch with every later index as it was (only blobs nothing names are left in
// their object stores). A preparation that failed, or whose index an earlier repository of the
// batch wrote too, is made again in its turn, so that it starts from what the plain order would
// leave it. With crash points installed each repository is staged whole in its turn, so that a
// kill leaves nothing of the later ones.
Result<std::vector<std::size_t>> Git2Repository::stage_paths_in_order(const std::vector<Path>& repos,
                                                                      const std::vector<Strings>& paths) const {
    if (paths.size() != repos.size()) {
        return fail(ErrorCode::InvalidRequest, "staging in order needs one path list per repository");
    }
    std::vector<std::size_t> counts;
    counts.reserve(repos.size());
    if (crash_points_ || repos.size() < 2) {
        for (std::size_t i = 0; i < repos.size(); ++i) counts.push_back(QOV_TRY(stage_paths(repos[i], paths[i])));
        return counts;
    }
    // Prepared indexes wait for their turn in memory, so the window is a few per processor.
    const std::size_t window = 2 * std::max<std::size_t>(2, usable_cores());
    std::vector<std::optional<Result<PreparedStage>>> prepared(repos.size());
    std::set<std::string> written;
    const auto write_in_turn = [&](std::size_t i) -> Result<void> {
        Result<PreparedStage> ahead = std::move(*prepared[i]);
        prepared[i].reset();
        const bool current = ahead && written.insert(index_file(*ahead)).second;
        PreparedStage stage = current ? std::move(*ahead) : QOV_TRY(prepare_stage(repos[i], paths[i]));
        if (!current) written.insert(index_file(stage));
        counts.push_back(QOV_TRY(write_stage(stage, repos[i], paths[i], [this] { effect_done("git index write"); })));
        // Released beside the next writes: the repository, its index and the file it replaced.
        prepared[i].emplace(std::move(stage));
        return {};
    };
    Result<void> done;
    prepare_ahead_in_order(
        repos.size(), window, [&](std::size_t i) { prepared[i].emplace(prepare_stage(repos[i], paths[i])); },
        [&](std::size_t i) {
            done = write_in_turn(i);
            return done.has_value();
        },
        [&](std::size_t i) { prepared[i].reset(); });
    QOV_TRY(done);
    return counts;
}

Result<std::size_t> Git2Repository::stage_paths_allowing_other_conflicts(const Path& path,
                                                                         const Strings& paths) const {
    std::size_t count = 0;
    {
        RepoPtr repo = QOV_TRY(open_repo(path));
        IndexPtr index = QOV_TRY(open_index(repo.get()));
        for (const std::string& p : paths) {
            int rc = git_index_conflict_remove(index.get(), p.c_str());
            if (rc < 0 && rc != GIT_ENOTFOUND) return libgit2_failure();
            struct stat st {};
            if (stat_follow(path / p, st)) {
                if (git_index_add_bypath(index.get(), p.c_str()) < 0) return libgit2_failure();
                ++count;
            } else {
                rc = git_index_remove(index.get(), p.c_str(), 0);
                if (rc == 0) {
                    ++count;
                } else if (rc != GIT_ENOTFOUND) {
                    return libgit2_failure();
                }
            }
        }
        if (git_index_write(index.get()) < 0) return libgit2_failure();
        effect_done("git index write");
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    for (const std::string& p : paths) {
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        const int rc = git_index_conflict_get(&ancestor, &ours, &theirs, index.get(), p.c_str());
        if (rc == 0) {
            return fail(ErrorCode::GitCommandFailed, fmt::format("staged path still has conflicts after write: {}", p));
        }
        if (rc != GIT_ENOTFOUND) return libgit2_failure();
    }
    return count;
}

Result<Strings> Git2Repository::paths_matching_pathspecs(const Path& path, const Strings& pathspecs) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    StrArray specs(pathspecs);
    git_pathspec* pathspec_raw = nullptr;
    if (git_pathspec_new(&pathspec_raw, specs.get()) < 0) return libgit2_failure();
    PathspecPtr pathspec(pathspec_raw);
    const std::uint32_t match_flags =
        (git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) ? GIT_PATHSPEC_IGNORE_CASE : GIT_PATHSPEC_DEFAULT;
    const auto matches = [&](const char* p) { return git_pathspec_matches_path(pathspec.get(), match_flags, p) == 1; };

    std::set<std::string> paths;
    // Every stage of an entry, so that a conflicted path is found by its conflict entries.
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const char* p = git_index_get_byindex(index.get(), i)->path;
        if (matches(p)) paths.emplace(p);
    }
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    // The status's own pathspec filter takes "." for the dot files alone; the pathspec decides below.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* list_raw = nullptr;
    if (git_status_list_new(&list_raw, repo.get(), &options) < 0) return libgit2_failure();
    StatusListPtr list(list_raw);
    const std::size_t entries = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < entries; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (!(e->status & GIT_STATUS_WT_NEW) || !e->index_to_workdir) continue;
        const std::string_view p = e->index_to_workdir->new_file.path;
        // A directory reported whole is a repository of its own; it is never a file to stage.
        if (p.ends_with('/') || !matches(p.data())) continue;
        paths.emplace(p);
    }
    return Strings(paths.begin(), paths.end());
}

Result<std::optional<Bytes>> Git2Repository::read_file_at_commit(const Path& path, const std::string& commit,
                                                                  const std::string& file_path) const {
    const std::optional<std::string> normalized = normalized_committed_path(file_path);
    if (!normalized) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("committed file path must be normalized and relative: '{}'", file_path));
    }
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid oid = QOV_TRY(parse_oid(commit));
    TreePtr tree = QOV_TRY(commit_tree(repo.get(), oid));
    git_tree_entry* entry_raw = nullptr;
    const int rc = git_tree_entry_bypath(&entry_raw, tree.get(), normalized->c_str());
    if (rc == GIT_ENOTFOUND) return std::optional<Bytes>();
    if (rc < 0) return libgit2_failure();
    TreeEntryPtr entry(entry_raw);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("committed path '{}' is not a file", file_path));
    }
    git_blob* blob_raw = nullptr;
    if (git_blob_lookup(&blob_raw, repo.get(), git_tree_entry_id(entry.get())) < 0) return libgit2_failure();
    BlobPtr blob(blob_raw);
    const auto* bytes = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob.get()));
    return std::optional<Bytes>(Bytes(bytes, bytes + git_blob_rawsize(blob.get())));
}

Result<std::optional<std::string>> Git2Repository::read_ref(const Path& path, const std::string& revision) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return revision_id(repo.get(), revision);
}

Result<bool> Git2Repository::commit_exists(const Path& path, const std::string& id) const {
    git_oid oid;
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0) return false;
    RepoPtr repo = QOV_TRY(open_repo(path));
    git_object* raw = nullptr;
    const int rc = git_object_lookup(&raw, repo.get(), &oid, GIT_OBJECT_ANY);
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) return libgit2_failure();
    ObjectPtr object(raw);
    git_object* peeled_raw = nullptr;
    if (git_object_peel(&peeled_raw, object.get(), GIT_OBJECT_COMMIT) < 0) {
        return false;
    }
    ObjectPtr peeled(peeled_raw);
    return true;
}

Result<bool> Git2Repository::is_ancestor(const Path& path, const std::string& ancestor,
                                         const std::string& descendant) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid a = QOV_TRY(parse_oid(ancestor));
    const git_oid d = QOV_TRY(parse_oid(descendant));
    const int rc = git_graph_descendant_of(repo.get(), &d, &a);
    if (rc < 0) return libgit2_failure();
    return rc == 1;
}

Result<bool> Git2Repository::commit_held_by_branch_or_tag(const Path& path, const std::string& commit) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid target = QOV_TRY(parse_oid(commit));
    git_reference_iterator* it_raw = nullptr;
    if (git_reference_iterator_new(&it_raw, repo.get()) < 0) return libgit2_failure();
    ReferenceIteratorPtr it(it_raw);
    std::vector<git_oid> tips;
    for (;;) {
        git_reference* ref_raw = nullptr;
        const int rc = git_reference_next(&ref_raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return libgit2_failure();
        ReferencePtr ref(ref_raw);
        const std::string_view name = git_reference_name(ref.get());
        if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) continue;
        git_object* peeled_raw = nullptr;
        if (git_reference_peel(&peeled_raw, ref.get(), GIT_OBJECT_COMMIT) < 0) continue;
        ObjectPtr peeled(peeled_raw);
        const git_oid& tip = *git_object_id(peeled.get());
        if (git_oid_equal(&tip, &target)) return true;
        tips.push_back(tip);
    }
    if (tips.empty()) return false;
    const int rc = git_graph_reachable_from_any(repo.get(), &target, tips.data(), tips.size());
    if (rc < 0) return libgit2_failure();
    return rc == 1;
}

Result<std::optional<std::string>> Git2Repository::merge_base(const Path& path, const std::string& first,
                                                               const std::string& second) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid a = QOV_TRY(parse_oid(first));
    const git_oid b = QOV_TRY(parse_oid(second));
    git_oid base;
    const int rc = git_merge_base(&base, repo.get(), &a, &b);
    if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
    if (rc < 0) return libgit2_failure();
    return std::optional<std::string>(oid_hex(base));
}

Result<Strings> Git2Repository::changed_paths_between(const Path& path, const std::string& from,
                                                      const std::string& to) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid from_oid = QOV_TRY(parse_oid(from));
    const git_oid to_oid = QOV_TRY(parse_oid(to));
    TreePtr from_tree = QOV_TRY(commit_tree(repo.get(), from_oid));
    TreePtr to_tree = QOV_TRY(commit_tree(repo.get(), to_oid));
    git_diff* diff_raw = nullptr;
    if (git_diff_tree_to_tree(&diff_raw, repo.get(), from_tree.get(), to_tree.get(), nullptr) < 0) {
        return libgit2_failure();
    }
    DiffPtr diff(diff_raw);
    Strings paths;
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->old_file.path) paths.push_back(lossy_utf8(delta->old_file.path));
        if (delta->new_file.path) paths.push_back(lossy_utf8(delta->new_file.path));
    }
    std::stable_sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

Result<GitIndexSnapshot> Git2Repository::repository_index(const Path& path) const {
    return snapshot_of(QOV_TRY(repository_index_listing(path)));
}

Result<GitIndexListing> Git2Repository::repository_index_listing(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    // The library's reader hashes, allocates and sorts every entry; an index in the plain shape
    // reads to the same listing at a fraction of the cost.
    if (auto plain = worktree_scan::plain_index_listing(repo.get())) return std::move(*plain);
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    const std::size_t id_size = git_repository_oid_type(repo.get()) == GIT_OID_SHA1 ? GIT_OID_SHA1_SIZE : GIT_OID_MAX_SIZE;
    GitIndexListing listing;
    if (const char* file = git_index_path(index.get())) listing.path = std::filesystem::path(file);
    listing.id_size = id_size;
    const std::size_t count = git_index_entrycount(index.get());
    // Every id, then every path with its NUL, in one storage.
    std::size_t size = count * id_size;
    for (std::size_t i = 0; i < count; ++i) size += std::strlen(git_index_get_byindex(index.get(), i)->path) + 1;
    auto storage = std::make_shared<std::vector<std::uint8_t>>(size);
    std::uint8_t* ids = storage->data();
    char* paths = reinterpret_cast<char*>(storage->data() + count * id_size);
    listing.rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* e = git_index_get_byindex(index.get(), i);
        GitIndexRow row;
        row.ctime_seconds = e->ctime.seconds;
        row.ctime_nanoseconds = e->ctime.nanoseconds;
        row.mtime_seconds = e->mtime.seconds;
        row.mtime_nanoseconds = e->mtime.nanoseconds;
        row.dev = e->dev;
        row.ino = e->ino;
        row.mode = e->mode;
        row.uid = e->uid;
        row.gid = e->gid;
        row.file_size = e->file_size;
        std::memcpy(ids, e->id.id, id_size);
        row.id = ids;
        ids += id_size;
        row.flags = e->flags;
        row.flags_extended = e->flags_extended;
        const std::size_t length = std::strlen(e->path);
        std::memcpy(paths, e->path, length + 1);
        row.path = paths;
        row.path_size = static_cast<std::uint32_t>(length);
        paths += length + 1;
        listing.rows.push_back(row);
    }
    listing.storage = std::move(storage);
    return listing;
}

Result<GitRepositoryPaths> Git2Repository::repository_paths(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    GitRepositoryPaths paths;
    paths.git_dir = without_trailing_separator(git_repository_path(repo.get()));
    paths.common_dir = without_trailing_separator(git_repository_commondir(repo.get()));
    if (const char* workdir = git_repository_workdir(repo.get())) paths.workdir = without_trailing_separator(workdir);
    return paths;
}

Result<GitRepositoryState> Git2Repository::repository_state(const Path& path) const {
    RepoPtr repo = QOV_TRY(open_repo(path));
    return native_state(repo.get());
}

Result<bool> Git2Repository::is_repository(const Path& path) const {
    // Only finds the repository: loading its configuration is left to the call that uses it.
    const int rc = git_repository_open_ext(nullptr, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (rc == 0) return true;
    if (rc == GIT_ENOTFOUND) return false;
    return libgit2_failure();
}

}  // namespace qov_core::git
