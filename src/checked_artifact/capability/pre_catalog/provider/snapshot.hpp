#pragma once

// The lossless record of a Git index that a catalog decision relied on: every entry field for
// field as the index stores it, what each tracked path is in the worktree, and the index file's
// identity and digest, so that a later step can tell whether any of it changed.

#include <cstdint>
#include <optional>
#include <vector>

#include "checked_artifact/capability/collision.hpp"
#include "checked_artifact/capability/pre_catalog/provider/retained.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::capability::pre_catalog::provider::snapshot {

using collision::GitPathBytes;
using filesystem::Bytes;

struct IndexTimestampV1 {
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // at most 999,999,999

    static CheckedResult<IndexTimestampV1> make(std::uint32_t seconds, std::uint32_t nanoseconds);
    friend bool operator==(const IndexTimestampV1&, const IndexTimestampV1&) = default;
};

struct LosslessIndexMetadataV1 {
    Bytes object_id;  // never empty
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
    GitPathBytes path;
    LosslessIndexMetadataV1 metadata;
    std::uint32_t mode = 0;
    std::uint16_t flags = 0;
    std::uint16_t flags_extended = 0;
    std::uint8_t stage = 0;  // 0 to 3: bits 12 and 13 of flags

    static CheckedResult<LosslessIndexEntry> make(GitPathBytes path, LosslessIndexMetadataV1 metadata,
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
    GitPathBytes path;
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
};

// The entries sorted by path, then stage; the worktree entries by path, then kind.
void sort_facts(IndexSnapshotFacts& facts);

}  // namespace qov_core::checked_artifact::capability::pre_catalog::provider::snapshot
