#include "checked_artifact/pre_catalog/provider/index.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <algorithm>
#include <vector>

#include "git/spare_threads.hpp"


namespace qov_core::checked_artifact::pre_catalog::provider::index {

namespace {

using filesystem::FsKind;
using filesystem::IoErrorKind;
using snapshot::TrackedWorktreeKind;

constexpr std::size_t hash_block = 16384;

std::unexpected<CheckedFsError> index_refusal(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous("Git index", detail));
}

// Reads the retained index file through, into `state` when one is given, and tells whether its
// bytes are exactly `expected`. Without a state it stops at the first difference.
CheckedResult<bool> read_index_file(const retained::RetainedFile& index, model::Sha256* state,
                                    std::span<const std::uint8_t> expected) {
    std::array<std::uint8_t, hash_block> buffer{};
    std::uint64_t offset = 0;
    bool same = true;
    while (true) {
        auto read = index.file.file_system()->read_at(index.file, offset, buffer);
        if (!read) return std::unexpected(CheckedFsError::io("read retained Git index", read.error()));
        if (*read == 0) return same && offset == expected.size();
        if (state) state->update(std::span(buffer.data(), *read));
        same = same && *read <= expected.size() - offset &&
               std::memcmp(buffer.data(), expected.data() + offset, *read) == 0;
        if (!same && !state) return false;
        offset += *read;
    }
}

// Whether the retained index file holds exactly the bytes `expected`, whose last `checksum_size`
// bytes are the checksum Git writes over everything before them: the same size and the same
// checksum, both read afresh, are the same bytes. An index written without a checksum (all zero)
// is read through and compared byte for byte.
CheckedResult<bool> holds_index_bytes(const retained::RetainedFile& index, std::span<const std::uint8_t> expected,
                                      std::size_t checksum_size) {
    const auto checksum = expected.last(std::min(checksum_size, expected.size()));
    if (checksum.empty() || std::all_of(checksum.begin(), checksum.end(), [](std::uint8_t b) { return b == 0; })) {
        return read_index_file(index, nullptr, expected);
    }
    const auto& fs = *index.file.file_system();
    auto size = fs.file_len(index.file);
    if (!size) return std::unexpected(CheckedFsError::io("read retained Git index", size.error()));
    if (*size != expected.size()) return false;
    std::array<std::uint8_t, 64> trailer{};
    const auto wanted = std::span(trailer).first(checksum.size());
    std::size_t got = 0;
    while (got < wanted.size()) {
        auto read = fs.read_at(index.file, expected.size() - checksum.size() + got, wanted.subspan(got));
        if (!read) return std::unexpected(CheckedFsError::io("read retained Git index", read.error()));
        if (*read == 0) return false;
        got += *read;
    }
    return std::equal(wanted.begin(), wanted.end(), checksum.begin());
}

// The index the repository reports must be the file "index" of the root's own Git directory.
CheckedResult<void> check_index_path(const retained::RetainedPlatformRoot& root,
                                     const std::filesystem::path& index_path) {
    if (!index_path.has_parent_path() || index_path.parent_path() == index_path) {
        return index_refusal("index path has no parent directory");
    }
    filesystem::CanonicalWalk walk(*root.fs);
    auto git_dir = walk.canonical(root.git_directory_path);
    if (!git_dir) return std::unexpected(CheckedFsError::io("canonicalize the actual Git directory", git_dir.error()));
    auto parent = walk.canonical(index_path.parent_path());
    if (!parent) return std::unexpected(CheckedFsError::io("canonicalize the reported index parent", parent.error()));
    if (*git_dir != *parent || index_path.filename() != "index") {
        return index_refusal("index path is not inside the actual Git directory");
    }
    return {};
}

CheckedResult<TrackedWorktreeKind> worktree_kind(filesystem::FsEntryLookup& lookup, const git::GitIndexRow& entry,
                                                 std::string_view path) {
    if ((entry.mode & 0170000u) == 0160000u) return TrackedWorktreeKind::GitLink;
    const auto metadata = lookup.metadata(path);
    if (!metadata) {
        if (metadata.error().kind == IoErrorKind::NotFound) return TrackedWorktreeKind::Absent;
        return std::unexpected(CheckedFsError::io("observe tracked worktree path", metadata.error()));
    }
    switch (metadata->kind) {
        case FsKind::File: return TrackedWorktreeKind::RegularFile;
        case FsKind::Symlink: return TrackedWorktreeKind::Symlink;
        case FsKind::Directory: return TrackedWorktreeKind::Directory;
        case FsKind::Other: break;
    }
    return TrackedWorktreeKind::Other;
}

// Looking every tracked path up is most of an observation, so the paths are cut into contiguous
// runs, each looked up with a lookup of its own, which spare threads and then the calling thread
// take as they come free. Every path is looked up whatever another run found; the caller takes
// the answers in index order, so the first failure in that order is the one it returns, as when
// the paths are looked up one after another (which a small index still is). A kind takes one
// byte; the failures, which a whole result per path would hold a hundred bytes apiece for, are
// kept apart: the first of each run is all the caller can reach.
constexpr std::size_t paths_per_thread = 2048;
// A run ends where the names of one directory end (within as many paths again), so that a
// directory worth listing is mostly listed by one run, not by each run that holds some of it.
constexpr std::size_t paths_per_run = 256;

// A directory holding this many of a run's tracked names is listed once, and a name the listing
// shows as a regular file, a directory or a symbolic link takes that kind from it: the listing
// reads the same entry that a lookup of its name would, in one call for the whole directory
// instead of one call per name. Every other name (missing from the listing, of another or an
// unknown type, or a path that is not plain names) is looked up as before, so each answer,
// failures included, is the lookup's own. The first name of a listed directory is always looked
// up: a directory that can be listed but not searched fails every lookup, and its listing is used
// only once that lookup has answered.
constexpr std::size_t names_per_listing = 8;

// The directory part ("" at the top) and the last name of a path of plain names, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> plain_parent_and_name(std::string_view path) {
    std::size_t start = 0;
    std::size_t last = std::string_view::npos;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        if (end == std::string_view::npos) break;
        last = end;
        start = end + 1;
    }
    if (last == std::string_view::npos) return std::pair{std::string_view{}, path};
    return std::pair{path.substr(0, last), path.substr(last + 1)};
}

