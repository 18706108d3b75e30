#include "git/worktree_scan.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "git/git2_handles.hpp"
#include "git/types.hpp"
#include "git/index_format.hpp"
#include "git/spare_threads.hpp"

namespace qov_core::git::worktree_scan {

namespace {

constexpr std::uint32_t mode_regular = GIT_FILEMODE_BLOB;
constexpr std::uint32_t mode_executable = GIT_FILEMODE_BLOB_EXECUTABLE;
constexpr std::uint32_t mode_symlink = GIT_FILEMODE_LINK;

// ------------------------------------------------------------------ the index, as the scan needs it

// An index entry as the comparison reads it is a GitIndexRow: its path (NUL-terminated) and its
// raw object id point into the index file's bytes, or a version 4 path into the expanded paths.

// The index file read without the library: its reader hashes, allocates and sorts every entry
// and costs a third of a status on large indexes. The framing, the trailer and the tree cache are
// index_format's; only the plain shape is taken (versions 2 to 4, stage 0 regular files and
// symbolic links without flags, strictly ordered, a whole tree cache, no extension Git marks as
// required, no conflict records); anything else is left to the library. The tree cache's root
// tells whether the index still holds the tree it was built from.
struct IndexFile {
    // What the rows point into. Shared, so that a listing can keep it.
    struct Storage {
        std::unique_ptr<unsigned char[]> bytes;  // the file's, not zeroed first: the file fills them
        std::vector<char> expanded_paths;        // version 4 paths, each ended by a NUL
    };
    std::shared_ptr<Storage> storage = std::make_shared<Storage>();
    std::vector<GitIndexRow> rows;
    struct timespec mtime {};
    std::size_t size = 0;  // of the file, all of it in the storage's bytes
    std::span<const std::uint8_t> root_tree;  // empty when the cache tree's root is missing or invalid
    std::size_t hash_length = 0;
    IndexStamp stamp;
};

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool read_whole(int fd, IndexFile& index, std::size_t size) {
    index.storage->bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, index.storage->bytes.get() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The value of a framing read, or false for "not the plain shape".
template <class T>
bool got(Result<T> read, T& out) {
    if (!read) return false;
    out = std::move(*read);
    return true;
}

bool scannable(std::uint32_t mode) { return mode == mode_regular || mode == mode_executable || mode == mode_symlink; }

// Gitlinks are plain too for a reader that only lists the entries; the scan never meets them.
enum class Gitlinks : bool { Refused, Taken };

// Whether an index's trailer is the hash of its other bytes. Hashing a large index takes as long
// as reading its entries, so its hash is taken on a spare thread while they are read.
class TrailerCheck {
public:
    TrailerCheck(std::span<const std::uint8_t> bytes, std::size_t hash_length)
        : spare_(bytes.size() >= large_index ? 1 : 0) {
        if (bytes.size() < hash_length) return;
        const auto body = bytes.first(bytes.size() - hash_length);
        const auto trailer = bytes.subspan(body.size());
        if (spare_.count() == 0) {
            matches_ = index_format::trailer_matches(body, trailer);
            return;
        }
        thread_ = std::jthread([this, body, trailer] {
            try {
                matches_ = index_format::trailer_matches(body, trailer);
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }

    bool matches() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return matches_;
    }

private:
    static constexpr std::size_t large_index = std::size_t{2} << 20;

    SpareThreads spare_;
    bool matches_ = false;
    std::exception_ptr failure_;
    std::jthread thread_;  // last: joined before the members it writes go
};

// The entries and extensions of the index whose bytes are `bytes`, into `index`; false for an
// index not in the plain shape. The trailer is left to the caller.
bool read_entries(IndexFile& index, std::span<const std::uint8_t> bytes, Gitlinks gitlinks) {
    const std::size_t hash_length = index.hash_length;
    auto framing = index_format::read_framing_without_trailer(bytes, hash_length);
    if (!framing) return false;
    auto& [reader, version, count] = *framing;
    // Each entry takes at least its stat data, id and flags: a count beyond that is not believed.
    if (count > (reader.end() - reader.position()) / (40 + hash_length + 2)) return false;

    index.rows.reserve(count);
    std::vector<std::size_t> expanded;  // version 4: where each path starts in expanded_paths
    std::string previous;
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::size_t start = reader.position();
        std::span<const std::uint8_t> stat_data;
        std::span<const std::uint8_t> id;
        std::uint16_t flags = 0;
        if (!got(reader.take(40), stat_data) || !got(reader.take(hash_length), id) || !got(reader.u16(), flags)) {
            return false;
        }
        const unsigned char* e = stat_data.data();
        GitIndexRow row;
        row.ctime_seconds = static_cast<std::int32_t>(be32(e));
        row.ctime_nanoseconds = be32(e + 4);
        row.mtime_seconds = static_cast<std::int32_t>(be32(e + 8));
        row.mtime_nanoseconds = be32(e + 12);
        row.dev = be32(e + 16);
        row.ino = be32(e + 20);
        row.mode = be32(e + 24);
        row.uid = be32(e + 28);
        row.gid = be32(e + 32);
        row.file_size = be32(e + 36);
        row.id = id.data();
        // Any flag (assume-valid, extended flags, a stage) changes what the library reports.
        constexpr std::uint16_t any_flag =
            index_format::flag_assume_valid | index_format::flag_extended | index_format::stage_mask;
        const bool plain_mode = scannable(row.mode) || (gitlinks == Gitlinks::Taken && row.mode == GIT_FILEMODE_COMMIT);
        if ((flags & any_flag) != 0 || !plain_mode) return false;
        row.flags = flags;
        std::string_view path;
        if (!got(index_format::read_entry_path(reader, version, start, flags, previous), path) || path.empty()) {
            return false;
        }
        row.path_size = static_cast<std::uint32_t>(path.size());  // at most the file's size
        if (version == 4) {
            std::vector<char>& expanded_paths = index.storage->expanded_paths;
            expanded.push_back(expanded_paths.size());
            expanded_paths.insert(expanded_paths.end(), path.begin(), path.end());
            expanded_paths.push_back('\0');
        } else {
            row.path = path.data();  // a NUL follows it in the file's bytes
        }
        index.rows.push_back(row);
    }
    for (std::size_t i = 0; i < expanded.size(); ++i) {
        index.rows[i].path = index.storage->expanded_paths.data() + expanded[i];
    }
    for (std::size_t i = 1; i < index.rows.size(); ++i) {
        if (!index_format::strictly_after(index.rows[i - 1].path_view(), index.rows[i].path_view())) {
            return false;
        }
    }

    while (!reader.at_end()) {
        index_format::Extension extension;
        if (!got(index_format::read_extension(reader), extension)) return false;
        const std::span<const std::uint8_t> signature = extension.signature;
        // Extensions whose name starts with a capital letter may be skipped; any other is
        // required to understand the index.
        if (signature[0] < 'A' || signature[0] > 'Z') return false;
        if (std::memcmp(signature.data(), "TREE", 4) == 0) {
            // The library refuses an index whose tree cache is malformed anywhere: all of it is read.
            if (!index_format::parse_cache_tree(extension.payload, hash_length, &index.root_tree)) return false;
        } else if (std::memcmp(signature.data(), "REUC", 4) == 0 || std::memcmp(signature.data(), "NAME", 4) == 0) {
            return false;  // records of conflicts, which the library also reads and checks
        }
    }
    return true;
}

std::optional<IndexFile> read_index(git_repository* repo, Gitlinks gitlinks = Gitlinks::Refused) {
    IndexFile index;
    index.hash_length = git_repository_oid_type(repo) == GIT_OID_SHA1 ? index_format::sha1_hash_length
                                                                     : index_format::sha256_hash_length;
    const std::string path = std::string(git_repository_path(repo)) + "index";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    const bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       read_whole(fd, index, static_cast<std::size_t>(st.st_size));
    close(fd);
    if (!whole) return std::nullopt;
    index.mtime = st.st_mtim;
    index.size = static_cast<std::size_t>(st.st_size);

    const std::span<const std::uint8_t> bytes(index.storage->bytes.get(), static_cast<std::size_t>(st.st_size));
    TrailerCheck trailer(bytes, index.hash_length);
    const bool read = read_entries(index, bytes, gitlinks);
    if (!trailer.matches() || !read) return std::nullopt;
    index.stamp = stamp_of(st, bytes.last(index.hash_length));
    return index;
}

// The configuration the comparison depends on. Settings that change which paths match or what
// stat data means are not handled here.
struct ScanConfig {
    bool trust_mode_bits = true;
    bool trust_ctime = true;
    bool nanoseconds = false;
};

bool config_bool(git_config* config, const char* name, bool fallback, bool* out) {
    int value = 0;
    const int rc = git_config_get_bool(&value, config, name);
    if (rc == GIT_ENOTFOUND) {
        *out = fallback;
        return true;
    }
    if (rc < 0) return false;
    *out = value != 0;
    return true;
}

std::optional<ScanConfig> scan_config(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return std::nullopt;
    ConfigPtr config(raw);
    ScanConfig out;
    bool symlinks = true;
    bool ignore_case = false;
    bool ignore_stat = false;
    bool precompose = false;
    if (!config_bool(config.get(), "core.filemode", true, &out.trust_mode_bits) ||
        !config_bool(config.get(), "core.trustctime", true, &out.trust_ctime) ||
        !config_bool(config.get(), "core.symlinks", true, &symlinks) ||
        !config_bool(config.get(), "core.ignorecase", false, &ignore_case) ||
        !config_bool(config.get(), "core.ignorestat", false, &ignore_stat) ||
        !config_bool(config.get(), "core.precomposeunicode", false, &precompose)) {
        return std::nullopt;
    }
    if (!symlinks || ignore_case || ignore_stat || precompose) return std::nullopt;
    out.nanoseconds = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
    return out;
}

// The library's time equality: nanoseconds count only when it keeps them and both sides have
// them.
bool time_equal(std::int32_t a_seconds, std::uint32_t a_nanoseconds, std::int32_t seconds, std::uint32_t nanoseconds,
                const ScanConfig& config) {
    if (a_seconds != seconds) return false;
    if (!config.nanoseconds) return true;
    return a_nanoseconds == nanoseconds || a_nanoseconds == 0 || nanoseconds == 0;
}

std::uint32_t stat_nanoseconds(const struct timespec& t, const ScanConfig& config) {
    return config.nanoseconds ? static_cast<std::uint32_t>(t.tv_nsec) : 0;
}

// A worktree file written at or after the index is racy: its stat data cannot prove it
// unchanged.
bool newer_than_index(std::int32_t seconds, std::uint32_t nanoseconds, const struct timespec& index_mtime,
                      const ScanConfig& config) {
    if (index_mtime.tv_sec == 0) return false;
    const auto index_seconds = static_cast<std::int32_t>(index_mtime.tv_sec);
    if (index_seconds != seconds) return index_seconds < seconds;
    if (!config.nanoseconds) return true;
    return static_cast<std::uint32_t>(index_mtime.tv_nsec) <= nanoseconds;
}

enum class Verdict { Clean, Modified, Uncertain, NotMine };

Verdict compare(const GitIndexRow& entry, const struct stat& st, const ScanConfig& config,
                const struct timespec& index_mtime) {
    std::uint32_t worktree_mode = 0;
    if (S_ISREG(st.st_mode)) {
        worktree_mode = config.trust_mode_bits && (st.st_mode & 0100) != 0 ? mode_executable : mode_regular;
        if (!config.trust_mode_bits) worktree_mode = (worktree_mode & ~0777u) | (entry.mode & 0777u);
    } else if (S_ISLNK(st.st_mode)) {
        worktree_mode = mode_symlink;
    } else {
        return Verdict::NotMine;
    }
    if ((worktree_mode & S_IFMT) != (entry.mode & S_IFMT)) return Verdict::NotMine;

    const auto size = static_cast<std::uint32_t>(st.st_size);
    if (worktree_mode != entry.mode) return Verdict::Modified;
    if (size != entry.file_size) {
        // An index entry smudged to size zero may still hold the same content.
        return entry.file_size == 0 && size > 0 ? Verdict::Uncertain : Verdict::Modified;
    }
    const auto mtime_seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
    const std::uint32_t mtime_nanoseconds = stat_nanoseconds(st.st_mtim, config);
    const bool same_stat =
        time_equal(entry.mtime_seconds, entry.mtime_nanoseconds, mtime_seconds, mtime_nanoseconds, config) &&
        (!config.trust_ctime ||
         time_equal(entry.ctime_seconds, entry.ctime_nanoseconds, static_cast<std::int32_t>(st.st_ctim.tv_sec),
                    stat_nanoseconds(st.st_ctim, config), config)) &&
        entry.ino == static_cast<std::uint32_t>(st.st_ino) && entry.uid == static_cast<std::uint32_t>(st.st_uid) &&
        entry.gid == static_cast<std::uint32_t>(st.st_gid) &&
        !newer_than_index(mtime_seconds, mtime_nanoseconds, index_mtime, config);
    return same_stat ? Verdict::Clean : Verdict::Uncertain;
}

// One directory to read: its path below the worktree ("" for the top) and the index entries
// under it, [first, last).
struct DirectoryTask {
    std::string path;
    std::size_t first = 0;
    std::size_t last = 0;
};

struct Findings {
    std::vector<std::size_t> modified;   // index positions
    std::vector<std::size_t> uncertain;  // index positions
    std::vector<std::string> untracked;  // worktree paths
    // What only a byte-for-byte comparison with the blobs cares about: an attributes file in a
    // directory read, and a file whose execute bits disagree among themselves or that its owner
    // may not read.
    bool attributes_file = false;
    bool unusual_mode = false;
};

// A path component the worktree walk can meet. Git never records the others, and the library's
// walk never shows a ".git" in any spelling, so an index holding one is the library's to judge.
bool ordinary_name(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] != '.') return true;
    if (name == "." || name == "..") return false;
    return !(name.size() == 4 && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' && (name[3] | 0x20) == 't');
}

// The first eight bytes of a name, big-endian and padded with zeros: ordering by it first orders
// names as bytes do, and most names of one directory already differ there.
std::uint64_t name_key(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    }
    return key;
}

struct Listing {
    std::uint64_t key = 0;
    std::string_view name;
    unsigned char type = DT_UNKNOWN;
    bool matched = false;

