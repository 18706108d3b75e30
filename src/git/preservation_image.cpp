#include "git/preservation_image.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <git2/sys/errors.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/checkout_witness.hpp"
#include "git/git2_handles.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "git/stash_support.hpp"
#include "git/worktree_scan.hpp"

namespace qov_core::git::preservation_image {

namespace {

std::unexpected<ModelError> mismatch(std::string message) {
    return fail(ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Result<void> put_id(Bytes& out, const Bytes& id) {
    if (id.size() != 20 && id.size() != 32) return mismatch("unsupported Git object-id length");
    put_u8(out, id.size() == 20 ? 1 : 2);
    put_u8(out, static_cast<std::uint8_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    return {};
}

Bytes id_bytes(const git_oid& oid, std::size_t size) { return Bytes(oid.id, oid.id + size); }

std::size_t raw_id_size(git_repository* repo) { return object_id_hex_length(repo) / 2; }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The private paths followed by the caller's.
std::vector<std::string> with_private_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out(std::begin(private_paths), std::end(private_paths));
    out.insert(out.end(), paths.begin(), paths.end());
    return out;
}

constexpr std::uint16_t entry_assume_valid = 0x8000;
constexpr std::uint16_t entry_extended = 0x4000;

// The directory part of a path ("" at the top).
std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A run's read buffer: filled by each read before it is hashed, so never cleared (clearing 64 KiB
// for each of many small files cost more than reading them).
using ReadBuffer = std::span<std::uint8_t>;

// The directory of a run's current entry, kept open for the entries after it that it also holds
// (the image is ordered by path, so most do): each of them is looked up by its name in it instead
// of walking the whole path for its metadata and again, with a fresh opening of the directory, for
// its content. It resolves as the whole path does (the directory's own path is followed as an
// opening of the whole path follows it), and a lookup by name that fails, or a directory that
// cannot be opened, goes by the whole path, so every answer and failure is the whole path's. Any
// file system but the native one (a test's wrapper) is asked by whole paths only, as it always
// was, so the calls it sees of a capture are unchanged.
struct ParentDirectory {
    explicit ParentDirectory(const filesystem::FileSystem& fs) : kept(filesystem::native::is_native(fs)) {}

    bool kept;
    std::optional<std::string> path;  // of the directory last tried, none before the first
    std::optional<filesystem::FsDirectory> dir;
};

// The whole path's answer where the lookup in the kept directory does not give one.
template <class ByName, class ByPath>
auto by_name_or_path(const ParentDirectory& parent, ByName&& by_name, ByPath&& by_path) -> decltype(by_path()) {
    if (parent.dir) {
        auto found = by_name(*parent.dir);
        if (found) return found;
    }
    return by_path();
}

// The content of a regular file the kept directory holds by `name`, through one opening of it.
// The file system's own opening takes the file's metadata again and clears O_NONBLOCK, which
// reads of a regular file never heed; here the opened descriptor is asked only whether it is a
// regular file, and its size ends the reading at a short read that reached it (a read that fills
// the buffer, or stops short of the size, is followed by another until nothing more comes).
// Absent when it cannot be told this way (the opening or a read fails, or the name is no longer a
// regular file): the caller then reads by the file system's road, which reports every failure.
std::optional<WorktreeImage> regular_file_by_name(const filesystem::FsDirectory& dir, std::string_view name,
                                                  ReadBuffer buffer, model::Sha256& hash) {
    const std::string c_name(name);
    const int fd = ::openat(dir.descriptor(), c_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const auto read_file = [&]() -> std::optional<WorktreeImage> {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        hash.restart();
        std::uint64_t length = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
            length += static_cast<std::uint64_t>(n);
            if (static_cast<std::size_t>(n) < buffer.size() && length == static_cast<std::uint64_t>(st.st_size)) break;
        }
        WorktreeImage image;
        image.kind = WorktreeImage::Kind::File;
        image.length = length;
        image.digest = hash.finish();
        return image;
    };
    auto image = read_file();
    ::close(fd);
    return image;
}

// What one run of entries reads with: a buffer filled by each read before it is hashed, and one
// hash context begun again for each file.
struct RunReader {
    ReadBuffer buffer;
    model::Sha256 hash;
    ParentDirectory parent;
};

// The worktree state at a path, examined without following a final link; absent when nothing is
// there. A regular file is hashed as it is read.
Result<std::optional<WorktreeImage>> worktree_state(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    const std::string& path, const ImageEntry& entry,
                                                    RunReader& reader) {
    ParentDirectory& parent = reader.parent;
    // The whole path is made only for the roads that need it: most entries are read by name.
    const auto full = [&] { return root / path; };
    const std::string_view parent_path = parent_of(path);
    const std::string_view name = std::string_view(path).substr(parent_path.empty() ? 0 : parent_path.size() + 1);
    if (parent.kept && parent.path != parent_path) {
        parent.path.emplace(parent_path);
        auto dir = fs.open_directory(parent_path.empty() ? root : root / parent_path);
        parent.dir = dir ? std::optional(std::move(*dir)) : std::nullopt;
    }
    const auto metadata = by_name_or_path(
        parent, [&](const filesystem::FsDirectory& dir) { return fs.metadata_at(dir, name); },
        [&] { return fs.metadata(full()); });
    if (!metadata) {
        // A parent that became a file holds nothing at the path either.
        if (metadata.error().kind == filesystem::IoErrorKind::NotFound ||
            metadata.error().kind == filesystem::IoErrorKind::NotADirectory) {
            return std::nullopt;
        }
        return fail(io_error(metadata.error().text()));
    }
    switch (metadata->kind) {
        case filesystem::FsKind::File: {
            if (parent.dir) {
                if (auto image = regular_file_by_name(*parent.dir, name, reader.buffer, reader.hash)) {
                    // The mode is the lookup's, as on the road below.
                    image->executable = metadata->executable;
                    return std::move(*image);
                }
            }
            auto file = by_name_or_path(
                parent, [&](const filesystem::FsDirectory& dir) { return fs.open_file_at(dir, name); },
                [&] { return fs.open_file(full()); });
            if (!file) return fail(io_error(file.error().text()));
            reader.hash.restart();
            std::uint64_t length = 0;
            for (;;) {
                const auto n = file->read(reader.buffer);
                if (!n) return fail(io_error(n.error().text()));
                if (*n == 0) break;
                reader.hash.update(std::span(reader.buffer.data(), *n));
                length += *n;
            }
            WorktreeImage image;
            image.kind = WorktreeImage::Kind::File;
            image.executable = metadata->executable;
            image.length = length;
            image.digest = reader.hash.finish();
            return image;
        }
        case filesystem::FsKind::Symlink: {
            const auto target = fs.link_target(full());
            if (!target) return fail(io_error(target.error().text()));
            return WorktreeImage::symlink(as_bytes(target->native()));
        }
        case filesystem::FsKind::Directory:
            if (!entry.stages.empty() && entry.stages.front().mode == 0160000) {
                return WorktreeImage::gitlink(entry.stages.front().id);
            }
            [[fallthrough]];
        default:
            return mismatch(fmt::format("unsupported worktree file kind at '{}'", full().string()));
    }
}

// Reading and hashing every file dominates a capture. On the native file system the entries are
// cut into short runs, which spare threads take one after another while the calling thread lists
// the status, and which it takes too once that is done, so a thread slow to start delays nothing.
// Every entry is read whatever another found, and the first failure in the image's order is the
// one returned, as when the entries are read one after another (which they are when no spare
// thread is to be had). Any other file system (a test's wrapper) sees the calls it always saw:
// only an image of thousands of entries is read on several threads, in long runs.
constexpr std::size_t entries_per_run = 32;
constexpr std::size_t entries_per_spare_thread = 96;
constexpr std::size_t wrapped_entries_per_thread = 2048;
constexpr std::size_t read_buffer_size = 64 * 1024;

using ImageItems = std::vector<std::pair<const std::string*, ImageEntry*>>;
using WorktreeStates = std::vector<Result<std::optional<WorktreeImage>>>;

ImageItems items_where(ImageMap& image, bool tracked) {
    ImageItems items;
    for (auto& [entry_path, entry] : image) {
        if (entry.stages.empty() != tracked) items.emplace_back(&entry_path, &entry);
    }
    return items;
}

// Runs of about `entries_per_run` items, each ending where the items of one directory end (within
// as many again), so that a directory is mostly opened by one run, not by each run holding some.
std::vector<std::size_t> run_bounds(const ImageItems& items) {
    std::vector<std::size_t> bounds{0};
    for (std::size_t end = entries_per_run; end < items.size(); end += entries_per_run) {
        const std::string_view parent = parent_of(*items[end - 1].first);
        for (const std::size_t last = std::min(items.size(), end + entries_per_run);
             end < last && parent_of(*items[end].first) == parent;) {
            ++end;
        }
        if (end < items.size()) bounds.push_back(end);
    }
    if (!items.empty()) bounds.push_back(items.size());
    return bounds;
}

// The worktree state of every item; with `beside`, the calling thread does that work meanwhile.
WorktreeStates read_worktree_states(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                    const ImageItems& items, const std::function<void()>* beside) {
    WorktreeStates states(items.size());
    const auto read_run = [&](std::size_t begin, std::size_t end) {
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(read_buffer_size);
        RunReader reader{{buffer.get(), read_buffer_size}, {}, ParentDirectory(fs)};
        for (std::size_t i = begin; i < end; ++i) {
            states[i] = worktree_state(fs, root, *items[i].first, *items[i].second, reader);
        }
    };
    if (filesystem::native::is_native(fs)) {
        static const std::function<void()> nothing_beside = [] {};
        share_runs_beside(run_bounds(items), entries_per_spare_thread, read_run,
                          beside != nullptr ? *beside : nothing_beside);
    } else if (beside != nullptr) {
        read_in_runs_beside(items.size(), wrapped_entries_per_thread, read_run, *beside);
    } else {
        read_in_runs(items.size(), wrapped_entries_per_thread, read_run);
    }
    return states;
}

// Gives each entry its state, tracked and untracked taken in the image's order, so that the first
// failure in that order is the one returned.
Result<void> take_worktree_states(ImageMap& image, WorktreeStates tracked, WorktreeStates untracked) {
    std::size_t next_tracked = 0;
    std::size_t next_untracked = 0;
    for (auto& [entry_path, entry] : image) {
        auto& state = entry.stages.empty() ? untracked[next_untracked++] : tracked[next_tracked++];
        if (!state) return fail(std::move(state).error());
        entry.worktree = std::move(*state);
    }
    return {};
}

// Decodes a fact's id text of either letter case.
Result<Bytes> decode_fact_id(std::string_view text) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if ((text.size() != 40 && text.size() != 64) ||
        !std::all_of(text.begin(), text.end(), [&](char c) { return nibble(c) >= 0; })) {
        return mismatch("invalid complete Git object id");
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    }
    return out;
}

Result<void> substitute(ImageMap& image, const GitRootManagedIndexFact& fact, const Bytes* content) {
    const std::string& path = preservation_root_index::fact_path(fact);
    image.erase(path);
    ImageEntry entry;
    if (const auto* present = std::get_if<GitRootManagedIndexFact::Present>(&fact.fact)) {
        IndexImage stage;
        stage.id = QOV_TRY(decode_fact_id(present->object_id));
        stage.mode = present->mode;
        stage.flags = (present->assume_valid ? 1u : 0u) | (present->skip_worktree ? 2u : 0u) |
                      (present->intent_to_add ? 4u : 0u);
        stage.stage = present->stage;
        entry.stages.push_back(std::move(stage));
    }
    if (content != nullptr) entry.worktree = WorktreeImage::file(*content, false);
    if (!entry.stages.empty() || entry.worktree) image.emplace(path, std::move(entry));
    return {};
}

Result<StatusListPtr> status_list(git_repository* repo, bool include_untracked) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = include_untracked ? GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS : 0;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &options) < 0) return libgit2_failure();
    return StatusListPtr(raw);
}

