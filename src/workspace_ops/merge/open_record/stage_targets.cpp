/*
 * Limits staging during an open merge by collecting the conflicted participants and testing the
 * requested targets against them. One target outside that set refuses the whole request.
 */
#include "workspace_ops/merge/open_record/stage_targets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "workspace_ops/merge/open_record/open_v1_record.hpp"

namespace qov_core::workspace_ops::merge::runtime::open_gate {

namespace {

using merge::model::lifecycle::MergeTargetKind;
using merge::model::lifecycle::ParticipantState;

}  // namespace

Result<void> enforce_open_merge_stage_targets(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              const std::vector<std::optional<std::string>>& targets) {
    // Discovery runs before the empty-target test, so a legacy or unreadable record is refused
    // even with no targets. The paths collected below are views into this record, which must stay
    // alive until the check ends.
    const auto open = QOV_TRY(open_record::discover_open_v1_record_in(fs, root));
    if (!open || targets.empty()) return {};
    const auto& record = open->record();
    bool root_allowed = false;
    std::vector<std::string_view> member_paths;
    for (const auto& [id, participant] : record.participants) {
        if (participant.state != ParticipantState::Conflicted) continue;
        if (participant.target_kind == MergeTargetKind::Root) {
            root_allowed = true;
        } else {
            member_paths.push_back(participant.path);
        }
    }
    const auto allowed = [&](const std::optional<std::string>& target) {
        // Paths are compared as exact text: with "libs/a" conflicted, "libs/a" passes and
        // "libs/a/" does not. A target without a value asks for the root.
        return target ? std::ranges::find(member_paths, *target) != member_paths.end() : root_allowed;
    };
    if (std::ranges::all_of(targets, allowed)) return {};
    return fail(ErrorCode::OpenOperation,
                fmt::format("merge '{}' is open; add may target only its conflicted participants; use merge status "
                            "to inspect the allowed repositories",
                            record.merge_id));
}

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