    bool before(std::uint64_t other_key, std::string_view other) const {
        return key != other_key ? key < other_key : name < other;
    }
};

class Scan {
  public:
    Scan(int top, const std::vector<GitIndexRow>& entries, const ScanConfig& config,
         const struct timespec& index_mtime)
        : top_(top), entries_(entries), config_(config), index_mtime_(index_mtime) {}

    // Reads every directory, on `threads` threads of its own or, given `kept`, as that many of its
    // reads; nullopt when some entry is not this scan's to judge.
    std::optional<Findings> run(std::size_t threads, ReadThreads* kept = nullptr) {
        queue_.push_back(DirectoryTask{"", 0, entries_.size()});
        std::vector<Findings> per_thread(threads);
        if (kept != nullptr) {
            // A reader that finds the queue empty while others still read waits for what they
            // find, so one pool thread doing every read in turn still reads everything.
            kept->run(threads, [this, &per_thread](std::size_t i) { work(per_thread[i]); });
        } else {
            std::vector<std::jthread> helpers;
            helpers.reserve(threads - 1);
            for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([this, &per_thread, i] { work(per_thread[i]); });
            work(per_thread[0]);
        }
        if (refused_.load()) return std::nullopt;
        Findings all = std::move(per_thread[0]);
        for (std::size_t i = 1; i < threads; ++i) {
            Findings& f = per_thread[i];
            all.modified.insert(all.modified.end(), f.modified.begin(), f.modified.end());
            all.attributes_file = all.attributes_file || f.attributes_file;
            all.unusual_mode = all.unusual_mode || f.unusual_mode;
            all.uncertain.insert(all.uncertain.end(), f.uncertain.begin(), f.uncertain.end());
            for (std::string& u : f.untracked) all.untracked.push_back(std::move(u));
        }
        return all;
    }

  private:
    void work(Findings& out) {
        for (;;) {
            DirectoryTask task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || busy_ == 0 || refused_.load(); });
                if (refused_.load() || queue_.empty()) {
                    ready_.notify_all();
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
                ++busy_;
            }
            std::vector<DirectoryTask> subdirectories;
            if (!read_directory(task, out, subdirectories)) refused_.store(true);
            {
                std::lock_guard lock(mutex_);
                for (DirectoryTask& sub : subdirectories) queue_.push_back(std::move(sub));
                --busy_;
            }
            ready_.notify_all();
        }
    }

    bool read_directory(const DirectoryTask& task, Findings& out, std::vector<DirectoryTask>& subdirectories) {
        const int fd = task.path.empty() ? dup(top_)
                                         : openat(top_, task.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return false;
        }
        DirPtr closer(dir);
        std::string names;  // the names back to back, each ended by a NUL
        std::vector<std::pair<std::size_t, unsigned char>> starts;
        errno = 0;
        while (const dirent* d = readdir(dir)) {
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            starts.emplace_back(names.size(), d->d_type);
            names.append(name, std::strlen(name) + 1);
            if (std::strcmp(name, ".gitattributes") == 0) out.attributes_file = true;
        }
        if (errno != 0) return false;
        std::vector<Listing> listing;
        listing.reserve(starts.size());
        for (const auto& [start, type] : starts) {
            const std::string_view name(names.data() + start);
            listing.push_back(Listing{name_key(name), name, type, false});
        }
        std::sort(listing.begin(), listing.end(),
                  [](const Listing& a, const Listing& b) { return a.before(b.key, b.name); });
        // Files come in the index in name order, so the next name is usually the one after the
        // last found.
        std::size_t cursor = 0;
        auto find = [&](std::string_view name) -> Listing* {
            if (cursor < listing.size() && listing[cursor].name == name) return &listing[cursor++];
            const std::uint64_t key = name_key(name);
            auto it = std::lower_bound(listing.begin(), listing.end(), name,
                                       [key](const Listing& l, std::string_view n) { return l.before(key, n); });
            if (it == listing.end() || it->name != name) return nullptr;
            cursor = static_cast<std::size_t>(it - listing.begin()) + 1;
            return &*it;
        };

        const std::size_t prefix = task.path.empty() ? 0 : task.path.size() + 1;
        std::size_t i = task.first;
        while (i < task.last) {
            if (refused_.load(std::memory_order_relaxed)) return true;
            const char* rest = entries_[i].path + prefix;
            const char* slash = std::strchr(rest, '/');
            if (slash == nullptr) {
                if (!ordinary_name(rest)) return false;
                Listing* found = find(rest);
                if (found == nullptr) return false;  // deleted: the library pairs it with untracked files
                found->matched = true;
                struct stat st;
                if (fstatat(fd, rest, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
                if (S_ISREG(st.st_mode) &&
                    (((st.st_mode & 0111) != 0) != ((st.st_mode & 0100) != 0) || (st.st_mode & 0400) == 0)) {
                    out.unusual_mode = true;
                }
                switch (compare(entries_[i], st, config_, index_mtime_)) {
                    case Verdict::Clean: break;
                    case Verdict::Modified: out.modified.push_back(i); break;
                    case Verdict::Uncertain:
                        if (!S_ISREG(st.st_mode)) return false;
                        out.uncertain.push_back(i);
                        break;
                    case Verdict::NotMine: return false;
                }
                ++i;
                continue;
            }
            const std::string_view name(rest, static_cast<std::size_t>(slash - rest));
            if (!ordinary_name(name)) return false;
            const std::size_t sub_prefix = prefix + name.size() + 1;
            const char* head = entries_[i].path;
            std::size_t end = i + 1;
            while (end < task.last && std::strncmp(entries_[end].path, head, sub_prefix) == 0) ++end;
            Listing* found = find(name);
            if (found == nullptr) return false;
            found->matched = true;
            if (!is_directory(fd, *found)) return false;
            std::string sub_path = task.path.empty() ? std::string(name) : task.path + "/" + std::string(name);
            subdirectories.push_back(DirectoryTask{std::move(sub_path), i, end});
            i = end;
        }
        for (const Listing& l : listing) {
            if (l.matched) continue;
            if (task.path.empty() && l.name == ".git") continue;
            std::string path = task.path.empty() ? std::string(l.name) : task.path + "/" + std::string(l.name);
            out.untracked.push_back(std::move(path));
        }
        return true;
    }

    static bool is_directory(int fd, const Listing& l) {
        if (l.type != DT_UNKNOWN) return l.type == DT_DIR;
        struct stat st;
        // The listing's names lie in one buffer, each ended by a NUL.
        return fstatat(fd, l.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }

    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };
    using DirPtr = std::unique_ptr<DIR, DirCloser>;

    int top_;
    const std::vector<GitIndexRow>& entries_;
    const ScanConfig& config_;
    const struct timespec& index_mtime_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<DirectoryTask> queue_;
    std::size_t busy_ = 0;
    std::atomic<bool> refused_{false};
};

// Directories are read on extra threads of their own only for large indexes; kept threads, which
// only have to be woken, take part from a few hundred entries on.
constexpr std::size_t entries_per_thread = 2048;
constexpr std::size_t entries_per_kept_thread = 64;
constexpr std::size_t most_kept_readers = 4;

std::optional<Findings> scan_worktree(const char* workdir, const IndexFile& index, const ScanConfig& config) {
    const int top = open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::nullopt;
    Scan scan(top, index.rows, config, index.mtime);
    std::optional<Findings> scanned;
    const std::size_t own = index.rows.size() / entries_per_thread;
    // The calling thread only waits while kept threads read: one of them alone would read what it
    // would have read itself, and pay for the waking too.
    const std::size_t kept =
        std::min({index.rows.size() / entries_per_kept_thread, most_kept_readers, usable_cores() - 1});
    if (ReadThreads* const threads = KeptScanThreads::current(); threads != nullptr && kept >= 2 && own < kept) {
        scanned = scan.run(kept, threads);
    } else {
        const SpareThreads spare(own);
        scanned = scan.run(spare.count() + 1);
    }
    close(top);
    return scanned;
}

// The library's status reports no untracked path inside a directory whose entries are all
// ignored, or are directories of that kind themselves; it reports a nested repository as a
// whole. Past this many entries below one untracked directory the library is left to judge.
constexpr std::size_t most_hidden_entries = 4096;

bool hidden(git_repository* repo, const std::string& workdir, const std::string& path, std::size_t& budget,
            const std::function<void(const std::string&)>* before_listing);

// Every entry of the untracked directory `path` is hidden; `before_listing` is told of the
// directory before it is listed.
bool hidden_directory(git_repository* repo, const std::string& workdir, const std::string& path, std::size_t& budget,
                      const std::function<void(const std::string&)>* before_listing) {
    if (before_listing != nullptr && *before_listing) (*before_listing)(path);
    const int fd = open((workdir + path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* d = readdir(dir)) {
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (budget == 0 || !ordinary_name(name)) {
            closedir(dir);
            return false;
        }
        --budget;
        names.emplace_back(name);
    }
    const bool listed = errno == 0;
    closedir(dir);
    // An empty directory is left to the library, which may show it.
    if (!listed || names.empty()) return false;
    return std::ranges::all_of(
        names, [&](const std::string& name) { return hidden(repo, workdir, path + "/" + name, budget, before_listing); });
}

// The untracked `path` shows in no status: the ignore rules hide it, or it is a directory (not a
// link) holding entries, all hidden.
bool hidden(git_repository* repo, const std::string& workdir, const std::string& path, std::size_t& budget,
            const std::function<void(const std::string&)>* before_listing) {
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo, path.c_str()) < 0) return false;
    if (ignored != 0) return true;
    struct stat st;
    if (lstat((workdir + path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return hidden_directory(repo, workdir, path, budget, before_listing);
}

bool all_ignored(git_repository* repo, const std::vector<std::string>& paths,
                 const std::function<void(const std::string&)>* before_listing = nullptr) {
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return paths.empty();
    std::size_t budget = most_hidden_entries;
    return std::ranges::all_of(paths,
                               [&](const std::string& path) { return hidden(repo, workdir, path, budget, before_listing); });
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Each directory of one of the library's search paths (a list split by ':').
bool any_search_path_holds(int level, const char* name) {
    git_buf buf = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) < 0) return true;
    const std::string list(buf.ptr != nullptr ? buf.ptr : "", buf.size);
    git_buf_dispose(&buf);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start && exists(list.substr(start, end - start) + "/" + name)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

IndexStamp stamp_of(const struct stat& st, std::span<const std::uint8_t> checksum) {
    return IndexStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                      std::vector<std::uint8_t>(checksum.begin(), checksum.end())};
}

bool no_conversion_outside_worktree(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return false;
    ConfigPtr config(raw);
    const char* value = nullptr;
    int rc = git_config_get_string(&value, config.get(), "core.autocrlf");
    if (rc == 0) {
        int on = 0;
        if (git_config_parse_bool(&on, value) < 0 || on != 0) return false;
    } else if (rc != GIT_ENOTFOUND) {
        return false;
    }
    return no_attributes_outside_worktree(repo, config.get());
}

bool no_attributes_outside_worktree(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return false;
    const ConfigPtr config(raw);
    return no_attributes_outside_worktree(repo, config.get());
}

bool no_attributes_outside_worktree(git_repository* repo, git_config* config) {
    const char* named = nullptr;
    if (git_config_get_string(&named, config, "core.attributesfile") != GIT_ENOTFOUND) return false;
    git_buf info = GIT_BUF_INIT;
    if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) < 0) return false;
    const std::string info_attributes = std::string(info.ptr, info.size) + "attributes";
    git_buf_dispose(&info);
    if (exists(info_attributes)) return false;
    return no_attributes_in_search_paths();
}

bool no_attributes_in_search_paths() {
    return !any_search_path_holds(GIT_CONFIG_LEVEL_XDG, "attributes") &&
           !any_search_path_holds(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes");
}

bool no_attributes_for_written_paths(git_repository* repo, const git_diff* diff) {
    return no_attributes_outside_worktree(repo) && no_attributes_file_above_written_paths(repo, diff);
}

bool no_attributes_file_above_written_paths(git_repository* repo, const git_diff* diff) {
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return false;
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, repo) < 0) return false;
    const IndexPtr index(index_raw);
    // A kept repository's index may be older than the file: the lookup reads the file as it stands.
    if (git_index_read(index.get(), false) < 0) return false;

