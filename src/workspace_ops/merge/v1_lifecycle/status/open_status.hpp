#pragma once

// The status of a merge whose version 1 record is open: the record's own answer with every
// participant row and the operation drift replaced by what the live workspace shows now. Status
// takes no lock and writes nothing; it reads the record again after observing and answers only
// when the record did not change meanwhile, retrying once.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/status.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/v1_lifecycle/archive_result.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::status {

// The live status of one open record.
struct MergeStatusViewObservation {
    // One entry per selected target, "@root" included when the root is selected.
    std::map<std::string, model::status::MergeParticipantObservation> participants;
    // The recorded rows, then what was found: at most one row per kind, in the order found.
    std::vector<model::common::OperationDrift> operation_drift;

    friend bool operator==(const MergeStatusViewObservation&, const MergeStatusViewObservation&) = default;
};

// Observes every selected participant of the record and the workspace root's baseline and
// publication state. MergeRecordUnreadable "merge record is missing participant '{}'" for a
// selected target without a participant record.
Result<MergeStatusViewObservation> observe_status_view(const operation::OperationServices& services,
                                                       const std::filesystem::path& root,
                                                       const open_record::MergeStatusRecordView& view);

// An open record read for status, with the canonical locations it was read from.
struct OpenStatusAcquisition {
    record_locations::CanonicalMergeLocations locations;
    StoredV1Record stored;
};

// Reads the open record of the id without a lock. An archived copy beside it is accepted only
// when the open copy is terminal and byte-equal (an archive move under way); the archived copy
// alone is OperationNotFound "open merge record '{}' was not found".
Result<OpenStatusAcquisition> acquire_open_status(const operation::OperationServices& services,
                                                  const std::filesystem::path& root, std::string_view merge_id);
Result<StoredV1Record> acquire_open_status_v1(const operation::OperationServices& services,
                                              const std::filesystem::path& root, std::string_view merge_id);

// The answer for the open merge, observed live. A record that changes between reading it and
// reading it again is read and observed once more; changing again gives MergeRecoveryRequired
// "checked v1 source '{}' changed during both status attempts" (the merge id).
Result<protocol::messages::MergeResponse> open_status(const operation::OperationServices& services,
                                                      const std::filesystem::path& root, std::string_view merge_id,
                                                      const operation::OperationContext& context);

// The archived terminal answer of an archived record.
// The open merge as the record was last committed, the workspace not observed: for a status read
// beside a merge command running in another process, whose every step changes the participants
// under an observation. Given when two reads of the record agree; otherwise the contention refusal
// of open_status.
Result<protocol::messages::MergeResponse> committed_status(const operation::OperationServices& services,
                                                           const std::filesystem::path& root,
                                                           std::string_view merge_id,
                                                           const operation::OperationContext& context);

Result<protocol::messages::MergeResponse> archived_status(std::string_view merge_id,
                                                          const archive_result::ValidatedArchivedMerge& archived,
                                                          const operation::OperationContext& context);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::status