const char* status_path(const git_status_entry* entry) {
    if (entry->index_to_workdir != nullptr && entry->index_to_workdir->new_file.path != nullptr) {
        return entry->index_to_workdir->new_file.path;
    }
    if (entry->head_to_index != nullptr && entry->head_to_index->new_file.path != nullptr) {
        return entry->head_to_index->new_file.path;
    }
    return nullptr;
}

ImageMap tree_image_map(const std::map<std::string, TreeImage>& tree, bool with_stage, bool with_worktree) {
    ImageMap out;
    for (const auto& [path, item] : tree) {
        ImageEntry entry;
        if (with_stage) entry.stages.push_back(IndexImage{item.id, item.mode, 0, 0});
        if (with_worktree) entry.worktree = item.worktree();
        out.emplace(path, std::move(entry));
    }
    return out;
}

void drop_excluded(std::map<std::string, TreeImage>& tree, const std::vector<std::string>& excluded) {
    std::erase_if(tree, [&](const auto& item) { return covered(item.first, excluded); });
}

bool same_tree_image(const std::map<std::string, TreeImage>& a, const std::map<std::string, TreeImage>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.id == y.second.id && x.second.mode == y.second.mode &&
               x.second.content == y.second.content;
    });
}

Result<TreePtr> tree_of_commit(git_commit* commit) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) < 0) return libgit2_failure();
    return TreePtr(raw);
}

