#pragma once

// The exact observation of a finished record's move to the archive. It proves that the open record
// file still holds the very bytes the engine holds, and that the archive file is either absent (the
// move has not started) or an identical copy (the move is done, an interrupted move included);
// anything else is refused and nothing is written. Every refusal is MergeRecoveryRequired
// "v1 transition authority rejected: {}"; the location reader's and the decoders' refusals come
// back as they are.

#include <filesystem>
#include <string_view>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/vocabulary.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe {

namespace archive_observation {

// Where a record was found: 0 the open location, 1 the archive.
enum class RecordLocationKind : std::uint8_t { Open = 0, Archived = 1 };

Result<BoundExactObservation> observe(const StoredV1Record& stored, const BoundObservationRequest& request);

// The observed location is the expected kind at the expected path (compared component by
// component); "canonical archive observation returned the wrong record location" otherwise.
Result<void> require_kind_and_path(RecordLocationKind observed_kind, RecordLocationKind expected_kind,
                                   const std::filesystem::path& observed_path, const std::filesystem::path& expected_path);

}  // namespace archive_observation

inline Result<BoundExactObservation> observe_archive(const StoredV1Record& stored, const BoundObservationRequest& request) {
    return archive_observation::observe(stored, request);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe
