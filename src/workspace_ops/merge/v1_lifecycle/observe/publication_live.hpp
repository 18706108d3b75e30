#pragma once

// How far the root publication's candidate stands on the live workspace root, read from the files
// and the index alone: which prefix of the file writes (marker, lock, boundary, in that order) is
// on disk and whether the index still describes the root before the publication or holds the
// candidate. From that pair follows the one next publication action, completion, or a state no
// prefix of the publication explains. The publication observer, the executor's re-proof and the
// abort hand-off all decide from it. Reads only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/journal/handoff.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/vocabulary.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication::live {

using Prefix = model::v1::journal::PublicationPrefixV1;
using IndexForm = model::v1::journal::PublicationIndexFormV1;

// The progress block and its frozen candidate.
struct CandidateProgress {
    const model::common::PublicationProgress* progress = nullptr;
    const model::common::PublicationCandidate* candidate = nullptr;
};

// MergeRecordUnreadable "candidate publication requires publication progress" or "candidate
// publication requires a prepared candidate".
Result<CandidateProgress> candidate_progress(const model::v1::MergeOperationRecordV1& record);

// One live file, no link followed.
struct FileDigest {
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    // Present, but not a regular file.
    struct Irregular {
        friend bool operator==(const Irregular&, const Irregular&) = default;
    };
    struct Present {
        std::string sha256;  // lower-case hexadecimal
        friend bool operator==(const Present&, const Present&) = default;
    };

    std::variant<Absent, Irregular, Present> value;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// IoError with the I/O error's text for any failure other than a missing path.
Result<FileDigest> regular_digest(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// The live publication state; an absent member is unresolved: no prefix of the publication
// explains the files, or the index is neither the pre-publication nor the staged candidate form.
struct LiveSnapshot {
    std::optional<Prefix> prefix;
    std::optional<IndexForm> index;
    friend bool operator==(const LiveSnapshot&, const LiveSnapshot&) = default;
};

Result<LiveSnapshot> snapshot(const operation::OperationServices& services, const StoredV1Record& stored);

// The next publication action; the first five are the physical actions' own numbers.
enum class NextPublicationAction : std::uint8_t {
    EvidenceCommit = 0,
    WriteMarker = 1,
    WriteLock = 2,
    WriteBoundary = 3,
    StageIndex = 4,
    Complete = 5,
    Unresolvable = 6,
};

// The physical action a resolution names; none for Complete and Unresolvable.
std::optional<PublicationPhysicalAction> physical_action(NextPublicationAction next);

// Decided from the snapshot alone; EvidenceCommit, which precedes every file write, is never
// chosen here.
Result<NextPublicationAction> publication_resolution(const model::v1::MergeOperationRecordV1& record,
                                                     const LiveSnapshot& live);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization::publication::live