    std::set<std::string> directories;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (delta->status == GIT_DELTA_DELETED || !delta->new_file.path) continue;
        const std::string_view path = delta->new_file.path;
        directories.emplace();
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            directories.emplace(path.substr(0, slash));
        }
    }
    for (const std::string& directory : directories) {
        const std::string file = directory.empty() ? ".gitattributes" : directory + "/.gitattributes";
        struct stat st;
        if (lstat((std::string(workdir) + file).c_str(), &st) == 0 || errno != ENOENT) return false;
        for (int stage = 0; stage <= 3; ++stage) {
            if (git_index_get_bypath(index.get(), file.c_str(), stage) != nullptr) return false;
        }
    }
    return true;
}

namespace {

// Larger ignore files are not stamped; their rules are compared in full instead.
constexpr off_t most_ignore_bytes = 1 << 20;

std::optional<IgnoreFile> ignore_file(std::string path) {
    IgnoreFile file;
    file.path = std::move(path);
    const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        return file;
    }
    struct stat st;
    bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= most_ignore_bytes;
    if (read_whole) {
        file.bytes.resize(static_cast<std::size_t>(st.st_size));
        read_whole = pread(fd, file.bytes.data(), file.bytes.size(), 0) == static_cast<ssize_t>(file.bytes.size());
    }
    close(fd);
    if (!read_whole) return std::nullopt;
    file.present = true;
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    file.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return file;
}

}  // namespace

