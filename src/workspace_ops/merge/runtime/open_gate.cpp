/*
 * Decides what may go ahead while a merge is open. One gate weighs the kind of command against a
 * bit mask chosen by the record's form; the other lets staging reach only participants that are
 * still conflicted. Without an open record both let the call through. The error builders word the
 * refusals that name the open merge.
 */
#include "workspace_ops/merge/runtime/open_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::runtime::open_gate {

namespace {

using merge::model::lifecycle::MergeTargetKind;
using merge::model::lifecycle::ParticipantState;
using qov_core::model::ModelError;

}  // namespace

ModelError open_merge_blocked_error(std::string_view merge_id) {
    return ModelError(ErrorCode::OpenOperation,
                      fmt::format("merge '{}' is open; this command is blocked until it is recovered; use merge "
                                  "status, merge continue, or merge abort",
                                  merge_id));
}

Result<void> enforce_open_merge_gate_for_envelope(const std::optional<open_record::OpenRecordEnvelope>& envelope,
                                                  mutation_guard::WorkspaceMutationKind kind) {
    if (!envelope) return {};
    // Each kind maps to one bit, so kind 3 gives 8. The remainder keeps the shift count below 32,
    // where a larger one would be undefined.
    const std::uint32_t bit = std::uint32_t{1} << (static_cast<std::uint32_t>(kind) % 32);
    if (envelope->form == open_record::OpenRecordForm::V1) {
        if (bit & v1_open_mask) return {};
        return fail(open_merge_blocked_error(envelope->merge_id));
    }
    if (bit & legacy_open_mask) return {};
    // A legacy record outside the mask is not refused outright; the envelope itself decides.
    return envelope->refuse_if_pre_014();
}

Result<void> enforce_open_merge_stage_targets(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              const std::vector<std::optional<std::string>>& targets) {
    const auto open = QOV_TRY(open_record::discover_open_v1_record_in(fs, root));
    // An empty target list passes even while a merge is open, as there is nothing to hold against
    // the participants.
    if (!open || targets.empty()) return {};
    const auto& record = open->record();
    bool root_allowed = false;
    std::vector<std::string_view> member_paths;
    for (const auto& [id, participant] : record.participants) {
        // Participants in other states add nothing, so with no conflict left every target is
        // refused.
        if (participant.state != ParticipantState::Conflicted) continue;
        if (participant.target_kind == MergeTargetKind::Root) {
            root_allowed = true;
        } else {
            member_paths.push_back(participant.path);
        }
    }
    const auto allowed = [&](const std::optional<std::string>& target) {
        // A target without a value means the root; one with a value must equal a conflicted
        // member's path exactly.
        return target ? std::ranges::find(member_paths, *target) != member_paths.end() : root_allowed;
    };
    // One target outside the conflicted set refuses the whole request.
    if (std::ranges::all_of(targets, allowed)) return {};
    return fail(ErrorCode::OpenOperation,
                fmt::format("merge '{}' is open; add may target only its conflicted participants; use merge status "
                            "to inspect the allowed repositories",
                            record.merge_id));
}

ModelError open_merge_start_error(std::string_view merge_id) {
    return ModelError(ErrorCode::OpenOperation,
                      fmt::format("merge '{}' is open; use merge status, merge continue, or merge abort", merge_id));
}

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