Result<CommitPtr> parent_of(git_commit* commit, unsigned int n) {
    git_commit* raw = nullptr;
    if (git_commit_parent(&raw, commit, n) < 0) return libgit2_failure();
    return CommitPtr(raw);
}

Result<std::map<std::string, TreeImage>> flatten_commit(git_repository* repo, git_commit* commit, BlobImages& blobs) {
    TreePtr tree = QOV_TRY(tree_of_commit(commit));
    return flatten_tree(repo, tree.get(), blobs);
}

bool same_tree(git_commit* a, git_commit* b) { return git_oid_equal(git_commit_tree_id(a), git_commit_tree_id(b)) != 0; }

Result<GitPreservationStashEvidence> decode_stash(git_repository* repo, const GitStashEntry& stash,
                                                  const std::string& expected) {
    const git_oid oid = QOV_TRY(object_id_in_repo(repo, stash.oid));
    CommitPtr commit = QOV_TRY(lookup_commit(repo, oid));
    const unsigned int parents = git_commit_parentcount(commit.get());
    if (parents != 2 && parents != 3) return mismatch("preservation stash has an unknown parent layout");

    CommitPtr base_commit = QOV_TRY(parent_of(commit.get(), 0));
    CommitPtr index_commit = QOV_TRY(parent_of(commit.get(), 1));
    // The three trees share most of their blobs, and a tree flattens the same whoever asks:
    // each blob is read once, and a base tree that is the index's is not walked again.
    BlobImages blobs;
    const bool nothing_staged = same_tree(base_commit.get(), index_commit.get());
    std::map<std::string, TreeImage> base;
    if (!nothing_staged) base = QOV_TRY(flatten_commit(repo, base_commit.get(), blobs));
    auto index = QOV_TRY(flatten_commit(repo, index_commit.get(), blobs));
    auto worktree = QOV_TRY(flatten_commit(repo, commit.get(), blobs));
    std::map<std::string, TreeImage> untracked;
    if (parents == 3) {
        CommitPtr untracked_commit = QOV_TRY(parent_of(commit.get(), 2));
        untracked = QOV_TRY(flatten_commit(repo, untracked_commit.get(), blobs));
    }
    const std::vector<std::string> excluded = with_private_paths({});
    for (auto* tree : {&base, &index, &worktree, &untracked}) drop_excluded(*tree, excluded);

    ImageMap image;
    for (const auto& [path, item] : index) {
        ImageEntry entry;
        entry.stages.push_back(IndexImage{item.id, item.mode, 0, 0});
        if (const auto found = worktree.find(path); found != worktree.end()) entry.worktree = found->second.worktree();
        image.emplace(path, std::move(entry));
    }
    for (const auto* tree : {&worktree, &untracked}) {
        for (const auto& [path, item] : *tree) {
            if (!image.contains(path)) image.emplace(path, ImageEntry{{}, item.worktree()});
        }
    }
    const ImageFlags flags{!nothing_staged && !same_tree_image(base, index), !same_tree_image(index, worktree),
                           !untracked.empty()};
    GitPreservationStashEvidence evidence;
    evidence.stash_oid = stash.oid;
    evidence.message = expected;
    evidence.base_oid = oid_hex(*git_commit_id(base_commit.get()));
    evidence.preimage = QOV_TRY(encode(image, flags));
    return evidence;
}

