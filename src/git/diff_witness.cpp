/*
 * Records the stat data of files around a diff and later checks that it is unchanged. `begin` or
 * `begin_reads` fixes the clock first, `note` and `note_changed_path` add files through `look`,
 * and `still_holds` looks at each again. Once a file cannot be vouched for, `vouches_` stays false
 * and the later steps stop early.
 */
#include "git/diff_witness.hpp"

#include <cerrno>

namespace qov_core::diff::git_diff {

namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * nanos_per_second + t.tv_nsec; }

// How far before the start of the diff a file's last change must lie to be trusted: the kernel
// stamps files from a clock that lags by up to one tick, and a file system without sub-second
// stamps (whole seconds in both times) can hold up to two seconds in one stamp.
std::int64_t racy_window(const struct stat& data) {
    // With a start at 11.00 s, a file changed at 10.95 s and stamped in fractions is refused, as
    // the limit is 10.90 s; with whole-second stamps the limit is 9 s.
    const bool whole_seconds = data.st_ctim.tv_nsec == 0 && data.st_mtim.tv_nsec == 0;
    return whole_seconds ? 2 * nanos_per_second : nanos_per_second / 10;
}

bool same(const struct stat& a, const struct stat& b) {
    // The access time is left out, since merely reading the file can change it.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && nanos(a.st_mtim) == nanos(b.st_mtim) &&
           nanos(a.st_ctim) == nanos(b.st_ctim);
}

}  // namespace

ReadWitness ReadWitness::begin_reads() {
    ReadWitness out;
    clock_gettime(CLOCK_REALTIME, &out.began_);
    return out;
}

ReadWitness ReadWitness::begin(git_repository* repo) {
    ReadWitness out = begin_reads();
    if (const char* workdir = git_repository_workdir(repo)) out.workdir_ = workdir;
    // libgit2 returns these directories with a trailing slash, so names are appended directly. In
    // a linked worktree the two differ: the index is its own, the configuration shared.
    const std::string gitdir = git_repository_path(repo);
    const std::string commondir = git_repository_commondir(repo);
    out.note(gitdir + "index");
    out.note(commondir + "config");
    out.note(commondir + "info/attributes");
    if (!out.workdir_.empty()) out.note(out.workdir_ + ".gitattributes");
    return out;
}

void ReadWitness::note_changed_path(std::string_view path, bool read_from_worktree) {
    if (workdir_.empty()) return;
    if (read_from_worktree) note(workdir_ + std::string(path));
    // For "a/b/c.txt" this notes "a/b/.gitattributes", then "a/.gitattributes"; the top one was
    // noted by `begin`. The `slash > 0` test keeps `slash - 1` from wrapping.
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        note(workdir_ + std::string(path.substr(0, slash)) + "/.gitattributes");
    }
}

void ReadWitness::note(const std::string& full_path) {
    // The first record of a path is kept, so a change between two notes of it still shows in
    // `still_holds`.
    if (!vouches_ || seen_.contains(full_path)) return;
    std::optional<Seen> seen = look(full_path);
    // Uses the change time because a program can set the modification time back at will. An absent
    // file has no stamp to test and is recorded as absent.
    if (!seen || (seen->data && nanos(seen->data->st_ctim) > nanos(began_) - racy_window(*seen->data))) {
        vouches_ = false;
        return;
    }
    seen_.emplace(full_path, std::move(*seen));
}

std::optional<ReadWitness::Seen> ReadWitness::look(const std::string& full_path) {
    struct stat data {};
    // `lstat` describes a symbolic link itself, not its target.
    if (lstat(full_path.c_str(), &data) == 0) return Seen{data};
    if (errno == ENOENT || errno == ENOTDIR) return Seen{};
    return std::nullopt;
}

bool ReadWitness::still_holds() const {
    if (!vouches_) return false;
    for (const auto& [path, then] : seen_) {
        const std::optional<Seen> now = look(path);
        // A file that appeared or vanished since it was noted breaks the witness, as does one that
        // can no longer be looked at.
        if (!now || now->data.has_value() != then.data.has_value()) return false;
        if (now->data && !same(*now->data, *then.data)) return false;
    }
    return true;
}

}  // namespace qov_core::diff::git_diff