bool is_git_link(const git::GitIndexRow& entry) { return (entry.mode & 0170000u) == 0160000u; }

std::string_view path_of(const git::GitIndexRow& entry) { return entry.path_view(); }

std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Where the runs of `entries` begin, and their end. An index too small for a spare thread is one
// run: cut, it would only hold the same directories open again.
std::vector<std::size_t> run_bounds(const std::vector<git::GitIndexRow>& entries) {
    std::vector<std::size_t> bounds{0};
    const std::size_t cut_below = entries.size() < paths_per_thread ? 0 : entries.size();
    for (std::size_t end = paths_per_run; end < cut_below; end += paths_per_run) {
        const std::string_view parent = parent_of(path_of(entries[end - 1]));
        for (const std::size_t last = std::min(entries.size(), end + paths_per_run);
             end < last && parent_of(path_of(entries[end])) == parent;) {
            ++end;
        }
        if (end < entries.size()) bounds.push_back(end);
    }
    bounds.push_back(entries.size());
    return bounds;
}

// One run's listings, by directory; nothing where the directory could not be listed or its
// first lookup failed.
class RunListings {
public:
    RunListings(const std::vector<git::GitIndexRow>& entries, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (is_git_link(entries[i])) continue;
            if (const auto split = plain_parent_and_name(path_of(entries[i]))) ++names_[split->first];
        }
    }

    CheckedResult<TrackedWorktreeKind> kind(filesystem::FsEntryLookup& lookup, const git::GitIndexRow& entry) {
        const std::string_view path = path_of(entry);
        const auto split = is_git_link(entry) ? std::nullopt : plain_parent_and_name(path);
        if (!split || names_[split->first] < names_per_listing) return worktree_kind(lookup, entry, path);
        const auto [listing, first] = listings_.try_emplace(split->first);
        if (first) {
            auto looked_up = worktree_kind(lookup, entry, path);
            if (looked_up) {
                if (auto listed = lookup.entries(split->first)) listing->second = std::move(*listed);
            }
            return looked_up;
        }
        if (listing->second) {
            const auto& names = *listing->second;
            const auto found = std::lower_bound(names.begin(), names.end(), split->second,
                                                [](const filesystem::FsDirectoryEntry& e, std::string_view name) {
                                                    return std::string_view(e.name) < name;
                                                });
            if (found != names.end() && found->name == split->second) {
                switch (found->kind) {
                    case FsKind::File: return TrackedWorktreeKind::RegularFile;
                    case FsKind::Symlink: return TrackedWorktreeKind::Symlink;
                    case FsKind::Directory: return TrackedWorktreeKind::Directory;
                    case FsKind::Other: break;
                }
            }
        }
        return worktree_kind(lookup, entry, path);
    }