// Clears what the overlay covers and drops entries left with nothing.
void apply_overlay(ImageMap& image, const std::vector<std::string>& worktree_ignored,
                   const std::vector<std::string>& index_ignored) {
    for (auto it = image.begin(); it != image.end();) {
        if (covered(it->first, worktree_ignored)) it->second.worktree.reset();
        if (covered(it->first, index_ignored)) it->second.stages.clear();
        if (it->second.stages.empty() && !it->second.worktree) {
            it = image.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ images and their encoding

WorktreeImage WorktreeImage::file(std::span<const std::uint8_t> content, bool executable) {
    WorktreeImage image;
    image.kind = Kind::File;
    image.executable = executable;
    image.length = content.size();
    image.digest = model::sha256(content);
    return image;
}

WorktreeImage WorktreeImage::symlink(std::span<const std::uint8_t> target) {
    WorktreeImage image = file(target, false);
    image.kind = Kind::Symlink;
    return image;
}

WorktreeImage WorktreeImage::gitlink(Bytes id) {
    WorktreeImage image;
    image.kind = Kind::Gitlink;
    image.id = std::move(id);
    return image;
}

Result<Bytes> encode_bytes(const ImageMap& image) {
    Bytes out;
    out.insert(out.end(), encoding_header.begin(), encoding_header.end());
    put_u8(out, 0);
    put_u64(out, image.size());
    for (const auto& [path, entry] : image) {
        if (entry.stages.empty() && !entry.worktree) return mismatch("empty preservation image entry");
        put_u64(out, path.size());
        out.insert(out.end(), path.begin(), path.end());
        put_u8(out, entry.stages.empty() ? 1 : 0);
        put_u64(out, entry.stages.size());
        for (const IndexImage& stage : entry.stages) {
            put_u8(out, stage.stage);
            put_u32(out, stage.mode);
            put_u32(out, stage.flags);
            QOV_TRY(put_id(out, stage.id));
        }
        if (!entry.worktree) {
            put_u8(out, 0);
            continue;
        }
        put_u8(out, 1);
        const WorktreeImage& state = *entry.worktree;
        put_u8(out, static_cast<std::uint8_t>(state.kind));
        if (state.kind == WorktreeImage::Kind::Gitlink) {
            put_u8(out, 0);
            QOV_TRY(put_id(out, state.id));
        } else {
            put_u8(out, state.executable ? 1 : 0);
            put_u64(out, state.length);
            out.insert(out.end(), state.digest.begin(), state.digest.end());
        }
    }
    return out;
}

Result<GitPreimageDigest> encode(const ImageMap& image, const ImageFlags& flags) {
    const Bytes bytes = QOV_TRY(encode_bytes(image));
    return GitPreimageDigest{model::hex_digest(model::sha256(bytes)), flags.staged, flags.unstaged, flags.untracked};
}

bool covered(std::string_view path, const std::vector<std::string>& paths) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/');
    });
}

