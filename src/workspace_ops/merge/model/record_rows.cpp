/*
 * Builds the response rows of a merge record in one pass over the selected targets, whose order
 * the summaries and preservation rows follow. Each target is looked up among the record's
 * participants, counted by its state and turned into a summary. Preservation rows of all owners
 * gather in one list, with the workspace root's at the end. A target without a participant ends
 * the pass with an error, so a caller never gets partial rows.
 */
#include "workspace_ops/merge/model/record_rows.hpp"

#include <fmt/format.h>

#include "model/error.hpp"

namespace qov_core::workspace_ops::merge::response {

namespace {

namespace msg = protocol::messages;
using model::lifecycle::ParticipantState;

// The row of one preservation evidence row; a no-op or reset marker is not shown.
msg::MergePreservation preservation_row(std::string_view target_id, std::string_view path,
                                              const model::common::PreservationEvidence& row) {
    // The values are matched to members by position, and most share a type, so a swapped pair
    // would still compile.
    return {std::string(target_id), std::string(path), row.backup_ref, row.backup_commit, row.stash_id,
            row.stash_object_id};
}

}  // namespace

void count_participant(msg::MergeParticipantCounts& counts, ParticipantState state) {
    // Each state raises exactly one counter; a new state needs its own case here, or the counters
    // no longer add up to the total.
    switch (state) {
        case ParticipantState::Planned: ++counts.planned; break;
        case ParticipantState::UpToDate: ++counts.up_to_date; break;
        case ParticipantState::FastForwarded: ++counts.fast_forwarded; break;
        case ParticipantState::Merged: ++counts.merged; break;
        case ParticipantState::Conflicted: ++counts.conflicted; break;
        case ParticipantState::Failed: ++counts.failed; break;
        case ParticipantState::Unattempted: ++counts.unattempted; break;
        case ParticipantState::Continued: ++counts.continued; break;
        case ParticipantState::Aborted: ++counts.aborted; break;
        case ParticipantState::RolledBack: ++counts.rolled_back; break;
    }
}

Result<MergeRecordRows> record_rows(std::span<const std::string> selected_targets,
                                    const model::common::MergeParticipants& participants,
                                    const std::optional<model::common::PublicationProgress>& publication,
                                    std::string_view source_ref) {
    MergeRecordRows rows;
    std::vector<msg::MergePreservation> preservation;
    // Taken from the selection, not from the record: with two targets Merged and one Conflicted
    // the total is 3, merged 2 and conflicted 1. A target listed twice counts twice in both.
    rows.counts.total = static_cast<std::int64_t>(selected_targets.size());
    for (const std::string& target : selected_targets) {
        const auto found = participants.find(target);
        if (found == participants.end())
            return fail(ErrorCode::MergeRecordUnreadable, fmt::format("merge record is missing participant '{}'", target));
        const model::common::MergeParticipantRecord& participant = found->second;
        count_participant(rows.counts, participant.state);
        for (const auto& row : participant.preservation) preservation.push_back(preservation_row(target, participant.path, row));
        rows.participants.push_back(participant.to_protocol(target, source_ref));
    }
    if (publication) {
        for (const auto& row : publication->root_preservation)
            preservation.push_back(preservation_row(qov_core::model::root_member_id, qov_core::model::root_member_path, row));
        rows.publication_step = publication->step;
    }
    // Converted only after both sources were added, because whether the list is empty, and so left
    // absent, is not known earlier.
    rows.preservation = msg::preservation_rows(std::move(preservation));
    return rows;
}

}  // namespace qov_core::workspace_ops::merge::response
