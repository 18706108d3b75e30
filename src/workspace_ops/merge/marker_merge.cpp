/*
 * Builds a marker's merge section in two passes over one record. The first entry point walks the
 * selected targets, proves each against the acceptance evidence and collects a row of target,
 * branch and commit. It hands those rows to the second entry point, which checks the target sets,
 * joins record and rows target by target and fills the section. Since the first pass ends before
 * the second starts, an evidence fault in the last target is reported ahead of an unresolved state
 * in the first.
 */
#include "workspace_ops/merge/marker_merge.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::marker {

namespace {

using model::common::MergeParticipantRecord;
using model::v1::acceptance::AcceptedMetadataSourceV1;
using model::v1::acceptance::AcceptedRootBaseV1;
using model::v1::acceptance::MemberAcceptanceV1;
namespace lifecycle = model::lifecycle;

constexpr std::string_view root_target = qov_core::model::root_member_id;

std::unexpected<qov_core::model::ModelError> refuse(ErrorCode code, std::string message) {
    return fail(code, std::move(message));
}

// Attaches the target id and its recorded path to the error, so the caller can tell which
// repository is at fault.
std::unexpected<qov_core::model::ModelError> refuse_on(ErrorCode code, std::string message, const std::string& target,
                                                       const MergeParticipantRecord& participant) {
    return fail(qov_core::model::ModelError(code, std::move(message)).with_member(target, participant.path));
}

// Any leftover counts, whatever the state says: a Merged participant that still holds an
// expected_merge_head or a drift row is unresolved. conflict_snapshot and preservation are not
// consulted, so they may stay filled on an accepted participant.
bool unresolved(const MergeParticipantRecord& p) {
    return p.pending_action || !p.drift.empty() || p.error || !p.conflict_paths.empty() || p.expected_merge_head;
}

}  // namespace

// An empty or repeated selection is not caught in this pass: an empty list gives no rows, a
// repeated target gives two equal rows, and marker_merge_from_view then refuses both from the
// record's own list.
Result<artifact::MarkerMergeArtifact> marker_merge_from_v1_acceptance(const model::v1::MergeOperationRecordV1& record) {
    if (!record.accepted_workspace) return refuse(ErrorCode::MergeRecordUnreadable, "accepted workspace is missing");
    const auto& accepted = *record.accepted_workspace;
    std::vector<VerifiedMergeParticipant> verified;
    verified.reserve(record.selected_targets.size());
    for (const std::string& target : record.selected_targets) {
        const auto found = record.participants.find(target);
        if (found == record.participants.end())
            return refuse(ErrorCode::MergeRecordUnreadable, fmt::format("participant '{}' is missing", target));
        const MergeParticipantRecord& participant = found->second;
        // The root is not looked up in member_audit. Its evidence is split between metadata_base,
        // which gives the commit, and root.base, which gives commit and branch. Both must hold the
        // expected alternative; otherwise get_if yields null and the record counts as unreadable.
        if (target == root_target) {
            const auto* source = std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value);
            if (!source)
                return refuse(ErrorCode::MergeRecordUnreadable, "selected root acceptance metadata source is inconsistent");
            const auto* base = std::get_if<AcceptedRootBaseV1::BornAttached>(&accepted.root.base.value);
            if (!base) return refuse(ErrorCode::MergeRecordUnreadable, "selected root acceptance base is inconsistent");
            // The participant's resulting_commit is optional, and an empty optional never equals a
            // string, so a root without a result is refused here as MergeDrift.
            if (source->commit != base->commit || participant.target_branch != base->symbolic_branch ||
                accepted.root.publication_branch != base->symbolic_branch || participant.resulting_commit != source->commit)
                return refuse_on(ErrorCode::MergeDrift, "accepted root differs from its durable result", target, participant);
            verified.push_back({target, base->symbolic_branch, source->commit});
            continue;
        }
        const auto row = accepted.member_audit.find(target);
        if (row == accepted.member_audit.end())
            return refuse(ErrorCode::MergeRecordUnreadable, fmt::format("acceptance row '{}' is missing", target));
        const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&row->second.value);
        if (!selected)
            return refuse(ErrorCode::MergeRecordUnreadable, fmt::format("acceptance row '{}' is not selected", target));
        const auto& integration = selected->integration;
        // The final checkout must also have ended where the integration did: with an integration
        // that ended on main at c2, a final checkout of main at c1 is drift even if the
        // participant record agrees with the integration.
        if (integration.branch != participant.target_branch || integration.before_commit != participant.before_commit ||
            participant.resulting_commit != integration.resulting_commit ||
            selected->final_checkout.branch != integration.branch ||
            selected->final_checkout.commit != integration.resulting_commit)
            return refuse_on(ErrorCode::MergeDrift, "accepted participant differs from its durable result", target,
                             participant);
        verified.push_back({target, integration.branch, integration.resulting_commit});
    }
    return marker_merge_from_view(record, verified);
}

