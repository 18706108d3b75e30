#pragma once

// The two files a merge may have, `.qov/merge/<merge id>.yaml` (open) and
// `.qov/merge/done/<merge id>.yaml` (archived), read in one observation that proves nothing
// changed while it looked: every name is resolved through an open directory handle, each file is
// read through two handles that must agree with the directory entry, and the whole observation
// is made twice. It detects concurrent change; it does not prevent it (no lock is taken).
// Nothing is written; every handle is closed before the call returns.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "model/sha256.hpp"

namespace qov_core::workspace_ops::merge::record_locations {

// A record file as first observed.
struct PresentRecordLeaf {
    std::filesystem::path path;  // the canonical root joined with the file's place, as messages show it
    filesystem::FsIdentity identity;
    bool archived = false;  // the file in `done`
    std::shared_ptr<const filesystem::Bytes> content;
    qov_core::model::Sha256Digest digest{};

    friend bool operator==(const PresentRecordLeaf& a, const PresentRecordLeaf& b) {
        return a.archived == b.archived && a.path == b.path && a.identity == b.identity &&
               *a.content == *b.content && a.digest == b.digest;
    }
};

// None when the file is absent.
using CanonicalRecordLeaf = std::optional<PresentRecordLeaf>;

struct CanonicalMergeLocations {
    CanonicalRecordLeaf open;
    CanonicalRecordLeaf done;

    friend bool operator==(const CanonicalMergeLocations&, const CanonicalMergeLocations&) = default;
};

// A merge id: ASCII letters, digits, ".", "_" and "-", not empty, neither "." nor "..". It names
// files, so nothing else may reach a path.
bool valid_merge_id(std::string_view id);
// MergeRecoveryRequired "invalid merge record id '{}'".
ModelError invalid_merge_id(std::string_view id);

// Refusals (code and message only):
// - a merge id that is empty, "." or "..", or holds a byte other than an ASCII letter or digit,
//   ".", "_" or "-": MergeRecoveryRequired "invalid merge record id '{}'", before any file-system
//   call;
// - the root, `.qov`, `merge` or the open record unreadable: MergeRecordUnreadable "canonical
//   merge record location '{}' is unreadable: {}" (a missing `.qov` or `merge` is no record at
//   all); `done` or the archived record unreadable: the same text, ArchivedRecordUnreadable;
// - a change seen while looking: MergeRecoveryRequired "canonical merge record leaf '{}' changed
//   during observation", "canonical merge record parent '{}' changed during observation" or
//   "canonical merge record leaves for '{}' changed during observation".
Result<CanonicalMergeLocations> acquire_canonical_merge_locations_in(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view merge_id);
Result<CanonicalMergeLocations> acquire_canonical_merge_locations(const std::filesystem::path& root,
                                                                  std::string_view merge_id);

}  // namespace qov_core::workspace_ops::merge::record_locations