// ------------------------------------------------------------------ live image

Result<LiveImage> live_entries(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                               bool include_untracked, const GitRootManagedForm* managed,
                               const std::vector<std::string>& excluded) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    const std::size_t id_size = raw_id_size(repo.get());
    LiveImage live;
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (covered(entry->path, excluded)) continue;
        if ((entry->flags & (entry_assume_valid | entry_extended)) != 0 ||
            (entry->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0) {
            return mismatch("assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable");
        }
        const auto stage = static_cast<std::uint8_t>(git_index_entry_stage(entry));
        std::vector<IndexImage>& stages = live.image[entry->path].stages;
        if (std::any_of(stages.begin(), stages.end(), [&](const IndexImage& s) { return s.stage == stage; })) {
            return mismatch("duplicate index path/stage");
        }
        stages.push_back(IndexImage{id_bytes(entry->id, id_size), entry->mode, 0, stage});
    }

    std::vector<std::string> skip;
    if (managed != nullptr) {
        skip = {preservation_root_index::fact_path(managed->marker_index),
                preservation_root_index::fact_path(managed->lock_index),
                preservation_root_index::fact_path(managed->integrity_index)};
    }
    for (auto& [entry_path, entry] : live.image) {
        std::sort(entry.stages.begin(), entry.stages.end(),
                  [](const IndexImage& a, const IndexImage& b) { return a.stage < b.stage; });
    }
    // The status walks the same worktree and decides only which untracked entries join the image
    // and whether it fails first: the tracked entries of a large image are read beside it. Entries
    // found untracked have no stage, so the two kinds stay apart.
    std::optional<Result<StatusListPtr>> listed;
    const std::function<void()> list_status = [&] { listed.emplace(status_list(repo.get(), include_untracked)); };
    WorktreeStates tracked = read_worktree_states(fs, path, items_where(live.image, true), &list_status);
    StatusListPtr status = QOV_TRY(std::move(*listed));
    for (std::size_t i = 0; i < git_status_list_entrycount(status.get()); ++i) {
        const git_status_entry* entry = git_status_byindex(status.get(), i);
        const char* raw_path = status_path(entry);
        if (raw_path == nullptr) continue;
        const std::string entry_path(raw_path);
        if (covered(entry_path, excluded) || std::find(skip.begin(), skip.end(), entry_path) != skip.end()) continue;
        const unsigned int s = entry->status;
        if ((s & GIT_STATUS_CONFLICTED) != 0) return mismatch("unresolved index entries are not preservable");
        if (include_untracked && (s & GIT_STATUS_WT_NEW) != 0) live.image.try_emplace(entry_path);
        if ((s & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                  GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE)) != 0) {
            live.flags.staged = true;
        }
        if ((s & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED |
                  GIT_STATUS_WT_UNREADABLE)) != 0) {
            live.flags.unstaged = true;
        }
        if ((s & GIT_STATUS_WT_NEW) != 0) live.flags.untracked = true;
    }

    WorktreeStates untracked = read_worktree_states(fs, path, items_where(live.image, false), nullptr);
    QOV_TRY(take_worktree_states(live.image, std::move(tracked), std::move(untracked)));

    if (managed != nullptr) QOV_TRY(substitute_managed(live.image, *managed));
    return live;
}