private:
    std::unordered_map<std::string_view, std::size_t> names_;
    std::unordered_map<std::string_view, std::optional<std::vector<filesystem::FsDirectoryEntry>>> listings_;
};

struct WorktreeKinds {
    std::vector<TrackedWorktreeKind> kinds;
    std::vector<std::pair<std::size_t, CheckedFsError>> failures;  // by index position, at most one per run

    // The failure at the first position before `end`, if any.
    const std::pair<std::size_t, CheckedFsError>* first_failure_before(std::size_t end) const {
        const std::pair<std::size_t, CheckedFsError>* first = nullptr;
        for (const auto& failure : failures) {
            if (failure.first < end && (!first || failure.first < first->first)) first = &failure;
        }
        return first;
    }
};

// Looks every entry's path up; `beside()` runs on the calling thread meanwhile when spare threads
// take the lookups, after them otherwise.
WorktreeKinds worktree_kinds(const retained::RetainedPlatformRoot& root, const std::vector<git::GitIndexRow>& entries,
                             const std::function<void()>& beside) {
    WorktreeKinds out;
    out.kinds.resize(entries.size());
    std::mutex failures;
    const auto look_up_run = [&](std::size_t begin, std::size_t end) {
        filesystem::FsEntryLookup lookup(root.target.directory);
        RunListings listings(entries, begin, end);
        std::optional<std::pair<std::size_t, CheckedFsError>> first_failure;
        for (std::size_t i = begin; i < end; ++i) {
            auto kind = listings.kind(lookup, entries[i]);
            if (kind) {
                out.kinds[i] = *kind;
            } else if (!first_failure) {
                first_failure.emplace(i, std::move(kind).error());
            }
        }
        if (first_failure) {
            const std::lock_guard lock(failures);
            out.failures.push_back(std::move(*first_failure));
        }
    };
    git::share_runs_beside(run_bounds(entries), paths_per_thread, look_up_run, beside);
    return out;
}

// The entry of one row, checked as it is converted: path, change time, modification time, object
// id, and the stage (which two bits of the flags cannot put out of range).
CheckedResult<snapshot::LosslessIndexEntry> convert(const git::GitIndexRow& entry, std::size_t id_size) {
    const auto path = QOV_TRY(collision::GitPathView::make(entry.path_view()));
    const auto ctime = QOV_TRY(
        snapshot::IndexTimestampV1::make(static_cast<std::uint32_t>(entry.ctime_seconds), entry.ctime_nanoseconds));
    const auto mtime = QOV_TRY(
        snapshot::IndexTimestampV1::make(static_cast<std::uint32_t>(entry.mtime_seconds), entry.mtime_nanoseconds));
    const auto metadata = QOV_TRY(snapshot::LosslessIndexMetadataV1::make(
        {snapshot::IndexObjectId(std::span(entry.id, id_size)), ctime, mtime, entry.dev, entry.ino, entry.uid,
         entry.gid, entry.file_size}));
    const auto stage = static_cast<std::uint8_t>((entry.flags >> 12) & 0x3);
    return snapshot::LosslessIndexEntry::make(path, metadata, entry.mode, entry.flags, entry.flags_extended, stage);
}