std::optional<IgnoreStamp> ignore_stamp(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return std::nullopt;
    const ConfigPtr config(raw);
    const char* value = nullptr;
    if (git_config_get_string(&value, config.get(), "core.excludesfile") != GIT_ENOTFOUND) return std::nullopt;

    std::vector<std::string> paths;
    git_buf info = GIT_BUF_INIT;
    if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) < 0) return std::nullopt;
    paths.push_back(std::string(info.ptr, info.size) + "exclude");
    git_buf_dispose(&info);
    git_buf search = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, &search) < 0) return std::nullopt;
    const std::string list(search.ptr != nullptr ? search.ptr : "", search.size);
    git_buf_dispose(&search);
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) paths.push_back(list.substr(start, end - start) + "/ignore");
        start = end + 1;
    }

    IgnoreStamp stamp;
    for (std::string& path : paths) {
        auto file = ignore_file(std::move(path));
        if (!file) return std::nullopt;
        stamp.push_back(std::move(*file));
    }
    return stamp;
}

namespace {

bool index_is_tree(git_repository* repo, const IndexFile& index, const git_oid& tree_id);

// The blob id of the worktree file of `row`, its bytes taken as they are.
bool hash_unfiltered(git_repository* repo, const char* workdir, const GitIndexRow& row, git_oid& out) {
    const std::string path = std::string(workdir) + row.path;
#ifdef GIT_EXPERIMENTAL_SHA256
    return git_odb_hashfile(&out, path.c_str(), GIT_OBJECT_BLOB, git_repository_oid_type(repo)) >= 0;
#else
    static_cast<void>(repo);
    return git_odb_hashfile(&out, path.c_str(), GIT_OBJECT_BLOB) >= 0;
#endif
}

}  // namespace

