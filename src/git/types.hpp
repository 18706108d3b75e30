#pragma once

// The value records that travel through the Git interface. Object ids are lower-case
// hexadecimal texts; paths inside a repository are texts with "/" separators.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/messages/member_rows.hpp"


namespace qov_core::git {

using Bytes = std::vector<std::uint8_t>;

// The HEAD of a repository.
struct GitHeadState {
    std::optional<std::string> branch;  // short name of the attached branch, also when unborn
    std::optional<std::string> oid;     // absent when unborn or when HEAD names no object directly
    bool detached = false;

    friend bool operator==(const GitHeadState&, const GitHeadState&) = default;
};

// HEAD, and the target of the branch it is attached to as `read_ref` answers it for
// "refs/heads/<branch>": read only when HEAD is attached to the branch asked for with a commit.
struct GitAttachedHead {
    GitHeadState head;
    std::optional<std::string> branch_target;

    friend bool operator==(const GitAttachedHead&, const GitAttachedHead&) = default;
};

// One status entry in the two-letter style of Git's short status.
struct GitFileStatus {
    std::string path;  // for a rename, the new path
    std::string index_status;
    std::string worktree_status;
    std::optional<std::string> old_path;  // for a rename, the old path

    friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};

// The status of a working tree. The counters count every entry, also those left out of
// `entries` because their path is not valid UTF-8.
struct GitStatus {
    std::vector<GitFileStatus> entries;
    std::size_t staged = 0;
    std::size_t unstaged = 0;
    std::size_t untracked = 0;
    std::size_t ignored = 0;
    std::size_t conflicted = 0;
    bool dirty = false;  // ignored entries never make a status dirty

    friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// One local branch.
struct GitBranch {
    std::string name;
    std::string commit;
    bool current = false;

    friend bool operator==(const GitBranch&, const GitBranch&) = default;
};

// A branch as `branch_create` leaves it, and whether it had to be made.
struct GitBranchCreation {
    GitBranch branch;
    bool created = false;

    friend bool operator==(const GitBranchCreation&, const GitBranchCreation&) = default;
};

// The outcome of an operation that moves HEAD or a branch, or of a merge or rebase that may
// stop at conflicts.
struct GitIntegrateResult {
    std::optional<std::string> commit;  // where the branch is afterwards; absent when stopped at conflicts
    bool changed = false;               // false when nothing had to move
    std::vector<std::string> conflicts;  // sorted by bytes; empty unless stopped at conflicts

    friend bool operator==(const GitIntegrateResult&, const GitIntegrateResult&) = default;
};

// A tag as `tag_create` made it.
struct GitTagCreation {
    std::string name;
    std::string commit;  // the commit the tag names

    friend bool operator==(const GitTagCreation&, const GitTagCreation&) = default;
};

// One native stash; lists of them compare element by element.
struct GitStashEntry {
    std::size_t index = 0;  // 0 is the newest
    std::string oid;
    std::string message;

    friend bool operator==(const GitStashEntry&, const GitStashEntry&) = default;
};

// How a stash is chosen: by its commit first, then by a message prefix beginning "qov:".
struct GitStashTarget {
    std::optional<std::string> object_id;
    std::optional<std::string> message_prefix;

    friend bool operator==(const GitStashTarget&, const GitStashTarget&) = default;
};

struct GitStashPushOptions {
    bool include_untracked = false;
    bool include_ignored = false;
    bool keep_index = false;

    friend bool operator==(const GitStashPushOptions&, const GitStashPushOptions&) = default;
};

struct GitStashPushResult {
    std::string oid;
    std::string message;

    friend bool operator==(const GitStashPushResult&, const GitStashPushResult&) = default;
};

struct GitRepositoryPaths {
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;  // differs from git_dir in a linked worktree
    std::optional<std::filesystem::path> workdir;  // absent for a bare repository

    friend bool operator==(const GitRepositoryPaths&, const GitRepositoryPaths&) = default;
};

// The stat data and mode of an index entry, as the index stores them.
struct GitIndexStat {
    std::int32_t ctime_seconds = 0;
    std::uint32_t ctime_nanoseconds = 0;
    std::int32_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t file_size = 0;

    friend bool operator==(const GitIndexStat&, const GitIndexStat&) = default;
};

// One index entry, field for field as the index stores it.
struct GitIndexEntry : GitIndexStat {
    Bytes id;  // the raw object id
    std::uint16_t flags = 0;
    std::uint16_t flags_extended = 0;
    Bytes path;  // raw bytes

    friend bool operator==(const GitIndexEntry&, const GitIndexEntry&) = default;
};

struct GitIndexSnapshot {
    std::optional<std::filesystem::path> path;  // absent for an in-memory index
    std::vector<GitIndexEntry> entries;         // in index order