Result<GitPreimageDigest> capture(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                  bool include_untracked) {
    const LiveImage live = QOV_TRY(live_entries(fs, path, include_untracked, nullptr, with_private_paths({})));
    return encode(live.image, live.flags);
}

Result<GitPreimageDigest> capture_normalized(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                             const GitRootManagedForm& form,
                                             const std::vector<std::string>& extra_excluded) {
    const LiveImage live = QOV_TRY(live_entries(fs, path, true, &form, with_private_paths(extra_excluded)));
    return encode(live.image, live.flags);
}

Result<void> substitute_managed(ImageMap& image, const GitRootManagedForm& form) {
    QOV_TRY(substitute(image, form.marker_index, form.marker ? &form.marker->contents : nullptr));
    QOV_TRY(substitute(image, form.lock_index, &form.lock.contents));
    QOV_TRY(substitute(image, form.integrity_index, form.integrity ? &form.integrity->contents : nullptr));
    return {};
}

// ------------------------------------------------------------------ trees

WorktreeImage TreeImage::worktree() const {
    if (mode == 0160000) return WorktreeImage::gitlink(id);
    WorktreeImage state = *content;
    if (mode == 0120000) {
        state.kind = WorktreeImage::Kind::Symlink;
        state.executable = false;
    } else {
        state.kind = WorktreeImage::Kind::File;
        state.executable = (mode & 0111) != 0;
    }
    return state;
}

Result<std::map<std::string, TreeImage>> flatten_tree(git_repository* repo, const git_tree* tree) {
    BlobImages blobs;
    return flatten_tree(repo, tree, blobs);
}

