#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/messages/merge.hpp"
#include "protocol/messages/qov_error.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/model/common/participant_rows.hpp"
#include "workspace_ops/merge/model/common/pending_action.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "yaml/bind.hpp"
#include "yaml/unknown_fields.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// Everything a merge has frozen or learned about one selected target (a member repository, or
// the workspace root "@root"): an entry of the record's `participants`. The seven leading
// fields are always written; the others only when they hold something, never as null. The
// texts are taken as they are; their forms are checked where the whole record is validated.
struct MergeParticipantRecord {
    std::string path;  // "." for the root, else the member path
    lifecycle::MergeTargetKind target_kind = lifecycle::MergeTargetKind::Member;
    std::string target_branch;  // short name of the local branch the merge integrates into
    std::string before_commit;
    std::string source_commit;
    std::string commit_message;  // the complete message of the merge commit it may receive
    lifecycle::ParticipantState state = lifecycle::ParticipantState::Planned;
    std::optional<std::string> resulting_commit;
    // The merge head a conflicted target's native merge must carry; `source_commit` when absent.
    std::optional<std::string> expected_merge_head;
    std::vector<std::string> conflict_paths;
    std::vector<ConflictFileEvidence> conflict_snapshot;
    std::optional<MergeRecordError> error;
    std::optional<PendingMergeAction> pending_action;
    std::vector<PreservationEvidence> preservation;
    std::vector<ParticipantDrift> drift;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct MergeParticipantRecord";
    static constexpr auto yaml_fields() {
        using R = MergeParticipantRecord;
        return std::tuple(yaml::field("path", &R::path), yaml::field("target_kind", &R::target_kind),
                          yaml::field("target_branch", &R::target_branch),
                          yaml::field("before_commit", &R::before_commit),
                          yaml::field("source_commit", &R::source_commit),
                          yaml::field("commit_message", &R::commit_message), yaml::field("state", &R::state),
                          yaml::field("resulting_commit", &R::resulting_commit),
                          yaml::field("expected_merge_head", &R::expected_merge_head),
                          yaml::field_or_default("conflict_paths", &R::conflict_paths),
                          yaml::field_or_default("conflict_snapshot", &R::conflict_snapshot),
                          yaml::field("error", &R::error), yaml::field("pending_action", &R::pending_action),
                          yaml::field_or_default("preservation", &R::preservation),
                          yaml::field_or_default("drift", &R::drift));
    }
    static constexpr auto yaml_unknown_fields() { return &MergeParticipantRecord::unknown_fields; }
    friend bool operator==(const MergeParticipantRecord&, const MergeParticipantRecord&) = default;

    // The stored error as a protocol error of this target (the row's key 17), nothing without
    // one.
    std::optional<protocol::messages::QovError> protocol_error(std::string_view target_id) const;

    // The target's row in merge responses and events, from the record alone: `source` is the
    // merge's source ref. What only observation of the live repository or a dry run knows (live
    // head, planned action, simulation, the continue and abort verdicts, the pending-action
    // summary) is left null; the status view fills in what it observes.
    protocol::messages::MergeRepoSummary to_protocol(std::string_view target_id, std::string_view source) const;
};

// The record's `participants`: one record per selected target, by target id in ascending byte
// order, so the root's "@root" comes before every member id. A target id given twice is
// refused rather than one record silently replacing the other.
using MergeParticipants = std::map<std::string, MergeParticipantRecord>;

// The record of target `id`, or null when the record has none.
inline const MergeParticipantRecord* find_participant(const MergeParticipants& participants, const std::string& id) {
    const auto it = participants.find(id);
    return it == participants.end() ? nullptr : &it->second;
}

// The protocol's target kind, which numbers the two kinds the other way round (0 root, 1
// member).
inline protocol::messages::TargetKind protocol_target_kind(lifecycle::MergeTargetKind kind) {
    return protocol::messages::merge_target_kind_to_protocol(kind);
}

}  // namespace qov_core::workspace_ops::merge::model::common