std::optional<std::vector<std::string>> changes_when_nothing_staged(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return std::nullopt;
    const std::optional<ScanConfig> config = scan_config(repo);
    if (!config) return std::nullopt;
    const std::optional<IndexFile> index = read_index(repo);
    if (!index) return std::nullopt;
    // Nothing is staged exactly when the index holds HEAD's tree: by the tree cache, or entry by
    // entry where a checkout of the library left the cache without its root.
    git_object* head_tree_raw = nullptr;
    if (git_revparse_single(&head_tree_raw, repo, "HEAD^{tree}") < 0) return std::nullopt;
    ObjectPtr head_tree(head_tree_raw);
    if (!index_is_tree(repo, *index, *git_object_id(head_tree.get()))) return std::nullopt;

    const std::vector<GitIndexRow>& entries = index->rows;
    std::optional<Findings> scanned = scan_worktree(workdir, *index, *config);
    if (!scanned) return std::nullopt;

    Findings& findings = *scanned;
    // Untracked paths the ignore rules hide are not reported; any other is the library's to
    // report (and to pair with deletions as renames).
    if (!all_ignored(repo, findings.untracked)) return std::nullopt;
    // Stat data that no longer proves a file unchanged: its content, filtered as it would be
    // staged, decides. Where no filter can apply (no conversion configured, no attributes file
    // outside the worktree nor in any directory read) the filtered bytes are the file's own, and
    // hashing them as they are spares a lookup of attributes that resolves the file's whole path.
    const bool unfiltered =
        !findings.uncertain.empty() && !findings.attributes_file && no_conversion_outside_worktree(repo);
    for (const std::size_t i : findings.uncertain) {
        git_oid worktree_id;
        if (!(unfiltered ? hash_unfiltered(repo, workdir, entries[i], worktree_id)
                         : git_repository_hashfile(&worktree_id, repo, entries[i].path, GIT_OBJECT_BLOB, nullptr) >= 0)) {
            return std::nullopt;
        }
        if (std::memcmp(worktree_id.id, entries[i].id, index->hash_length) != 0) findings.modified.push_back(i);
    }
    std::sort(findings.modified.begin(), findings.modified.end());
    std::vector<std::string> out;
    out.reserve(findings.modified.size());
    for (const std::size_t i : findings.modified) out.emplace_back(entries[i].path);
    return out;
}