Result<std::map<std::string, TreeImage>> flatten_tree(git_repository* repo, const git_tree* tree, BlobImages& blobs) {
    struct Walk {
        git_repository* repo;
        std::size_t id_size;
        BlobImages& blobs;
        std::map<std::string, TreeImage> out;
        std::optional<ModelError> error;
    } walk{repo, raw_id_size(repo), blobs, {}, std::nullopt};
    const auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        auto& w = *static_cast<Walk*>(payload);
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
        const std::string path = std::string(root) + git_tree_entry_name(entry);
        TreeImage item;
        item.id = id_bytes(*git_tree_entry_id(entry), w.id_size);
        item.mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry));
        if (item.mode != 0160000) {
            if (const auto known = w.blobs.find(*git_tree_entry_id(entry)); known != w.blobs.end()) {
                item.content = known->second;
            } else {
                git_blob* raw = nullptr;
                if (git_blob_lookup(&raw, w.repo, git_tree_entry_id(entry)) < 0) {
                    w.error = libgit2_error();
                    return -1;
                }
                BlobPtr blob(raw);
                const auto* data = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob.get()));
                item.content = WorktreeImage::file(
                    std::span(data, static_cast<std::size_t>(git_blob_rawsize(blob.get()))), false);
                w.blobs.emplace(*git_tree_entry_id(entry), *item.content);
            }
        }
        if (!w.out.emplace(path, std::move(item)).second) {
            w.error = ModelError(ErrorCode::PreservationEvidenceMismatch, "duplicate tree path");
            return -1;
        }
        return 0;
    };
    const int rc = git_tree_walk(tree, GIT_TREEWALK_PRE, visit, &walk);
    if (walk.error) return fail(std::move(*walk.error));
    if (rc < 0) return libgit2_failure();
    return std::move(walk.out);
}

// ------------------------------------------------------------------ stashes

bool canonical_stash_message(std::string_view message, std::string_view expected) {
    if (message == expected) return true;
    if (!message.starts_with("On ")) return false;
    const std::size_t separator = message.find(": ", 3);
    return separator != std::string_view::npos && message.substr(separator + 2) == expected;
}

DecodedStashes::~DecodedStashes() { release_witnesses_of_gone_backends(); }

std::optional<GitPreservationStashEvidence> DecodedStashes::find(const std::string& git_dir,
                                                                 const std::string& stash_oid,
                                                                 const std::string& expected) const {
    const std::lock_guard lock(mutex_);
    const auto found = decoded_.find(Key{git_dir, stash_oid, expected});
    if (found == decoded_.end()) return std::nullopt;
    return found->second;
}

void DecodedStashes::keep(std::string git_dir, const GitPreservationStashEvidence& decoded) {
    // One backend serves one operation; the bound only guards a backend kept for longer.
    constexpr std::size_t bound = 4096;
    const std::lock_guard lock(mutex_);
    if (decoded_.size() >= bound) decoded_.clear();
    decoded_.insert_or_assign(Key{std::move(git_dir), decoded.stash_oid, decoded.message}, decoded);
}

std::optional<std::vector<GitStashEntry>> DecodedStashes::listed(const std::string& git_dir,
                                                                 const std::string& log) const {
    const std::lock_guard lock(mutex_);
    const auto found = listings_.find(git_dir);
    if (found == listings_.end() || found->second.first != log) return std::nullopt;
    return found->second.second;
}

void DecodedStashes::keep_listing(std::string git_dir, std::string log, std::vector<GitStashEntry> entries) {
    const std::lock_guard lock(mutex_);
    listings_.insert_or_assign(std::move(git_dir), std::pair(std::move(log), std::move(entries)));
}

namespace {

// The stash list as the library gives it, which every observation of every owner asks for. The
// library looks the stash reference up (without one there are no stashes) and parses the whole
// stash log; here the reference is looked up the same way and the log read as bytes, and while
// they are the bytes parsed last time, that parse is the list. Anything else (new bytes, a log
// that cannot be read) is the library's own reading, kept when the log held the same bytes before
// and after it.
Result<std::vector<GitStashEntry>> listed_stash_entries(git_repository* repo, const std::string& git_dir,
                                                        DecodedStashes* decoded) {
    if (decoded == nullptr) return stash_entries(repo);
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, "refs/stash");
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::vector<GitStashEntry>();
    }
    if (rc < 0) return libgit2_failure();
    const ReferencePtr stash(raw);
    const std::filesystem::path log = std::filesystem::path(git_repository_commondir(repo)) / "logs" / "refs" / "stash";
    auto before = read_small_file(log);
    if (!before) return stash_entries(repo);
    if (auto known = decoded->listed(git_dir, *before)) return std::move(*known);
    std::vector<GitStashEntry> entries = QOV_TRY(stash_entries(repo));
    if (const auto after = read_small_file(log); after && *after == *before) {
        decoded->keep_listing(git_dir, std::move(*before), entries);
    }
    return entries;
}

}  // namespace

