#include "checked_artifact/pre_catalog/provider/snapshot.hpp"

#include <algorithm>

namespace qov_core::checked_artifact::pre_catalog::provider::snapshot {

namespace {

std::unexpected<CheckedFsError> index_refusal(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous("Git index", detail));
}

}  // namespace

CheckedResult<IndexTimestampV1> IndexTimestampV1::make(std::uint32_t seconds, std::uint32_t nanoseconds) {
    if (nanoseconds > 999'999'999) return index_refusal("index timestamp nanoseconds are out of range");
    return IndexTimestampV1{seconds, nanoseconds};
}

CheckedResult<LosslessIndexMetadataV1> LosslessIndexMetadataV1::make(LosslessIndexMetadataV1 fields) {
    if (fields.object_id.empty()) return index_refusal("index object identity is empty");
    return fields;
}

CheckedResult<LosslessIndexEntry> LosslessIndexEntry::make(GitPathView path, LosslessIndexMetadataV1 metadata,
                                                           std::uint32_t mode, std::uint16_t flags,
                                                           std::uint16_t flags_extended, std::uint8_t stage) {
    if (stage > 3) return index_refusal("index entry has an invalid stage");
    return LosslessIndexEntry{path, metadata, mode, flags, flags_extended, stage};
}

// A Git index keeps its entries in this order already: checking is one pass, while the stable sort
// would move every entry through a buffer of its own.
template <class Item, class Less>
void sort_stable(std::vector<Item>& items, Less less) {
    if (std::is_sorted(items.begin(), items.end(), less)) return;
    std::stable_sort(items.begin(), items.end(), less);
}

// By path, then by `key`: the paths compared once.
template <auto Key>
constexpr auto by_path_then = [](const auto& a, const auto& b) {
    const auto order = a.path <=> b.path;
    return order != 0 ? order < 0 : a.*Key < b.*Key;
};

void sort_entries(IndexSnapshotFacts& facts) { sort_stable(facts.entries, by_path_then<&LosslessIndexEntry::stage>); }

void sort_worktree(IndexSnapshotFacts& facts) { sort_stable(facts.worktree, by_path_then<&TrackedWorktreeEntry::kind>); }

}  // namespace qov_core::checked_artifact::pre_catalog::provider::snapshot
