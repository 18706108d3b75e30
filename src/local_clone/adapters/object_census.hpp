#pragma once

// Counts the objects of a repository's object store from its directory layout and its pack
// index headers, without opening the repository or reading an object, and derives the limits
// under which the history check may verify that store: its bookkeeping grows with the store and
// stops at a fixed ceiling.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "history_check.hpp"

namespace qov_core::local_clone::adapters::object_census {

struct ObjectCensus {
    std::uint64_t loose_objects = 0;   // regular files at an object's loose path
    std::uint64_t packed_objects = 0;  // the pack indexes' object counts, saturating
    std::uint64_t pack_indexes = 0;    // pack index files read
    friend bool operator==(const ObjectCensus&, const ObjectCensus&) = default;
};

inline constexpr std::uint64_t bytes_per_object = 512;
inline constexpr std::uint64_t base_bytes = 4'194'304;      // 4 MiB
inline constexpr std::uint64_t max_bytes = 268'435'456;     // 256 MiB
inline constexpr std::uint64_t max_object_size = 67'108'864;  // 64 MiB

// The census of `git_dir`/objects, or "{path}: {error}" naming what could not be read.
std::expected<ObjectCensus, std::string> census_of(const std::filesystem::path& git_dir);

// Loose and packed objects added, saturating.
std::uint64_t objects_in_store(const ObjectCensus& census);

qov_history_check::HistoryLimits connectivity_limits(std::uint64_t roots, const ObjectCensus& census);

}  // namespace qov_core::local_clone::adapters::object_census