    friend bool operator==(const GitIndexSnapshot&, const GitIndexSnapshot&) = default;
};

// One entry of a GitIndexListing, the fields of a GitIndexEntry; its path (ended by a NUL) and
// its object id lie in the storage of the listing it came from.
struct GitIndexRow : GitIndexStat {
    const char* path = nullptr;
    const std::uint8_t* id = nullptr;  // the listing's id_size bytes
    std::uint32_t path_size = 0;
    std::uint16_t flags = 0;
    std::uint16_t flags_extended = 0;

    std::string_view path_view() const { return {path, path_size}; }
};

// The entries of a GitIndexSnapshot read into one storage: the paths and object ids are views
// into it, so a listing of many entries takes a few allocations where the snapshot takes two per
// entry. Copies share the storage; a row stays valid while any copy (or `storage` itself) lives.
struct GitIndexListing {
    std::optional<std::filesystem::path> path;  // absent for an in-memory index
    std::size_t id_size = 0;                    // bytes of every row's object id
    std::vector<GitIndexRow> rows;              // in index order
    std::shared_ptr<const void> storage;        // what the rows' paths and ids point into
    // The whole index file as it was read, lying in the storage, when the rows were read from
    // these bytes alone (by the plain reader); empty when the library read the index.
    std::span<const std::uint8_t> file_bytes;
};

// The listing's entries, each with bytes of its own.
GitIndexSnapshot snapshot_of(const GitIndexListing& listing);

// The library's repository states, in its order; the names are the texts printed for them.
enum class GitRepositoryState : std::uint8_t {
    Clean,
    Merge,
    Revert,
    RevertSequence,
    CherryPick,
    CherryPickSequence,
    Bisect,
    Rebase,
    RebaseInteractive,
    RebaseMerge,
    ApplyMailbox,
    ApplyMailboxOrRebase,
};

std::string_view repository_state_name(GitRepositoryState state);

// A Git signature frozen to the second.
struct GitPreparedSignature {
    std::string name;
    std::string email;
    std::int64_t time_seconds = 0;
    std::int32_t timezone_offset_minutes = 0;

    friend bool operator==(const GitPreparedSignature&, const GitPreparedSignature&) = default;
};

// A frozen commit plan: no parents and no message, which execution supplies.
struct GitPreparedCommit {
    std::string tree_oid;
    GitPreparedSignature author;
    GitPreparedSignature committer;

    friend bool operator==(const GitPreparedCommit&, const GitPreparedCommit&) = default;
};

// A frozen upstream-merge plan.
struct GitPreparedMerge {
    struct UpToDate {
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };
    struct FastForward {
        friend bool operator==(const FastForward&, const FastForward&) = default;
    };
    struct Conflict {
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    std::variant<UpToDate, FastForward, Conflict, GitPreparedCommit> plan;

    friend bool operator==(const GitPreparedMerge&, const GitPreparedMerge&) = default;
};

// A file below `qov.conf/` proposed for a scoped evidence commit or held in a managed form.
struct GitCandidateFile {
    std::string path;
    Bytes contents;

    friend bool operator==(const GitCandidateFile&, const GitCandidateFile&) = default;
};

// A candidate path with the SHA-256 of its expected contents.
struct GitCandidateHash {
    std::string path;
    std::string sha256;

    friend bool operator==(const GitCandidateHash&, const GitCandidateHash&) = default;
};

// ------------------------------------------------------------------ remotes and transfers

// A configured remote.
struct GitRemote {
    std::string name;
    std::string url;
    std::optional<std::string> push_url;

    friend bool operator==(const GitRemote&, const GitRemote&) = default;
};

// One reference a remote advertises.
struct GitRemoteRef {
    std::string name;
    std::string oid;

    friend bool operator==(const GitRemoteRef&, const GitRemoteRef&) = default;
};

struct GitCloneResult {
    std::filesystem::path path;  // the destination as given
    GitHeadState head;

    friend bool operator==(const GitCloneResult&, const GitCloneResult&) = default;
};

// A push planned against the local references and the remote's advertisement.
struct GitPreparedPush {
    std::string remote;
    std::string url;
    std::vector<std::string> refspecs;  // "[+]{source id}:{destination}", ascending byte order

    friend bool operator==(const GitPreparedPush&, const GitPreparedPush&) = default;
};

struct GitPushResult {
    std::string remote;
    std::string refspecs;  // joined with single spaces

    friend bool operator==(const GitPushResult&, const GitPushResult&) = default;
};

// Receives transfer progress while a clone runs.
using GitProgressSink = std::function<void(const protocol::messages::GitTransferProgress&)>;

}  // namespace qov_core::git