CheckedResult<void> reserve_facts(snapshot::IndexSnapshotFacts& facts, std::size_t count) {
    const auto refuse = [](std::string_view detail) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan, detail));
    };
    try {
        facts.entries.reserve(count);
    } catch (const std::bad_alloc&) {
        return refuse("Git index fact allocation failed");
    } catch (const std::length_error&) {
        return refuse("Git index fact allocation failed");
    }
    try {
        facts.worktree.reserve(count);
    } catch (const std::bad_alloc&) {
        return refuse("tracked worktree fact allocation failed");
    } catch (const std::length_error&) {
        return refuse("tracked worktree fact allocation failed");
    }
    return {};
}

}  // namespace

struct IndexFactsCarry::Carried {
    git::GitIndexListing listing;                // read from its file bytes alone
    std::vector<collision::GitPathView> paths;   // the entries' paths in index order
    std::optional<snapshot::IndexSnapshotFacts> facts;  // handed on by the last observation
};

namespace {

thread_local IndexFactsCarry::Carried* carried_scope = nullptr;

void set_index_file(snapshot::IndexSnapshotFacts& facts, retained::RetainedFile file) {
    facts.index_fact = retained::encode_identity(file.fact);
    facts.index_identity = file.fact.identity.encode_canonical();
    facts.index_file = std::move(file);
}

// The kinds of the lookups into the facts' worktree rows, given in index order, which are then
// sorted.
void set_worktree_kinds(snapshot::IndexSnapshotFacts& facts, const WorktreeKinds& kinds) {
    for (std::size_t i = 0; i < facts.worktree.size(); ++i) facts.worktree[i].kind = kinds.kinds[i];
    snapshot::sort_worktree(facts);
}

// The observation with the carried facts, when the index file holds exactly the bytes they were
// read from; nothing when anything on the way differs or fails, and the observation is then made
// as if nothing were carried, which answers for it. What it returns is what that would.
std::optional<CheckedResult<snapshot::IndexSnapshotFacts>> observe_carried(const retained::RetainedPlatformRoot& root,
                                                                           const WithEntries& with_entries,
                                                                           IndexFactsCarry::Carried& carried) {
    const auto paths = retained::repository_paths(*root.git, root.target_path, root.repository_binding.get());
    if (!paths || !check_index_path(root, paths->git_dir / "index")) return std::nullopt;
    auto file = retained::retain_index_file(root.git_directory);
    if (!file || !*file) return std::nullopt;
    const auto same = holds_index_bytes(**file, carried.listing.file_bytes, carried.listing.id_size);
    if (!same || !*same) return std::nullopt;

    auto facts = *std::move(carried.facts);
    carried.facts.reset();
    if (!facts.kept_snapshot_worktree) {
        try {
            facts.kept_snapshot_worktree = std::make_shared<snapshot::IndexSnapshotFacts::SnapshotWorktree>();
        } catch (const std::bad_alloc&) {
            // Without it the snapshot digest takes every worktree row again.
        }
    }
    set_index_file(facts, std::move(**file));
    facts.worktree.clear();  // its room stays from the last observation
    for (const auto& path : carried.paths) facts.worktree.push_back({path, TrackedWorktreeKind::Absent});
    const auto kinds = worktree_kinds(root, carried.listing.rows, [&] {
        if (with_entries) with_entries(facts);
    });
    // Every entry converted when these bytes were first read, so only a lookup can fail.
    if (const auto* failed = kinds.first_failure_before(carried.listing.rows.size())) {
        return CheckedResult<snapshot::IndexSnapshotFacts>(std::unexpected(failed->second));
    }
    set_worktree_kinds(facts, kinds);
    return CheckedResult<snapshot::IndexSnapshotFacts>(std::move(facts));
}

}  // namespace

IndexFactsCarry::IndexFactsCarry() {
    if (carried_scope != nullptr) return;
    carried_ = std::make_unique<Carried>();
    carried_scope = carried_.get();
    active_ = true;
}

