#pragma once

// The lossless record of a Git index that a catalog decision relied on: every entry field for
// field as the index stores it, what each tracked path is in the worktree, and the index file's
// identity and digest, so that a later step can tell whether any of it changed. The record of a
// read index borrows its paths from the storage of the listing it was read from, which it keeps.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "checked_artifact/capability/collision.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::snapshot {

using collision::GitPathBytes;
using collision::GitPathView;
using filesystem::Bytes;

// An object id as an index entry stores it, SHA-1 or SHA-256, held in place. Bytes longer than
// any object format's id are held as no id at all, which the metadata refuses as empty.
class IndexObjectId {
public:
    static constexpr std::size_t capacity = 32;

    IndexObjectId() = default;
    explicit IndexObjectId(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > capacity) return;
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
        size_ = static_cast<std::uint8_t>(bytes.size());
    }
    IndexObjectId(std::initializer_list<std::uint8_t> bytes)
        : IndexObjectId(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    const std::uint8_t* begin() const { return bytes_.data(); }
    const std::uint8_t* end() const { return bytes_.data() + size_; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

    friend bool operator==(const IndexObjectId& a, const IndexObjectId& b) {
        return std::ranges::equal(a.bytes(), b.bytes());
    }

private:
    std::array<std::uint8_t, capacity> bytes_{};
    std::uint8_t size_ = 0;
};

struct IndexTimestampV1 {
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // at most 999,999,999

    static CheckedResult<IndexTimestampV1> make(std::uint32_t seconds, std::uint32_t nanoseconds);
    friend bool operator==(const IndexTimestampV1&, const IndexTimestampV1&) = default;
};

struct LosslessIndexMetadataV1 {
    IndexObjectId object_id;  // never empty
    IndexTimestampV1 ctime;
    IndexTimestampV1 mtime;
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t file_size = 0;

    static CheckedResult<LosslessIndexMetadataV1> make(LosslessIndexMetadataV1 fields);
    friend bool operator==(const LosslessIndexMetadataV1&, const LosslessIndexMetadataV1&) = default;
};

struct LosslessIndexEntry {
    GitPathView path;
    LosslessIndexMetadataV1 metadata;
    std::uint32_t mode = 0;
    std::uint16_t flags = 0;
    std::uint16_t flags_extended = 0;
    std::uint8_t stage = 0;  // 0 to 3: bits 12 and 13 of flags

    static CheckedResult<LosslessIndexEntry> make(GitPathView path, LosslessIndexMetadataV1 metadata,
                                                  std::uint32_t mode, std::uint16_t flags,
                                                  std::uint16_t flags_extended, std::uint8_t stage);
    friend bool operator==(const LosslessIndexEntry&, const LosslessIndexEntry&) = default;
};

enum class TrackedWorktreeKind : std::uint8_t {
    Absent = 0,
    RegularFile = 1,
    Symlink = 2,
    Directory = 3,
    GitLink = 4,  // mode 160000; never looked up in the worktree
    Other = 5,
};

struct TrackedWorktreeEntry {
    GitPathView path;
    TrackedWorktreeKind kind;
    friend bool operator==(const TrackedWorktreeEntry&, const TrackedWorktreeEntry&) = default;
};

struct IndexSnapshotFacts {
    std::vector<LosslessIndexEntry> entries;    // by path, then stage
    std::vector<TrackedWorktreeEntry> worktree; // by path, then kind
    // The four below are present exactly when the index file exists.
    std::optional<Bytes> index_fact;            // encode_identity of its identity fact
    std::optional<Bytes> index_identity;        // canonical bytes of its durable identity
    std::optional<model::Sha256Digest> index_digest;
    std::optional<retained::RetainedFile> index_file;
    // What the paths above point into: the storage of the index listing they were read from.
    std::shared_ptr<const void> storage;
    // The entries' items as the digests' index blocks frame them (from the entry count on), for
    // facts that are carried to later observations of the same index bytes: the digests fill it
    // the first time and hash it as it stands after that. Null when the facts are not carried.
    std::shared_ptr<std::vector<std::uint8_t>> framed_entries;
    // The snapshot digest's state once it has taken the entries' items, kept with carried facts
    // beside the digest of everything it took before them: a later observation that feeds the
    // same bytes before the entries continues from that state instead of hashing the entries
    // again, and any other takes them afresh and keeps its own. Kept from the first observation
    // of the bytes on; null when the facts are not carried.
    struct SnapshotHead {
        model::Sha256Digest before{};
        std::unique_ptr<model::Sha256> after;
    };
    std::shared_ptr<SnapshotHead> kept_snapshot_head;
    // The snapshot digest's state once it has also taken the worktree rows, kept beside the digest
    // of its state before them and the rows themselves: a later observation with the same state
    // before them and the same rows (paths and kinds, compared whole) continues from it. Kept from
    // the second observation of the bytes on, so that a call of one observation copies no rows.
    struct SnapshotWorktree {
        model::Sha256Digest before{};
        std::vector<TrackedWorktreeEntry> rows;
        std::unique_ptr<model::Sha256> after;
    };
    std::shared_ptr<SnapshotWorktree> kept_snapshot_worktree;
    // The lookup modes, of the workspace root and then of its private parent, under which the
    // entries' paths were found clear of the reserved namespace. The check is a function of the
    // paths and the modes alone, so the finding goes with the entries when they are carried, and
    // vouches only under the same two modes.
    std::optional<std::pair<CheckedPathComponentMode, CheckedPathComponentMode>> clear_of_private_namespace_under;
};

// The entries sorted by path, then stage; the worktree entries by path, then kind.
void sort_entries(IndexSnapshotFacts& facts);
void sort_worktree(IndexSnapshotFacts& facts);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::snapshot