Result<artifact::MarkerMergeArtifact> marker_merge_from_view(const model::v1::MergeOperationRecordV1& record,
                                                             const std::vector<VerifiedMergeParticipant>& verified) {
    // The set holds views into the record's strings and reveals duplicates by its size: [a, b, a]
    // gives 2 against 3.
    const std::set<std::string_view> selected(record.selected_targets.begin(), record.selected_targets.end());
    if (selected.empty()) return refuse(ErrorCode::MergeRecordUnreadable, "selected targets are empty");
    if (selected.size() < record.selected_targets.size())
        return refuse(ErrorCode::MergeRecordUnreadable, "selected targets contain duplicates");
    // Equal counts, together with every recorded id being selected, make the two sets equal. With
    // a and b selected, records for a and c match in count but fail on c, while a record for a
    // alone fails on the count.
    bool exact = record.participants.size() == selected.size();
    for (const auto& [id, participant] : record.participants) exact = exact && selected.contains(id);
    if (!exact) return refuse(ErrorCode::MergeRecordUnreadable, "participant records do not exactly match selected targets");

    // Keys and pointers refer into `verified`, which must stay unchanged while the map is in use.
    std::map<std::string_view, const VerifiedMergeParticipant*> by_target;
    for (const auto& row : verified) {
        if (by_target.contains(row.target_id))
            return refuse(ErrorCode::MergeRecoveryRequired, fmt::format("verified participant '{}' is duplicated", row.target_id));
        if (!selected.contains(row.target_id))
            return refuse(ErrorCode::MergeRecoveryRequired,
                          fmt::format("verified participant '{}' was not selected", row.target_id));
        by_target.emplace(row.target_id, &row);
    }

    artifact::MarkerMergeArtifact section;
    // Goes by selection order, not by the participant map's id order, so the selection decides
    // which target's fault is reported first.
    for (const std::string& target : record.selected_targets) {
        const auto found = record.participants.find(target);
        if (found == record.participants.end())
            return refuse(ErrorCode::MergeRecordUnreadable, fmt::format("participant '{}' is missing", target));
        const MergeParticipantRecord& participant = found->second;
        const auto row = by_target.find(target);
        if (row == by_target.end())
            return refuse_on(ErrorCode::MergeRecoveryRequired, fmt::format("verified participant '{}' is missing", target),
                             target, participant);
        // Tested before the state, so a Conflicted participant that still lists conflict paths
        // gives MergeDrift; MergeRecoveryRequired is left for one with no leftovers, such as a
        // Planned participant.
        if (unresolved(participant))
            return refuse_on(ErrorCode::MergeDrift, "participant has unresolved merge state", target, participant);
        if (!lifecycle::acceptance_ready(participant.state))
            return refuse_on(ErrorCode::MergeRecoveryRequired,
                             fmt::format("participant is in non-success state {}", lifecycle::display_name(participant.state)),
                             target, participant);
        // Guards the dereferences below, since a ready state alone does not prove that a result
        // was stored.
        if (!participant.resulting_commit)
            return refuse_on(ErrorCode::MergeRecordUnreadable,
                             fmt::format("participant '{}' has no resulting commit", target), target, participant);
        if (row->second->branch != participant.target_branch ||
            row->second->resulting_commit != *participant.resulting_commit)
            return refuse_on(ErrorCode::MergeDrift, "verified branch or resulting commit differs from the durable result",
                             target, participant);
        const bool is_root = participant.target_kind == lifecycle::MergeTargetKind::Root;
        // Kind and id must agree both ways: the root id with kind Member fails, and so does a
        // member id with kind Root.
        if (is_root != (target == root_target))
            return refuse(ErrorCode::MergeRecordUnreadable,
                          fmt::format("participant '{}' has an inconsistent target kind", target));
        // Assigned only when the root was selected; otherwise the section keeps its initial value.
        if (is_root) section.root_merge_commit = *participant.resulting_commit;
        section.participants.emplace(
            target, artifact::MarkerMergeParticipantArtifact{
                        is_root ? artifact::MarkerMergeTargetKind::Root : artifact::MarkerMergeTargetKind::Member,
                        participant.target_branch, participant.before_commit, participant.source_commit,
                        *participant.resulting_commit});
    }
    if (by_target.size() != selected.size())
        return refuse(ErrorCode::MergeRecoveryRequired, "verified participant set is incomplete");

    section.merge_id = record.merge_id;
    section.operation_id = record.operation_id;
    section.source_ref = record.source_ref;
    section.selected_targets = record.selected_targets;
    // Comes after every assignment because the check covers the section as a whole.
    QOV_TRY(section.validate());
    return section;
}

}  // namespace qov_core::workspace_ops::merge::marker