namespace {

// The index holds exactly the tree: a whole tree cache says so at once; the library's checkout
// leaves the cache's root invalid, and then the entries are held against the tree's one by one
// (both are in the same order).
bool index_is_tree(git_repository* repo, const IndexFile& index, const git_oid& tree_id) {
    if (!index.root_tree.empty()) return std::memcmp(tree_id.id, index.root_tree.data(), index.hash_length) == 0;
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &tree_id) < 0) return false;
    const TreePtr tree(raw);
    struct Walk {
        const IndexFile& index;
        std::size_t next = 0;
        bool same = true;
    } walk{index};
    const auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        auto& w = *static_cast<Walk*>(payload);
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
        if (w.next == w.index.rows.size()) {
            w.same = false;
            return -1;
        }
        const GitIndexRow& row = w.index.rows[w.next++];
        const std::string_view path = row.path_view();
        const std::string_view prefix(root);
        const std::string_view name(git_tree_entry_name(entry));
        if (path.size() != prefix.size() + name.size() || !path.starts_with(prefix) || !path.ends_with(name) ||
            row.mode != static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry)) ||
            std::memcmp(row.id, git_tree_entry_id(entry)->id, w.index.hash_length) != 0) {
            w.same = false;
            return -1;
        }
        return 0;
    };
    if (git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit, &walk) < 0 && walk.same) return false;
    return walk.same && walk.next == index.rows.size();
}

}  // namespace

namespace {

// Each directory an index's paths pass through, the worktree itself first.
std::vector<std::string> directories_of(const IndexFile& index) {
    std::vector<std::string> out{""};
    std::unordered_set<std::string_view> seen;
    for (const GitIndexRow& row : index.rows) {
        const std::string_view path = row.path_view();
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (seen.insert(path.substr(0, slash)).second) out.emplace_back(path.substr(0, slash));
        }
    }
    return out;
}