IndexFactsCarry::~IndexFactsCarry() {
    if (active_) carried_scope = nullptr;
}

void carry_forward(snapshot::IndexSnapshotFacts facts) {
    if (carried_scope == nullptr || !facts.framed_entries || facts.storage != carried_scope->listing.storage) return;
    facts.index_file.reset();
    carried_scope->facts = std::move(facts);
}

CheckedResult<snapshot::IndexSnapshotFacts> observe(const retained::RetainedPlatformRoot& root,
                                                    const WithEntries& with_entries) {
    if (carried_scope != nullptr) {
        if (carried_scope->facts) {
            if (auto carried = observe_carried(root, with_entries, *carried_scope)) return *std::move(carried);
        }
        *carried_scope = {};
    }
    auto index = root.git->repository_index_listing(root.target_path);
    if (!index) {
        return std::unexpected(capability::git_backend_failure("read pre-catalog Git index", index.error()));
    }
    if (!index->path) return index_refusal("repository returned an in-memory index");
    QOV_TRY(check_index_path(root, *index->path));

    snapshot::IndexSnapshotFacts facts;
    // Whether the listing was read from exactly the bytes of the retained file, so that its facts
    // may be carried to a later observation of the same bytes.
    bool read_from_file = false;
    if (auto file = QOV_TRY(retained::retain_index_file(root.git_directory))) {
        model::Sha256 state;
        read_from_file = QOV_TRY(read_index_file(*file, &state, index->file_bytes)) && !index->file_bytes.empty();
        facts.index_digest = state.finish();
        set_index_file(facts, std::move(*file));
    }

    const std::vector<git::GitIndexRow>& rows = index->rows;
    QOV_TRY(reserve_facts(facts, rows.size()));
    // Facts that may be carried keep the snapshot digest's state after their entries from this
    // very observation on, whose digest takes them beside the lookups: the next observation then
    // continues from it instead of hashing every entry's items again.
    const bool may_carry = carried_scope != nullptr && read_from_file;
    if (may_carry) {
        try {
            facts.kept_snapshot_head = std::make_shared<snapshot::IndexSnapshotFacts::SnapshotHead>();
        } catch (const std::bad_alloc&) {
            // Without it the next observation hashes the entries again.
        }
    }
    // The entries need nothing of the worktree: they are converted, and `with_entries` given them,
    // while the paths are looked up. The first failure in index order is the one returned, an
    // entry's own before its lookup's, as when each entry was converted and then looked up.
    facts.storage = index->storage;  // what the entries' paths point into
    std::optional<std::pair<std::size_t, CheckedFsError>> unconverted;
    const auto convert_entries = [&] {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto entry = convert(rows[i], index->id_size);
            if (!entry) {
                unconverted.emplace(i, std::move(entry).error());
                return;
            }
            // The kind is the lookup's, set once every lookup has answered.
            facts.worktree.push_back({entry->path, TrackedWorktreeKind::Absent});
            facts.entries.push_back(*entry);
        }
        snapshot::sort_entries(facts);
        if (with_entries) with_entries(facts);
    };
    const auto kinds = worktree_kinds(root, rows, convert_entries);
    if (const auto* failed = kinds.first_failure_before(unconverted ? unconverted->first : rows.size())) {
        return std::unexpected(failed->second);
    }
    if (unconverted) return std::unexpected(std::move(unconverted->second));
    if (may_carry) {
        try {
            carried_scope->paths.reserve(facts.worktree.size());
            for (const auto& row : facts.worktree) carried_scope->paths.push_back(row.path);
            facts.framed_entries = std::make_shared<std::vector<std::uint8_t>>();
            carried_scope->listing = *std::move(index);
        } catch (const std::bad_alloc&) {
            // Carrying saves work; without the room for it the next observation reads afresh.
            *carried_scope = {};
            facts.framed_entries.reset();
            facts.kept_snapshot_head.reset();
        }
    }
    set_worktree_kinds(facts, kinds);
    return facts;
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::index