Result<std::vector<GitPreservationStashEvidence>> decode_stashes(const std::filesystem::path& path,
                                                                 const std::string& preservation_id,
                                                                 DecodedStashes* decoded) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const std::string expected = fmt::format("qov:stash_{}: merge preservation", preservation_id);
    const std::string git_dir = git_repository_path(repo.get());
    const std::vector<GitStashEntry> stashes = QOV_TRY(listed_stash_entries(repo.get(), git_dir, decoded));
    std::vector<GitPreservationStashEvidence> out;
    for (const GitStashEntry& stash : stashes) {
        if (!canonical_stash_message(stash.message, expected)) continue;
        if (decoded != nullptr) {
            if (auto known = decoded->find(git_dir, stash.oid, expected)) {
                out.push_back(std::move(*known));
                continue;
            }
        }
        out.push_back(QOV_TRY(decode_stash(repo.get(), stash, expected)));
        if (decoded != nullptr) decoded->keep(git_dir, out.back());
    }
    return out;
}

// ------------------------------------------------------------------ checkout comparison

namespace {

Result<CheckoutComparison> compare(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                   std::string_view commit, const GitCheckoutOverlay& overlay,
                                   const std::function<void(const worktree_scan::TreeCheckoutBasis&)>* before_scan) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    const git_oid oid = QOV_TRY(preservation_root_index::parse_exact_oid(repo.get(), commit, "checkout commit"));
    TreePtr tree = QOV_TRY(commit_tree(repo.get(), oid));
    // Verifying a rolled-back checkout again at every step is the common case: where the index's
    // stat data proves the whole checkout is the tree, the images are equal without reading a
    // file. Anything it cannot prove is compared in full below.
    if (before_scan == nullptr) {
        if (worktree_scan::checkout_is_tree(repo.get(), *git_tree_id(tree.get()))) return CheckoutComparison{true, {}};
    } else if (worktree_scan::TreeCheckoutBasis basis;
               worktree_scan::checkout_is_tree(repo.get(), *git_tree_id(tree.get()), *before_scan, basis)) {
        return CheckoutComparison{true, std::move(basis)};
    }
    ImageMap expected = tree_image_map(QOV_TRY(flatten_tree(repo.get(), tree.get())), true, true);
    ImageMap live = QOV_TRY(live_entries(fs, path, true, nullptr, {})).image;

    const std::vector<std::string> worktree_ignored = with_private_paths(overlay.worktree_ignored);
    const std::vector<std::string> index_ignored = with_private_paths(overlay.index_ignored);
    apply_overlay(expected, worktree_ignored, index_ignored);
    apply_overlay(live, worktree_ignored, index_ignored);
    return CheckoutComparison{expected == live, {}};
}

}  // namespace

Result<bool> checkout_matches_commit_with_overlay(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view commit, const GitCheckoutOverlay& overlay) {
    return QOV_TRY(compare(fs, path, commit, overlay, nullptr)).matches;
}

Result<CheckoutComparison> compare_checkout(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                            std::string_view commit, const GitCheckoutOverlay& overlay,
                                            const std::function<void(const worktree_scan::TreeCheckoutBasis&)>& before_scan) {
    return compare(fs, path, commit, overlay, &before_scan);
}

Result<bool> checkout_matches_commit_except(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                            std::string_view commit, const std::vector<std::string>& paths) {
    return checkout_matches_commit_with_overlay(fs, path, commit, GitCheckoutOverlay{paths, paths});
}

}  // namespace qov_core::git::preservation_image
