#pragma once

// The rows every merge response shows of a merge record, open or archived, from the parts both
// record versions share: one summary per selected target, every owner's preservation rows, the
// count of selected targets in each participant state and the publication step. Participants
// that are not selected are neither counted nor shown. Pure.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"

namespace qov_core::workspace_ops::merge::response {

struct MergeRecordRows {
    std::vector<protocol::messages::MergeRepoSummary> participants;  // in selected-target order
    // Absent when the record holds no preservation row at all, never an empty list.
    std::optional<std::vector<protocol::messages::MergePreservation>> preservation;
    protocol::messages::MergeParticipantCounts counts;
    std::optional<model::lifecycle::PublicationStep> publication_step;
};

// Adds one participant in this state to the counts (the total is the caller's).
void count_participant(protocol::messages::MergeParticipantCounts& counts, model::lifecycle::ParticipantState state);

// A selected target without a participant is refused: MergeRecordUnreadable "merge record is
// missing participant '<target id>'".
Result<MergeRecordRows> record_rows(std::span<const std::string> selected_targets,
                                    const model::common::MergeParticipants& participants,
                                    const std::optional<model::common::PublicationProgress>& publication,
                                    std::string_view source_ref);

}  // namespace qov_core::workspace_ops::merge::response