bool tree_checkout(git_repository* repo, const git_oid& tree,
                   const std::function<void(const TreeCheckoutBasis&)>* before_scan, TreeCheckoutBasis* basis) {
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return false;
    const std::optional<ScanConfig> config = scan_config(repo);
    // Without trusted mode bits the stat data cannot show an executable bit the blob lacks.
    if (!config || !config->trust_mode_bits || !no_conversion_outside_worktree(repo)) return false;
    const std::optional<IndexFile> index = read_index(repo);
    if (!index || !index_is_tree(repo, *index, tree)) return false;
    if (basis != nullptr) {
        basis->index = index->stamp;
        basis->directories = directories_of(*index);
        if (before_scan != nullptr && *before_scan) (*before_scan)(*basis);
    }
    const std::optional<Findings> findings = scan_worktree(workdir, *index, *config);
    if (!findings || !findings->modified.empty() || findings->attributes_file || findings->unusual_mode) return false;
    // An untracked directory the ignore rules do not hide as a whole is listed too, and watched
    // like the index's own directories before it is.
    const std::function<void(const std::string&)> before_listing = [&](const std::string& directory) {
        if (basis == nullptr || before_scan == nullptr || !*before_scan) return;
        TreeCheckoutBasis listed;
        listed.index = basis->index;
        listed.directories = {directory};
        (*before_scan)(listed);
    };
    if (!all_ignored(repo, findings->untracked, &before_listing)) return false;
    if (basis != nullptr) basis->untracked = !findings->untracked.empty();
    // Stat data that cannot prove a file unchanged: its bytes, unfiltered, must be the blob.
    for (const std::size_t i : findings->uncertain) {
        const GitIndexRow& row = index->rows[i];
        git_oid worktree_id;
        if (!hash_unfiltered(repo, workdir, row, worktree_id)) return false;
        if (std::memcmp(worktree_id.id, row.id, index->hash_length) != 0) return false;
    }
    return true;
}

}  // namespace

bool checkout_is_tree(git_repository* repo, const git_oid& tree) { return tree_checkout(repo, tree, nullptr, nullptr); }

bool checkout_is_tree(git_repository* repo, const git_oid& tree,
                      const std::function<void(const TreeCheckoutBasis&)>& before_scan, TreeCheckoutBasis& basis) {
    return tree_checkout(repo, tree, &before_scan, &basis);
}

std::optional<IndexStamp> index_stamp(git_repository* repo) {
    const std::size_t hash_length = git_repository_oid_type(repo) == GIT_OID_SHA1 ? index_format::sha1_hash_length
                                                                                  : index_format::sha256_hash_length;
    const std::string path = std::string(git_repository_path(repo)) + "index";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::vector<std::uint8_t> checksum(hash_length);
    const bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size >= static_cast<off_t>(hash_length) &&
                      pread(fd, checksum.data(), hash_length, st.st_size - static_cast<off_t>(hash_length)) ==
                          static_cast<ssize_t>(hash_length);
    close(fd);
    if (!read) return std::nullopt;
    return stamp_of(st, checksum);
}

namespace {

// A path the library takes from an index as it stands: components that are not empty, "." or
// "..", and printable ASCII without a backslash or a colon, where ".git" and the short name
// "git~1" are never a component's start. The library refuses some of these (a ".git" component,
// a traversal) and, under settings that guard other platforms, more; anything outside this
// narrow set is left to the library to accept or refuse.
bool plainly_valid_path(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        for (const char c : name) {
            if (c < 0x20 || c > 0x7e || c == '\\' || c == ':') return false;
        }
        const auto starts_folded = [&](std::string_view prefix) {
            if (name.size() < prefix.size()) return false;
            for (std::size_t i = 0; i < prefix.size(); ++i) {
                if ((name[i] | 0x20) != (prefix[i] | 0x20)) return false;
            }
            return true;
        };
        if (starts_folded("git~")) return false;
        if (starts_folded(".git")) {
            // ".gitignore" and its kin are ordinary; ".git", ".git." or ".git " are not.
            const char next = name.size() > 4 ? static_cast<char>(name[4] | 0x20) : '\0';
            if (next < 'a' || next > 'z') return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<GitIndexListing> plain_index_listing(git_repository* repo) {
    std::optional<IndexFile> index = read_index(repo, Gitlinks::Taken);
    if (!index) return std::nullopt;
    for (const GitIndexRow& row : index->rows) {
        if (!plainly_valid_path(row.path_view())) return std::nullopt;
    }
    GitIndexListing listing;
    listing.path = std::filesystem::path(std::string(git_repository_path(repo)) + "index");
    listing.id_size = index->hash_length;
    listing.file_bytes = std::span<const std::uint8_t>(index->storage->bytes.get(), index->size);
    listing.rows = std::move(index->rows);
    listing.storage = std::move(index->storage);
    return listing;
}

}  // namespace qov_core::git::worktree_scan
