/*
 * Checks the merge section of a commit marker in two passes, stopping at the first broken rule.
 * The pass over the selected targets proves each one well formed, unique and matched by a
 * participant of the right kind; the pass over the participants proves the reverse inclusion, so
 * the two sets end up equal. The root's merge commit is judged last, when the participant it is
 * compared with is already known to hold non-blank commits.
 */
#include "artifact/marker_merge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/record_rules.hpp"

namespace qov_core::artifact {

namespace {

constexpr std::string_view root_target = "@root";

Result<void> refuse(std::string message) { return fail(ErrorCode::InvalidRequest, std::move(message)); }

}  // namespace

Result<void> MarkerMergeArtifact::validate() const {
    QOV_TRY(require_non_empty("merge.merge_id", merge_id));
    QOV_TRY(require_non_empty("merge.operation_id", operation_id));
    QOV_TRY(require_non_empty("merge.source_ref", source_ref));
    if (selected_targets.empty()) return refuse("merge.selected_targets must contain at least one target");
    for (auto at = selected_targets.begin(); at != selected_targets.end(); ++at) {
        const std::string& target = *at;
        // "@root" is exempt because it lacks the "mem_" prefix that parse_id demands.
        if (target != root_target) QOV_TRY(parse_id("merge selected target", "mem_", target));
        // The search covers only the entries before this one, so "not found" is `at` itself. With
        // [mem_a, mem_b, mem_a] the third step finds the first entry and refuses.
        if (std::find(selected_targets.begin(), at, target) != at) {
            return refuse(fmt::format("duplicate merge selected target '{}'", target));
        }
        const auto participant = participants.find(target);
        if (participant == participants.end()) {
            return refuse(fmt::format("merge selected target '{}' has no participant evidence", target));
        }
        // The key decides the kind, so a root participant left at the struct's default, Member, is
        // refused.
        const auto expected = target == root_target ? MarkerMergeTargetKind::Root : MarkerMergeTargetKind::Member;
        if (participant->second.target_kind != expected) {
            return refuse(fmt::format("merge participant '{}' has the wrong target kind", target));
        }
    }
    for (const auto& [key, participant] : participants) {
        if (key != root_target) QOV_TRY(parse_id("merge participant", "mem_", key));
        // With only "@root" selected, an extra participant mem_a gets through the first loop and
        // is caught here.
        if (std::find(selected_targets.begin(), selected_targets.end(), key) == selected_targets.end()) {
            return refuse(fmt::format("merge participant '{}' is not a selected target", key));
        }
        QOV_TRY(require_non_empty("merge participant target_branch", participant.target_branch));
        QOV_TRY(require_non_empty("merge participant before_commit", participant.before_commit));
        QOV_TRY(require_non_empty("merge participant source_commit", participant.source_commit));
        QOV_TRY(require_non_empty("merge participant resulting_commit", participant.resulting_commit));
    }
    // A present but blank commit is refused here, before the comparison could report it as a
    // mismatch.
    QOV_TRY(validate_optional_text("merge.root_merge_commit", root_merge_commit));
    const auto root = participants.find(std::string(root_target));
    const bool root_took_part = root != participants.end();
    if (!root_merge_commit && root_took_part) {
        return refuse("merge.root_merge_commit is required when @root participated");
    }
    if (root_merge_commit && root_took_part && *root_merge_commit != root->second.resulting_commit) {
        return refuse("merge.root_merge_commit does not match the @root result");
    }
    if (root_merge_commit && !root_took_part) {
        return refuse("merge.root_merge_commit requires an explicit @root participant");
    }
    return {};
}

}  // namespace qov_core::artifact
